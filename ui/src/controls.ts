// The controls store: the one place the interface changes the host's controls. Writes are
// compare-and-set against the controls just read, and every operation waits for the one before
// it, so two screens can never interleave a read and a write of each other's.
import { useSyncExternalStore } from 'react';
import { errorText, type Result } from './bridge';
import { callCommand, type ArgsOf } from './commands';
import type { HostControls } from './records';

export type { HostControls };

// What "off" means for every member that lets an Agent see or act on this computer.
export const ACCESS_OFF: Readonly<Partial<HostControls>> = {
  remoteViewEnabled: false,
  remoteControlEnabled: false,
  remoteSemanticAccessUntil: 0,
  secureHostAccessEnabled: false,
  oversightEnabled: false,
  oversightUntil: 0,
  apprenticeMode: 'off',
  apprenticeUntil: 0,
  apprenticePausedUntil: 0,
};

/** The controls with the host-agent and remote-view rules applied. */
export function applyControlRules<T extends Partial<HostControls>>(controls: T): T {
  let next: T = { ...controls };
  // With the host agent off, or limited to coding, it may not see or drive the desktop.
  if (next.hostAgentEnabled !== true || next.hostAgentAccess === 'coding') next = { ...next, ...ACCESS_OFF };
  if (next.remoteViewEnabled === false) next = { ...next, remoteControlEnabled: false, remoteSemanticAccessUntil: 0 };
  return next;
}

type Call = (command: 'host_controls' | 'update_host_controls', args?: Record<string, unknown>) => Promise<unknown>;

const viaBridge: Call = (command, args) =>
  command === 'host_controls' ? callCommand('host_controls') : callCommand('update_host_controls', args as ArgsOf<'update_host_controls'>);

export function createControlsStore(call: Call = viaBridge) {
  let result: Result<HostControls> | null = null;
  let tail: Promise<void> = Promise.resolve();
  const listeners = new Set<() => void>();

  function set(next: Result<HostControls>) {
    result = next;
    listeners.forEach((l) => l());
  }

  function enqueue<T>(operation: () => Promise<T>): Promise<T> {
    const run = tail.then(operation);
    // A failed operation must not stop the ones queued behind it.
    tail = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  async function read(): Promise<Result<HostControls>> {
    try {
      return { ok: true, value: (await call('host_controls')) as HostControls };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }

  return {
    get result() {
      return result;
    },
    // Closures, not methods: React and the screens call them unbound.
    subscribe: (listener: () => void): (() => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refreshControls: (): Promise<Result<HostControls>> => {
      return enqueue(async () => {
        const next = await read();
        set(next);
        return next;
      });
    },
    /** Lays the patch over the current controls and saves them; rejects with the refusal text. */
    updateControls: (patch: Partial<HostControls>): Promise<HostControls> => {
      return enqueue(async () => {
        const current = (await call('host_controls')) as HostControls;
        const next = applyControlRules({ ...current, ...patch });
        try {
          const saved = (await call('update_host_controls', { controls: next, expectedControls: current })) as HostControls;
          set({ ok: true, value: saved });
          return saved;
        } catch (refusal) {
          // Someone else changed the controls meanwhile, or the values were refused: show what is
          // stored now, and tell the caller why its change did not go through.
          set(await read());
          throw errorText(refusal);
        }
      });
    },
  };
}

export type ControlsStore = ReturnType<typeof createControlsStore>;

export const controlsStore = createControlsStore();

export function useControls(store: ControlsStore = controlsStore): Result<HostControls> | null {
  return useSyncExternalStore(store.subscribe, () => store.result);
}
