// Creating this computer's Agent. The coordinator's placement record is the only state that lasts:
// the loop asks `ensure_host_agent` until it names an Agent, and the interface only remembers the
// name it was given. The asking is a poll of the resource store, so one ensure call is in flight
// at a time and a second caller shares it; it goes on while the window is hidden, as the owner
// turned the host agent on and need not watch.
import { POLL_PERIODS } from '../../polling';
import type { ResourceStore } from '../../resources';
import { IDLE, type Creation } from './hostAgent';

export interface CreationInputs {
  enabled: boolean;
  canManage: boolean;
  /** This computer's Agent as the VM list shows it. */
  vmAgent: string | null;
  softwareReady: boolean;
  hostId: string | null;
}

export interface CreationLoopOptions {
  store: ResourceStore;
  /** The name remembered for a host. */
  remembered: (hostId: string | null) => string | null;
  /** Remembers a name that became known. */
  remember: (hostId: string | null, name: string) => void;
  onChange: (creation: Creation) => void;
}

const waiting = (state: string) => state === 'waiting_for_host' || state === 'waiting_for_pause';

export function createCreationLoop({ store, remembered, remember, onChange }: CreationLoopOptions) {
  let creation: Creation = IDLE;
  let finished = false;
  let stopped = false;
  // The running poll; stopping it drops the replies it has not delivered yet.
  let asking: (() => void) | null = null;
  let inputs: CreationInputs = { enabled: false, canManage: false, vmAgent: null, softwareReady: false, hostId: null };

  const set = (next: Creation) => {
    creation = next;
    onChange(next);
  };

  const stopAsking = () => {
    asking?.();
    asking = null;
  };

  function startAsking() {
    if (asking || finished || stopped) return;
    const hostId = inputs.hostId;
    if (creation.kind === 'idle') set({ kind: 'creating' });
    asking = store.poll(
      'ensure_host_agent',
      { remembered: remembered(hostId) },
      {
        periodMs: POLL_PERIODS.hostAgentCreation,
        readAtOnce: true,
        whileHidden: true,
        // A named Agent or a failure ends the asking; anything else asks again 10 s later. A paused
        // Agent that still carries its name is not the new one.
        until: (r) => !r.ok || (!waiting(r.value.state) && !!r.value.agent),
        onResult: (r) => {
          if (!r.ok) {
            finished = true;
            set({ kind: 'error', message: r.error });
          } else if (r.value.state === 'waiting_for_host') set({ kind: 'waiting', for: 'host' });
          else if (r.value.state === 'waiting_for_pause') set({ kind: 'waiting', for: 'pause' });
          else if (r.value.agent) {
            remember(hostId, r.value.agent);
            finished = true;
            set({ kind: 'done', agent: r.value.agent });
          }
        },
        onEnd: () => {
          asking = null;
        },
      },
    );
  }

  function evaluate() {
    if (stopped) return;
    const i = inputs;
    if (!i.enabled || !i.canManage) {
      stopAsking();
      finished = false;
      if (creation.kind !== 'idle') set(IDLE);
      return;
    }
    if (i.vmAgent) {
      stopAsking();
      remember(i.hostId, i.vmAgent);
      finished = true;
      if (creation.kind !== 'done' || creation.agent !== i.vmAgent) set({ kind: 'done', agent: i.vmAgent });
      return;
    }
    if (!i.softwareReady) {
      stopAsking();
      if (creation.kind !== 'error' && !(creation.kind === 'waiting' && creation.for === 'software')) {
        set({ kind: 'waiting', for: 'software' });
      }
      return;
    }
    if (finished) return;
    if (creation.kind === 'waiting' && creation.for === 'software') set(IDLE);
    startAsking();
  }

  return {
    get creation() {
      return creation;
    },
    /** Re-evaluates with what changed; another host starts the asking over. */
    update(next: CreationInputs) {
      if (next.hostId !== inputs.hostId) stopAsking();
      inputs = next;
      evaluate();
    },
    /** Back to idle and not finished, as "Try again", turning on and turning off do. */
    reset() {
      stopAsking();
      finished = false;
      set(IDLE);
      evaluate();
    },
    stop() {
      stopped = true;
      stopAsking();
    },
  };
}

export type CreationLoop = ReturnType<typeof createCreationLoop>;
