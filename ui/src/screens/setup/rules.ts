// The first-run setup on a Mac as plain rules: which screen and step it is on, how far the
// preparation got, what the Linux image is doing, and the words that depend on them.
import type { DeferralState } from '../../errors';
import { gigabytes } from '../../format';
import type { EnvironmentInstallStatus, Environments, HostStatus } from '../../records';
import type { SetupChoices } from '../../storage';
import { BUSY_PHASES } from '../capacity/capacity';
import { LINUX_IMAGE_PROFILE, ownershipClass, type OwnershipClass } from '../../hostState/classify';

export type Screen = 'welcome' | 'choose' | 'flow' | 'done';
export type Task = 'enroll' | 'lume' | 'daemon';
export type TaskState = 'todo' | 'running' | 'done' | 'error';
export type TaskStates = Record<Task, TaskState>;
export const TASKS: readonly Task[] = ['enroll', 'lume', 'daemon'];

/** The stored choices as this computer may use them: a company decides about its host agent. */
export function effectiveChoices(stored: SetupChoices | null, companyComputer: boolean): SetupChoices | null {
  if (!stored) return null;
  const choices = { hostAgent: companyComputer ? false : stored.hostAgent, pods: stored.pods };
  return choices.hostAgent || choices.pods ? choices : null;
}

/** Where the card starts: a computer with nothing set up is greeted first. */
export function initialScreen(s: HostStatus | null, choices: SetupChoices | null): Screen {
  if (s && !s.signedIn && !s.hostId && !s.daemonRunning) return 'welcome';
  return choices ? 'flow' : 'choose';
}

/** The private network waits: the status says so, or the enrollment just said so. */
export function networkDeferred(s: HostStatus, enrollDeferral: DeferralState | null): boolean {
  return !s.networkConfigured && (s.networkDeferred || enrollDeferral !== null);
}

export function deferralState(s: HostStatus, enrollDeferral: DeferralState | null): DeferralState | null {
  return enrollDeferral ?? s.networkState;
}

export function enrollState(s: HostStatus, task: TaskState, enrollDeferral: DeferralState | null): TaskState {
  const networkDone = s.networkConfigured || networkDeferred(s, enrollDeferral);
  if (ownershipClass(s) === 'mine' && networkDone) return 'done';
  // A task that answered but that the status does not confirm yet is not done.
  return task === 'done' ? 'todo' : task;
}

export function engineState(s: HostStatus, task: TaskState): TaskState {
  if (s.lumeReady) return 'done';
  return task === 'done' ? 'todo' : task;
}

export function serviceState(s: HostStatus, task: TaskState): TaskState {
  return s.daemonRunning ? 'done' : task;
}

export interface Preparation {
  enroll: TaskState;
  engine: TaskState;
  service: TaskState;
  prepared: boolean;
}

export function preparation(s: HostStatus, tasks: TaskStates, enrollDeferral: DeferralState | null): Preparation {
  const enroll = enrollState(s, tasks.enroll, enrollDeferral);
  const engine = engineState(s, tasks.lume);
  const service = serviceState(s, tasks.daemon);
  return { enroll, engine, service, prepared: enroll === 'done' && engine === 'done' && service === 'done' };
}

/** The task the preparation runs next by itself, if any. */
export function nextPrepareTask(screen: Screen, s: HostStatus, p: Preparation): Task | null {
  if (screen !== 'flow' || !s.signedIn || s.enrollment === 'foreign' || ownershipClass(s) === 'recoverable') return null;
  if (p.enroll === 'todo') return 'enroll';
  if (p.enroll === 'done' && p.engine === 'todo') return 'lume';
  if (p.enroll === 'done' && p.engine === 'done' && p.service === 'todo') return 'daemon';
  return null;
}

/**
 * Whether the status shows what a task that answered did. The registration and the engine count
 * only once the status confirms them; the Host service's own task counts as it answered.
 */
export function taskConfirmed(task: Task, s: HostStatus, enrollDeferral: DeferralState | null): boolean {
  if (task === 'enroll') return enrollState(s, 'todo', enrollDeferral) === 'done';
  if (task === 'lume') return s.lumeReady;
  return true;
}

/** The diagnostics of a task that answered while the status kept saying it was not done. */
export function unconfirmedDetail(task: Task, s: HostStatus | null): string {
  const seen = !s
    ? 'the host status could not be read'
    : task === 'enroll'
      ? `the host status still says enrollment "${s.enrollment}"${s.networkConfigured || s.networkDeferred ? '' : ' without a network'}`
      : `the host status still says the engine is not the approved version (found ${s.lumeVersion ?? 'none'})`;
  return `${task === 'enroll' ? 'enroll_host' : task === 'lume' ? 'setup_install_lume' : 'setup_install_daemon'} answered, but ${seen}.`;
}

/** The task a retry runs: the first that is not done. */
export function retryTask(p: Preparation): Task | null {
  if (p.enroll !== 'done') return 'enroll';
  if (p.engine !== 'done') return 'lume';
  if (p.service !== 'done') return 'daemon';
  return null;
}

// ---- The Linux image ---------------------------------------------------------------------------

export type ProfileState = 'loading' | 'ready' | 'reconnect' | 'install';

export function imageProfileState(environments: Environments | null): ProfileState {
  const profile = environments?.profiles.find((p) => p.guest_profile === LINUX_IMAGE_PROFILE);
  if (!profile) return 'loading';
  if (profile.qualified) return 'ready';
  return profile.installed ? 'reconnect' : 'install';
}

export function imageBusy(image: EnvironmentInstallStatus): boolean {
  return BUSY_PHASES.has(image.phase);
}

