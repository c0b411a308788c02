// Records as the back end writes them, for tests: the absent value of every member, then the
// members a case needs.
import {
  CompanyEnrollmentSchema,
  FactoryUninstallPreviewSchema,
  HostControlsSchema,
  HostStatusSchema,
  PrivateNetworkStatusSchema,
  VmSchema,
  type CompanyEnrollment,
  type FactoryUninstallPreview,
  type HostControls,
  type HostStatus,
  type PrivateNetworkStatus,
  type Vm,
} from '../src/records';

export function hostStatus(patch: Partial<HostStatus> = {}): HostStatus {
  return {
    ...HostStatusSchema.absent,
    baseUrl: 'https://coordinator.invalid',
    platform: 'macos-aarch64',
    vmBackend: 'lume',
    hostProfile: 'personal',
    enrollment: 'unenrolled',
    companySetup: 'none',
    computerName: 'Studio',
    providers: { google: true, apple: false, email: false },
    daemonRunning: true,
    serviceInstalled: true,
    hostedAgents: 0,
    ...patch,
  };
}

/** Signed in, enrolled as mine, network done, Lume ready: everything but a use for the Mac. */
export function enrolledMac(patch: Partial<HostStatus> = {}): HostStatus {
  return hostStatus({
    signedIn: true,
    email: 'ada@example.com',
    role: 'owner',
    hostId: 'host_1',
    enrollment: 'mine',
    ownership: 'personal',
    networkConfigured: true,
    lumeVersion: '0.5.3',
    lumeReady: true,
    ...patch,
  });
}

export function companyEnrollment(patch: Partial<CompanyEnrollment> = {}): CompanyEnrollment {
  return { ...CompanyEnrollmentSchema.absent, ...patch };
}

export function controls(patch: Partial<HostControls> = {}): HostControls {
  return { ...HostControlsSchema.absent, hostProfile: 'personal', slotCapacity: 2, hostAgentAccess: 'desktop', apprenticeMode: 'off', uninstallAllowed: true, ...patch };
}

export function vm(patch: Partial<Vm> = {}): Vm {
  return { ...VmSchema.absent, name: 'vm-1', managed: true, role: 'agent', ...patch };
}

export function network(patch: Partial<PrivateNetworkStatus> = {}): PrivateNetworkStatus {
  return { ...PrivateNetworkStatusSchema.absent, backend: 'wellmere', ...patch };
}

export function preview(patch: Partial<FactoryUninstallPreview> = {}): FactoryUninstallPreview {
  return {
    ...FactoryUninstallPreviewSchema.absent,
    supported: true,
    ready: true,
    confirmationPhrase: 'uninstall vantor host',
    uninstallAllowed: true,
    cellPhase: 'managed',
    ...patch,
  };
}
