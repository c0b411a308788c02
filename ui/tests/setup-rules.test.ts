import { describe, expect, test } from 'vitest';
import { EnvironmentInstallStatusSchema, type EnvironmentInstallStatus, type HostStatus } from '../src/records';
import * as approvals from '../src/screens/setup/approvals';
import * as rules from '../src/screens/setup/rules';
import type { SetupChoices } from '../src/storage';
import { enrolledMac, hostStatus } from './fixtures';

const NO_TASKS: rules.TaskStates = { enroll: 'todo', lume: 'todo', daemon: 'todo' };
const image = (patch: Partial<EnvironmentInstallStatus> = {}): EnvironmentInstallStatus => ({ ...EnvironmentInstallStatusSchema.absent, phase: 'idle', ...patch });
const profiles = (installed: boolean, qualified: boolean) => ({
  profiles: [{ guest_profile: 'ubuntu-26.04-arm64', installed, qualified, release: null, removable: false }],
});

describe('where the card starts', () => {
  test.each<[string, Partial<HostStatus>, SetupChoices | null, rules.Screen]>([
    ['nothing installed, nobody signed in', { daemonRunning: false }, null, 'welcome'],
    ['nothing installed, choices stored', { daemonRunning: false }, { hostAgent: false, pods: true }, 'welcome'],
    ['the service runs, nothing chosen', {}, null, 'choose'],
    ['signed in, nothing chosen', { signedIn: true, daemonRunning: false }, null, 'choose'],
    ['choices stored', { signedIn: true }, { hostAgent: true, pods: false }, 'flow'],
    ['a host id without a service', { hostId: 'host_1', daemonRunning: false }, { hostAgent: true, pods: true }, 'flow'],
  ])('%s', (_name, patch, choices, screen) => {
    expect(rules.initialScreen(hostStatus(patch), choices)).toBe(screen);
  });

  test('a company computer never keeps a host-agent choice, and nothing left means no choice', () => {
    expect(rules.effectiveChoices({ hostAgent: true, pods: true }, true)).toEqual({ hostAgent: false, pods: true });
    expect(rules.effectiveChoices({ hostAgent: true, pods: false }, true)).toBeNull();
    expect(rules.effectiveChoices({ hostAgent: true, pods: false }, false)).toEqual({ hostAgent: true, pods: false });
    expect(rules.effectiveChoices(null, false)).toBeNull();
  });
});

describe('preparation', () => {
  test.each<[string, Partial<HostStatus>, Partial<rules.TaskStates>, string | null, [string, string, string], rules.Task | null]>([
    ['signed in, nothing done', { signedIn: true, daemonRunning: false }, {}, null, ['todo', 'todo', 'todo'], 'enroll'],
    ['enrolled with the network waiting for approval', { ...enrolledMac(), networkConfigured: false, lumeReady: false }, {}, 'approval', ['done', 'todo', 'done'], 'lume'],
    ['the status has not confirmed the enrollment yet', { signedIn: true, hostId: 'host_1', enrollment: 'unknown' }, { enroll: 'done' }, null, ['todo', 'todo', 'done'], 'enroll'],
    ['a failed engine install stays failed', { ...enrolledMac(), lumeReady: false }, { lume: 'error' }, null, ['done', 'error', 'done'], null],
    ['an engine the status does not confirm is not done', { ...enrolledMac(), lumeReady: false }, { lume: 'done' }, null, ['done', 'todo', 'done'], 'lume'],
    ['the service is the last step', { ...enrolledMac(), daemonRunning: false }, {}, null, ['done', 'done', 'todo'], 'daemon'],
    ['a service task reported done counts', { ...enrolledMac(), daemonRunning: false }, { daemon: 'done' }, null, ['done', 'done', 'done'], null],
    ['registered to another account: nothing runs', { ...enrolledMac(), enrollment: 'foreign', ownership: null }, {}, null, ['todo', 'done', 'done'], null],
    ['a removed registration: nothing runs by itself', { ...enrolledMac(), authState: 'revoked' }, {}, null, ['todo', 'done', 'done'], null],
  ])('%s', (_name, patch, tasks, deferral, [enroll, engine, service], next) => {
    const s = hostStatus(patch);
    const p = rules.preparation(s, { ...NO_TASKS, ...tasks }, deferral);
    expect([p.enroll, p.engine, p.service]).toEqual([enroll, engine, service]);
    expect(p.prepared).toBe(enroll === 'done' && engine === 'done' && service === 'done');
    expect(rules.nextPrepareTask('flow', s, p)).toBe(next);
    // Nothing runs by itself outside the flow.
    expect(rules.nextPrepareTask('choose', s, p)).toBeNull();
  });

  test.each<[string, rules.Task, Partial<HostStatus>, 'approval' | null, boolean]>([
    ['a registration the status shows', 'enroll', enrolledMac(), null, true],
    ['a registration whose host list failed', 'enroll', { ...enrolledMac(), enrollment: 'unknown', ownership: null }, null, false],
    ['a registration whose network the reply deferred', 'enroll', { ...enrolledMac(), networkConfigured: false }, 'approval', true],
    ['a registration without its network', 'enroll', { ...enrolledMac(), networkConfigured: false }, null, false],
    ['an approved engine', 'lume', enrolledMac(), null, true],
    ['an engine of another version', 'lume', { ...enrolledMac(), lumeReady: false, lumeVersion: '0.4.9' }, null, false],
    ['the Host service counts as it answered', 'daemon', { ...enrolledMac(), daemonRunning: false }, null, true],
  ])('a task that answered is confirmed by the status: %s', (_name, task, patch, deferral, confirmed) => {
    expect(rules.taskConfirmed(task, hostStatus(patch), deferral)).toBe(confirmed);
  });

  test('a retry runs the first task that is not done', () => {
    const s = hostStatus({ ...enrolledMac(), lumeReady: false });
    expect(rules.retryTask(rules.preparation(s, { ...NO_TASKS, lume: 'error' }, null))).toBe('lume');
    expect(rules.retryTask(rules.preparation(hostStatus({ signedIn: true }), { ...NO_TASKS, enroll: 'error' }, null))).toBe('enroll');
  });
});

