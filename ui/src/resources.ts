// One store for everything the interface reads again and again. Each command (with its arguments)
// is one resource: one read in flight at a time, one stored result shared by every screen, and one
// poll whose period is the shortest that any mounted screen asks for. Polls that refresh a view
// pause while the page is hidden (the main window starts hidden and hides again when closed) and
// read at once when it shows; polls that carry an operation the owner started keep their schedule.
// Events only bring a read forward.
import { useCallback, useEffect, useRef, useSyncExternalStore } from 'react';
import { errorText, type Result } from './bridge';
import { readResult, type ArgsOf, type CommandName, type ReplyOf } from './commands';
import { controlsStore } from './controls';
import { realTimers, type Timers } from './polling';

export interface Visibility {
  hidden(): boolean;
  onChange(listener: () => void): () => void;
}

const documentVisibility: Visibility = {
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  onChange(listener) {
    document.addEventListener('visibilitychange', listener);
    return () => document.removeEventListener('visibilitychange', listener);
  },
};

/** One poll of a resource: how often, from when, and when it ends by itself. */
export interface PollRequest<R = unknown> {
  /** Period; a function gets the resource's last result (null before the first). */
  periodMs: number | ((last: Result<R> | null) => number);
  /** "start": due one period after the last read began (the default); "reply": after it settled. */
  from?: 'start' | 'reply';
  /** Reads at once even after a recent read (a read in flight is joined), as a new attempt must. */
  readAtOnce?: boolean;
  /** Ends this poll after a read for which it holds. */
  until?: (result: Result<R>) => boolean;
  /**
   * Ends this poll once this long has passed since it began. A read that fell due before the end
   * and was not made (the page was hidden, or its timers ran late) is made first: the poll ends
   * on what that read says, never on time alone.
   */
  maxDurationMs?: number;
  /** Keeps reading while the page is hidden: the poll carries an operation, not a view. */
  whileHidden?: boolean;
  /** Every settled read of the resource while this poll runs, changed or not. */
  onResult?: (result: Result<R>) => void;
  /** Called once when the poll ends by itself. */
  onEnd?: (reason: 'until' | 'timeout') => void;
}

type Read = (command: CommandName, args: Record<string, unknown>) => Promise<Result<unknown>>;

interface Poller {
  request: PollRequest;
  begun: number;
}

interface Entry {
  command: CommandName;
  args: Record<string, unknown>;
  result: Result<unknown> | null;
  text: string | null;
  inflight: Promise<Result<unknown>> | null;
  listeners: Set<() => void>;
  observers: Set<(result: Result<unknown>) => void>;
  pollers: Set<Poller>;
  timer: unknown;
  startedAt: number;
  settledAt: number;
}

export function resourceKey(command: string, args: Record<string, unknown> = {}): string {
  return `${command} ${JSON.stringify(args)}`;
}

type ArgsRecord<C extends CommandName> = ArgsOf<C> | undefined;

