import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { HostAgentEnsure, HostAgentSoftware } from '../src/records';
import { controls } from './fixtures';
import { bridge, calls } from './scripted-bridge';

vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: (await import('./scripted-bridge')).scriptedInvoke,
}));

const rules = await import('../src/screens/hostAgent/hostAgent');
const { createCreationLoop } = await import('../src/screens/hostAgent/creation');
const { settlePause } = await import('../src/screens/hostAgent/pause');
const { useHostAgent } = await import('../src/screens/hostAgent/useHostAgent');
const { controlsStore } = await import('../src/controls');
const { resources, createResourceStore } = await import('../src/resources');

/** A store whose every read is `answer` of the read's arguments; a throw is a failed read. */
function storeOf(answer: (args: Record<string, unknown>) => Promise<unknown>) {
  const visibility = { hidden: () => false, onChange: () => () => undefined };
  return createResourceStore({
    read: (_command, args) =>
      answer(args).then(
        (value) => ({ ok: true as const, value }),
        (error: unknown) => ({ ok: false as const, error: String(error) }),
      ),
    visibility,
  });
}

const software = (patch: Partial<HostAgentSoftware>): HostAgentSoftware => ({ phase: 'idle', runtime_ready: false, detail: '', ...patch });
const ensureReply = (state: string, agent: string | null = null): HostAgentEnsure => ({ state, agent, computer: 'Studio' });