describe('steps and sections', () => {
  test.each([
    [false, false, false, false, 1, 0],
    [true, false, false, false, 2, 1],
    [true, true, false, false, 3, 2],
    [true, true, true, false, 4, 3],
    [true, true, true, true, 5, 5],
  ])('signed in %s, prepared %s, approved %s, complete %s: step %i with %i done', (signedIn, prepared, approved, complete, active, completed) => {
    expect(rules.progress(signedIn, prepared, approved, complete)).toEqual({ active, completed });
  });

  const pods = { hostAgent: false, pods: true };
  test.each<[string, Partial<HostStatus>, boolean, boolean, SetupChoices | null, boolean, rules.Section]>([
    ['signed out', {}, false, false, pods, false, 'sign-in'],
    ['another account', { ...enrolledMac(), enrollment: 'foreign', ownership: null }, false, false, pods, false, 'foreign'],
    ['removed', { ...enrolledMac(), authState: 'revoked' }, true, false, pods, false, 'recoverable'],
    ['preparing', enrolledMac(), false, false, pods, false, 'prepare'],
    ['approvals', enrolledMac(), true, false, pods, false, 'approvals'],
    ['approvals wait for the image check with pods', enrolledMac(), true, false, pods, true, 'checking'],
    ['approvals do not wait for it without pods', enrolledMac(), true, false, { hostAgent: true, pods: false }, true, 'approvals'],
    ['approved', enrolledMac(), true, true, pods, true, 'set-up'],
  ])('%s', (_name, patch, prepared, approved, choices, checkingImage, section) => {
    expect(rules.flowSection({ s: hostStatus(patch), prepared, approved, choices, checkingImage })).toBe(section);
  });

  test.each<[string, Partial<rules.Completion>, boolean]>([
    ['pods with a ready image', {}, true],
    ['pods while the environments were never read', { environmentsLoaded: false }, false],
    ['pods with an image to reconnect', { profile: 'reconnect' }, false],
    ['an Agent that is not ready', { choices: { hostAgent: true, pods: false }, hostAgentReady: false }, false],
    ['an Agent that is ready, no pods', { choices: { hostAgent: true, pods: false }, hostAgentReady: true, profile: 'install' }, true],
    ['not approved', { approved: false }, false],
    ['no choices', { choices: null }, false],
  ])('complete: %s', (_name, patch, complete) => {
    const base: rules.Completion = { signedIn: true, approved: true, choices: pods, hostAgentReady: false, environmentsLoaded: true, profile: 'ready' };
    expect(rules.isComplete({ ...base, ...patch })).toBe(complete);
  });
});

