// One store for everything the interface reads again and again. Each command (with its arguments)
// is one resource: one read in flight at a time, one stored result shared by every screen, and one
// poll whose period is the shortest that any mounted screen asks for. Polls pause while the page is
// hidden (the main window starts hidden and hides again when closed) and read at once when it
// shows; events only bring a read forward.
import { useCallback, useEffect, useRef, useSyncExternalStore } from 'react';
import { errorText, type Result } from './bridge';
import { readResult, type ArgsOf, type CommandName, type ReplyOf } from './commands';
import type { Timers } from './polling';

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

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export interface PollRequest {
  periodMs: number;
  /** "start": due one period after the last read began (the default); "reply": after it settled. */
  from?: 'start' | 'reply';
}

type Read = (command: string, args: Record<string, unknown>) => Promise<Result<unknown>>;

interface Entry {
  command: string;
  args: Record<string, unknown>;
  result: Result<unknown> | null;
  text: string | null;
  inflight: Promise<Result<unknown>> | null;
  listeners: Set<() => void>;
  observers: Set<(result: Result<unknown>) => void>;
  pollers: Set<PollRequest>;
  timer: unknown;
  startedAt: number;
  settledAt: number;
}

export function resourceKey(command: string, args: Record<string, unknown> = {}): string {
  return `${command} ${JSON.stringify(args)}`;
}

export function createResourceStore({
  read = (command, args) => readResult(command as CommandName, args as never),
  timers = defaultTimers,
  visibility = documentVisibility,
}: { read?: Read; timers?: Timers; visibility?: Visibility } = {}) {
  const entries = new Map<string, Entry>();
  let visibilityStop: (() => void) | null = null;

  function entry(command: string, args: Record<string, unknown> = {}): Entry {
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

  function unschedule(e: Entry) {
    if (e.timer !== null) timers.clearTimeout(e.timer);
    e.timer = null;
  }

  function schedule(e: Entry) {
    unschedule(e);
    if (e.pollers.size === 0 || e.inflight || visibility.hidden()) return;
    let due = Infinity;
    for (const p of e.pollers) due = Math.min(due, (p.from === 'reply' ? e.settledAt : e.startedAt) + p.periodMs);
    e.timer = timers.setTimeout(() => {
      e.timer = null;
      void load(e);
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
      e.observers.forEach((o) => o(e.result!));
      schedule(e);
      return e.result!;
    });
    e.inflight = pending;
    return pending;
  }

  function ensureVisibilityWatch() {
    if (visibilityStop) return;
    visibilityStop = visibility.onChange(() => {
      for (const e of entries.values()) {
        if (e.pollers.size === 0) continue;
        if (visibility.hidden()) unschedule(e);
        else void load(e);
      }
    });
  }

  return {
    /** Reads now, or joins the read in flight; a poll's next read counts from this one. */
    refresh(command: string, args?: Record<string, unknown>): Promise<Result<unknown>> {
      return load(entry(command, args));
    },
    get(command: string, args?: Record<string, unknown>): Result<unknown> | null {
      return entries.get(resourceKey(command, args))?.result ?? null;
    },
    /** Called when the stored result changes. */
    subscribe(command: string, args: Record<string, unknown> | undefined, listener: () => void): () => void {
      const e = entry(command, args);
      e.listeners.add(listener);
      return () => e.listeners.delete(listener);
    },
    /** Called with every settled read, changed or not. */
    observe(command: string, args: Record<string, unknown> | undefined, observer: (result: Result<unknown>) => void): () => void {
      const e = entry(command, args);
      e.observers.add(observer);
      return () => e.observers.delete(observer);
    },
    /**
     * Polls while the returned operation has not been called. It starts with a read at once,
     * unless one is in flight or began less than a period ago: that read is as fresh.
     */
    poll(command: string, args: Record<string, unknown> | undefined, request: PollRequest): () => void {
      const e = entry(command, args);
      const mine = { ...request };
      e.pollers.add(mine);
      ensureVisibilityWatch();
      const fresh = e.inflight !== null || (e.startedAt > 0 && timers.now() - e.startedAt < mine.periodMs);
      if (visibility.hidden()) unschedule(e);
      else if (fresh) schedule(e);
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
export const resources = createResourceStore();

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
    const result = store.get(command, argsRecord) as Result<ReplyOf<C>> | null;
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
  const subscribe = useCallback((listener: () => void) => store.subscribe(command, argsRecord, listener), [key, store]);
  return useSyncExternalStore(subscribe, getSnapshot);
}

/** Polls a resource while `enabled` holds and the calling component is mounted. */
export function usePolled<C extends CommandName>(
  command: C,
  request: PollRequest & { enabled?: boolean; args?: ArgsOf<C>; store?: ResourceStore },
): void {
  const { enabled = true, periodMs, from, args, store = resources } = request;
  const key = resourceKey(command, args);
  useEffect(() => {
    if (!enabled) return undefined;
    return store.poll(command, args, { periodMs, from });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled, key, periodMs, from, store]);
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
    () => store.observe(command, args, (r) => ref.current(r as Result<ReplyOf<C>>)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key, store],
  );
}
