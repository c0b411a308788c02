// What the dashboard decides from the host's state, as plain functions: when the first-run setup
// latches, when the host needs the owner's attention, and which cards the main area shows in which
// order.
import { plural } from '../../format';
import type { HostControls } from '../../records';
import { networkDone, ownershipClass, settingsRefused, type Derived, type Flags, type SharedData } from '../../hostState/classify';

/** When the setup of this host counts as finished, so that it is not offered again. */
export function shouldMarkCompleted(d: Derived): boolean {
  const s = d.status;
  return (
    !!s &&
    s.signedIn &&
    s.enrollment === 'mine' &&
    s.daemonRunning &&
    !!s.hostId &&
    networkDone(s) &&
    (d.linux || s.lumeReady) &&
    d.setUpForSomething
  );
}

/**
 * Whether the first-run setup latches on now. `completed` reads the completed mark of a host. The
 * setup is for a computer that was never set up: not for one whose registration a repair (in this
 * window, `flags.repaired`) set aside, nor for one seen set up whose service is out.
 */
export function firstRunLatches(
  data: SharedData,
  d: Derived,
  completed: (hostId: string | null) => boolean,
  flags: Pick<Flags, 'repairNote' | 'repaired'> = {},
): boolean {
  const s = d.status;
  if (!s || !data.vms || !data.controls) return false;
  // A registered computer whose repair failed or set its settings aside is no new one: the note
  // says what happened and where the settings file went, the Account card offers to set it up
  // again, and nothing registers it until the owner asks.
  if (flags.repairNote === 'failed' || (flags.repaired && !s.hostId)) return false;
  if (!d.linux && !data.environments) return false;
  if (d.managedMode || d.companyComputer || d.setupStep) return false;
  // A settings file that cannot be read is no new computer: its card offers the repairs instead.
  if (settingsRefused(s)) return false;
  // A computer seen set up keeps its dashboard through any outage of its service, however long:
  // the reads that judge the rest fail with the service, and the dashboard offers the service's
  // own repair (`serviceOutage`) and is whole again once the service answers.
  if (!s.daemonRunning && s.hostId && completed(s.hostId)) return false;
  if (!s.signedIn) return !s.hostId;
  if (s.enrollment === 'foreign' || ownershipClass(s) === 'recoverable') return false;
  return (
    !s.daemonRunning ||
    !s.hostId ||
    !networkDone(s) ||
    (!d.linux && !s.lumeReady) ||
    (!d.setUpForSomething && !completed(s.hostId))
  );
}

export function setupShows(d: Derived, flags: Flags): boolean {
  return (
    flags.setupLatched &&
    !flags.setupDismissed &&
    !d.enrollmentStep &&
    !d.setupStep &&
    !d.platformView &&
    ((!d.managedMode && !d.companyComputer) || flags.setupForced)
  );
}

/** The host needs the owner: the portrait is alert and the Account card shows on the dashboard. */
export function needsAttention(d: Derived): boolean {
  const s = d.status;
  if (!s || d.enrollmentStep || d.setupStep || d.platformView) return false;
  return (
    (!s.signedIn && !d.managedMode) ||
    // Signed in without a registration, and no setup in view: the Account card offers to set up.
    (s.signedIn && !s.hostId && !settingsRefused(s)) ||
    !s.daemonRunning ||
    s.authState === 'revoked' ||
    (s.enrollment === 'foreign' && !d.managedMode)
  );
}

export type MainCard =
  | 'platform-view'
  | 'platform-placeholder'
  | 'removed-registration'
  | 'settings-refused'
  | 'repair-note'
  | 'cleanup-warning'
  | 'update-failure'
  | 'runtime-failure'
  | 'company-enrollment'
  | 'company-setup'
  | 'company-settings'
  | 'setup'
  | 'status-error'
  | 'host-service'
  | 'account'
  | 'network-ready'
  | 'procedure-banner'
  | 'host-summary'
  | 'activity'
  | 'company-access'
  | 'host-agent'
  | 'settings-nav'
  | 'advanced-row';

