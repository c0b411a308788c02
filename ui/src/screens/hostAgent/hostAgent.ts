// "Use this computer as an Agent": what the host-agent state means, as plain functions the card and
// the setup screens share. The loops that drive it are in ./creation and ./pause.
import { isolated } from '../../errors';
import type { GlassportStatus, HostAgentSoftware, HostControls } from '../../records';

export type Creation =
  | { kind: 'idle' }
  | { kind: 'creating' }
  | { kind: 'waiting'; for: 'host' | 'pause' | 'software' }
  | { kind: 'done'; agent: string }
  | { kind: 'error'; message: string };

/** A pause names its Agent, or none when the Agent was never known ("the Agent"). */
export type Pause =
  | { kind: 'idle' }
  | { kind: 'saving'; agent: string | null; since: number }
  | { kind: 'stuck'; agent: string | null; message: string }
  | { kind: 'retrying'; agent: string | null; message: string };

export const IDLE: Creation = { kind: 'idle' };
export const PAUSE_IDLE: Pause = { kind: 'idle' };

export function isLinuxPlatform(platform: string): boolean {
  return platform.startsWith('linux-');
}

export function canManageHostAgent(signedIn: boolean, enrollment: string): boolean {
  return signedIn && enrollment === 'mine';
}

export function softwareReady(software: HostAgentSoftware | null): boolean {
  return !!software && (software.phase === 'ready' || software.runtime_ready);
}

/** No screen or input access is asked of an Agent that may only write code. */
export function codingOnly(controls: HostControls | null): boolean {
  if (!controls) return false;
  if (controls.hostAgentAccess === 'coding') return true;
  return !controls.remoteViewEnabled && !controls.remoteControlEnabled && (controls.apprenticeMode || 'off') === 'off';
}

export function approvalsReady(controls: HostControls | null, approvals: GlassportStatus | null): boolean {
  return codingOnly(controls) || (!!approvals?.granted && !!approvals.inputGranted);
}

export function companyTurnedOff(controls: HostControls | null): boolean {
  return !!controls?.managed && controls.managedTurnedOff.includes('host_agent');
}

export type HostAgentBadge = { variant: 'muted' | 'ok' | 'danger' | 'warn'; text: string } | null;

export function hostAgentBadge(a: {
  saved: HostControls | null;
  enabled: boolean;
  ready: boolean;
  software: HostAgentSoftware | null;
  creation: Creation;
}): HostAgentBadge {
  if (!a.saved) return null;
  if (!a.enabled) return { variant: 'muted', text: 'off' };
  if (a.ready) return { variant: 'ok', text: 'ready' };
  if (a.software?.phase === 'error' || a.creation.kind === 'error') return { variant: 'danger', text: 'needs attention' };
  return { variant: 'warn', text: 'setting up' };
}

// ---- The checklist -----------------------------------------------------------------------------

export interface ChecklistRow {
  ok: boolean;
  busy: boolean;
  error: boolean;
  title: string;
  detail: string | null;
}

export function softwareRow(software: HostAgentSoftware | null): ChecklistRow & { retry: boolean } {
  const ready = softwareReady(software);
  const phase = software?.phase;
  const title =
    phase === 'preparing'
      ? 'Preparing this computer…'
      : phase === 'error'
        ? 'Preparation stopped'
        : ready
          ? 'Agent software is ready'
          : 'Waiting for the Host service…';
  const detail = (phase === 'preparing' || phase === 'error') && software?.detail ? software.detail : null;
  return { ok: ready, busy: phase === 'preparing', error: phase === 'error', title, detail, retry: phase === 'error' && !ready };
}

export function approvalsRow(
  controls: HostControls | null,
  approvals: GlassportStatus | null,
  linux: boolean,
): ChecklistRow & { action: string | null } {
  const ready = approvalsReady(controls, approvals);
  const system = linux ? 'Desktop' : 'macOS';
  const title = codingOnly(controls)
    ? 'Coding access needs no screen or input approval'
    : ready
      ? `${system} approvals granted`
      : `${system} approval needed`;
  const fallback = linux
    ? 'Approve screen sharing and remote control for this desktop session.'
    : 'Allow Screen Recording and Accessibility for Vantor Host in System Settings.';
  const detail = ready ? null : approvals?.detail || fallback;
  const action = !ready && approvals?.helperPresent !== false ? (linux ? 'Open the approval' : 'Open System Settings') : null;
  return { ok: ready, busy: false, error: false, title, detail, action };
}

export function agentRow(creation: Creation, agentName: string | null, label: string): ChecklistRow & { retry: boolean } {
  const busy = creation.kind === 'creating' || creation.kind === 'waiting';
  let title: string;
  if (agentName) title = `${isolated(label)} works on this computer`;
  else if (creation.kind === 'creating') title = 'Creating this computer’s Agent…';
  else if (creation.kind === 'waiting' && creation.for === 'host') title = 'Waiting for Vantor Console to see this computer…';
  else if (creation.kind === 'waiting' && creation.for === 'pause') title = 'Finishing the previous pause first…';
  else if (creation.kind === 'error') title = 'The Agent could not be created';
  else title = 'The Agent is created once the software is ready';
  const error = creation.kind === 'error';
  return { ok: !!agentName, busy: !agentName && busy, error, title, detail: error ? creation.message : null, retry: error && !agentName };
}

// ---- Texts of the card ---------------------------------------------------------------------------

export function machineWord(linux: boolean): 'computer' | 'Mac' {
  return linux ? 'computer' : 'Mac';
}

export function cardLine(enabled: boolean, agentName: string | null, label: string, linux: boolean): string {
  const machine = machineWord(linux);
  if (enabled && agentName) return `${isolated(label)} works on this ${machine}. Manage what they can do in Agent settings.`;
  return `Run an Agent directly on this ${machine}. Their settings control which capabilities they may use.`;
}

export function turnOffQuestion(label: string): string {
  return `${isolated(label)} works on this computer. Turning this off pauses it — Vantor saves its memory first, then removes it from this computer and revokes all remote access. You can turn it back on later, or delete the paused Agent in Vantor Console.`;
}

/** The label of the Agent a pause is about. */
export function pauseLabel(pause: Pause, label: (name: string) => string): string {
  return pause.kind === 'idle' || pause.agent === null ? 'the Agent' : isolated(label(pause.agent));
}

export const PAUSE_TEXTS = {
  settleError: 'Vantor Console could not finish pausing the Agent.',
  timeout: 'Vantor Console is still saving the Agent\'s memory.',
  keepAsking: 'Vantor will keep asking Vantor Console to pause it.',
  couldNotAsk: (text: string) => `Could not ask Vantor Console to pause the Agent: ${text}`,
} as const;