describe('the Linux image in the setup', () => {
  test('profile states', () => {
    expect(rules.imageProfileState(null)).toBe('loading');
    expect(rules.imageProfileState({ profiles: [] })).toBe('loading');
    expect(rules.imageProfileState(profiles(true, true))).toBe('ready');
    expect(rules.imageProfileState(profiles(true, false))).toBe('reconnect');
    expect(rules.imageProfileState(profiles(false, false))).toBe('install');
  });

  test('a progress event keeps what it does not say and clears the detail; a member of the wrong kind is ignored', () => {
    const before = image({ phase: 'download', totalBytes: 100, receivedBytes: 10, detail: 'Slow mirror', operation: 'install' });
    expect(rules.mergeProgress(before, { receivedBytes: 50, percent: 50, phase: 'download' })).toEqual({ ...before, receivedBytes: 50, percent: 50, detail: '' });
    expect(rules.mergeProgress(before, { totalBytes: 'lots' }).totalBytes).toBe(100);
    expect(rules.mergeProgress(before, null)).toBe(before);
  });

  test.each<[string, Parameters<typeof rules.podsLine>[0], string, string]>([
    ['ready', { profile: 'ready', checking: false, busy: false, image: image(), imageBytes: null }, 'The Linux image is ready. Make an Agent in Vantor Console and give them a computer here.', 'Install the Linux image'],
    ['checking', { profile: 'loading', checking: true, busy: false, image: image(), imageBytes: null }, 'Checking this Mac for an existing Linux image…', 'Checking this Mac…'],
    ['downloading', { profile: 'install', checking: false, busy: true, image: image({ phase: 'download', percent: 12.4 }), imageBytes: null }, 'Installing the Linux image…', 'Downloading 12%…'],
    ['reconnecting', { profile: 'reconnect', checking: false, busy: true, image: image({ phase: 'reconnecting' }), imageBytes: null }, 'Reconnecting the existing Linux image…', 'Reconnecting the Linux image…'],
    ['refreshing', { profile: 'install', checking: false, busy: true, image: image({ phase: 'activating', operation: 'refresh' }), imageBytes: null }, 'Updating the Linux image to its newest release…', 'Checking the Linux image…'],
    ['installed but not qualified', { profile: 'reconnect', checking: false, busy: false, image: image(), imageBytes: 2_500_000_000 }, 'An existing Linux image was found on this Mac. Reconnect it — no second download.', 'Reconnect the Linux image'],
    ['to download, size known', { profile: 'install', checking: false, busy: false, image: image(), imageBytes: 2_500_000_000 }, 'Vantor downloads a signed Ubuntu 26.04 image (2.50 GB), verifies it, and keeps it as the image every Agent computer is copied from.', 'Install the Linux image'],
    ['to download, size unknown', { profile: 'install', checking: false, busy: false, image: image(), imageBytes: null }, 'Vantor downloads a signed Ubuntu 26.04 image, verifies it, and keeps it as the image every Agent computer is copied from.', 'Install the Linux image'],
  ])('pods box: %s', (_name, a, line, button) => {
    expect(rules.podsLine(a)).toBe(line);
    expect(rules.installLabel(a)).toBe(button);
  });

  test('the cost line names the download size', () => {
    expect(rules.podsCost(false, 2_500_000_000)).toBe('Ready in about 5 minutes · a 2.50 GB download.');
    expect(rules.podsCost(false, null)).toBe('Ready in about 5 minutes · a one-time download.');
    expect(rules.podsCost(true, 2_500_000_000)).toBe('Ready as soon as the Host service finishes preparing the image · no approvals needed.');
  });
});

