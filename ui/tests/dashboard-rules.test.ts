import { describe, expect, test } from 'vitest';
import type { Result } from '../src/bridge';
import type { Environments, HostControls, HostStatus } from '../src/records';
import { activityLine, showsStopLearning, usableActivity } from '../src/screens/dashboard/activity';
import { nextPlatformStatus } from '../src/hostState/data';
import { companyEnrollmentStep, companySetupStep, companyView, derive, ownershipClass, type Flags, type SharedData } from '../src/hostState/classify';
import { accountLine, capacityLine, firstRunLatches, mainCards, needsAttention, setupShows, shouldMarkCompleted, statusSentence, summaryDot, summarySentence } from '../src/screens/dashboard/rules';
import { progressText, UPDATE_TEXT, updateQuestion } from '../src/screens/dashboard/updateCheck';
import { companyEnrollment, controls, enrolledMac, hostStatus, vm } from './fixtures';

const ok = <T,>(value: T): Result<T> => ({ ok: true, value });
const QUALIFIED_LINUX: Environments = { profiles: [{ guest_profile: 'ubuntu-26.04-arm64', installed: true, qualified: true, release: 'r1', removable: false }] };
const NO_PROFILES: Environments = { profiles: [] };
const FLAGS: Flags = { signInInstead: false, setupLatched: false, setupDismissed: false, setupForced: false, uninstallActive: false };

function shared(status: HostStatus | Result<HostStatus> | null, more: Partial<SharedData> = {}): SharedData {
  const result = status === null ? null : 'ok' in status ? status : ok(status);
  return { status: result, vms: ok([]), controls: ok(controls()), environments: ok(NO_PROFILES), platformStatus: null, ...more };
}

const approved = companyEnrollment({ state: 'approved', source: 'mdm', hostId: 'host_1' });

describe('host classification', () => {
  test.each([
    ['no enrollment', hostStatus(), null, null, 'unenrolled'],
    ['waiting', hostStatus({ companyEnrollment: companyEnrollment({ state: 'waiting_for_approval' }) }), 'waiting', null, 'managed'],
    ['declined, signed out', hostStatus({ companyEnrollment: companyEnrollment({ state: 'declined' }) }), 'declined', null, 'managed'],
    ['declined, signed in', hostStatus({ signedIn: true, companyEnrollment: companyEnrollment({ state: 'declined' }) }), null, null, 'unenrolled'],
    ['needs a new request', hostStatus({ companyEnrollment: companyEnrollment({ state: 'needs_new_request' }) }), 'enroll-again', null, 'managed'],
    ['sending', hostStatus({ companyEnrollment: companyEnrollment({ state: 'not_enrolled', source: 'mdm', detail: 'Sending' }) }), 'sending', null, 'managed'],
    [
      'asked before: rejoin',
      hostStatus({ companySetup: 'automatic', companyEnrollment: companyEnrollment({ state: 'not_enrolled', source: 'mdm' }) }),
      null,
      'rejoin',
      'unenrolled',
    ],
    ['automatic setup', hostStatus({ companySetup: 'automatic' }), null, 'setting-up', 'unenrolled'],
    ['ask first', hostStatus({ companySetup: 'ask_first' }), null, 'ask-first', 'unenrolled'],
    ['ask first, signed in', hostStatus({ companySetup: 'ask_first', signedIn: true }), null, null, 'unenrolled'],
    ['a host id ends the company steps', enrolledMac({ companySetup: 'automatic', companyEnrollment: approved }), null, null, 'mine'],
    ['revoked', enrolledMac({ authState: 'revoked' }), null, null, 'recoverable'],
    ['workspace-owned by ownership', enrolledMac({ enrollment: 'unknown', ownership: 'workspace' }), null, null, 'managed'],
    ['workspace-owned by approval', enrolledMac({ enrollment: 'enrolled', ownership: null, companyEnrollment: approved }), null, null, 'managed'],
    ['approved without a source', enrolledMac({ enrollment: 'enrolled', ownership: null, companyEnrollment: { ...approved, source: '' } }), null, null, 'unknown'],
    ['another account', enrolledMac({ enrollment: 'foreign', ownership: null }), null, null, 'foreign-live'],
    // The settings file is there but refused: its registration is unknown, not absent.
    ['no host id from a refused settings file', hostStatus({ enrollment: 'unknown' }), null, null, 'unknown'],
    ['the same, signed in', hostStatus({ enrollment: 'unknown', signedIn: true }), null, null, 'unknown'],
  ])('%s', (_name, status, enrollmentStep, setupStep, ownership) => {
    expect(companyEnrollmentStep(status)).toBe(enrollmentStep);
    expect(companySetupStep(status)).toBe(setupStep);
    expect(ownershipClass(status)).toBe(ownership);
  });

  test('"Sign in instead" sets the declined, renewal and unsent enrollments and the company setup aside', () => {
    const declined = hostStatus({ companySetup: 'automatic', companyEnrollment: companyEnrollment({ state: 'declined' }) });
    expect(companyView(declined, true)).toMatchObject({ companySetup: 'none', companyEnrollment: null });
    const waiting = hostStatus({ companyEnrollment: companyEnrollment({ state: 'waiting_for_approval' }) });
    expect(companyView(waiting, true).companyEnrollment?.state).toBe('waiting_for_approval');
    const d = derive(shared(declined), { signInInstead: true });
    expect([d.enrollmentStep, d.setupStep, d.managedMode]).toEqual([null, null, false]);
  });
});

