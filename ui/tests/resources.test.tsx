import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Result } from '../src/bridge';
import { POLL_PERIODS, hostAgentSoftwarePeriod, realTimers } from '../src/polling';
import { createResourceStore, useResource, usePolled, type Visibility } from '../src/resources';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** A back end whose reads answer after `ms`, with replies from `reply`, logging each start. */
function backEnd(ms = 100, reply: (command: string, n: number) => unknown = (_c, n) => n) {
  const starts: Array<[string, number]> = [];
  const read = vi.fn((command: string): Promise<Result<unknown>> => {
    const n = starts.filter(([c]) => c === command).length + 1;
    starts.push([command, Date.now()]);
    return new Promise((resolve) => setTimeout(() => resolve({ ok: true, value: reply(command, n) }), ms));
  });
  return { read, starts };
}

function fakeVisibility(hidden = false) {
  const listeners = new Set<() => void>();
  const v: Visibility & { set(hidden: boolean): void } = {
    hidden: () => hidden,
    onChange: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    set(next) {
      hidden = next;
      listeners.forEach((l) => l());
    },
  };
  return v;
}

const at = (starts: Array<[string, number]>, t0: number, command = 'list_vms') =>
  starts.filter(([c]) => c === command).map(([, t]) => t - t0);

describe('resource store', () => {
  test('one read in flight per resource: a second caller joins it', async () => {
    const { read } = backEnd(500);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const a = store.refresh('host_status');
    const b = store.refresh('host_status');
    const other = store.refresh('list_vms');
    await vi.advanceTimersByTimeAsync(500);
    expect(read).toHaveBeenCalledTimes(2);
    expect(await a).toBe(await b);
    expect(await other).toEqual({ ok: true, value: 1 });
  });

  test('two screens polling one resource share one schedule at the shorter period, without repeating a fresh read', async () => {
    const t0 = Date.now();
    const { read, starts } = backEnd(100);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const stopDashboard = store.poll('setup_environments', undefined, { periodMs: 5_000 });
    await vi.advanceTimersByTimeAsync(1_000);
    const stopSetup = store.poll('setup_environments', undefined, { periodMs: 4_000 });
    await vi.advanceTimersByTimeAsync(8_000);
    stopSetup();
    await vi.advanceTimersByTimeAsync(6_000);
    stopDashboard();
    await vi.advanceTimersByTimeAsync(20_000);
    // The setup comes 1 s after a read: it waits for 4 s from that read, not from its own start;
    // back to 5 s once it goes; none after the last one stops.
    expect(at(starts, t0, 'setup_environments')).toEqual([0, 4_000, 8_000, 13_000]);
  });

  test('an event read brings the next poll forward and counts the period from itself', async () => {
    const t0 = Date.now();
    const { read, starts } = backEnd(0);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const stop = store.poll('list_vms', undefined, { periodMs: 3_000 });
    await vi.advanceTimersByTimeAsync(2_000);
    void store.refresh('list_vms');
    await vi.advanceTimersByTimeAsync(4_500);
    stop();
    expect(at(starts, t0)).toEqual([0, 2_000, 5_000]);
  });

  test('a period counted from the reply waits for the reply, however slow', async () => {
    const t0 = Date.now();
    const { read, starts } = backEnd(1_000);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const stop = store.poll('host_activity_status', undefined, { periodMs: 2_500, from: 'reply' });
    await vi.advanceTimersByTimeAsync(8_000);
    stop();
    expect(at(starts, t0, 'host_activity_status')).toEqual([0, 3_500, 7_000]);
  });

  test('polls pause while the page is hidden and read at once when it shows', async () => {
    const t0 = Date.now();
    const visibility = fakeVisibility(true);
    const { read, starts } = backEnd(0);
    const store = createResourceStore({ read, visibility });
    const stop = store.poll('list_vms', undefined, { periodMs: 3_000 });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(read).not.toHaveBeenCalled();
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(3_500);
    visibility.set(true);
    await vi.advanceTimersByTimeAsync(10_000);
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(100);
    stop();
    expect(at(starts, t0)).toEqual([10_000, 13_000, 23_500]);
  });

  test('an operation keeps its period while the page is hidden; the views beside it pause and read at once on showing', async () => {
    const t0 = Date.now();
    const visibility = fakeVisibility();
    const { read, starts } = backEnd(0);
    const store = createResourceStore({ read, visibility });
    const stopView = store.poll('list_vms', undefined, { periodMs: 3_000 });
    const stopPark = store.poll('park_host_agent', { remembered: 'ada' }, { periodMs: 15_000, whileHidden: true });
    await vi.advanceTimersByTimeAsync(1_000);
    visibility.set(true);
    await vi.advanceTimersByTimeAsync(35_000);
    // An operation and a view on one resource: hidden, the operation's period holds alone.
    const stopSettle = store.poll('list_vms', undefined, { periodMs: 10_000, whileHidden: true });
    await vi.advanceTimersByTimeAsync(25_000);
    stopSettle();
    await vi.advanceTimersByTimeAsync(5_000);
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(500);
    stopView();
    stopPark();
    expect(at(starts, t0, 'park_host_agent')).toEqual([0, 15_000, 30_000, 45_000, 60_000]);
    expect(at(starts, t0)).toEqual([0, 36_000, 46_000, 56_000, 66_000]);
  });

  test('a poll whose time ran out while hidden reads once on showing, and ends on what that read says', async () => {
    const visibility = fakeVisibility();
    const replies = ['blocked', 'blocked', 'allowed'];
    const { read } = backEnd(0, (_c, n) => replies[Math.min(n, replies.length) - 1]);
    const store = createResourceStore({ read, visibility });
    const ended: string[] = [];
    const start = (limit: number) =>
      store.poll('local_network_access', undefined, {
        periodMs: POLL_PERIODS.localNetworkAnswer,
        maxDurationMs: limit,
        until: (r) => r.ok && r.value !== 'blocked',
        onEnd: (reason) => ended.push(reason),
      });
    start(POLL_PERIODS.localNetworkAnswerLimit);
    await vi.advanceTimersByTimeAsync(1_000);
    visibility.set(true);
    await vi.advanceTimersByTimeAsync(POLL_PERIODS.localNetworkAnswerLimit + 60_000);
    expect([read.mock.calls.length, ended]).toEqual([1, []]);
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(0);
    // The read on showing answers "blocked": now the time is up.
    expect([read.mock.calls.length, ended]).toEqual([2, ['timeout']]);

    start(POLL_PERIODS.localNetworkAnswerLimit);
    await vi.advanceTimersByTimeAsync(0);
    visibility.set(true);
    await vi.advanceTimersByTimeAsync(POLL_PERIODS.localNetworkAnswerLimit);
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(0);
    // This time the read on showing answers: the poll ends on its answer, not on time.
    expect([read.mock.calls.length, ended]).toEqual([3, ['timeout', 'until']]);
  });

  test('a limited operation whose timers run late reads once more before its time runs out', async () => {
    const { read, starts } = backEnd(0, () => ({ desired_placement_kind: 'parked', placement_state: 'moving' }));
    // A hidden page's timers fire up to 10 s late.
    const late = { ...realTimers, setTimeout: (fn: () => void, ms: number) => realTimers.setTimeout(fn, ms + 10_000) };
    const t0 = Date.now();
    const store = createResourceStore({ read, timers: late, visibility: fakeVisibility(true) });
    const ended: Array<[string, number]> = [];
    store.poll('host_agent_physical', { name: 'ada' }, {
      periodMs: POLL_PERIODS.pauseSettling,
      maxDurationMs: POLL_PERIODS.pauseSettlingLimit,
      readAtOnce: true,
      whileHidden: true,
      onEnd: (reason) => ended.push([reason, Math.round((Date.now() - t0) / 1_000) * 1_000]),
    });
    await vi.advanceTimersByTimeAsync(400_000);
    const times = at(starts, t0, 'host_agent_physical');
    expect(times.slice(0, 3)).toEqual([0, 13_000, 26_000]);
    // The read due at 237 s, before the end, comes at 247 s: the poll ends on it, not before.
    expect(times.slice(-2)).toEqual([234_000, 247_000]);
    expect(ended).toEqual([['timeout', 247_000]]);
  });

  test('a read that settles while the page is hidden schedules no poll until the page shows', async () => {
    const t0 = Date.now();
    const visibility = fakeVisibility();
    const { read, starts } = backEnd(1_000);
    const store = createResourceStore({ read, visibility });
    const stop = store.poll('list_vms', undefined, { periodMs: 3_000 });
    await vi.advanceTimersByTimeAsync(500);
    visibility.set(true); // the poll's first read is still in flight
    await vi.advanceTimersByTimeAsync(5_000);
    void store.refresh('list_vms'); // an event's read while hidden
    await vi.advanceTimersByTimeAsync(9_500);
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(100);
    stop();
    expect(at(starts, t0)).toEqual([0, 5_500, 15_000]);
  });

  test('an equal reply keeps the stored result and tells no subscriber', async () => {
    const replies = [{ hostId: 'h1' }, { hostId: 'h1' }, { hostId: 'h2' }];
    const { read } = backEnd(0, (_c, n) => replies[n - 1]);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const told = vi.fn();
    store.subscribe('host_status', undefined, told);
    const stored: unknown[] = [];
    for (let i = 0; i < replies.length; i += 1) {
      const pending = store.refresh('host_status');
      await vi.advanceTimersByTimeAsync(0);
      await pending;
      stored.push(store.get('host_status'));
    }
    expect(told).toHaveBeenCalledTimes(2);
    expect(stored[1]).toBe(stored[0]);
    expect(stored[2]).toEqual({ ok: true, value: { hostId: 'h2' } });
  });

  test('a failed read is stored as its text', async () => {
    const store = createResourceStore({ read: () => Promise.reject('host daemon not reachable'), visibility: fakeVisibility() });
    await store.refresh('host_status');
    expect(store.get('host_status')).toEqual({ ok: false, error: 'host daemon not reachable' });
  });
});