beforeEach(() => {
  vi.useFakeTimers();
  bridge.script = {};
  bridge.sent.length = 0;
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('host-agent rules', () => {
  test.each([
    ['remote view on', { remoteViewEnabled: true }, false],
    ['remote control on', { remoteControlEnabled: true }, false],
    ['learning on', { apprenticeMode: 'always' }, false],
    ['coding access, even with remote view on', { hostAgentAccess: 'coding', remoteViewEnabled: true }, true],
    ['nothing that sees the screen', {}, true],
  ])('coding only: %s', (_name, patch, expected) => {
    expect(rules.codingOnly(controls(patch))).toBe(expected);
    // Coding only needs no permission at all; otherwise both are needed.
    const none = { helperPresent: true, granted: false, inputGranted: false, identity: null, detail: '' };
    expect(rules.approvalsReady(controls(patch), none)).toBe(expected);
    expect(rules.approvalsReady(controls(patch), { ...none, granted: true, inputGranted: true })).toBe(true);
  });

  test.each([
    ['no reply yet', null, { ok: false, busy: false, error: false, title: 'Waiting for the Host service…', detail: null }],
    ['preparing', software({ phase: 'preparing', detail: 'Fetching 2 of 5' }), { busy: true, title: 'Preparing this computer…', detail: 'Fetching 2 of 5' }],
    ['stopped', software({ phase: 'error', detail: 'disk full' }), { error: true, title: 'Preparation stopped', detail: 'disk full', retry: true }],
    ['ready by phase', software({ phase: 'ready' }), { ok: true, title: 'Agent software is ready', detail: null }],
    ['ready by runtime', software({ phase: 'idle', runtime_ready: true }), { ok: true, title: 'Agent software is ready' }],
  ])('software row: %s', (_name, reply, expected) => {
    expect(rules.softwareRow(reply)).toMatchObject(expected);
  });

  test('approvals row words differ on a Linux desktop and a Mac, and a missing helper offers no button', () => {
    const c = controls({ remoteViewEnabled: true });
    const none = { helperPresent: true, granted: false, inputGranted: false, identity: null, detail: '' };
    expect(rules.approvalsRow(c, none, false)).toMatchObject({
      title: 'macOS approval needed',
      detail: 'Allow Screen Recording and Accessibility for Vantor Host in System Settings.',
      action: 'Open System Settings',
    });
    expect(rules.approvalsRow(c, { ...none, detail: 'Screen sharing waits.' }, true)).toMatchObject({
      title: 'Desktop approval needed',
      detail: 'Screen sharing waits.',
      action: 'Open the approval',
    });
    expect(rules.approvalsRow(c, { ...none, helperPresent: false }, false).action).toBeNull();
    expect(rules.approvalsRow(c, { ...none, granted: true, inputGranted: true }, false)).toMatchObject({ ok: true, title: 'macOS approvals granted', action: null });
    expect(rules.approvalsRow(controls(), none, false)).toMatchObject({ ok: true, title: 'Coding access needs no screen or input approval' });
  });

  test.each<[string, import('../src/screens/hostAgent/hostAgent').Creation, string | null, string]>([
    ['named', { kind: 'creating' }, 'ada', 'Ada works on this computer'],
    ['creating', { kind: 'creating' }, null, 'Creating this computer’s Agent…'],
    ['waiting for the host', { kind: 'waiting', for: 'host' }, null, 'Waiting for Vantor Console to see this computer…'],
    ['waiting for a pause', { kind: 'waiting', for: 'pause' }, null, 'Finishing the previous pause first…'],
    ['failed', { kind: 'error', message: 'no seat' }, null, 'The Agent could not be created'],
    ['waiting for the software', { kind: 'waiting', for: 'software' }, null, 'The Agent is created once the software is ready'],
  ])('agent row: %s', (_name, creation, name, title) => {
    expect(rules.agentRow(creation, name, 'Ada').title).toBe(title);
  });

  test.each<[string, Parameters<typeof rules.hostAgentBadge>[0], string | null]>([
    ['before the controls', { saved: null, enabled: false, ready: false, software: null, creation: rules.IDLE }, null],
    ['off', { saved: controls(), enabled: false, ready: false, software: null, creation: rules.IDLE }, 'off'],
    ['ready', { saved: controls(), enabled: true, ready: true, software: null, creation: rules.IDLE }, 'ready'],
    ['software failed', { saved: controls(), enabled: true, ready: false, software: software({ phase: 'error' }), creation: rules.IDLE }, 'needs attention'],
    ['creation failed', { saved: controls(), enabled: true, ready: false, software: null, creation: { kind: 'error', message: 'x' } }, 'needs attention'],
    ['on its way', { saved: controls(), enabled: true, ready: false, software: null, creation: { kind: 'creating' } }, 'setting up'],
  ])('badge: %s', (_name, state, text) => {
    expect(rules.hostAgentBadge(state)?.text ?? null).toBe(text);
  });
});

describe('creation loop', () => {
  function loopFor(ensure: (remembered: string | null) => Promise<HostAgentEnsure>, store = storeOf((args) => ensure(args.remembered as string | null))) {
    const seen: string[] = [];
    const remembered: string[] = [];
    const loop = createCreationLoop({
      store,
      remembered: () => 'old-name',
      remember: (_h, name) => remembered.push(name),
      onChange: (c) => seen.push(c.kind === 'waiting' ? `waiting:${c.for}` : c.kind === 'done' ? `done:${c.agent}` : c.kind),
    });
    return { loop, seen, remembered };
  }
  const on = { enabled: true, canManage: true, vmAgent: null, softwareReady: true, hostId: 'host_1' };

  test('waits for the software, then asks at once and every 10 s until an Agent is named', async () => {
    const replies = [ensureReply('waiting_for_host'), ensureReply('waiting_for_pause', 'old-name'), ensureReply('created', 'studio')];
    const ensure = vi.fn(async () => replies.shift()!);
    const { loop, seen, remembered } = loopFor(ensure);
    loop.update({ ...on, softwareReady: false });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ensure).not.toHaveBeenCalled();
    loop.update(on);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(ensure).toHaveBeenCalledTimes(3);
    expect(ensure).toHaveBeenCalledWith('old-name');
    // A paused Agent that still carries its name is not the new one.
    expect(seen).toEqual(['waiting:software', 'idle', 'creating', 'waiting:host', 'waiting:pause', 'done:studio']);
    expect(remembered).toEqual(['studio']);
    loop.stop();
  });

  test('a failure ends the loop with its text until "Try again"', async () => {
    const ensure = vi.fn().mockRejectedValueOnce('Your plan has no room for another Agent.').mockResolvedValue(ensureReply('assigned', 'ada'));
    const { loop, seen } = loopFor(ensure);
    loop.update(on);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ensure).toHaveBeenCalledTimes(1);
    expect(loop.creation).toEqual({ kind: 'error', message: 'Your plan has no room for another Agent.' });
    // The software going away and coming back leaves the error standing.
    loop.update({ ...on, softwareReady: false });
    loop.update(on);
    expect(loop.creation.kind).toBe('error');
    loop.reset();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.slice(-3)).toEqual(['idle', 'creating', 'done:ada']);
    loop.stop();
  });

  test('the VM list naming the Agent finishes the loop without asking', async () => {
    const ensure = vi.fn(async () => ensureReply('created', 'x'));
    const { loop, remembered } = loopFor(ensure);
    loop.update({ ...on, vmAgent: 'ada' });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ensure).not.toHaveBeenCalled();
    expect(loop.creation).toEqual({ kind: 'done', agent: 'ada' });
    expect(remembered).toEqual(['ada']);
    loop.stop();
  });

  test('switching off while a call runs drops its reply', async () => {
    let answer!: (reply: HostAgentEnsure) => void;
    const ensure = vi.fn(() => new Promise<HostAgentEnsure>((resolve) => (answer = resolve)));
    const { loop } = loopFor(ensure);
    loop.update(on);
    await vi.advanceTimersByTimeAsync(0);
    expect(loop.creation.kind).toBe('creating');
    loop.update({ ...on, enabled: false });
    answer(ensureReply('created', 'late'));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(loop.creation.kind).toBe('idle');
    expect(ensure).toHaveBeenCalledTimes(1);
    loop.stop();
  });

  test('two screens share the ensure call in flight', async () => {
    let answer!: (reply: HostAgentEnsure) => void;
    const ensure = vi.fn(() => new Promise<HostAgentEnsure>((resolve) => (answer = resolve)));
    const store = storeOf(() => ensure());
    const card = loopFor(ensure, store);
    const setup = loopFor(ensure, store);
    card.loop.update(on);
    setup.loop.update(on);
    await vi.advanceTimersByTimeAsync(0);
    answer(ensureReply('created', 'studio'));
    await vi.advanceTimersByTimeAsync(0);
    expect(ensure).toHaveBeenCalledTimes(1);
    expect([card.loop.creation, setup.loop.creation]).toEqual([
      { kind: 'done', agent: 'studio' },
      { kind: 'done', agent: 'studio' },
    ]);
    card.loop.stop();
    setup.loop.stop();
  });
});