describe('derived values', () => {
  const hostNative = vm({ name: 'host', role: 'host-native', agent_name: 'ada' });
  test.each<[string, SharedData, Partial<ReturnType<typeof derive>>]>([
    ['nothing set up', shared(enrolledMac()), { setUpForSomething: false, agentsHere: false, agentCount: 0, noun: 'Mac' }],
    ['host agent on', shared(enrolledMac(), { controls: ok(controls({ hostAgentEnabled: true })) }), { hostAgentOn: true, setUpForSomething: true }],
    ['macOS: qualified Linux image', shared(enrolledMac(), { environments: ok(QUALIFIED_LINUX) }), { agentComputersReady: true, setUpForSomething: true }],
    [
      'Linux: the provider decides, not the image',
      shared(enrolledMac({ platform: 'linux-x86_64', vmProviderReady: true })),
      { linux: true, noun: 'computer', agentComputersReady: true },
    ],
    [
      'older macOS image',
      shared(enrolledMac(), { environments: ok({ profiles: [{ ...QUALIFIED_LINUX.profiles[0], guest_profile: 'macos-arm64' }] }) }),
      { olderMacImageReady: true, agentComputersReady: false, setUpForSomething: true },
    ],
    [
      'Agents here, this computer’s own among them',
      shared(enrolledMac(), { vms: ok([vm({ name: 'quorl-golden', role: 'template' }), vm({ agent_name: 'bo' }), hostNative]) }),
      { agentsHere: true, agentCount: 2, thisComputersAgent: 'ada', setUpForSomething: true },
    ],
    [
      'leftovers and computers elsewhere are not Agents here',
      shared(enrolledMac(), { vms: ok([vm({ agent_name: 'x', orphaned: true }), vm({ agent_name: 'y', verdict: 'elsewhere' }), vm({})]) }),
      { agentsHere: false, agentCount: 0 },
    ],
    ['a failed VM list counts the status’s Agents', shared(enrolledMac({ hostedAgents: 3 }), { vms: { ok: false, error: 'x' } }), { agentCount: 3 }],
    [
      'failed packs',
      shared(enrolledMac({ runtimePacks: [{ name: 'exo', state: 'error', release: 'r', detail: '', updatedAt: 0 }, { name: 'mlx', state: 'installed', release: 'r', detail: '', updatedAt: 0 }] })),
      { failedPacks: [{ name: 'exo', state: 'error', release: 'r', detail: '', updatedAt: 0 }] },
    ],
    ['platform view', shared(enrolledMac({ platformHost: true }), { platformStatus: ok({}) }), { platformView: true }],
    ['a platform host without a report', shared(enrolledMac({ platformHost: true }), { platformStatus: 'unsupported' }), { platformView: false }],
    ['service missing', shared(hostStatus({ serviceInstalled: false, daemonRunning: false })), { serviceMissing: true }],
    ['installed but stopped is not missing', shared(hostStatus({ serviceInstalled: true, daemonRunning: false })), { serviceMissing: false }],
  ])('%s', (_name, data, expected) => {
    expect(derive(data, FLAGS)).toMatchObject(expected);
  });

  test('the platform status: an object is the status, anything else none, a failure keeps the last', () => {
    const report = ok({ seats: 2 });
    expect(nextPlatformStatus(null, report)).toBe(report);
    expect(nextPlatformStatus(report, ok(null))).toBe('unsupported');
    expect(nextPlatformStatus(report, ok([1]))).toBe('unsupported');
    expect(nextPlatformStatus(report, { ok: false, error: 'down' })).toBe(report);
    expect(nextPlatformStatus(null, { ok: false, error: 'down' })).toEqual({ ok: false, error: 'down' });
  });
});

