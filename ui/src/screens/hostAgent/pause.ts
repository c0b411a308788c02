// Pausing this computer's Agent: the coordinator saves its memory before it leaves the computer,
// and the interface waits for that before it switches the host agent off.
import { POLL_PERIODS } from '../../polling';
import type { AgentPlacement } from '../../records';
import type { ResourceStore } from '../../resources';

export type Settled = 'settled' | 'error' | 'timeout';

/** What one placement read says of a pause; null while it is still moving. */
export function pauseOutcome(placement: AgentPlacement | null): 'settled' | 'error' | null {
  if (placement === null) return 'settled';
  if (placement.desired_placement_kind !== 'parked') return null;
  if (placement.placement_state === 'settled') return 'settled';
  if (placement.placement_state === 'error') return 'error';
  return null;
}

export interface SettleOptions {
  store: ResourceStore;
  /** Stops waiting without an outcome (the screen went away). */
  signal?: AbortSignal;
}

/**
 * Asks where the Agent stands every 3 s until the pause settles or fails, for at most 240 s from
 * the start. A failed read is asked again. Never settles once `signal` aborts.
 */
export function settlePause(name: string, { store, signal }: SettleOptions): Promise<Settled> {
  return new Promise((resolve) => {
    if (signal?.aborted) return;
    let outcome: Settled = 'timeout';
    const stop = store.poll(
      'host_agent_physical',
      { name },
      {
        periodMs: POLL_PERIODS.pauseSettling,
        readAtOnce: true,
        maxDurationMs: POLL_PERIODS.pauseSettlingLimit,
        // The owner may close the window while the Agent's memory is saved: the pause still ends.
        whileHidden: true,
        // A failed read counts as no outcome yet.
        until: (r) => {
          const seen = r.ok ? pauseOutcome(r.value) : null;
          if (seen) outcome = seen;
          return seen !== null;
        },
        onEnd: () => resolve(outcome),
      },
    );
    signal?.addEventListener('abort', stop, { once: true });
  });
}