describe('settling a pause', () => {
  const parked = (state: string | null) => ({ desired_placement_kind: 'parked', placement_state: state });
  test.each<[string, unknown[], string]>([
    ['the coordinator forgets the Agent', [parked('moving'), null], 'settled'],
    ['the pause settles after failed reads', [new Error('offline'), parked(null), parked('settled')], 'settled'],
    ['the pause fails', [parked('moving'), parked('error')], 'error'],
    ['the Agent is wanted elsewhere for a while', [{ desired_placement_kind: 'mac', placement_state: 'settled' }, parked('settled')], 'settled'],
  ])('%s', async (_name, replies, outcome) => {
    const read = vi.fn(async () => {
      const next = replies.length > 1 ? replies.shift() : replies[0];
      if (next instanceof Error) throw next.message;
      return next as never;
    });
    const settled = settlePause('ada', { store: storeOf(read) });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(await settled).toBe(outcome);
  });

  test('gives up after 240 s, asking every 3 s', async () => {
    const read = vi.fn(async () => parked('moving'));
    const settled = settlePause('ada', { store: storeOf(read) });
    let outcome: string | null = null;
    void settled.then((o) => (outcome = o));
    await vi.advanceTimersByTimeAsync(239_000);
    expect(outcome).toBeNull();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(outcome).toBe('timeout');
    expect(read).toHaveBeenCalledTimes(80);
  });
});

