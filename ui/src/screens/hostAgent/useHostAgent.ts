// The host-agent state of one screen: the saved controls, the Agent's software, the approvals and
// the Agent itself, with the loops that move them and the operations the screen offers.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText, type Result } from '../../bridge';
import { callCommand } from '../../commands';
import { controlsStore, useControls } from '../../controls';
import { POLL_PERIODS, hostAgentSoftwarePeriod } from '../../polling';
import type { GlassportStatus, HostAgentPark, HostAgentSoftware, HostControls } from '../../records';
import { resources, usePolled, useResource } from '../../resources';
import { clearHostAgentChoice, readHostAgentName, rememberHostAgentName } from '../../storage';
import { createCreationLoop } from './creation';
import {
  IDLE,
  PAUSE_IDLE,
  PAUSE_TEXTS,
  approvalsReady,
  canManageHostAgent,
  codingOnly,
  isLinuxPlatform,
  softwareReady,
  type Creation,
  type Pause,
} from './hostAgent';
import { settlePause } from './pause';

export interface HostAgentInput {
  platform: string;
  hostId: string | null;
  signedIn: boolean;
  enrollment: string;
  /** This computer's Agent as the VM list shows it. */
  vmAgent: string | null;
}

export type TurnOffResult = 'off' | 'needs_decision' | 'cancelled';

export interface HostAgentState {
  controls: Result<HostControls> | null;
  saved: HostControls | null;
  enabled: boolean;
  linux: boolean;
  canManage: boolean;
  saving: boolean;
  software: HostAgentSoftware | null;
  softwareReady: boolean;
  approvals: GlassportStatus | null;
  codingOnly: boolean;
  approvalsReady: boolean;
  agentName: string | null;
  creation: Creation;
  pause: Pause;
  /** On, with its software, its approvals and its Agent. */
  ready: boolean;
  // Closures the screens hand on as handlers, so properties rather than methods.
  prepare: () => Promise<void>;
  requestApprovals: () => Promise<void>;
  retryCreation: () => void;
  turnOn: () => Promise<void>;
  turnOff: (force?: boolean) => Promise<TurnOffResult>;
  cancelTurnOff: () => void;
}

