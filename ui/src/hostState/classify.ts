// How the host is classified and what every screen derives from the shared data, as plain
// functions. The dashboard, the setup screens and the cards all read the host through these.
import type { Result } from '../bridge';
import type { Environments, HostControls, HostStatus, RuntimePackSummary, Vm } from '../records';
import { agentComputers, thisComputersAgent } from '../vms';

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

/**
 * No host id, yet the registration is "unknown": the settings file that holds it is there but
 * refused (damaged, unreadable, too large). It may still name a live registration, so the
 * computer is never taken for a new one.
 */
export function settingsRefused(s: HostStatus): boolean {
  return !s.hostId && s.enrollment === 'unknown';
}

export function ownershipClass(s: HostStatus): OwnershipClass {
  if (!s.hostId) return companyEnrollmentStep(s) ? 'managed' : settingsRefused(s) ? 'unknown' : 'unenrolled';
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
  /** The last read of the host status, a failure included. */
  status: Result<HostStatus> | null;
  /** The last status that was read well: the screens keep to it while a read fails. */
  keptStatus?: HostStatus | null;
  vms: Result<Vm[]> | null;
  controls: Result<HostControls> | null;
  environments: Result<Environments> | null;
  /** The platform computer's status, "unsupported" when it has none, null before the first read. */
  platformStatus: Result<unknown> | 'unsupported' | null;
  /**
   * On a registered computer, an outage of its host service that needs the owner's step: the
   * service is not installed, or has been down for a while by the clock. Null otherwise.
   */
  serviceOutage?: 'missing' | 'down' | null;
}

export interface Flags {
  signInInstead: boolean;
  setupLatched: boolean;
  setupDismissed: boolean;
  setupForced: boolean;
  uninstallActive: boolean;
  /** A registration repair left something to say that the owner has not dismissed yet. */
  repairNote?: 'failed' | 'kept';
  /** A registration repair ran in this window: the computer was set up, whatever it lacks now. */
  repaired?: boolean;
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
  /** Agents counted on the summary: the VM list's, or the status's when the list failed; null when unknown. */
  agentCount: number | null;
}

/** The text of a failed status read while an earlier status is kept; null otherwise. */
export function statusReadFailure(data: SharedData): string | null {
  return data.status && !data.status.ok && data.keptStatus ? data.status.error : null;
}

export function derive(data: SharedData, flags: Pick<Flags, 'signInInstead'>): Derived {
  const status = data.status?.ok ? data.status.value : (data.keptStatus ?? null);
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
    agentCount: data.vms?.ok ? agentComputers(rows).length : (status?.hostedAgents ?? null),
  };
}