describe('turning the host agent on and off', () => {
  const input = { platform: 'macos-aarch64', hostId: 'host_1', signedIn: true, enrollment: 'mine', vmAgent: 'ada' as string | null };

  async function started(saved = controls({ hostAgentEnabled: true, remoteViewEnabled: true })) {
    let current = saved;
    bridge.script = {
      host_controls: [() => current],
      update_host_controls: [({ controls: next }: Record<string, unknown>) => (current = next as typeof current)],
      host_agent_status: [software({ phase: 'ready' })],
      glassport_status: [{ helperPresent: true, granted: true, inputGranted: true, identity: null, detail: '' }],
      glassport_request_all_permissions: [{ helperPresent: true, granted: true, inputGranted: true, identity: null, detail: '' }],
    };
    await controlsStore.refreshControls();
    await resources.refresh('glassport_status');
    const hook = renderHook((props: typeof input) => useHostAgent(props), { initialProps: input });
    await act(() => vi.advanceTimersByTimeAsync(0));
    return { hook, saved: () => current };
  }

  test('a pause that never settles needs a decision; turning off anyway keeps asking', async () => {
    const { hook, saved } = await started();
    bridge.script.park_host_agent = [{ state: 'parking', agent: 'ada' }];
    bridge.script.host_agent_physical = [{ desired_placement_kind: 'parked', placement_state: 'moving' }];
    let result: string | undefined;
    await act(async () => {
      void hook.result.current.turnOff().then((r) => (result = r));
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(hook.result.current.pause.kind).toBe('saving');
    await act(() => vi.advanceTimersByTimeAsync(240_000));
    expect(result).toBe('needs_decision');
    expect(hook.result.current.pause).toEqual({ kind: 'stuck', agent: 'ada', message: 'Vantor Console is still saving the Agent\'s memory.' });
    expect(hook.result.current.enabled).toBe(true);

    const parksBefore = calls('park_host_agent').length;
    await act(async () => {
      expect(await hook.result.current.turnOff(true)).toBe('off');
    });
    expect(saved()).toMatchObject({ hostAgentEnabled: false, remoteViewEnabled: false });
    expect(hook.result.current.pause).toMatchObject({ kind: 'retrying', message: 'Vantor will keep asking Vantor Console to pause it.' });
    // Off, with the Agent still listed: asked to pause at once and every 15 s (the forced turn-off
    // asked once itself).
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(calls('park_host_agent').length - parksBefore).toBe(1 + 3);
    expect(calls('park_host_agent').at(-1)!.args).toEqual({ remembered: 'ada' });
    // The Agent left the list: nothing more to ask, nothing more to say.
    hook.rerender({ ...input, vmAgent: null });
    expect(hook.result.current.pause.kind).toBe('idle');
  });

  test('off with the Agent still listed: asking ends when the pause answers "none", though the list still names it', async () => {
    const { hook } = await started(controls({ hostAgentEnabled: false }));
    // The first ask, at once, found no answer; the next ones do. The VM list (a view that rests
    // while the window is hidden) keeps naming the Agent all along.
    const before = calls('park_host_agent').length;
    bridge.script.park_host_agent = [{ state: 'parking', agent: 'ada' }, { state: 'parking', agent: 'ada' }, { state: 'none', agent: null }];
    await act(() => vi.advanceTimersByTimeAsync(300_000));
    expect(calls('park_host_agent').length - before).toBe(3);
    // Another Agent listed: a new round asks afresh.
    hook.rerender({ ...input, vmAgent: 'bo' });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls('park_host_agent').at(-1)!.args).toEqual({ remembered: 'bo' });
  });

  test('a park that cannot be asked stops before anything is written', async () => {
    const { hook, saved } = await started();
    bridge.script.park_host_agent = [new Error('sign in first')];
    await act(async () => {
      expect(await hook.result.current.turnOff()).toBe('needs_decision');
    });
    expect(hook.result.current.pause).toEqual({ kind: 'stuck', agent: 'ada', message: 'Could not ask Vantor Console to pause the Agent: sign in first' });
    expect(calls('update_host_controls')).toEqual([]);
    expect(saved().hostAgentEnabled).toBe(true);
  });

  test('turning on asks for the screen permissions only when the saved controls let the Agent see the screen', async () => {
    for (const [remoteViewEnabled, asked] of [
      [false, 0],
      [true, 1],
    ] as const) {
      bridge.sent.length = 0;
      const { hook } = await started(controls({ hostAgentEnabled: false, remoteViewEnabled, hostAgentAccess: 'desktop' }));
      await act(() => hook.result.current.turnOn());
      expect(calls('glassport_request_all_permissions')).toHaveLength(asked);
      expect(calls('update_host_controls').at(-1)!.args.controls).toMatchObject({ hostAgentEnabled: true, hostAgentAccess: 'desktop', remoteViewEnabled });
      hook.unmount();
    }
  });
});
