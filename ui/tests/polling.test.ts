import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { POLL_PERIODS, hostAgentSoftwarePeriod, startPoll } from '../src/polling';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** A read that answers after `ms` (0: at once). */
function reader(ms = 0, reply: (n: number) => unknown = (n) => n) {
  const starts: number[] = [];
  const run = vi.fn(() => {
    starts.push(Date.now());
    const n = starts.length;
    return new Promise((resolve) => setTimeout(() => resolve(reply(n)), ms));
  });
  return { run, starts };
}

describe('poll', () => {
  test('reads once at once, then once per period measured from each start', async () => {
    const t0 = Date.now();
    const { run, starts } = reader(400);
    const stop = startPoll({ run, periodMs: POLL_PERIODS.vmList });
    await vi.advanceTimersByTimeAsync(9_100);
    stop();
    expect(starts.map((t) => t - t0)).toEqual([0, 3_000, 6_000, 9_000]);
  });

  test('a slow read is never overlapped: the next one starts when it is overdue', async () => {
    const t0 = Date.now();
    const { run, starts } = reader(7_000);
    const stop = startPoll({ run, periodMs: 3_000 });
    await vi.advanceTimersByTimeAsync(14_500);
    stop();
    // An overdue read is queued behind the finished one, a timer tick later.
    expect(starts.map((t) => Math.round((t - t0) / 10) * 10)).toEqual([0, 7_000, 14_000]);
  });

  test('"after each reply" counts the period from the end of the read', async () => {
    const t0 = Date.now();
    const { run, starts } = reader(1_000);
    const stop = startPoll({ run, periodMs: POLL_PERIODS.activityAfterReply, from: 'reply' });
    await vi.advanceTimersByTimeAsync(8_000);
    stop();
    expect(starts.map((t) => t - t0)).toEqual([0, 3_500, 7_000]);
  });

  test('the host-agent software is read every 2 s while preparing, else every 10 s', async () => {
    const t0 = Date.now();
    const phases = ['preparing', 'preparing', 'ready', 'ready'];
    const { run, starts } = reader(0, (n) => ({ phase: phases[n - 1] ?? 'ready' }));
    const stop = startPoll({ run, periodMs: hostAgentSoftwarePeriod });
    await vi.advanceTimersByTimeAsync(25_000);
    stop();
    expect(starts.map((t) => t - t0)).toEqual([0, 2_000, 4_000, 14_000, 24_000]);
    expect(hostAgentSoftwarePeriod(undefined)).toBe(10_000);
  });

  test('failures are handed on and the poll goes on', async () => {
    let n = 0;
    const outcomes: unknown[] = [];
    const stop = startPoll({
      run: () => (++n % 2 ? Promise.reject('host daemon not reachable') : Promise.resolve(n)),
      periodMs: 1_000,
      onResult: (o) => outcomes.push(o),
    });
    await vi.advanceTimersByTimeAsync(2_500);
    stop();
    expect(outcomes).toEqual([
      { ok: false, error: 'host daemon not reachable' },
      { ok: true, value: 2 },
      { ok: false, error: 'host daemon not reachable' },
    ]);
  });

  test('ends after a reply that meets its condition', async () => {
    const { run } = reader(0, (n) => ({ phase: n >= 3 ? 'done' : 'running' }));
    startPoll({ run, periodMs: POLL_PERIODS.stopHosting, stopWhen: (v) => (v as { phase: string }).phase === 'done' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(run).toHaveBeenCalledTimes(3);
  });

  test('pause settling gives up after 240 s', async () => {
    const { run } = reader(0);
    startPoll({ run, periodMs: POLL_PERIODS.pauseSettling, maxDurationMs: POLL_PERIODS.pauseSettlingLimit });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(run).toHaveBeenCalledTimes(80);
  });

  test('a reply that arrives after stop is dropped and nothing more is read', async () => {
    const outcomes: unknown[] = [];
    const { run } = reader(2_000);
    const stop = startPoll({ run, periodMs: 1_000, onResult: (o) => outcomes.push(o) });
    await vi.advanceTimersByTimeAsync(1_000);
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(outcomes).toEqual([]);
    expect(run).toHaveBeenCalledTimes(1);
  });
});
