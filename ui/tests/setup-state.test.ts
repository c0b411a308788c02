import { describe, expect, test } from 'vitest';
import type { FriendlyError } from '../src/errors';
import { EnvironmentInstallStatusSchema, type EnvironmentInstallStatus, type HostStatus } from '../src/records';
import { preparation, type TaskStates } from '../src/screens/setup/rules';
import {
  LOG_LINES,
  initialSetupState,
  nextStart,
  offersTurnOn,
  setupReducer,
  type SetupAction,
  type SetupFacts,
  type SetupState,
} from '../src/screens/setup/setupState';
import { enrolledMac, hostStatus } from './fixtures';

const BOTH = { hostAgent: true, pods: true };
const failure = (friendly: string): FriendlyError => ({ friendly, detail: friendly });
const image = (patch: Partial<EnvironmentInstallStatus> = {}): EnvironmentInstallStatus => ({ ...EnvironmentInstallStatusSchema.absent, phase: 'idle', ...patch });

/** A card in its flow with both chosen, changed by `patch`. */
function flow(patch: Partial<SetupState> = {}): SetupState {
  return { ...initialSetupState(enrolledMac(), BOTH, false), ...patch };
}

const OFF_AGENT = { known: true, enabled: false, saving: false, canManage: true };

/** What the card knows: the status, the preparation from its tasks, and the rest as given. */
function facts(state: SetupState, s: HostStatus, patch: Partial<SetupFacts> = {}): SetupFacts {
  const p = preparation(s, state.tasks, state.enrollDeferral);
  return { s, p, approved: p.prepared && state.approvalsDone, profile: 'install', checking: false, busy: false, image: image(), hostAgent: OFF_AGENT, ...patch };
}

const tasks = (patch: Partial<TaskStates>): TaskStates => ({ enroll: 'todo', lume: 'todo', daemon: 'todo', ...patch });
const needsEngine = enrolledMac({ lumeReady: false, daemonRunning: false });
const needsService = enrolledMac({ daemonRunning: false });

describe('what the setup starts by itself', () => {
  test.each<[string, SetupState, HostStatus, Partial<SetupFacts>, ReturnType<typeof nextStart>]>([
    ['a signed-in Mac registers first', flow(), hostStatus({ signedIn: true }), {}, { kind: 'task', task: 'enroll' }],
    ['a sign-in still running does not hold the registration back', flow({ signingIn: 'google' }), hostStatus({ signedIn: true }), {}, { kind: 'task', task: 'enroll' }],
    ['one task at a time: the engine runs while the status already says it is installed', flow({ running: 'lume', tasks: tasks({ lume: 'running' }) }), needsService, {}, null],
    ['a failed task waits for its retry', flow({ tasks: tasks({ lume: 'error' }) }), needsEngine, {}, null],
    ['outside the flow nothing runs', flow({ screen: 'choose' }), hostStatus({ signedIn: true }), {}, null],
    [
      'approved in this run: the Linux image installs',
      flow({ approvalsDone: true, approvalsThisRun: true, choices: { hostAgent: false, pods: true } }),
      enrolledMac(),
      {},
      { kind: 'install-image' },
    ],
    ['approved earlier: the image waits for its button', flow({ approvalsDone: true, choices: { hostAgent: false, pods: true } }), enrolledMac(), {}, null],
    ['the image installs by itself once', flow({ approvalsDone: true, approvalsThisRun: true, imageInstallStarted: true, choices: { hostAgent: false, pods: true } }), enrolledMac(), {}, null],
    [
      'an image that failed earlier waits for its retry',
      flow({ approvalsDone: true, approvalsThisRun: true, choices: { hostAgent: false, pods: true } }),
      enrolledMac(),
      { image: image({ phase: 'error', detail: 'x' }) },
      null,
    ],
    ['chosen in this run: the host agent turns on', flow({ approvalsDone: true, hostAgentChosenThisRun: true, choices: { hostAgent: true, pods: false } }), enrolledMac(), {}, { kind: 'turn-on' }],
    [
      'an error of the Linux image leaves the host agent’s turn-on alone',
      flow({ approvalsDone: true, hostAgentChosenThisRun: true, imageInstallStarted: true, errors: { vm: failure('image') } }),
      enrolledMac(),
      { image: image({ phase: 'error', detail: 'image' }) },
      { kind: 'turn-on' },
    ],
    ['a failed turn-on waits for its button', flow({ approvalsDone: true, hostAgentChosenThisRun: true, turnOn: 'failed' }), enrolledMac(), {}, null],
    ['a turn-on starts once', flow({ approvalsDone: true, hostAgentChosenThisRun: true, turnOn: 'started' }), enrolledMac(), {}, null],
    ['not before the controls are read', flow({ approvalsDone: true, hostAgentChosenThisRun: true }), enrolledMac(), { hostAgent: { ...OFF_AGENT, known: false } }, null],
  ])('%s', (_name, state, s, patch, expected) => {
    expect(nextStart(state, facts(state, s, patch))).toEqual(expected);
  });

  test('the next task starts when the running one settles, whatever the status said meanwhile', () => {
    // The registration runs; the status then shows the engine installed by another way.
    let state = setupReducer(flow({ tasks: tasks({}) }), { type: 'task-started', task: 'enroll' });
    expect(nextStart(state, facts(state, needsService))).toBeNull();
    state = setupReducer(state, { type: 'task-settled', task: 'enroll', error: null, deferral: 'approval' });
    expect(nextStart(state, facts(state, needsService))).toEqual({ kind: 'task', task: 'daemon' });
    expect(state.enrollDeferral).toBe('approval');
  });
});