export function useHostAgent({ platform, hostId, signedIn, enrollment, vmAgent }: HostAgentInput): HostAgentState {
  const controls = useControls();
  const saved = controls?.ok ? controls.value : null;
  const approvals = useResource('glassport_status', (r) => (r?.ok ? r.value : null));
  const enabled = !!saved?.hostAgentEnabled;
  const linux = isLinuxPlatform(platform);
  const canManage = canManageHostAgent(signedIn, enrollment);

  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const [software, setSoftware] = useState<HostAgentSoftware | null>(null);
  const [creation, setCreation] = useState<Creation>(IDLE);
  const [pause, setPause] = useState<Pause>(PAUSE_IDLE);
  const prepared = useRef(false);
  const gone = useRef(new AbortController());
  useEffect(() => {
    const controller = new AbortController();
    gone.current = controller;
    return () => controller.abort();
  }, []);

  const loop = useMemo(
    () =>
      createCreationLoop({
        store: resources,
        remembered: readHostAgentName,
        remember: rememberHostAgentName,
        onChange: (next) => setCreation(next),
      }),
    [],
  );
  useEffect(() => () => loop.stop(), [loop]);

  // The Agent's software: read while on, often while it is being prepared. Until the Agent is
  // named it is read while hidden too, as creation waits for it.
  const named = !!vmAgent || creation.kind === 'done';
  usePolled('host_agent_status', {
    enabled,
    whileHidden: !named,
    periodMs: (last) => hostAgentSoftwarePeriod(last?.ok ? last.value : undefined),
    readAtOnce: true,
    onResult: (r) => setSoftware(r.ok ? r.value : null),
  });
  useEffect(() => {
    if (enabled) return;
    setSoftware(null);
    prepared.current = false;
  }, [enabled]);
  const prepare = async () => {
    prepared.current = true;
    try {
      setSoftware(await callCommand('prepare_host_agent'));
    } catch (error) {
      // A later "idle" prepares again.
      prepared.current = false;
      throw error;
    }
  };
  useEffect(() => {
    if (enabled && software?.phase === 'idle' && !prepared.current) prepare().catch(() => undefined);
  }, [enabled, software]);

  const ready = softwareReady(software);
  useEffect(() => {
    loop.update({ enabled, canManage, vmAgent, softwareReady: ready, hostId });
  }, [loop, enabled, canManage, vmAgent, ready, hostId]);

  const agentName = vmAgent ?? (creation.kind === 'done' ? creation.agent : null);

  // While off, an Agent the VM list still shows is asked to pause again and again, whether the
  // window shows or not, until the operation itself answers that nothing is left to park: the VM
  // list is a view, which rests while the window is hidden and would never say so then.
  const parkAgain = !!saved && !enabled && canManage && !!vmAgent;
  const [parked, setParked] = useState(false);
  usePolled('park_host_agent', {
    enabled: parkAgain,
    args: { remembered: vmAgent },
    periodMs: POLL_PERIODS.hostAgentParking,
    readAtOnce: true,
    whileHidden: true,
    until: (r) => r.ok && r.value.state === 'none',
    onEnd: () => setParked(true),
  });
  // A new round of parking (turned off again, or another Agent listed) asks afresh.
  useEffect(() => setParked(false), [parkAgain, vmAgent]);
  useEffect(() => {
    if (saved && !enabled && (!vmAgent || parked) && pause.kind === 'retrying') setPause(PAUSE_IDLE);
  }, [saved, enabled, vmAgent, parked, pause.kind]);

  const refreshPermissions = () => resources.refresh('glassport_status');

  const begin = (): boolean => {
    if (!saved || savingRef.current) return false;
    savingRef.current = true;
    setSaving(true);
    return true;
  };
  const end = () => {
    savingRef.current = false;
    setSaving(false);
  };

  const turnOn = async () => {
    if (!saved || !begin()) return;
    try {
      prepared.current = false;
      loop.reset();
      await controlsStore.updateControls({ hostAgentEnabled: true, hostAgentAccess: saved.hostAgentAccess });
      if (!linux && (saved.remoteViewEnabled || saved.remoteControlEnabled)) {
        await callCommand('glassport_request_all_permissions').catch(() => undefined);
      }
      await refreshPermissions();
      // A failed read is left to the software watch.
      const read = await resources.refresh('host_agent_status');
      if (read.ok && !gone.current.signal.aborted) setSoftware(read.value);
    } finally {
      end();
    }
  };

  const turnOff = async (force = false): Promise<TurnOffResult> => {
    if (!saved || !begin()) return 'cancelled';
    try {
      prepared.current = false;
      const name = agentName ?? readHostAgentName(hostId);
      let reply: HostAgentPark | null = null;
      let failure: string | null = null;
      try {
        reply = await callCommand('park_host_agent', { remembered: name });
      } catch (error) {
        failure = errorText(error);
      }
      const parking = reply?.state === 'parking' && !!reply.agent;
      if (parking && !force) {
        const agent = reply!.agent!;
        setPause({ kind: 'saving', agent, since: Date.now() });
        const outcome = await settlePause(agent, { store: resources, signal: gone.current.signal });
        if (outcome !== 'settled') {
          setPause({ kind: 'stuck', agent, message: outcome === 'error' ? PAUSE_TEXTS.settleError : PAUSE_TEXTS.timeout });
          return 'needs_decision';
        }
        setPause(PAUSE_IDLE);
      } else if (failure !== null && !force) {
        setPause({ kind: 'stuck', agent: name, message: PAUSE_TEXTS.couldNotAsk(failure) });
        return 'needs_decision';
      }
      await controlsStore.updateControls({ hostAgentEnabled: false });
      clearHostAgentChoice();
      loop.reset();
      setPause(failure !== null || (parking && force) ? { kind: 'retrying', agent: name, message: PAUSE_TEXTS.keepAsking } : PAUSE_IDLE);
      return 'off';
    } finally {
      end();
    }
  };

  return {
    controls,
    saved,
    enabled,
    linux,
    canManage,
    saving,
    software,
    softwareReady: ready,
    approvals,
    codingOnly: codingOnly(saved),
    approvalsReady: approvalsReady(saved, approvals),
    agentName,
    creation,
    pause,
    ready: enabled && ready && approvalsReady(saved, approvals) && !!agentName,
    prepare,
    async requestApprovals() {
      await callCommand(approvals?.granted ? 'glassport_request_input_permission' : 'glassport_request_all_permissions');
      await refreshPermissions();
    },
    retryCreation: () => loop.reset(),
    turnOn,
    turnOff,
    cancelTurnOff: () => setPause(PAUSE_IDLE),
  };
}