describe('first-run latch and completed mark', () => {
  const never = () => false;
  const always = () => true;
  test.each<[string, SharedData, (id: string | null) => boolean, boolean]>([
    ['fresh Mac once status, VMs, controls and environments are read', shared(hostStatus()), never, true],
    ['not before the environments on macOS', shared(hostStatus(), { environments: null }), never, false],
    ['a Linux host does not wait for environments', shared(hostStatus({ platform: 'linux-x86_64' }), { environments: null }), never, true],
    ['not before the VM list', shared(hostStatus(), { vms: null }), never, false],
    ['not before the controls', shared(hostStatus(), { controls: null }), never, false],
    ['not on a failed status', shared({ ok: false, error: 'down' }), never, false],
    ['signed out with a host id', shared(hostStatus({ hostId: 'h' })), never, false],
    ['everything running, nothing set up, no mark', shared(enrolledMac()), never, true],
    ['the same with the completed mark', shared(enrolledMac()), always, false],
    ['set up for something', shared(enrolledMac(), { environments: ok(QUALIFIED_LINUX) }), never, false],
    ['service not running, never seen set up', shared(enrolledMac({ daemonRunning: false }), { environments: ok(QUALIFIED_LINUX) }), never, true],
    // A service that is down says nothing of the setup of a computer seen set up: the reads that
    // need it fail too, so nothing else is judged until it runs again.
    ['service not running on a computer seen set up', shared(enrolledMac({ daemonRunning: false, networkConfigured: false, lumeReady: false }), { vms: { ok: false, error: 'down' } }), always, false],
    ['the same signed out', shared(enrolledMac({ daemonRunning: false, signedIn: false }), { vms: { ok: false, error: 'down' } }), always, false],
    // Nor one whose service is not installed, or has been down long: the dashboard stays and
    // offers the service's own repair.
    ['service not installed on a computer seen set up', shared(enrolledMac({ daemonRunning: false, serviceInstalled: false }), { vms: { ok: false, error: 'down' } }), always, false],
    ['installed service down for long', shared(enrolledMac({ daemonRunning: false }), { vms: { ok: false, error: 'down' }, serviceOutage: 'down' }), always, false],
    ['not installed, signed out: the Account card asks to sign in first', shared(enrolledMac({ daemonRunning: false, serviceInstalled: false, signedIn: false }), { vms: { ok: false, error: 'down' } }), always, false],
    ['a refused settings file, signed out', shared(hostStatus({ enrollment: 'unknown' })), never, false],
    ['a refused settings file, signed in', shared(hostStatus({ enrollment: 'unknown', signedIn: true })), never, false],
    ['network not done', shared(enrolledMac({ networkConfigured: false }), { environments: ok(QUALIFIED_LINUX) }), always, true],
    ['network deferred counts as done', shared(enrolledMac({ networkConfigured: false, networkDeferred: true, networkState: 'approval' }), { environments: ok(QUALIFIED_LINUX) }), always, false],
    ['Lume not ready on macOS', shared(enrolledMac({ lumeReady: false }), { environments: ok(QUALIFIED_LINUX) }), always, true],
    ['another account’s host never latches', shared(enrolledMac({ enrollment: 'foreign' })), never, false],
    ['a revoked host never latches', shared(enrolledMac({ authState: 'revoked' })), never, false],
    ['a company computer never latches', shared(enrolledMac({ ownership: 'workspace', enrollment: 'unknown' })), never, false],
    ['nor does one in company setup', shared(hostStatus({ companySetup: 'automatic' })), never, false],
  ])('%s', (_name, data, completed, latches) => {
    expect(firstRunLatches(data, derive(data, FLAGS), completed)).toBe(latches);
  });

  test('a repair that set the registration aside in this window latches nothing, failed or not', () => {
    const data = shared(hostStatus({ signedIn: true, email: 'ada@example.com' }));
    const d = derive(data, FLAGS);
    expect(firstRunLatches(data, d, never)).toBe(true);
    expect(firstRunLatches(data, d, never, { repaired: true })).toBe(false);
    expect(firstRunLatches(data, d, never, { repairNote: 'failed' })).toBe(false);
    // A repair that registered the computer afresh leaves the other tests to judge it.
    const fresh = shared(enrolledMac());
    expect(firstRunLatches(fresh, derive(fresh, FLAGS), never, { repaired: true })).toBe(true);
  });

  test('a latched setup shows unless dismissed, and on a company computer only when forced', () => {
    const company = derive(shared(enrolledMac({ ownership: 'workspace', enrollment: 'unknown' })), FLAGS);
    const mine = derive(shared(enrolledMac()), FLAGS);
    expect(setupShows(mine, { ...FLAGS, setupLatched: true })).toBe(true);
    expect(setupShows(mine, { ...FLAGS, setupLatched: true, setupDismissed: true })).toBe(false);
    expect(setupShows(company, { ...FLAGS, setupLatched: true })).toBe(false);
    expect(setupShows(company, { ...FLAGS, setupLatched: true, setupForced: true })).toBe(true);
  });

  test.each<[string, SharedData, boolean]>([
    ['a finished Mac', shared(enrolledMac(), { environments: ok(QUALIFIED_LINUX) }), true],
    ['nothing set up yet', shared(enrolledMac()), false],
    ['signed out', shared(enrolledMac({ signedIn: false }), { environments: ok(QUALIFIED_LINUX) }), false],
    ['Lume missing on macOS', shared(enrolledMac({ lumeReady: false }), { environments: ok(QUALIFIED_LINUX) }), false],
    ['Lume does not matter on Linux', shared(enrolledMac({ lumeReady: false, platform: 'linux-x86_64', vmProviderReady: true })), true],
  ])('completed mark: %s', (_name, data, marks) => {
    expect(shouldMarkCompleted(derive(data, FLAGS))).toBe(marks);
  });
});