export function createResourceStore({
  read = (command, args) => readResult(command, args as never),
  timers = realTimers,
  visibility = documentVisibility,
}: { read?: Read; timers?: Timers; visibility?: Visibility } = {}) {
  const entries = new Map<string, Entry>();
  let visibilityStop: (() => void) | null = null;

  function entry(command: CommandName, args: Record<string, unknown> = {}): Entry {
    const key = resourceKey(command, args);
    let found = entries.get(key);
    if (!found) {
      found = {
        command,
        args,
        result: null,
        text: null,
        inflight: null,
        listeners: new Set(),
        observers: new Set(),
        pollers: new Set(),
        timer: null,
        startedAt: 0,
        settledAt: 0,
      };
      entries.set(key, found);
    }
    return found;
  }

  const periodOf = (p: Poller, e: Entry) => (typeof p.request.periodMs === 'function' ? p.request.periodMs(e.result) : p.request.periodMs);
  const readDue = (p: Poller, e: Entry) => (p.request.from === 'reply' ? e.settledAt : e.startedAt) + periodOf(p, e);
  const endsAt = (p: Poller) => (p.request.maxDurationMs === undefined ? Infinity : p.begun + p.request.maxDurationMs);
  /** The polls that read now: all of them while the page shows, the operations' alone while hidden. */
  const active = (e: Entry) => (visibility.hidden() ? [...e.pollers].filter((p) => p.request.whileHidden) : [...e.pollers]);

  function end(e: Entry, p: Poller, reason: 'until' | 'timeout') {
    if (!e.pollers.delete(p)) return;
    p.request.onEnd?.(reason);
  }

  /**
   * Ends the polls whose time is up and whose last read was as late as their schedule allowed. A
   * poll that missed a read before its end is left for that read (a read in flight decides too).
   */
  function expire(e: Entry) {
    if (e.inflight) return;
    const now = timers.now();
    for (const p of [...e.pollers]) if (now >= endsAt(p) && readDue(p, e) >= endsAt(p)) end(e, p, 'timeout');
  }

  function unschedule(e: Entry) {
    if (e.timer !== null) timers.clearTimeout(e.timer);
    e.timer = null;
  }

  function schedule(e: Entry) {
    unschedule(e);
    expire(e);
    const pollers = active(e);
    if (pollers.length === 0 || e.inflight) return;
    let due = Infinity;
    for (const p of pollers) due = Math.min(due, readDue(p, e), endsAt(p));
    e.timer = timers.setTimeout(() => {
      e.timer = null;
      expire(e);
      let read = Infinity;
      for (const p of active(e)) read = Math.min(read, readDue(p, e));
      if (read === Infinity) return;
      if (timers.now() >= read) void load(e);
      else schedule(e);
    }, Math.max(0, due - timers.now()));
  }

  function load(e: Entry): Promise<Result<unknown>> {
    if (e.inflight) return e.inflight;
    unschedule(e);
    e.startedAt = timers.now();
    const pending = Promise.resolve()
      .then(() => read(e.command, e.args))
      .catch((error): Result<unknown> => ({ ok: false, error: errorText(error) }))
      .then((result) => {
        e.inflight = null;
        e.settledAt = timers.now();
        // A reply equal to the last one keeps the stored object, so nothing that reads it re-renders.
        const text = JSON.stringify(result);
        if (text !== e.text) {
          e.text = text;
          e.result = result;
          e.listeners.forEach((l) => l());
        }
        const settled = e.result!;
        e.observers.forEach((o) => o(settled));
        for (const p of [...e.pollers]) {
          if (!e.pollers.has(p)) continue;
          p.request.onResult?.(settled);
          if (p.request.until?.(settled)) end(e, p, 'until');
        }
        schedule(e);
        return settled;
      });
    e.inflight = pending;
    return pending;
  }

  function ensureVisibilityWatch() {
    if (visibilityStop) return;
    visibilityStop = visibility.onChange(() => {
      for (const e of entries.values()) {
        if (e.pollers.size === 0) continue;
        // Hiding keeps only the operations' schedule; showing reads every view at once, and a poll
        // whose time ran out while hidden ends on that read.
        const views = [...e.pollers].some((p) => !p.request.whileHidden);
        if (visibility.hidden() || !views) schedule(e);
        else void load(e);
      }
    });
  }

  return {
    /** Reads now, or joins the read in flight; a poll's next read counts from this one. */
    refresh<C extends CommandName>(command: C, args?: ArgsRecord<C>): Promise<Result<ReplyOf<C>>> {
      return load(entry(command, args)) as Promise<Result<ReplyOf<C>>>;
    },
    get<C extends CommandName>(command: C, args?: ArgsRecord<C>): Result<ReplyOf<C>> | null {
      return (entries.get(resourceKey(command, args))?.result ?? null) as Result<ReplyOf<C>> | null;
    },
    /** Called when the stored result changes. */
    subscribe<C extends CommandName>(command: C, args: ArgsRecord<C>, listener: () => void): () => void {
      const e = entry(command, args);
      e.listeners.add(listener);
      return () => e.listeners.delete(listener);
    },
    /** Called with every settled read, changed or not. */
    observe<C extends CommandName>(command: C, args: ArgsRecord<C>, observer: (result: Result<ReplyOf<C>>) => void): () => void {
      const e = entry(command, args);
      const o = observer as (result: Result<unknown>) => void;
      e.observers.add(o);
      return () => e.observers.delete(o);
    },
    /**
     * Polls until the returned operation is called or the request ends it. It starts with a read
     * at once, unless one is in flight (joined) or began less than a period ago: that read is as
     * fresh. Polls pause while the page is hidden and read at once when it shows again.
     */
    poll<C extends CommandName>(command: C, args: ArgsRecord<C>, request: PollRequest<ReplyOf<C>>): () => void {
      const e = entry(command, args);
      const mine: Poller = { request: request as PollRequest, begun: timers.now() };
      e.pollers.add(mine);
      ensureVisibilityWatch();
      const fresh = e.inflight !== null || (!request.readAtOnce && e.startedAt > 0 && timers.now() - e.startedAt < periodOf(mine, e));
      if ((visibility.hidden() && !request.whileHidden) || fresh) schedule(e);
      else void load(e);
      return () => {
        e.pollers.delete(mine);
        if (e.pollers.size === 0) unschedule(e);
        else schedule(e);
      };
    },
  };
}

