// What the dashboard decides from the host's state, as plain functions: how the host is
// classified, the values derived from the shared data, when the first-run setup latches, when the
// host needs the owner's attention, and which cards the main area shows in which order.
import type { Result } from '../../bridge';
import { plural } from '../../format';
import type { Environments, HostControls, HostStatus, RuntimePackSummary, Vm } from '../../records';
import { agentComputers, thisComputersAgent } from '../../vms';

export const LINUX_IMAGE_PROFILE = 'ubuntu-26.04-arm64';
export const MAC_IMAGE_PROFILE = 'macos-arm64';

export function isLinux(status: HostStatus | null): boolean {
  return !!status && status.platform.startsWith('linux-');
}

export function isMacHost(status: HostStatus | null): boolean {
  return !!status && status.platform.startsWith('macos');
}

/** "computer" on Linux hosts, "Mac" otherwise. */
export function nounFor(status: HostStatus | null): 'computer' | 'Mac' {
  return isLinux(status) ? 'computer' : 'Mac';
}

// ---- Host classification ---------------------------------------------------------------------

export type CompanyEnrollmentStep = 'waiting' | 'sending' | 'declined' | 'enroll-again';
export type CompanySetupStep = 'ask-first' | 'rejoin' | 'setting-up';
export type OwnershipClass = 'recoverable' | 'mine' | 'managed' | 'foreign-live' | 'unknown' | 'unenrolled';

export function isWorkspaceOwned(s: HostStatus): boolean {
  if (s.ownership !== null) return s.ownership === 'workspace';
  const e = s.companyEnrollment;
  return !!s.hostId && e?.state === 'approved' && e.source !== '';
}

export function companyEnrollmentStep(s: HostStatus): CompanyEnrollmentStep | null {
  if (s.hostId) return null;
  const e = s.companyEnrollment;
  if (!e) return null;
  switch (e.state) {
    case 'waiting_for_approval':
      return 'waiting';
    case 'declined':
      return s.signedIn ? null : 'declined';
    case 'needs_new_request':
      return s.signedIn ? null : 'enroll-again';
    case 'not_enrolled':
      return e.source && e.detail ? 'sending' : null;
    default:
      return null;
  }
}

export function companySetupStep(s: HostStatus): CompanySetupStep | null {
  if (s.hostId || s.signedIn || companyEnrollmentStep(s) || !s.companySetup || s.companySetup === 'none') return null;
  const e = s.companyEnrollment;
  if (e?.state === 'not_enrolled' && e.source && !e.detail) return 'rejoin';
  if (s.companySetup === 'automatic') return 'setting-up';
  if (s.companySetup === 'ask_first') return 'ask-first';
  return null;
}

export function ownershipClass(s: HostStatus): OwnershipClass {
  if (!s.hostId) return companyEnrollmentStep(s) ? 'managed' : 'unenrolled';
  if (s.authState === 'revoked') return 'recoverable';
  if (s.enrollment === 'mine') return 'mine';
  if (isWorkspaceOwned(s)) return 'managed';
  if (s.enrollment === 'foreign') return 'foreign-live';
  return 'unknown';
}

export function networkDone(s: HostStatus): boolean {
  return s.networkConfigured || s.networkDeferred;
}

export function readyToConnect(s: HostStatus): boolean {
  return ownershipClass(s) === 'mine' && networkDone(s);
}

/** The status as the company cards see it: "Sign in instead" sets the company path aside. */
export function companyView(s: HostStatus, signInInstead: boolean): HostStatus {
  if (!signInInstead) return s;
  const set = ['declined', 'needs_new_request', 'not_enrolled'];
  const keep = s.companyEnrollment && !set.includes(s.companyEnrollment.state);
  return { ...s, companySetup: 'none', companyEnrollment: keep ? s.companyEnrollment : null };
}

// ---- Derived values ----------------------------------------------------------------------------

export interface SharedData {
  status: Result<HostStatus> | null;
  vms: Result<Vm[]> | null;
  controls: Result<HostControls> | null;
  environments: Result<Environments> | null;
  /** The platform computer's status, "unsupported" when it has none, null before the first read. */
  platformStatus: Result<unknown> | 'unsupported' | null;
}

export interface Flags {
  signInInstead: boolean;
  setupLatched: boolean;
  setupDismissed: boolean;
  setupForced: boolean;
  uninstallActive: boolean;
}

export interface Derived {
  status: HostStatus | null;
  linux: boolean;
  noun: 'computer' | 'Mac';
  hostAgentOn: boolean;
  agentComputersReady: boolean;
  olderMacImageReady: boolean;
  agentsHere: boolean;
  setUpForSomething: boolean;
  thisComputersAgent: string | null;
  failedPacks: RuntimePackSummary[];
  platformView: boolean;
  /** The host service is neither installed nor running. */
  serviceMissing: boolean;
  enrollmentStep: CompanyEnrollmentStep | null;
  setupStep: CompanySetupStep | null;
  companyComputer: boolean;
  managedMode: boolean;
  /** Agents counted on the summary: the VM list's, or the status's when the list failed. */
  agentCount: number;
}