/** The cards of the main area, top to bottom. */
export function mainCards(data: SharedData, d: Derived, flags: Flags): MainCard[] {
  if (flags.uninstallActive) return [];
  const hasPlatformStatus = !!data.platformStatus && data.platformStatus !== 'unsupported' && data.platformStatus.ok;
  if (d.platformView) return [hasPlatformStatus ? 'platform-view' : 'platform-placeholder'];
  const s = d.status;
  const setup = setupShows(d, flags);
  const companyStep = !!d.enrollmentStep || !!d.setupStep;
  const cards: MainCard[] = [];
  if (s?.hostId && s.authState === 'revoked') cards.push('removed-registration');
  const refusedCard = !!s && settingsRefused(s) && !setup && !companyStep;
  if (refusedCard) cards.push('settings-refused');
  // The refused-settings card says it itself while it shows; once the file is gone, this card does.
  if (flags.repairNote && !refusedCard) cards.push('repair-note');
  if (s?.cleanupWarning) cards.push('cleanup-warning');
  if (s?.daemonUpdateFailure) cards.push('update-failure');
  if (d.failedPacks.length > 0) cards.push('runtime-failure');
  if (d.enrollmentStep) cards.push('company-enrollment', 'company-settings');
  if (d.setupStep) cards.push('company-setup', 'company-settings');
  if (setup) cards.push('setup');
  if (!setup && !companyStep && data.status && !data.status.ok) cards.push('status-error');
  if (!setup && !companyStep && data.serviceOutage) cards.push('host-service');
  if (!setup && needsAttention(d)) cards.push('account');
  if (!setup && s?.signedIn && s.enrollment === 'mine' && s.networkDeferred && !s.networkConfigured) cards.push('network-ready');
  if (!setup && !companyStep) {
    if (d.hostAgentOn) cards.push('procedure-banner');
    cards.push('host-summary');
    if (!d.serviceMissing) cards.push('activity');
    cards.push(d.companyComputer ? 'company-access' : 'host-agent', 'settings-nav', 'advanced-row');
  }
  return cards;
}

// ---- Texts -------------------------------------------------------------------------------------

/** The screen-reader sentence that opens the main area. */
export function statusSentence(d: Derived): string {
  const s = d.status;
  if (!s) return 'Checking Host status.';
  const attention = s.daemonUpdateFailure || d.failedPacks.length > 0 ? '; update needs attention' : '';
  const here = s.hostedAgents === null ? '' : `; ${plural(s.hostedAgents, 'Agent')} here`;
  return `${d.linux ? 'Linux' : 'Mac'} Host service ${s.daemonRunning ? 'running' : 'not running'}${here}${attention}.`;
}

/** The line under the window's heading. */
export function accountLine(d: Derived): string {
  const s = d.status;
  if (!s) return 'Loading…';
  if (d.platformView) return 'Vantor platform computer';
  if (s.signedIn) return s.email || 'Signed in';
  if (d.managedMode || d.setupStep) return 'Company computer';
  return 'Not signed in';
}

export type DotState = 'ok' | 'working' | 'needs-you';

export function summaryDot(d: Derived): DotState {
  const s = d.status;
  if (!s) return 'working';
  const otherAccount = s.enrollment === 'foreign' && !d.companyComputer;
  return s.daemonRunning && s.hostId && s.authState !== 'revoked' && !otherAccount && d.setUpForSomething ? 'ok' : 'needs-you';
}

/** The summary's sentence; null when it needs a count that is not known. */
export function summarySentence(d: Derived): string | null {
  const s = d.status;
  if (!s) return 'Checking this computer…';
  if (d.serviceMissing) return `This ${d.noun} isn’t set up yet.`;
  if (!s.daemonRunning) return 'The Host service needs attention before Agents can work here.';
  if (s.authState === 'revoked') return `This ${d.noun} was removed from your Vantor account.`;
  if (s.enrollment === 'foreign' && !d.companyComputer) return `This ${d.noun} belongs to a different Vantor account.`;
  if (settingsRefused(s)) return `Vantor Host can’t read this ${d.noun}’s settings.`;
  if (d.setUpForSomething) {
    if (d.agentCount === null) return null;
    if (d.agentCount === 0) return `Ready whenever you give an Agent this ${d.noun}.`;
    return d.agentCount === 1 ? '1 Agent works here.' : `${d.agentCount} Agents work here.`;
  }
  return `This ${d.noun} still needs to finish setup.`;
}

/** The capacity line of the summary; null when the capacity is unknown or the service missing. */
export function capacityLine(controls: HostControls | null, hostAgentOn: boolean, serviceMissing: boolean): string | null {
  if (!controls || serviceMissing) return null;
  const n = controls.slotCapacity;
  if (n === null) return null;
  if (n === 0) return 'Not taking new Agents into Linux computers here.';
  return `Space for ${plural(n, 'Agent')} on separate computers${hostAgentOn ? ', plus your local Agent' : ''}.`;
}