describe('attention', () => {
  test.each<[string, HostStatus, boolean]>([
    ['signed out', hostStatus(), true],
    ['signed out on a company computer', enrolledMac({ signedIn: false, enrollment: 'enrolled', ownership: 'workspace' }), false],
    ['healthy and mine', enrolledMac(), false],
    ['service down', enrolledMac({ daemonRunning: false }), true],
    ['revoked', enrolledMac({ authState: 'revoked' }), true],
    ['another account', enrolledMac({ enrollment: 'foreign', ownership: null }), true],
    ['company step takes the screen', hostStatus({ companyEnrollment: companyEnrollment({ state: 'waiting_for_approval' }) }), false],
    // Signed in without a registration and no setup in view (dismissed, or a repair set the old one
    // aside): the Account card is where the owner sets this computer up again.
    ['signed in without a registration', hostStatus({ signedIn: true, email: 'ada@example.com' }), true],
    ['signed in, the settings file refused', hostStatus({ signedIn: true, enrollment: 'unknown' }), false],
  ])('%s', (_name, status, attention) => {
    expect(needsAttention(derive(shared(status), FLAGS))).toBe(attention);
  });

  test('a platform view needs nothing, and nothing before the first status', () => {
    expect(needsAttention(derive(shared(hostStatus({ platformHost: true }), { platformStatus: ok({}) }), FLAGS))).toBe(false);
    expect(needsAttention(derive(shared(null), FLAGS))).toBe(false);
  });
});

