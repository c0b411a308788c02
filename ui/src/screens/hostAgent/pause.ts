// Pausing this computer's Agent: the coordinator saves its memory before it leaves the computer,
// and the interface waits for that before it switches the host agent off.
import { callCommand } from '../../commands';
import { POLL_PERIODS, realTimers, type Timers } from '../../polling';
import type { AgentPlacement } from '../../records';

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
  read?: (name: string) => Promise<AgentPlacement | null>;
  timers?: Timers;
  /** Stops waiting without an outcome (the screen went away). */
  signal?: AbortSignal;
}

/**
 * Asks where the Agent stands every 3 s until the pause settles or fails, for at most 240 s from
 * the start. A failed read is asked again. Never settles once `signal` aborts.
 */
export function settlePause(
  name: string,
  { read = (n) => callCommand('host_agent_physical', { name: n }), timers = realTimers, signal }: SettleOptions = {},
): Promise<Settled> {
  return new Promise((resolve) => {
    const started = timers.now();
    let handle: unknown = null;
    signal?.addEventListener('abort', () => handle !== null && timers.clearTimeout(handle), { once: true });
    const tick = () => {
      handle = null;
      if (signal?.aborted) return;
      if (timers.now() - started >= POLL_PERIODS.pauseSettlingLimit) return resolve('timeout');
      const begun = timers.now();
      // Neither step can reject: a failed read counts as no outcome yet.
      void read(name)
        .then(pauseOutcome, () => null)
        .then((outcome) => {
          if (signal?.aborted) return;
          if (outcome) return resolve(outcome);
          handle = timers.setTimeout(tick, Math.max(0, begun + POLL_PERIODS.pauseSettling - timers.now()));
        });
    };
    tick();
  });
}
