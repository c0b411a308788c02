import { describe, expect, test } from 'vitest';
import { applyControlRules, createControlsStore, type HostControls } from '../src/controls';

const ACCESS_ON: Partial<HostControls> = {
  hostAgentEnabled: true,
  hostAgentAccess: 'desktop',
  remoteViewEnabled: true,
  remoteControlEnabled: true,
  remoteSemanticAccessUntil: 900,
  secureHostAccessEnabled: true,
  oversightEnabled: true,
  oversightUntil: 800,
  apprenticeMode: 'always',
  apprenticeUntil: 700,
  apprenticePausedUntil: 600,
  slotCapacity: 3,
};
const ACCESS_OFF = {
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

describe('control rules', () => {
  test.each([
    ['host agent off', { hostAgentEnabled: false }, { ...ACCESS_ON, hostAgentEnabled: false, ...ACCESS_OFF }],
    ['host agent absent', { hostAgentEnabled: undefined }, { ...ACCESS_ON, hostAgentEnabled: undefined, ...ACCESS_OFF }],
    ['coding only', { hostAgentAccess: 'coding' }, { ...ACCESS_ON, hostAgentAccess: 'coding', ...ACCESS_OFF }],
    ['desktop keeps access', {}, ACCESS_ON],
    ['remote view off', { remoteViewEnabled: false }, { ...ACCESS_ON, remoteViewEnabled: false, remoteControlEnabled: false, remoteSemanticAccessUntil: 0 }],
  ])('%s', (_name, patch, expected) => {
    expect(applyControlRules({ ...ACCESS_ON, ...patch })).toEqual(expected);
  });
});

type Handler = (args?: Record<string, unknown>) => unknown;

function fakeBackEnd(handlers: Record<string, Handler>) {
  const log: Array<{ command: string; args?: Record<string, unknown> }> = [];
  const call = async (command: string, args?: Record<string, unknown>) => {
    log.push({ command, args });
    const handler = handlers[command];
    if (!handler) throw `unexpected ${command}`;
    return handler(args);
  };
  return { call, log };
}

describe('controls store', () => {
  test('a write is compare-and-set against the controls just read, with the rules applied', async () => {
    let stored: Partial<HostControls> = { ...ACCESS_ON };
    const backEnd = fakeBackEnd({
      host_controls: () => stored,
      update_host_controls: (args) => {
        stored = args!.controls as Partial<HostControls>;
        return stored;
      },
    });
    const store = createControlsStore(backEnd.call);
    const saved = await store.updateControls({ hostAgentAccess: 'coding' });
    expect(backEnd.log[1]).toEqual({
      command: 'update_host_controls',
      args: { controls: { ...ACCESS_ON, hostAgentAccess: 'coding', ...ACCESS_OFF }, expectedControls: ACCESS_ON },
    });
    expect(store.result).toEqual({ ok: true, value: saved });
  });

  test('operations run strictly one after another, and a failure does not break the chain', async () => {
    let stored: Partial<HostControls> = { slotCapacity: 1, hostAgentEnabled: true };
    const order: string[] = [];
    let releaseFirst!: () => void;
    const firstSaveGate = new Promise<void>((r) => (releaseFirst = r));
    let saves = 0;
    const backEnd = fakeBackEnd({
      host_controls: () => {
        order.push(`read ${stored.slotCapacity}`);
        return stored;
      },
      update_host_controls: async (args) => {
        saves += 1;
        if (saves === 1) await firstSaveGate;
        if (saves === 2) throw 'values out of range';
        const next = args!.controls as Partial<HostControls>;
        order.push(`save ${next.slotCapacity}`);
        stored = next;
        return stored;
      },
    });
    const store = createControlsStore(backEnd.call);
    const a = store.updateControls({ slotCapacity: 2 });
    const b = store.updateControls({ slotCapacity: 99 });
    const c = store.updateControls({ slotCapacity: 3 });
    await Promise.resolve();
    releaseFirst();
    await expect(a).resolves.toMatchObject({ slotCapacity: 2 });
    await expect(b).rejects.toBe('values out of range');
    await expect(c).resolves.toMatchObject({ slotCapacity: 3 });
    // The second read sees the first save: nothing interleaved.
    expect(order).toEqual(['read 1', 'save 2', 'read 2', 'read 2', 'read 2', 'save 3']);
  });

  test('a refused write stores the controls read again and passes the first refusal on', async () => {
    const backEnd = fakeBackEnd({
      host_controls: () => ({ slotCapacity: 5 }),
      update_host_controls: () => {
        throw 'controls changed meanwhile';
      },
    });
    const store = createControlsStore(backEnd.call);
    await expect(store.updateControls({ slotCapacity: 1 })).rejects.toBe('controls changed meanwhile');
    expect(store.result).toEqual({ ok: true, value: { slotCapacity: 5 } });

    let reads = 0;
    const failingReread = fakeBackEnd({
      host_controls: () => {
        reads += 1;
        if (reads > 1) throw 'host daemon not reachable';
        return { slotCapacity: 5 };
      },
      update_host_controls: () => {
        throw 'refused';
      },
    });
    const second = createControlsStore(failingReread.call);
    await expect(second.updateControls({ slotCapacity: 1 })).rejects.toBe('refused');
    expect(second.result).toEqual({ ok: false, error: 'host daemon not reachable' });
  });

  test('refresh keeps a failed read as its text', async () => {
    const store = createControlsStore(fakeBackEnd({}).call);
    const seen: unknown[] = [];
    store.subscribe(() => seen.push(store.result));
    await store.refreshControls();
    expect(seen).toEqual([{ ok: false, error: 'unexpected host_controls' }]);
  });
});
