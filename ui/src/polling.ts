// How often the interface reads the back end again. Events only bring a read forward; these
// periods keep every screen current without one.
import { useEffect, useRef } from 'react';

/** Periods of the whole interface, in milliseconds; each screen polls only while its row holds. */
export const POLL_PERIODS = {
  vmList: 3_000,
  environments: 5_000,
  privateNetworkStatus: 15_000,
  hostStatusWhileRevokedOrForeign: 5_000,
  hostAuthState: 15_000,
  platformStatus: 30_000,
  companyEnrollmentWatch: 5_000,
  workspacePrivateNetwork: 300_000,
  activityAfterReply: 2_500,
  demonstrationBanner: 1_500,
  copilotPanel: 1_500,
  narration: 1_500,
  recordings: 2_000,
  hostAgentSoftwarePreparing: 2_000,
  hostAgentSoftware: 10_000,
  hostAgentCreation: 10_000,
  hostAgentParking: 15_000,
  pauseSettling: 3_000,
  pauseSettlingLimit: 240_000,
  setupEnvironments: 4_000,
  setupImageStatus: 1_000,
  localNetworkDuringImage: 5_000,
  localNetworkAnswer: 3_000,
  localNetworkAnswerLimit: 180_000,
  dataHomeOperation: 1_000,
  stopHosting: 3_000,
} as const;

/** The host-agent software is read often only while it is being prepared. */
export function hostAgentSoftwarePeriod(reply: unknown): number {
  const phase = reply && typeof reply === 'object' ? (reply as { phase?: unknown }).phase : undefined;
  return phase === 'preparing' ? POLL_PERIODS.hostAgentSoftwarePreparing : POLL_PERIODS.hostAgentSoftware;
}

export type PollOutcome<T> = { ok: true; value: T } | { ok: false; error: unknown };

export interface PollOptions<T> {
  /** One read. */
  run: () => Promise<T>;
  /** Period; a function gets the last reply (undefined after a failure). */
  periodMs: number | ((last: T | undefined) => number);
  /**
   * "start": the next read is due one period after the previous one started (a fixed rate);
   * "reply": one period after the previous one settled.
   */
  from?: 'start' | 'reply';
  /** Gets each outcome while the poll runs; replies that arrive after stop are dropped. */
  onResult?: (outcome: PollOutcome<T>) => void;
  /** Ends the poll after a reply for which it is true. */
  stopWhen?: (value: T) => boolean;
  /** Ends the poll once this long has passed since it started. */
  maxDurationMs?: number;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

/** The page's own clock and timers; tests pass their own. */
export const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

/**
 * Starts a poll: one read at once, then one per period. A read never overlaps the previous one:
 * a slow back end would otherwise pile up requests and let an older reply overwrite a newer one.
 * Returns the operation that stops it.
 */
export function startPoll<T>(options: PollOptions<T>, timers: Timers = realTimers): () => void {
  const started = timers.now();
  let stopped = false;
  let handle: unknown = null;

  const stop = () => {
    stopped = true;
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
  };

  const expired = () => options.maxDurationMs !== undefined && timers.now() - started >= options.maxDurationMs;

  const tick = () => {
    handle = null;
    if (stopped) return;
    if (expired()) return stop();
    const begun = timers.now();
    let last: T | undefined;
    let done = false;
    options.run().then(
      (value) => {
        if (stopped) return;
        last = value;
        options.onResult?.({ ok: true, value });
        if (options.stopWhen?.(value)) done = true;
      },
      (error) => {
        if (stopped) return;
        options.onResult?.({ ok: false, error });
      },
    ).finally(() => {
      if (stopped) return;
      if (done) return stop();
      const period = typeof options.periodMs === 'function' ? options.periodMs(last) : options.periodMs;
      const base = options.from === 'reply' ? timers.now() : begun;
      const wait = Math.max(0, base + period - timers.now());
      handle = timers.setTimeout(tick, wait);
    });
  };

  tick();
  return stop;
}

/** Runs a poll while `enabled` holds and the calling screen is mounted. */
export function usePoll<T>(enabled: boolean, options: PollOptions<T>, restartKey: unknown = null): void {
  const ref = useRef(options);
  ref.current = options;
  useEffect(() => {
    if (!enabled) return undefined;
    return startPoll<T>({
      run: () => ref.current.run(),
      periodMs: (last) => {
        const p = ref.current.periodMs;
        return typeof p === 'function' ? p(last) : p;
      },
      from: ref.current.from,
      maxDurationMs: ref.current.maxDurationMs,
      onResult: (outcome) => ref.current.onResult?.(outcome),
      stopWhen: (value) => ref.current.stopWhen?.(value) ?? false,
    });
  }, [enabled, restartKey]);
}
