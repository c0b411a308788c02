// The first-run setup's own state as pure transitions, and what it starts by itself. The card only
// dispatches what happened and runs what `nextStart` names: which task runs next is decided from
// the state after every change, a task that settles included, so a step that the status reports
// done while another runs is picked up as soon as that one ends.
import type { DeferralState, FriendlyError, SetupStep } from '../../errors';
import type { EnvironmentInstallStatus, HostStatus } from '../../records';
import type { Provider } from '../../signIn';
import type { SetupChoices } from '../../storage';
import { imageBusy, initialScreen, nextPrepareTask, type Preparation, type ProfileState, type Screen, type Task, type TaskStates } from './rules';

export type { Provider };
export type Errors = Partial<Record<SetupStep, FriendlyError>>;

/** How far this card's automatic turn-on of the host agent got. */
export type TurnOn = 'idle' | 'started' | 'failed';

export interface SetupState {
  choices: SetupChoices | null;
  screen: Screen;
  edited: SetupChoices;
  tasks: TaskStates;
  /** The Prepare task in flight: only one runs at a time. */
  running: Task | null;
  errors: Errors;
  signingIn: Provider | null;
  lastProvider: Provider;
  log: readonly string[];
  enrollDeferral: DeferralState | null;
  approvalsDone: boolean;
  approvalsThisRun: boolean;
  hostAgentChosenThisRun: boolean;
  turnOn: TurnOn;
  /** The Linux image install started by itself once; a second one waits for a press. */
  imageInstallStarted: boolean;
  /** An install command is running: a status read from before it began does not end it. */
  installRunning: boolean;
}

export const LOG_LINES = 60;
const NO_TASKS: TaskStates = { enroll: 'todo', lume: 'todo', daemon: 'todo' };
const PODS_ONLY: SetupChoices = { hostAgent: false, pods: true };

export function initialSetupState(s: HostStatus, choices: SetupChoices | null, approvalsDone: boolean): SetupState {
  return {
    choices,
    screen: initialScreen(s, choices),
    edited: choices ?? PODS_ONLY,
    tasks: NO_TASKS,
    running: null,
    errors: {},
    signingIn: null,
    lastProvider: 'google',
    log: [],
    enrollDeferral: null,
    approvalsDone,
    approvalsThisRun: false,
    hostAgentChosenThisRun: false,
    turnOn: 'idle',
    imageInstallStarted: false,
    installRunning: false,
  };
}

export type SetupAction =
  | { type: 'pick'; edited: SetupChoices }
  | { type: 'edit'; edited: SetupChoices }
  | { type: 'start' }
  | { type: 'choose-again' }
  | { type: 'continue' }
  | { type: 'log'; line: string }
  | { type: 'task-started'; task: Task }
  | { type: 'task-settled'; task: Task; error: FriendlyError | null; deferral?: DeferralState | null }
  | { type: 'signin-started'; provider: Provider }
  | { type: 'signin-settled'; error: FriendlyError | null }
  | { type: 'image'; image: EnvironmentInstallStatus; vmError: FriendlyError | null }
  | { type: 'install-started'; automatic: boolean }
  | { type: 'install-settled'; error: FriendlyError | null }
  | { type: 'turn-on-started'; pressed: boolean }
  | { type: 'turn-on-settled'; error: FriendlyError | null }
  | { type: 'approvals-read'; done: boolean }
  | { type: 'approvals-finished' }
  | { type: 'deferral'; state: DeferralState }
  | { type: 'registration'; connected: boolean; recoverable: boolean }
  | { type: 'screen-check'; complete: boolean };

function without(errors: Errors, step: SetupStep): Errors {
  if (!errors[step]) return errors;
  const next = { ...errors };
  delete next[step];
  return next;
}

function withError(errors: Errors, step: SetupStep, error: FriendlyError | null): Errors {
  return error ? { ...errors, [step]: error } : without(errors, step);
}