describe('card order', () => {
  const everyday = ['host-summary', 'activity', 'host-agent', 'settings-nav', 'advanced-row'];
  const withControls = (c: Partial<HostControls>) => ({ controls: ok(controls(c)) });
  test.each<[string, SharedData, Partial<Flags>, string[]]>([
    ['before the first status', shared(null), {}, everyday],
    ['a healthy Mac', shared(enrolledMac(), { environments: ok(QUALIFIED_LINUX) }), {}, everyday],
    ['with the host agent on', shared(enrolledMac(), withControls({ hostAgentEnabled: true })), {}, ['procedure-banner', ...everyday]],
    ['signed out, setup latched', shared(hostStatus()), { setupLatched: true }, ['setup']],
    ['signed out, setup dismissed', shared(hostStatus()), { setupLatched: true, setupDismissed: true }, ['account', ...everyday]],
    [
      'revoked, with every warning',
      shared(
        enrolledMac({
          authState: 'revoked',
          cleanupWarning: 'left /tmp/x',
          daemonUpdateFailure: { revision: 'abc', detail: 'd', occurredAt: 1, logPath: '' },
          runtimePacks: [{ name: 'exo', state: 'error', release: 'r', detail: '', updatedAt: 0 }],
        }),
      ),
      {},
      ['removed-registration', 'cleanup-warning', 'update-failure', 'runtime-failure', 'account', ...everyday],
    ],
    [
      'company computer waiting for approval',
      shared(hostStatus({ companyEnrollment: companyEnrollment({ state: 'waiting_for_approval' }) })),
      { setupLatched: true },
      ['company-enrollment', 'company-settings'],
    ],
    ['company setup step', shared(hostStatus({ companySetup: 'ask_first' })), {}, ['company-setup', 'company-settings']],
    [
      'an enrolled company computer',
      shared(enrolledMac({ signedIn: false, email: null, enrollment: 'enrolled', ownership: 'workspace' })),
      {},
      ['host-summary', 'activity', 'company-access', 'settings-nav', 'advanced-row'],
    ],
    ['a failed status read', shared({ ok: false, error: 'down' }), {}, ['status-error', ...everyday]],
    ['a refused settings file, signed out', shared(hostStatus({ enrollment: 'unknown' })), {}, ['settings-refused', 'account', ...everyday]],
    ['a refused settings file, signed in', shared(hostStatus({ enrollment: 'unknown', signedIn: true })), {}, ['settings-refused', ...everyday]],
    [
      'private network waiting',
      shared(enrolledMac({ networkConfigured: false, networkDeferred: true, networkState: 'approval' }), { environments: ok(QUALIFIED_LINUX) }),
      {},
      ['network-ready', ...everyday],
    ],
    ['service missing', shared(enrolledMac({ serviceInstalled: false, daemonRunning: false })), {}, ['account', 'host-summary', 'host-agent', 'settings-nav', 'advanced-row']],
    // On a computer that was set up the service's own repair shows, personal or company alike.
    [
      'service missing on a set-up computer',
      shared(enrolledMac({ serviceInstalled: false, daemonRunning: false }), { serviceOutage: 'missing' }),
      {},
      ['host-service', 'account', 'host-summary', 'host-agent', 'settings-nav', 'advanced-row'],
    ],
    [
      'service down long on a company computer',
      shared(enrolledMac({ signedIn: false, email: null, enrollment: 'enrolled', ownership: 'workspace', daemonRunning: false }), { serviceOutage: 'down' }),
      {},
      ['host-service', 'account', 'host-summary', 'activity', 'company-access', 'settings-nav', 'advanced-row'],
    ],
    ['not while the setup shows', shared(hostStatus({ daemonRunning: false }), { serviceOutage: 'down' }), { setupLatched: true }, ['setup']],
    ['platform computer with its report', shared(enrolledMac({ platformHost: true }), { platformStatus: ok({ seats: 1 }) }), {}, ['platform-view']],
    ['platform computer, report failed', shared(enrolledMac({ platformHost: true }), { platformStatus: { ok: false, error: 'x' } }), {}, ['platform-placeholder']],
    ['platform host without a report keeps the dashboard', shared(enrolledMac({ platformHost: true }), { platformStatus: 'unsupported' }), {}, everyday],
    ['a removal under way empties the main area', shared(enrolledMac({ authState: 'revoked' })), { uninstallActive: true }, []],
  ])('%s', (_name, data, flags, cards) => {
    const f = { ...FLAGS, ...flags };
    expect(mainCards(data, derive(data, f), f)).toEqual(cards);
  });
});