export const IDLE_IMAGE: EnvironmentInstallStatus = {
  phase: 'idle',
  operation: '',
  receivedBytes: 0,
  totalBytes: 0,
  percent: 0,
  detail: '',
  release: '',
  installedRelease: '',
  availableRelease: '',
  updateAvailable: false,
  checkedAt: 0,
};

/** A progress event carries only what changed; what it does not say stays, its detail does not. */
export function mergeProgress(image: EnvironmentInstallStatus, payload: unknown): EnvironmentInstallStatus {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return image;
  const merged: Record<string, unknown> = { ...image };
  for (const [key, value] of Object.entries(payload as Record<string, unknown>)) {
    const known = (IDLE_IMAGE as unknown as Record<string, unknown>)[key];
    // A member of the wrong kind would replace a good value with a bad one: keep the good one.
    if (known === undefined || typeof value === typeof known) merged[key] = value;
  }
  return { ...(merged as unknown as EnvironmentInstallStatus), detail: '' };
}

// ---- Where the setup stands ----------------------------------------------------------------------

export interface Completion {
  signedIn: boolean;
  approved: boolean;
  choices: SetupChoices | null;
  hostAgentReady: boolean;
  environmentsLoaded: boolean;
  profile: ProfileState;
}

export function isComplete(c: Completion): boolean {
  if (!c.signedIn || !c.approved || !c.choices) return false;
  if (c.choices.hostAgent && !c.hostAgentReady) return false;
  return !c.choices.pods || (c.environmentsLoaded && c.profile === 'ready');
}

export const STEP_LABELS = ['Account', 'Prepare', 'Approvals', 'Set up', 'Finish'] as const;

export function progress(signedIn: boolean, prepared: boolean, approved: boolean, complete: boolean): { active: number; completed: number } {
  if (!signedIn) return { active: 1, completed: 0 };
  if (!prepared) return { active: 2, completed: 1 };
  if (!approved) return { active: 3, completed: 2 };
  if (!complete) return { active: 4, completed: 3 };
  return { active: 5, completed: 5 };
}

export type Section = 'sign-in' | 'foreign' | 'recoverable' | 'prepare' | 'approvals' | 'checking' | 'set-up' | null;

export function flowSection(a: {
  s: HostStatus;
  prepared: boolean;
  approved: boolean;
  choices: SetupChoices | null;
  checkingImage: boolean;
}): Section {
  const { s } = a;
  if (!s.signedIn) return 'sign-in';
  const owner: OwnershipClass = ownershipClass(s);
  if (owner === 'foreign-live') return 'foreign';
  if (owner === 'recoverable') return 'recoverable';
  if (!a.prepared) return 'prepare';
  if (!a.approved) {
    if (!a.choices) return null;
    return a.choices.pods && a.checkingImage ? 'checking' : 'approvals';
  }
  return 'set-up';
}

// ---- Words -----------------------------------------------------------------------------------------

export function podsCost(linux: boolean, imageBytes: number | null): string {
  if (linux) return 'Ready as soon as the Host service finishes preparing the image · no approvals needed.';
  return `Ready in about 5 minutes · ${imageBytes ? `a ${gigabytes(imageBytes)} download` : 'a one-time download'}.`;
}

export function podsLine(a: { profile: ProfileState; checking: boolean; busy: boolean; image: EnvironmentInstallStatus; imageBytes: number | null }): string {
  if (a.profile === 'ready') return 'The Linux image is ready. Make an Agent in Vantor Console and give them a computer here.';
  if (a.checking) return 'Checking this Mac for an existing Linux image…';
  if (a.busy) {
    if (a.image.operation === 'refresh') return 'Updating the Linux image to its newest release…';
    if (a.image.phase === 'reconnecting') return 'Reconnecting the existing Linux image…';
    if (a.image.phase === 'checking') return 'Checking the Linux image…';
    return 'Installing the Linux image…';
  }
  if (a.profile === 'reconnect') return 'An existing Linux image was found on this Mac. Reconnect it — no second download.';
  const size = a.imageBytes ? ` (${gigabytes(a.imageBytes)})` : '';
  return `Vantor downloads a signed Ubuntu 26.04 image${size}, verifies it, and keeps it as the image every Agent computer is copied from.`;
}

export function installLabel(a: { checking: boolean; busy: boolean; image: EnvironmentInstallStatus; profile: ProfileState }): string {
  if (a.checking) return 'Checking this Mac…';
  if (a.busy) {
    if (a.image.phase === 'download') return a.image.percent === null ? 'Downloading…' : `Downloading ${Math.round(a.image.percent)}%…`;
    if (a.image.phase === 'preparing') return 'Preparing the Linux image…';
    if (a.image.phase === 'reconnecting') return 'Reconnecting the Linux image…';
    return 'Checking the Linux image…';
  }
  return a.profile === 'reconnect' ? 'Reconnect the Linux image' : 'Install the Linux image';
}

export function settingUpText(choices: SetupChoices): string {
  if (choices.hostAgent && choices.pods) return 'Making this Mac an Agent and preparing separate computers for other Agents.';
  return choices.hostAgent ? 'Making this Mac an Agent.' : 'Preparing separate computers for Agents.';
}

export function doneText(agent: boolean, pods: boolean): string {
  const first = agent && pods
    ? 'Say hi, or make another Agent and give them their own computer here. '
    : agent
      ? 'Say hi to get started. '
      : pods
        ? 'Make an Agent in Vantor and give them a computer here. '
        : '';
  return `${first}Vantor Host keeps everything healthy from the menu bar.`;
}
