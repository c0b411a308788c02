// The main window's frame: header, the shared data every screen reads, its polls and events, and
// the footer. The screens that fill the main area are mounted into it as they are built.
import { Server } from 'lucide-react';
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { buildAgentLabels, type AgentLabel } from '../agentLabels';
import { appearance, useAppearancePreference } from '../appearance';
import { readAppVersion, type Result } from '../bridge';
import { readResult } from '../commands';
import type { HostStatus, Vm } from '../records';
import { HostPortrait } from '../components/Portrait';
import { toastError } from '../components/toasts';
import { Badge, Card, CardContent } from '../components/ui';
import { controlsStore, useControls, type HostControls } from '../controls';
import { serviceErrorText } from '../errors';
import { EVENTS, useEvent } from '../events';
import { plural } from '../format';
import { POLL_PERIODS, usePoll } from '../polling';

export interface DashboardData {
  status: Result<HostStatus> | null;
  network: Result<unknown> | null;
  permissions: Result<unknown> | null;
  vms: Result<Vm[]> | null;
  controls: Result<HostControls> | null;
  environments: Result<unknown> | null;
  image: unknown;
  platformStatus: Result<unknown> | 'unsupported' | null;
  version: string | null;
  agentLabel: AgentLabel;
  refreshAll: () => Promise<void>;
  refreshStatus: () => Promise<void>;
  refreshVms: () => Promise<void>;
  refreshPermissions: () => Promise<void>;
  refreshEnvironments: () => Promise<void>;
  refreshImage: () => Promise<void>;
}

const DashboardContext = createContext<DashboardData | null>(null);

export function useDashboard(): DashboardData {
  const data = useContext(DashboardContext);
  if (!data) throw new Error('useDashboard outside the dashboard');
  return data;
}

function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

function statusSentence(status: Result<HostStatus> | null): string {
  if (!status || !status.ok) return 'Checking Host status.';
  const s = status.value;
  const noun = typeof s.platform === 'string' && s.platform.startsWith('linux-') ? 'Linux' : 'Mac';
  const failedPack = Array.isArray(s.runtimePacks) && s.runtimePacks.some((p) => p?.state === 'error');
  const attention = s.daemonUpdateFailure || failedPack ? '; update needs attention' : '';
  return `${noun} Host service ${s.daemonRunning ? 'running' : 'not running'}; ${plural(s.hostedAgents ?? 0, 'Agent')} here${attention}.`;
}

function accountLine(status: Result<HostStatus> | null): string {
  if (!status || !status.ok) return 'Loading…';
  if (status.value.signedIn) return status.value.email || 'Signed in';
  return 'Not signed in';
}

function AppearanceSelect() {
  const preference = useAppearancePreference();
  return (
    <label className="vantor-footer-appearance">
      <span>Appearance</span>
      <select className="vantor-field" value={preference} onChange={(e) => appearance().setPreference(e.target.value)}>
        <option value="system">Use device setting</option>
        <option value="light">Light</option>
        <option value="dark">Dark</option>
      </select>
    </label>
  );
}