describe('texts', () => {
  test.each<[string, SharedData, string, string, string, string]>([
    ['no status', shared(null), 'Checking Host status.', 'Loading…', 'working', 'Checking this computer…'],
    ['signed out Mac', shared(hostStatus()), 'Mac Host service running; 0 Agents here.', 'Not signed in', 'needs-you', 'This Mac still needs to finish setup.'],
    [
      'healthy, one Agent',
      shared(enrolledMac({ hostedAgents: 1 }), { vms: ok([vm({ agent_name: 'ada', vm_state: 'running' })]) }),
      'Mac Host service running; 1 Agent here.',
      'ada@example.com',
      'ok',
      '1 Agent works here.',
    ],
    [
      'ready, none yet',
      shared(enrolledMac({ email: null }), { environments: ok(QUALIFIED_LINUX) }),
      'Mac Host service running; 0 Agents here.',
      'Signed in',
      'ok',
      'Ready whenever you give an Agent this Mac.',
    ],
    [
      'Linux host with an update failure',
      shared(enrolledMac({ platform: 'linux-x86_64', daemonRunning: false, hostedAgents: 2, daemonUpdateFailure: { revision: 'r', detail: '', occurredAt: 0, logPath: '' } })),
      'Linux Host service not running; 2 Agents here; update needs attention.',
      'ada@example.com',
      'needs-you',
      'The Host service needs attention before Agents can work here.',
    ],
    [
      'service missing',
      shared(hostStatus({ serviceInstalled: false, daemonRunning: false })),
      'Mac Host service not running; 0 Agents here.',
      'Not signed in',
      'needs-you',
      'This Mac isn’t set up yet.',
    ],
    ['revoked', shared(enrolledMac({ authState: 'revoked' })), 'Mac Host service running; 0 Agents here.', 'ada@example.com', 'needs-you', 'This Mac was removed from your Vantor account.'],
    ['another account', shared(enrolledMac({ enrollment: 'foreign', ownership: null })), 'Mac Host service running; 0 Agents here.', 'ada@example.com', 'needs-you', 'This Mac belongs to a different Vantor account.'],
    ['company setup', shared(hostStatus({ companySetup: 'automatic' })), 'Mac Host service running; 0 Agents here.', 'Company computer', 'needs-you', 'This Mac still needs to finish setup.'],
    ['a refused settings file', shared(hostStatus({ enrollment: 'unknown', signedIn: true, email: 'ada@example.com' })), 'Mac Host service running; 0 Agents here.', 'ada@example.com', 'needs-you', 'Vantor Host can’t read this Mac’s settings.'],
    ['platform computer', shared(hostStatus({ platformHost: true }), { platformStatus: ok({}) }), 'Mac Host service running; 0 Agents here.', 'Vantor platform computer', 'needs-you', 'This Mac still needs to finish setup.'],
  ])('%s', (_name, data, sentence, line, dot, summary) => {
    const d = derive(data, FLAGS);
    expect([statusSentence(d), accountLine(d), summaryDot(d), summarySentence(d)]).toEqual([sentence, line, dot, summary]);
  });

  test.each<[string, HostControls | null, boolean, boolean, string | null]>([
    ['unknown capacity', null, false, false, null],
    ['service missing', controls({ slotCapacity: 2 }), false, true, null],
    ['none', controls({ slotCapacity: 0 }), true, false, 'Not taking new Agents into Linux computers here.'],
    ['one, with the local Agent', controls({ slotCapacity: 1 }), true, false, 'Space for 1 Agent on separate computers, plus your local Agent.'],
    ['several', controls({ slotCapacity: 3 }), false, false, 'Space for 3 Agents on separate computers.'],
  ])('capacity line: %s', (_name, c, hostAgentOn, missing, line) => {
    expect(capacityLine(c, hostAgentOn, missing)).toBe(line);
  });

  test('update check texts', () => {
    const check = { available: true, currentVersion: '1.0.0', latestVersion: '1.1.0', notes: 'Faster start.' };
    expect(updateQuestion(check)).toBe('Version 1.1.0 is available (you have 1.0.0).\n\nFaster start.\n\nDownload and install now? The app will restart.');
    expect(updateQuestion({ ...check, notes: null })).toBe('Version 1.1.0 is available (you have 1.0.0).\n\nDownload and install now? The app will restart.');
    expect([
      UPDATE_TEXT.upToDate('1.0.0'),
      UPDATE_TEXT.later('1.1.0'),
      UPDATE_TEXT.failed('offline'),
      UPDATE_TEXT.failed('update check failed: the update endpoint answered 500 Internal Server Error'),
    ]).toEqual(['up to date (v1.0.0)', 'v1.1.0 available', 'Update check failed: offline', 'Update check failed: the update endpoint answered 500 Internal Server Error']);
    expect(progressText({ downloaded: 512, total: 1024 })).toBe('downloading… 50%');
    expect(progressText({ downloaded: 3 * 1_048_576, total: 0 })).toBe('downloading… 3 MB');
    expect(progressText({ downloaded: 1_572_864, total: null })).toBe('downloading… 2 MB');
  });

  test('activity strip', () => {
    const reply = (patch: object) => usableActivity(ok({ version: 1, state: 'idle', activities: [], unavailable: [], paused: false, ...patch }));
    expect(activityLine(null)).toBe('Activity status unavailable');
    expect(usableActivity(ok({ version: 1, state: 'idle', activities: null, unavailable: [], paused: false }))).toBeNull();
    expect(activityLine(reply({ state: 'unknown' }))).toBe('Activity status unavailable');
    const two = reply({ state: 'observing', activities: [{ kind: 'apprentice_watch', label: 'Watching Mail', actor: 'a' }, { kind: 'control', label: 'Typing', actor: 'b' }] });
    expect(activityLine(two)).toBe('Watching Mail · Typing');
    expect(activityLine(reply({ paused: true }))).toBe('Learning from your work is paused');
    expect(activityLine(reply({}))).toBe('No Agent activity right now');
    expect(showsStopLearning(null, two)).toBe(true);
    expect(showsStopLearning(controls({ hostAgentEnabled: true, apprenticeMode: 'always' }), reply({}))).toBe(true);
    expect(showsStopLearning(controls({ hostAgentEnabled: false, apprenticeMode: 'always' }), reply({}))).toBe(false);
  });
});