describe('approvals', () => {
  test.each<[string, approvals.LocalNetworkAnswer, string | null, boolean, approvals.LocalNetworkAnswer]>([
    ['a prompted refusal waits for the owner', 'unasked', 'blocked', true, 'waiting'],
    ['a silent refusal is a refusal', 'unasked', 'blocked', false, 'blocked'],
    ['allowed', 'unasked', 'allowed', true, 'allowed'],
    ['a failed ask is unknown', 'unasked', null, true, 'unknown'],
    ['a word the back end should not send is unknown', 'unasked', 'maybe', false, 'unknown'],
    ['skipped stays skipped', 'skipped', 'blocked', false, 'skipped'],
    ['skipped gives way to allowed', 'skipped', 'allowed', false, 'allowed'],
  ])('Local Network ask: %s', (_name, current, reply, prompting, next) => {
    expect(approvals.answerAfterAsk(current, reply, prompting)).toBe(next);
  });

  test('repeated asks take any answer but a refusal', () => {
    expect(approvals.answerAfterRepeat('waiting', 'blocked')).toBe('waiting');
    expect(approvals.answerAfterRepeat('blocked', 'allowed')).toBe('allowed');
    expect(approvals.answerAfterRepeat('waiting', null)).toBe('unknown');
  });

  test.each<[approvals.LocalNetworkAnswer, boolean, approvals.RowState]>([
    ['unasked', false, 'todo'],
    ['unasked', true, 'busy'],
    ['waiting', false, 'busy'],
    ['blocked', false, 'attention'],
    ['unknown', false, 'skipped'],
    ['skipped', false, 'skipped'],
    ['not_applicable', false, 'done'],
    ['allowed', true, 'done'],
  ])('Local Network row for %s (asking %s): %s', (answer, asking, state) => {
    expect(approvals.localNetworkRow(answer, asking)).toBe(state);
  });

  test.each<[string, Parameters<typeof approvals.privateNetworkRow>[0], approvals.RowState]>([
    ['waiting for this prompt', { networkConfigured: false, enrolling: false, ownDeferral: null, networkState: 'approval', error: false }, 'todo'],
    ['configured', { networkConfigured: true, enrolling: false, ownDeferral: null, networkState: null, error: true }, 'done'],
    ['the prompt is open', { networkConfigured: false, enrolling: true, ownDeferral: null, networkState: 'approval', error: false }, 'busy'],
    ['the workspace has none yet', { networkConfigured: false, enrolling: false, ownDeferral: null, networkState: 'unavailable', error: false }, 'skipped'],
    ['this step was put off', { networkConfigured: false, enrolling: false, ownDeferral: 'provisioning', networkState: 'approval', error: false }, 'skipped'],
    ['the prompt failed', { networkConfigured: false, enrolling: false, ownDeferral: null, networkState: 'approval', error: true }, 'attention'],
  ])('private network row: %s', (_name, a, state) => {
    expect(approvals.privateNetworkRow(a)).toBe(state);
  });

  const base: approvals.ApprovalsInput = {
    pods: true,
    desktopApprovals: true,
    localNetwork: 'done',
    privateNetwork: 'todo',
    protectionOffered: true,
    protection: 'todo',
    protectionWithNetwork: false,
    protectionLoaded: true,
    permissions: null,
    screen: 'todo',
    accessibility: 'todo',
  };
  const ids = (m: approvals.ApprovalsModel) => m.rows.map((r) => r.id);

  test('the protection rides with the password prompt while that prompt is to come', () => {
    const m = approvals.approvalsModel(base);
    expect(m.protectionInline).toBe(true);
    expect(ids(m)).toEqual(['local-network', 'private-network', 'screen', 'accessibility']);
    expect(m.active).toBe('private-network');
    expect(m.allDone).toBe(false);
  });

  test('a protection that failed with the network gets a row of its own after it', () => {
    const m = approvals.approvalsModel({ ...base, privateNetwork: 'done', protection: 'attention' });
    expect(m.protectionInline).toBe(false);
    expect(ids(m)).toEqual(['local-network', 'private-network', 'home-network', 'screen', 'accessibility']);
    expect(m.active).toBe('home-network');
  });

  test('a protection installed with the network counts as done without a row', () => {
    const m = approvals.approvalsModel({ ...base, privateNetwork: 'done', protectionWithNetwork: true, screen: 'done', accessibility: 'done' });
    expect(ids(m)).toEqual(['local-network', 'private-network', 'screen', 'accessibility']);
    expect(m.allDone).toBe(true);
    expect(m.active).toBeNull();
  });

  test.each<[string, Partial<approvals.ApprovalsInput>, boolean]>([
    ['everything skipped or done', { localNetwork: 'skipped', privateNetwork: 'skipped', protection: 'skipped', screen: 'done', accessibility: 'done' }, true],
    ['the protection status was never read', { localNetwork: 'done', privateNetwork: 'done', protection: 'skipped', screen: 'done', accessibility: 'done', protectionLoaded: false }, false],
    ['without pods the protection and Local Network do not count', { pods: false, protectionOffered: false, localNetwork: 'todo', privateNetwork: 'done', screen: 'done', accessibility: 'done', protectionLoaded: false }, true],
    ['Screen Recording waits', { localNetwork: 'done', privateNetwork: 'done', protection: 'done', screen: 'attention', accessibility: 'done' }, false],
    ['coding access asks for no desktop approval', { desktopApprovals: false, localNetwork: 'done', privateNetwork: 'done', protection: 'done' }, true],
  ])('all done: %s', (_name, patch, allDone) => {
    expect(approvals.approvalsModel({ ...base, ...patch }).allDone).toBe(allDone);
  });

  test('the identity note names the last part of the path', () => {
    expect(approvals.identityNote('/Users/ada/.quorl/glassport-helper')).toBe(' (it can be listed as “glassport-helper”)');
    expect(approvals.identityNote(null)).toBe('');
  });
});