export function setupReducer(state: SetupState, action: SetupAction): SetupState {
  switch (action.type) {
    case 'pick':
      return { ...state, edited: action.edited, screen: 'choose' };
    case 'edit':
      return { ...state, edited: action.edited };
    case 'start':
      return { ...state, screen: 'choose' };
    case 'choose-again':
      return { ...state, edited: state.choices ?? PODS_ONLY, screen: 'choose' };
    case 'continue':
      return {
        ...state,
        choices: state.edited,
        hostAgentChosenThisRun: state.edited.hostAgent,
        turnOn: 'idle',
        screen: 'flow',
      };
    case 'log':
      return { ...state, log: [...state.log, action.line].slice(-LOG_LINES) };
    case 'task-started':
      // A start while one runs is ignored.
      if (state.running) return state;
      return { ...state, running: action.task, log: [], errors: without(state.errors, action.task), tasks: { ...state.tasks, [action.task]: 'running' } };
    case 'task-settled': {
      if (state.running !== action.task) return state;
      const enrollDeferral = action.deferral !== undefined ? action.deferral : state.enrollDeferral;
      return {
        ...state,
        running: null,
        enrollDeferral,
        tasks: { ...state.tasks, [action.task]: action.error ? 'error' : 'done' },
        errors: withError(state.errors, action.task, action.error),
      };
    }
    case 'signin-started':
      if (state.signingIn) return state;
      return { ...state, signingIn: action.provider, lastProvider: action.provider, errors: without(state.errors, 'signin') };
    case 'signin-settled':
      return { ...state, signingIn: null, errors: withError(state.errors, 'signin', action.error) };
    case 'image': {
      // A refresh of an image that is already ready does not touch the setup's error.
      if (action.image.operation === 'refresh') return state;
      if (action.image.phase === 'error' && action.image.detail) return { ...state, errors: withError(state.errors, 'vm', action.vmError) };
      if (imageBusy(action.image)) return { ...state, errors: without(state.errors, 'vm') };
      return state;
    }
    case 'install-started':
      if (state.installRunning) return state;
      return {
        ...state,
        installRunning: true,
        imageInstallStarted: state.imageInstallStarted || action.automatic,
        errors: without(state.errors, 'vm'),
      };
    case 'install-settled':
      return { ...state, installRunning: false, errors: action.error ? { ...state.errors, vm: action.error } : state.errors };
    case 'turn-on-started':
      return {
        ...state,
        turnOn: 'started',
        hostAgentChosenThisRun: state.hostAgentChosenThisRun || action.pressed,
        errors: action.pressed ? without(state.errors, 'vm') : state.errors,
      };
    case 'turn-on-settled':
      // A failed turn-on is not tried again by itself: its button offers the retry.
      if (!action.error) return state;
      return { ...state, turnOn: 'failed', errors: { ...state.errors, vm: action.error } };
    case 'approvals-read':
      return state.approvalsDone === action.done ? state : { ...state, approvalsDone: action.done };
    case 'approvals-finished':
      return { ...state, approvalsDone: true, approvalsThisRun: true };
    case 'deferral':
      return { ...state, enrollDeferral: action.state };
    case 'registration': {
      let next = state;
      if (action.connected || action.recoverable) next = { ...next, errors: without(next.errors, 'enroll') };
      if (action.recoverable && next.tasks.enroll !== 'running' && next.tasks.enroll !== 'todo') next = { ...next, tasks: { ...next.tasks, enroll: 'todo' } };
      return next;
    }
    case 'screen-check':
      if (state.screen === 'flow' && !state.choices) return { ...state, screen: 'choose' };
      if (state.screen === 'flow' && action.complete) return { ...state, screen: 'done' };
      if (state.screen === 'done' && !action.complete) return { ...state, screen: 'flow' };
      return state;
  }
}

/** What the card knows besides its own state, each time it decides. */
export interface SetupFacts {
  s: HostStatus;
  p: Preparation;
  approved: boolean;
  profile: ProfileState;
  checking: boolean;
  busy: boolean;
  image: EnvironmentInstallStatus;
  hostAgent: { known: boolean; enabled: boolean; saving: boolean; canManage: boolean };
}

export type Start = { kind: 'task'; task: Task } | { kind: 'install-image' } | { kind: 'turn-on' };

/** The one thing the card starts by itself now, if any. */
export function nextStart(state: SetupState, f: SetupFacts): Start | null {
  if (!state.running) {
    const task = nextPrepareTask(state.screen, f.s, f.p);
    if (task) return { kind: 'task', task };
  }
  if (
    !state.imageInstallStarted &&
    state.screen === 'flow' &&
    f.approved &&
    state.approvalsThisRun &&
    state.choices?.pods &&
    f.profile !== 'ready' &&
    !f.checking &&
    !f.busy &&
    !state.errors.vm &&
    f.image.phase !== 'error'
  ) {
    return { kind: 'install-image' };
  }
  const a = f.hostAgent;
  if (state.turnOn === 'idle' && state.screen === 'flow' && f.approved && state.hostAgentChosenThisRun && a.known && !a.enabled && !a.saving && a.canManage) {
    return { kind: 'turn-on' };
  }
  return null;
}

/** The host agent's own button shows when the owner has to press it: nothing starts it by itself. */
export function offersTurnOn(state: SetupState, a: SetupFacts['hostAgent']): boolean {
  return a.canManage && !a.enabled && !a.saving && (!state.hostAgentChosenThisRun || state.turnOn === 'failed');
}