export function Dashboard({ children }: { children?: ReactNode }) {
  const mounted = useMounted();
  const [status, setStatus] = useState<Result<HostStatus> | null>(null);
  const [network, setNetwork] = useState<Result<unknown> | null>(null);
  const [permissions, setPermissions] = useState<Result<unknown> | null>(null);
  const [vms, setVms] = useState<Result<Vm[]> | null>(null);
  const [environments, setEnvironments] = useState<Result<unknown> | null>(null);
  const [image, setImage] = useState<unknown>(null);
  const [platformStatus, setPlatformStatus] = useState<Result<unknown> | 'unsupported' | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const controls = useControls();

  // A reply that arrives after the dashboard went away is dropped.
  const keep = useCallback(<T,>(set: (value: T) => void) => (value: T) => {
    if (mounted.current) set(value);
  }, [mounted]);

  const refreshStatus = useCallback(async () => keep(setStatus)(await readResult('host_status')), [keep]);
  const refreshVms = useCallback(async () => keep(setVms)(await readResult('list_vms')), [keep]);
  const refreshPermissions = useCallback(async () => keep(setPermissions)(await readResult('glassport_status')), [keep]);
  const refreshEnvironments = useCallback(async () => keep(setEnvironments)(await readResult('setup_environments')), [keep]);
  const refreshNetwork = useCallback(async () => keep(setNetwork)(await readResult('private_network_status')), [keep]);
  const takeImage = useCallback(
    (r: Result<unknown>) => {
      const value = r.ok ? r.value : null;
      const phase = value && typeof value === 'object' ? (value as { phase?: unknown }).phase : undefined;
      keep(setImage)(typeof phase === 'string' ? value : null);
    },
    [keep],
  );
  const refreshImage = useCallback(async () => takeImage(await readResult('setup_linux_environment_status')), [takeImage]);
  const refreshAll = useCallback(async () => {
    await refreshStatus();
    await Promise.all([refreshNetwork(), refreshPermissions(), refreshVms(), controlsStore.refreshControls(), refreshEnvironments()]);
  }, [refreshStatus, refreshNetwork, refreshPermissions, refreshVms, refreshEnvironments]);

  useEffect(() => {
    readAppVersion().then(keep(setVersion), () => undefined);
    void refreshAll();
  }, [keep, refreshAll]);

  usePoll(true, { run: () => readResult('list_vms'), periodMs: POLL_PERIODS.vmList, onResult: (o) => o.ok && keep(setVms)(o.value) });
  usePoll(true, {
    run: () => Promise.all([readResult('setup_environments'), readResult('setup_linux_environment_status')]),
    periodMs: POLL_PERIODS.environments,
    onResult: (o) => {
      if (!o.ok) return;
      keep(setEnvironments)(o.value[0]);
      takeImage(o.value[1]);
    },
  });
  usePoll(true, { run: () => readResult('private_network_status'), periodMs: POLL_PERIODS.privateNetworkStatus, onResult: (o) => o.ok && keep(setNetwork)(o.value) });

  const s = status?.ok ? status.value : null;
  const hostId = s?.hostId ?? null;
  const revoked = s?.authState === 'revoked';
  usePoll(!!s && !!s.signedIn && !!hostId && (revoked || s.enrollment === 'foreign'), {
    run: () => readResult('host_status'),
    periodMs: POLL_PERIODS.hostStatusWhileRevokedOrForeign,
    onResult: (o) => o.ok && keep(setStatus)(o.value),
  });
  usePoll(!!hostId && !revoked, {
    run: () => readResult('host_auth_state'),
    periodMs: POLL_PERIODS.hostAuthState,
    onResult: (o) => {
      if (o.ok && o.value.ok && o.value.value === 'revoked') void refreshStatus();
    },
  });
  usePoll(!!s?.platformHost, {
    run: () => readResult('host_platform_status'),
    periodMs: POLL_PERIODS.platformStatus,
    onResult: (o) => {
      if (!o.ok) return;
      const r = o.value;
      keep(setPlatformStatus)((previous) => {
        if (r.ok) return r.value && typeof r.value === 'object' && !Array.isArray(r.value) ? r : 'unsupported';
        return previous && previous !== 'unsupported' && previous.ok ? previous : r;
      });
    },
  });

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

  const agentLabel = useMemo(() => buildAgentLabels(vms?.ok && Array.isArray(vms.value) ? vms.value : null), [vms]);
  const data: DashboardData = {
    status,
    network,
    permissions,
    vms,
    controls,
    environments,
    image,
    platformStatus,
    version,
    agentLabel,
    refreshAll,
    refreshStatus,
    refreshVms,
    refreshPermissions,
    refreshEnvironments,
    refreshImage,
  };

  return (
    <DashboardContext.Provider value={data}>
      <div className="vantor-shell">
        <header className="vantor-header vantor-steam">
          <HostPortrait size={30} />
          <div className="vantor-header-text">
            <h1 id="host-app-title">Vantor Host</h1>
            <span className="vantor-muted">{accountLine(status)}</span>
          </div>
          <span className="vantor-header-version">
            <Server aria-hidden="true" />
            <Badge variant="outline" data-register="operator">
              {version ? `v${version}` : '—'}
            </Badge>
          </span>
        </header>
        <main className="vantor-main" aria-labelledby="host-app-title">
          <p className="vantor-sr-only" role="status">
            {statusSentence(status)}
          </p>
          {status && !status.ok && (
            <Card className="vantor-card-danger">
              <CardContent className="vantor-status-error">{serviceErrorText(status.error)}</CardContent>
            </Card>
          )}
          {children}
        </main>
        <footer className="vantor-footer">
          <span>
            Vantor Host{version ? ` v${version}` : ''}
          </span>
          <AppearanceSelect />
        </footer>
      </div>
    </DashboardContext.Provider>
  );
}