describe('transitions', () => {
  const vm = failure('The Linux image for Agent computers hit a problem.');
  test.each<[string, SetupState, SetupAction, Partial<SetupState> | 'unchanged']>([
    ['a task starts, clearing its log and error', flow({ log: ['x'], errors: { lume: vm } }), { type: 'task-started', task: 'lume' }, { running: 'lume', log: [], errors: {}, tasks: tasks({ lume: 'running' }) }],
    ['a second start while one runs is ignored', flow({ running: 'enroll' }), { type: 'task-started', task: 'lume' }, 'unchanged'],
    ['a failed task keeps its error', flow({ running: 'lume', tasks: tasks({ lume: 'running' }) }), { type: 'task-settled', task: 'lume', error: vm }, { running: null, tasks: tasks({ lume: 'error' }), errors: { lume: vm } }],
    ['a settle of a task that does not run is ignored', flow({ running: 'enroll' }), { type: 'task-settled', task: 'lume', error: null }, 'unchanged'],
    ['a second sign-in while one runs is ignored', flow({ signingIn: 'apple' }), { type: 'signin-started', provider: 'google' }, 'unchanged'],
    ['a sign-in remembers its provider and clears its error', flow({ errors: { signin: vm } }), { type: 'signin-started', provider: 'email' }, { signingIn: 'email', lastProvider: 'email', errors: {} }],
    ['an image error with a detail becomes the vm error', flow(), { type: 'image', image: image({ phase: 'error', detail: 'd' }), vmError: vm }, { errors: { vm } }],
    ['a busy image clears it', flow({ errors: { vm } }), { type: 'image', image: image({ phase: 'download' }), vmError: null }, { errors: {} }],
    ['a refresh of the image changes nothing', flow({ errors: { vm } }), { type: 'image', image: image({ phase: 'download', operation: 'refresh' }), vmError: null }, 'unchanged'],
    ['a second install while one runs is ignored', flow({ installRunning: true }), { type: 'install-started', automatic: false }, 'unchanged'],
    ['a failed turn-on is marked and shown', flow({ turnOn: 'started' }), { type: 'turn-on-settled', error: vm }, { turnOn: 'failed', errors: { vm } }],
    ['pressing turn-on chooses it in this run', flow({ turnOn: 'failed', errors: { vm } }), { type: 'turn-on-started', pressed: true }, { turnOn: 'started', hostAgentChosenThisRun: true, errors: {} }],
    [
      'continue keeps the edited choices and starts a new run of the host agent',
      flow({ screen: 'choose', edited: BOTH, choices: null, turnOn: 'failed' }),
      { type: 'continue' },
      { screen: 'flow', choices: BOTH, hostAgentChosenThisRun: true, turnOn: 'idle' },
    ],
    ['complete in the flow is done', flow(), { type: 'screen-check', complete: true }, { screen: 'done' }],
    ['losing completeness returns to the flow', flow({ screen: 'done' }), { type: 'screen-check', complete: false }, { screen: 'flow' }],
    ['a flow without choices asks for them', flow({ choices: null }), { type: 'screen-check', complete: false }, { screen: 'choose' }],
    ['a removed registration clears the enroll error and task', flow({ tasks: tasks({ enroll: 'error' }), errors: { enroll: vm } }), { type: 'registration', connected: false, recoverable: true }, { tasks: tasks({}), errors: {} }],
  ])('%s', (_name, before, action, expected) => {
    const after = setupReducer(before, action);
    if (expected === 'unchanged') expect(after).toBe(before);
    else expect(after).toMatchObject(expected);
  });

  test('the log keeps its last lines', () => {
    let state = flow();
    for (let i = 1; i <= LOG_LINES + 5; i += 1) state = setupReducer(state, { type: 'log', line: `line ${i}` });
    expect([state.log.length, state.log[0], state.log.at(-1)]).toEqual([LOG_LINES, 'line 6', `line ${LOG_LINES + 5}`]);
  });

  test.each<[string, Partial<SetupState>, typeof OFF_AGENT, boolean]>([
    ['not chosen in this run', {}, OFF_AGENT, true],
    ['chosen and starting by itself', { hostAgentChosenThisRun: true, turnOn: 'started' }, OFF_AGENT, false],
    ['chosen, its automatic turn-on failed', { hostAgentChosenThisRun: true, turnOn: 'failed' }, OFF_AGENT, true],
    ['already on', {}, { ...OFF_AGENT, enabled: true }, false],
    ['not the owner’s to manage', {}, { ...OFF_AGENT, canManage: false }, false],
  ])('the turn-on button: %s', (_name, patch, agent, offered) => {
    expect(offersTurnOn(flow(patch), agent)).toBe(offered);
  });
});