export function derive(data: SharedData, flags: Pick<Flags, 'signInInstead'>): Derived {
  const status = data.status?.ok ? data.status.value : null;
  const rows = data.vms?.ok ? data.vms.value : [];
  const controls = data.controls?.ok ? data.controls.value : null;
  const profiles = data.environments?.ok ? data.environments.value.profiles : [];
  const linux = isLinux(status);
  const linuxImage = profiles.find((p) => p.guest_profile === LINUX_IMAGE_PROFILE);
  const hostAgentOn = !!controls?.hostAgentEnabled;
  const agentComputersReady = linux ? status?.vmProviderReady === true : !!linuxImage?.qualified;
  const olderMacImageReady = !linux && profiles.some((p) => p.guest_profile === MAC_IMAGE_PROFILE && p.qualified);
  const agentsHere = agentComputers(rows).length > 0;
  const company = status ? companyView(status, flags.signInInstead) : null;
  return {
    status,
    linux,
    noun: nounFor(status),
    hostAgentOn,
    agentComputersReady,
    olderMacImageReady,
    agentsHere,
    setUpForSomething: hostAgentOn || agentComputersReady || olderMacImageReady || agentsHere,
    thisComputersAgent: thisComputersAgent(rows),
    failedPacks: status ? status.runtimePacks.filter((p) => p.state === 'error') : [],
    platformView: !!status?.platformHost && data.platformStatus !== 'unsupported',
    serviceMissing: !!status && !status.serviceInstalled && !status.daemonRunning,
    enrollmentStep: company ? companyEnrollmentStep(company) : null,
    setupStep: company ? companySetupStep(company) : null,
    companyComputer: company ? isWorkspaceOwned(company) : false,
    managedMode: company ? ownershipClass(company) === 'managed' : false,
    agentCount: data.vms?.ok ? agentComputers(rows).length : (status?.hostedAgents ?? 0),
  };
}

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

/** Whether the first-run setup latches on now. `completed` reads the completed mark of a host. */
export function firstRunLatches(data: SharedData, d: Derived, completed: (hostId: string | null) => boolean): boolean {
  const s = d.status;
  if (!s || !data.vms || !data.controls) return false;
  if (!d.linux && !data.environments) return false;
  if (d.managedMode || d.companyComputer || d.setupStep) return false;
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
    !s.daemonRunning ||
    s.authState === 'revoked' ||
    (s.enrollment === 'foreign' && !d.managedMode)
  );
}

export type MainCard =
  | 'platform-view'
  | 'platform-placeholder'
  | 'removed-registration'
  | 'cleanup-warning'
  | 'update-failure'
  | 'runtime-failure'
  | 'company-enrollment'
  | 'company-setup'
  | 'company-settings'
  | 'setup'
  | 'status-error'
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
  if (s?.cleanupWarning) cards.push('cleanup-warning');
  if (s?.daemonUpdateFailure) cards.push('update-failure');
  if (d.failedPacks.length > 0) cards.push('runtime-failure');
  if (d.enrollmentStep) cards.push('company-enrollment', 'company-settings');
  if (d.setupStep) cards.push('company-setup', 'company-settings');
  if (setup) cards.push('setup');
  if (!setup && !companyStep && data.status && !data.status.ok) cards.push('status-error');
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
  return `${d.linux ? 'Linux' : 'Mac'} Host service ${s.daemonRunning ? 'running' : 'not running'}; ${plural(s.hostedAgents, 'Agent')} here${attention}.`;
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

export function summarySentence(d: Derived): string {
  const s = d.status;
  if (!s) return 'Checking this computer…';
  if (d.serviceMissing) return `This ${d.noun} isn’t set up yet.`;
  if (!s.daemonRunning) return 'The Host service needs attention before Agents can work here.';
  if (s.authState === 'revoked') return `This ${d.noun} was removed from your Vantor account.`;
  if (s.enrollment === 'foreign' && !d.companyComputer) return `This ${d.noun} belongs to a different Vantor account.`;
  if (d.setUpForSomething) {
    if (d.agentCount === 0) return `Ready whenever you give an Agent this ${d.noun}.`;
    return d.agentCount === 1 ? '1 Agent works here.' : `${d.agentCount} Agents work here.`;
  }
  return `This ${d.noun} still needs to finish setup.`;
}

/** The capacity line of the summary; null when the capacity is unknown or the service missing. */
export function capacityLine(controls: HostControls | null, hostAgentOn: boolean, serviceMissing: boolean): string | null {
  if (!controls || serviceMissing) return null;
  const n = controls.slotCapacity;
  if (n === 0) return 'Not taking new Agents into Linux computers here.';
  return `Space for ${plural(n, 'Agent')} on separate computers${hostAgentOn ? ', plus your local Agent' : ''}.`;
}
