// Creating this computer's Agent. The coordinator's placement record is the only state that lasts:
// the loop asks `ensure_host_agent` until it names an Agent, and the interface only remembers the
// name it was given. One ensure call per host id is in flight at a time, across every screen.
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { POLL_PERIODS, realTimers, type Timers } from '../../polling';
import type { HostAgentEnsure } from '../../records';
import { IDLE, type Creation } from './hostAgent';

type Ensure = (remembered: string | null) => Promise<HostAgentEnsure>;

const inFlight = new Map<string, Promise<HostAgentEnsure>>();

/** `ensure_host_agent` for a host; a second caller while one runs shares the running call's result. */
export function ensureHostAgent(hostId: string | null, remembered: string | null, ensure: Ensure = (r) => callCommand('ensure_host_agent', { remembered: r })) {
  const key = hostId ?? '';
  const running = inFlight.get(key);
  if (running) return running;
  const call = ensure(remembered).finally(() => inFlight.delete(key));
  inFlight.set(key, call);
  return call;
}

export interface CreationInputs {
  enabled: boolean;
  canManage: boolean;
  /** This computer's Agent as the VM list shows it. */
  vmAgent: string | null;
  softwareReady: boolean;
  hostId: string | null;
}

export interface CreationLoopOptions {
  /** One ensure call for a host, with the remembered name. */
  ensure?: (hostId: string | null, remembered: string | null) => Promise<HostAgentEnsure>;
  /** The name remembered for a host. */
  remembered: (hostId: string | null) => string | null;
  /** Remembers a name that became known. */
  remember: (hostId: string | null, name: string) => void;
  onChange: (creation: Creation) => void;
  timers?: Timers;
}

export function createCreationLoop({ ensure = ensureHostAgent, remembered, remember, onChange, timers = realTimers }: CreationLoopOptions) {
  let creation: Creation = IDLE;
  let finished = false;
  let attempting = false;
  let stopped = false;
  // Raised whenever the loop starts over: a reply to an earlier round is not this round's.
  let round = 0;
  let timer: unknown = null;
  let inputs: CreationInputs = { enabled: false, canManage: false, vmAgent: null, softwareReady: false, hostId: null };

  const set = (next: Creation) => {
    creation = next;
    onChange(next);
  };

  const unschedule = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };

  const schedule = () => {
    unschedule();
    timer = timers.setTimeout(() => {
      timer = null;
      attempt();
      if (!finished && !stopped) schedule();
    }, POLL_PERIODS.hostAgentCreation);
  };

  function attempt() {
    if (attempting || finished || stopped) return;
    attempting = true;
    const hostId = inputs.hostId;
    const mine = round;
    if (creation.kind === 'idle') set({ kind: 'creating' });
    ensure(hostId, remembered(hostId)).then(
      (reply) => {
        attempting = false;
        if (stopped || finished || mine !== round) return;
        if (reply.state === 'waiting_for_host') set({ kind: 'waiting', for: 'host' });
        else if (reply.state === 'waiting_for_pause') set({ kind: 'waiting', for: 'pause' });
        else if (reply.agent) {
          remember(hostId, reply.agent);
          finished = true;
          unschedule();
          set({ kind: 'done', agent: reply.agent });
        }
      },
      (error) => {
        attempting = false;
        if (stopped || finished || mine !== round) return;
        finished = true;
        unschedule();
        set({ kind: 'error', message: errorText(error) });
      },
    );
  }

  function evaluate() {
    if (stopped) return;
    unschedule();
    const i = inputs;
    if (!i.enabled || !i.canManage) {
      round += 1;
      finished = false;
      if (creation.kind !== 'idle') set(IDLE);
      return;
    }
    if (i.vmAgent) {
      remember(i.hostId, i.vmAgent);
      finished = true;
      if (creation.kind !== 'done' || creation.agent !== i.vmAgent) set({ kind: 'done', agent: i.vmAgent });
      return;
    }
    if (!i.softwareReady) {
      if (creation.kind !== 'error' && !(creation.kind === 'waiting' && creation.for === 'software')) {
        set({ kind: 'waiting', for: 'software' });
      }
      return;
    }
    if (finished) return;
    if (creation.kind === 'waiting' && creation.for === 'software') set(IDLE);
    attempt();
    schedule();
  }

  return {
    get creation() {
      return creation;
    },
    /** Re-evaluates with what changed. */
    update(next: CreationInputs) {
      if (next.hostId !== inputs.hostId) round += 1;
      inputs = next;
      evaluate();
    },
    /** Back to idle and not finished, as "Try again", turning on and turning off do. */
    reset() {
      round += 1;
      finished = false;
      set(IDLE);
      evaluate();
    },
    stop() {
      stopped = true;
      unschedule();
    },
  };
}

export type CreationLoop = ReturnType<typeof createCreationLoop>;