describe('what one poll asks for', () => {
  test('a slow read is never overlapped: the next one starts when it is overdue', async () => {
    const t0 = Date.now();
    const { read, starts } = backEnd(7_000);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const stop = store.poll('list_vms', undefined, { periodMs: 3_000 });
    await vi.advanceTimersByTimeAsync(14_500);
    stop();
    // An overdue read is queued behind the finished one, a timer tick later.
    expect(at(starts, t0).map((t) => Math.round(t / 10) * 10)).toEqual([0, 7_000, 14_000]);
  });

  test('a period from the last result: the host-agent software every 2 s while preparing, else every 10 s', async () => {
    const t0 = Date.now();
    const phases = ['preparing', 'preparing', 'ready', 'ready'];
    const { read, starts } = backEnd(0, (_c, n) => ({ phase: phases[n - 1] ?? 'ready' }));
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const stop = store.poll('host_agent_status', undefined, { periodMs: (last) => hostAgentSoftwarePeriod(last?.ok ? last.value : undefined) });
    await vi.advanceTimersByTimeAsync(25_000);
    stop();
    expect(at(starts, t0, 'host_agent_status')).toEqual([0, 2_000, 4_000, 14_000, 24_000]);
  });

  test('every result reaches the poll, failures too, and the poll goes on until its condition holds', async () => {
    let n = 0;
    const read = vi.fn(async (): Promise<Result<unknown>> => {
      n += 1;
      return n % 2 ? { ok: false, error: 'host daemon not reachable' } : { ok: true, value: n === 4 ? 'done' : 'running' };
    });
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const seen: unknown[] = [];
    const ended: string[] = [];
    store.poll('decommission_status', undefined, {
      periodMs: POLL_PERIODS.stopHosting,
      until: (r) => r.ok && r.value === 'done',
      onResult: (r) => seen.push(r.ok ? r.value : r.error),
      onEnd: (reason) => ended.push(reason),
    });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen).toEqual(['host daemon not reachable', 'running', 'host daemon not reachable', 'done']);
    expect([read.mock.calls.length, ended]).toEqual([4, ['until']]);
  });

  test('a poll with a time limit ends on it, asking at its period until then', async () => {
    const { read } = backEnd(0);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const ended: string[] = [];
    store.poll('host_agent_physical', { name: 'ada' }, {
      periodMs: POLL_PERIODS.pauseSettling,
      maxDurationMs: POLL_PERIODS.pauseSettlingLimit,
      onEnd: (reason) => ended.push(reason),
    });
    await vi.advanceTimersByTimeAsync(239_000);
    expect(ended).toEqual([]);
    await vi.advanceTimersByTimeAsync(600_000);
    expect([read.mock.calls.length, ended]).toEqual([80, ['timeout']]);
  });

  test('a reply that arrives after stop is not handed on, and nothing more is read', async () => {
    const { read } = backEnd(2_000);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const seen: unknown[] = [];
    const stop = store.poll('list_vms', undefined, { periodMs: 1_000, onResult: (r) => seen.push(r) });
    await vi.advanceTimersByTimeAsync(1_000);
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect([seen, read.mock.calls.length]).toEqual([[], 1]);
  });

  test('a new attempt reads at once after a recent read, and joins one in flight', async () => {
    const t0 = Date.now();
    const { read, starts } = backEnd(500);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    await Promise.all([store.refresh('ensure_host_agent', { remembered: null }), vi.advanceTimersByTimeAsync(500)]);
    const seen: unknown[] = [];
    const stop = store.poll('ensure_host_agent', { remembered: null }, { periodMs: 10_000, readAtOnce: true, onResult: (r) => seen.push(r) });
    const second = store.poll('ensure_host_agent', { remembered: null }, { periodMs: 10_000, readAtOnce: true, onResult: (r) => seen.push(r) });
    await vi.advanceTimersByTimeAsync(600);
    stop();
    second();
    expect(at(starts, t0, 'ensure_host_agent')).toEqual([0, 500]);
    expect(seen).toEqual([{ ok: true, value: 2 }, { ok: true, value: 2 }]);
  });
});

