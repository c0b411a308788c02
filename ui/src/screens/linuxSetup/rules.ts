// The Linux host's setup overlay as plain rules: which of its four steps shows, and when it is done.
import type { DeferralState } from '../../errors';
import type { HostStatus, LinuxHostPreflight, PreflightCheck } from '../../records';
import type { SetupChoices } from '../../storage';

export const LINUX_STEP_LABELS = ['Account', 'Prepare', 'Set up', 'Finish'] as const;
export const NO_CHOICES: SetupChoices = { hostAgent: false, pods: false };

export function linuxDeferred(s: HostStatus, kept: DeferralState | null): boolean {
  return !s.networkConfigured && (s.networkDeferred || kept !== null);
}

export function linuxConnected(s: HostStatus, kept: DeferralState | null): boolean {
  return !!s.hostId && (s.networkConfigured || linuxDeferred(s, kept));
}

export function linuxReady(s: HostStatus, kept: DeferralState | null, preflight: LinuxHostPreflight | null): boolean {
  return s.signedIn && linuxConnected(s, kept) && s.daemonRunning && !!preflight?.supported;
}

/** Optional checks that failed; the sandbox matters only to an Agent that runs on this computer. */
export function setupWarnings(preflight: LinuxHostPreflight | null, hostAgentChosen: boolean): PreflightCheck[] {
  return (preflight?.checks ?? []).filter((c) => !c.ok && !c.required && (c.id !== 'agent-sandbox' || hostAgentChosen));
}

export function linuxDone(a: { ready: boolean; choices: SetupChoices; hostAgentReady: boolean; computersReady: boolean }): boolean {
  const { choices } = a;
  return a.ready && (choices.hostAgent || choices.pods) && (a.hostAgentReady || !choices.hostAgent) && (a.computersReady || !choices.pods);
}

export type LinuxStep = 1 | 2 | 3 | 4;

export function linuxStep(s: HostStatus, kept: DeferralState | null, preflight: LinuxHostPreflight | null): LinuxStep {
  if (!s.signedIn) return 2;
  if (!preflight?.supported) return 1;
  if (!s.daemonRunning) return 3;
  return linuxConnected(s, kept) ? 4 : 2;
}

export function linuxProgress(step: LinuxStep, done: boolean): { active: number; completed: number } {
  if (done) return { active: 4, completed: 4 };
  if (step === 2) return { active: 1, completed: 0 };
  if (step === 4) return { active: 3, completed: 2 };
  return { active: 2, completed: 1 };
}
