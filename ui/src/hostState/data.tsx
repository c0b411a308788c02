// The main window's data layer: the shared reads every screen of the window uses, their polls
// and events, and the refresh operations handed to the screens. The data itself lives in the
// page's one resource store and the controls store; this module decides when to read it.
import { createContext, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { buildAgentLabels, type AgentLabel } from '../agentLabels';
import { readAppVersion, type Result } from '../bridge';
import { toastError } from '../components/toasts';
import { controlsStore, useControls } from '../controls';
import { EVENTS, useEvent } from '../events';
import { POLL_PERIODS, statusRetryPeriod } from '../polling';
import type { EnvironmentInstallStatus, HostStatus } from '../records';
import { resources, useObserved, usePolled, useResource } from '../resources';
import { derive, type Derived, type Flags, type SharedData } from './classify';

// ---- Refresh operations ------------------------------------------------------------------------

export const refreshStatus = () => resources.refresh('host_status').then(() => undefined);
export const refreshVms = () => resources.refresh('list_vms').then(() => undefined);
export const refreshPermissions = () => resources.refresh('glassport_status').then(() => undefined);
export const refreshEnvironments = () => resources.refresh('setup_environments').then(() => undefined);
export const refreshImage = () => resources.refresh('setup_linux_environment_status').then(() => undefined);
const refreshNetwork = () => resources.refresh('private_network_status').then(() => undefined);

/** The host status first, then everything that depends on it at once. */
export async function refreshAll(): Promise<void> {
  await refreshStatus();
  await Promise.all([refreshNetwork(), refreshPermissions(), refreshVms(), controlsStore.refreshControls(), refreshEnvironments()]);
}

// ---- Reads -------------------------------------------------------------------------------------

export const useStatusResult = () => useResource('host_status');
export const useStatus = () => useResource('host_status', (r) => (r?.ok ? r.value : null));
export const useVmsResult = () => useResource('list_vms');
export const useNetworkResult = () => useResource('private_network_status');
export const usePermissionsResult = () => useResource('glassport_status');
export const useEnvironmentsResult = () => useResource('setup_environments');

/** The Linux image operation, when the last read succeeded and named a phase. */
export function useImage(): EnvironmentInstallStatus | null {
  return useResource('setup_linux_environment_status', (r) => (r?.ok && r.value.phase !== '' ? r.value : null));
}

type PlatformStatus = SharedData['platformStatus'];

/** A plain object is the platform status; anything else means there is none; a failure keeps the last. */
export function nextPlatformStatus(previous: PlatformStatus, read: Result<unknown>): PlatformStatus {
  if (read.ok) {
    const v = read.value;
    return v && typeof v === 'object' && !Array.isArray(v) ? read : 'unsupported';
  }
  return previous && previous !== 'unsupported' && previous.ok ? previous : read;
}

export interface DashboardData {
  data: SharedData;
  derived: Derived;
  version: string | null;
  agentLabel: AgentLabel;
}

/** Starts the dashboard's reads, polls and events, and answers the shared data as it comes. */
export function useDashboardData(flags: Pick<Flags, 'signInInstead'>): DashboardData {
  const status = useStatusResult();
  const vms = useVmsResult();
  const controls = useControls();
  const environments = useEnvironmentsResult();
  const [platformStatus, setPlatformStatus] = useState<PlatformStatus>(null);
  const [version, setVersion] = useState<string | null>(null);

  // Before any screen below starts its own polls: the host status is read first.
  useLayoutEffect(() => {
    let gone = false;
    readAppVersion().then(
      (v) => !gone && setVersion(v),
      () => undefined,
    );
    void refreshAll();
    return () => {
      gone = true;
    };
  }, []);

  usePolled('list_vms', { periodMs: POLL_PERIODS.vmList });
  usePolled('setup_environments', { periodMs: POLL_PERIODS.environments });
  usePolled('setup_linux_environment_status', { periodMs: POLL_PERIODS.environments });
  usePolled('private_network_status', { periodMs: POLL_PERIODS.privateNetworkStatus });

  // A failed read keeps the last good status on screen, and is tried again soon, less often as
  // failures go on.
  const kept = useRef<HostStatus | null>(null);
  if (status?.ok) kept.current = status.value;
  const failures = useRef(0);
  useObserved('host_status', (r) => {
    failures.current = r.ok ? 0 : failures.current + 1;
  });
  usePolled('host_status', { enabled: !!status && !status.ok, from: 'reply', periodMs: () => statusRetryPeriod(failures.current) });

  // A registered computer keeps its dashboard through any outage of its service (the first-run
  // setup is for one never set up), and reads the status again until the service answers; once the
  // service is found not installed, or has been down for a while by the clock, the dashboard offers
  // the step that repairs it. Whose computer it is may not be known meanwhile: a company's approval
  // is read from the service.
  const known = status?.ok ? status.value : kept.current;
  const outage = !!known && !known.daemonRunning && !!known.hostId;
  useServiceWait(outage);
  const downLong = useDownFor(outage, POLL_PERIODS.serviceOutageBeforeRepair);
  const serviceOutage = !outage ? null : !known.serviceInstalled ? 'missing' : downLong ? 'down' : null;

  const data: SharedData = { status, keptStatus: kept.current, vms, controls, environments, platformStatus, serviceOutage };
  const derived = derive(data, flags);
  const s = derived.status;
  const revoked = s?.authState === 'revoked';

  // A host another account holds, or whose registration was revoked, is watched for the change.
  usePolled('host_status', {
    periodMs: POLL_PERIODS.hostStatusWhileRevokedOrForeign,
    enabled: !!s?.signedIn && !!s.hostId && (revoked || s.enrollment === 'foreign'),
  });
  usePolled('host_auth_state', { periodMs: POLL_PERIODS.hostAuthState, enabled: !!s?.hostId && !revoked });
  useObserved('host_auth_state', (r) => {
    if (r.ok && r.value === 'revoked') void refreshStatus();
  });
  usePolled('host_platform_status', { periodMs: POLL_PERIODS.platformStatus, enabled: !!s?.platformHost });
  useObserved('host_platform_status', (r) => setPlatformStatus((previous) => nextPlatformStatus(previous, r)));

  useCompanyEnrollmentWatch(derived);

  useEvent(
    EVENTS.daemonUpdateFailed,
    () => {
      toastError('The Host app update could not update its background service.');
      void refreshStatus();
      void refreshVms();
      void refreshPermissions();
    },
    () => void refreshStatus(),
  );
  // The status is read again once both runtime-pack listeners are in place.
  const packListeners = useRef(0);
  const packRegistered = () => {
    packListeners.current += 1;
    if (packListeners.current === 2) void refreshStatus();
  };
  useEvent(EVENTS.runtimePackChanged, () => void refreshStatus(), packRegistered);
  useEvent(
    EVENTS.runtimePackFailed,
    () => {
      toastError('A local compute runtime could not be installed.');
      void refreshStatus();
    },
    packRegistered,
  );

  const agentLabel = useMemo(() => buildAgentLabels(vms?.ok ? vms.value : null), [vms]);
  return { data, derived, version, agentLabel };
}

/**
 * While a screen waits for the host service to run (again), the status is read again as after a
 * failed read: soon, then less often while it still says the service is down. A view: it rests
 * while the window is hidden and reads at once when it shows.
 */
export function useServiceWait(enabled: boolean): void {
  const down = useRef(0);
  useObserved('host_status', (r) => {
    down.current = r.ok && r.value.daemonRunning ? 0 : down.current + 1;
  });
  usePolled('host_status', { enabled, from: 'reply', periodMs: () => statusRetryPeriod(down.current) });
}

/**
 * Whether `holds` has held for `ms` of the clock without a break: how often it was read meanwhile
 * (a status read brought forward by every event, say) does not count.
 */
export function useDownFor(holds: boolean, ms: number): boolean {
  const [passed, setPassed] = useState(false);
  useEffect(() => {
    if (!holds) return undefined;
    const timer = setTimeout(() => setPassed(true), ms);
    return () => {
      clearTimeout(timer);
      setPassed(false);
    };
  }, [holds, ms]);
  return holds && passed;
}

/**
 * While a company computer waits for its enrollment (or sets itself up), the controls carry the
 * enrollment first: a change there means the status moved on, and everything is read again.
 */
function useCompanyEnrollmentWatch(d: Derived) {
  const status = d.status;
  const watching = d.enrollmentStep === 'waiting' || d.enrollmentStep === 'sending' || (!!d.setupStep && !!status?.daemonRunning);
  const known = status?.companyEnrollment ?? null;
  usePolled('host_controls', {
    enabled: watching,
    periodMs: POLL_PERIODS.companyEnrollmentWatch,
    // A poll that sees nothing new only re-reads; a change of the enrollment brings everything.
    readAtOnce: true,
    onResult: (r) => {
      if (!r.ok) return;
      const seen = r.value.enrollment;
      if ((seen?.state ?? null) !== (known?.state ?? null) || (seen?.detail ?? null) !== (known?.detail ?? null)) void refreshAll();
    },
  });
}

// ---- What the screens below the dashboard receive ----------------------------------------------

export interface DashboardContextValue extends DashboardData {
  flags: Flags;
  refreshAll: () => Promise<void>;
  refreshStatus: () => Promise<void>;
  refreshVms: () => Promise<void>;
  refreshPermissions: () => Promise<void>;
  refreshEnvironments: () => Promise<void>;
  refreshImage: () => Promise<void>;
  openUninstall: () => void;
  setSignInInstead: () => void;
}

export const DashboardContext = createContext<DashboardContextValue | null>(null);

export function useDashboard(): DashboardContextValue {
  const value = useContext(DashboardContext);
  if (!value) throw new Error('useDashboard outside the dashboard');
  return value;
}