describe('resource hooks', () => {
  test('a component re-renders only when the part it selects changes', async () => {
    const replies = [
      { hostId: 'h1', hostedAgents: 0 },
      { hostId: 'h1', hostedAgents: 0 },
      { hostId: 'h1', hostedAgents: 2 },
      { hostId: 'h2', hostedAgents: 2 },
    ];
    const { read } = backEnd(0, (_c, n) => replies[n - 1]);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    const renders = { id: 0, count: 0 };
    function HostId() {
      renders.id += 1;
      return <span>{useResource('host_status', (r) => (r?.ok ? r.value.hostId : null), { store })}</span>;
    }
    function Count() {
      renders.count += 1;
      return <span>{useResource('host_status', (r) => (r?.ok ? r.value.hostedAgents : null), { store })}</span>;
    }
    const view = render(
      <>
        <HostId />
        <Count />
      </>,
    );
    for (let i = 0; i < replies.length; i += 1) {
      await act(async () => {
        const read = store.refresh('host_status');
        await vi.advanceTimersByTimeAsync(0);
        await read;
      });
    }
    expect(view.container.textContent).toBe('h22');
    // First render, then: id on the first and the last reply; count on the first and the third.
    expect(renders).toEqual({ id: 3, count: 3 });
  });

  test('a polled resource stops when its last reader goes', async () => {
    const { read } = backEnd(0);
    const store = createResourceStore({ read, visibility: fakeVisibility() });
    function Poller() {
      usePolled('list_vms', { periodMs: 3_000, store });
      return null;
    }
    const view = render(
      <>
        <Poller />
        <Poller />
      </>,
    );
    await act(() => vi.advanceTimersByTimeAsync(6_100));
    const during = read.mock.calls.length;
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(during).toBe(3);
    expect(read.mock.calls.length).toBe(3);
  });
});