export type ResourceStore = ReturnType<typeof createResourceStore>;

/** The page's one store. */
/**
 * The page's one store. The controls are read through their own store, so that a poll of them
 * takes its turn among the controls writes and every screen sees what it read.
 */
export const resources = createResourceStore({
  read: (command, args) => (command === 'host_controls' ? controlsStore.refreshControls() : readResult(command, args as never)),
});

/**
 * The part of a resource a component reads. The component re-renders only when that part
 * changes (`equal`, by identity unless given), not on every read.
 */
export function useResource<C extends CommandName, S = Result<ReplyOf<C>> | null>(
  command: C,
  select: (result: Result<ReplyOf<C>> | null) => S = (r) => r as S,
  options: { args?: ArgsOf<C>; equal?: (a: S, b: S) => boolean; store?: ResourceStore } = {},
): S {
  const { args, equal = Object.is, store = resources } = options;
  const argsRecord = args as Record<string, unknown> | undefined;
  const memo = useRef<{ result: unknown; selected: S } | null>(null);
  const selectRef = useRef(select);
  selectRef.current = select;
  const getSnapshot = () => {
    const result = store.get(command, args);
    const last = memo.current;
    if (last && last.result === result) return last.selected;
    const selected = selectRef.current(result);
    if (last && equal(last.selected, selected)) {
      memo.current = { result, selected: last.selected };
      return last.selected;
    }
    memo.current = { result, selected };
    return selected;
  };
  // The key names the subscription: a new arguments object with the same content is the same one.
  const key = resourceKey(command, argsRecord);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const subscribe = useCallback((listener: () => void) => store.subscribe(command, args, listener), [key, store]);
  return useSyncExternalStore(subscribe, getSnapshot);
}

/**
 * Polls a resource while `enabled` holds and the calling component is mounted. The callbacks and a
 * period function are read afresh at each use; a change of the command, its arguments, a fixed
 * period or `restartKey` starts the poll over.
 */
export function usePolled<C extends CommandName>(
  command: C,
  request: PollRequest<ReplyOf<C>> & { enabled?: boolean; args?: ArgsOf<C>; store?: ResourceStore; restartKey?: unknown },
): void {
  const { enabled = true, from, args, store = resources, readAtOnce, maxDurationMs, whileHidden, restartKey = null } = request;
  const ref = useRef(request);
  ref.current = request;
  const key = resourceKey(command, args);
  const fixedPeriod = typeof request.periodMs === 'number' ? request.periodMs : null;
  useEffect(() => {
    if (!enabled) return undefined;
    return store.poll(command, args, {
      periodMs: (last) => {
        const p = ref.current.periodMs;
        return typeof p === 'function' ? p(last) : p;
      },
      from,
      readAtOnce,
      maxDurationMs,
      whileHidden,
      until: (r) => ref.current.until?.(r) ?? false,
      onResult: (r) => ref.current.onResult?.(r),
      onEnd: (reason) => ref.current.onEnd?.(reason),
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled, key, fixedPeriod, from, readAtOnce, maxDurationMs, whileHidden, restartKey, store]);
}

/** Runs `observer` with every settled read of a resource while mounted. */
export function useObserved<C extends CommandName>(
  command: C,
  observer: (result: Result<ReplyOf<C>>) => void,
  options: { args?: ArgsOf<C>; store?: ResourceStore } = {},
): void {
  const { args, store = resources } = options;
  const ref = useRef(observer);
  ref.current = observer;
  const key = resourceKey(command, args);
  useEffect(
    () => store.observe(command, args, (r) => ref.current(r)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key, store],
  );
}
