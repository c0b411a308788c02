import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { PEER_TEXT_LIMIT, askToConfirm, errorText, invokeCommand, readAppVersion, showMessage, subscribeEvent } from '../src/bridge';
import { readResult } from '../src/commands';
import { createControlsStore } from '../src/controls';
import { classifySetupError } from '../src/errors';

interface Mock {
  calls: Array<{ command: string; args: unknown }>;
  dialogs: Array<{ text: string; options: Record<string, unknown> }>;
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  answerDialogs(labels: string[]): void;
}

const MOCK_SOURCE = ['scenario.js', 'mock-bridge.js'].map((f) => readFileSync(resolve(__dirname, '../browser', f), 'utf8')).join('\n');
const install = (new Function(`${MOCK_SOURCE}; return installVantorMock;`) as () => (config: Record<string, unknown>) => void)();
let mock: Mock;

beforeEach(() => {
  install({
    version: '9.9.9',
    replies: {
      host_status: { value: { signedIn: false } },
      sign_out: { error: 'session expired — sign in again' },
      odd: { sequence: [{ value: 1 }, { value: 2 }] },
    },
  });
  mock = (window as unknown as { __vantorMock: Mock }).__vantorMock;
});
afterEach(() => {
  delete window.__vantor;
});

describe('commands', () => {
  test('send the name and an object of arguments, empty when none', async () => {
    await expect(invokeCommand('host_status')).resolves.toEqual({ signedIn: false });
    await invokeCommand('odd', { deleteVms: true });
    expect(mock.calls).toEqual([
      { command: 'host_status', args: {}, at: expect.any(Number) },
      { command: 'odd', args: { deleteVms: true }, at: expect.any(Number) },
    ]);
  });

  test('a rejection is always the back end text', async () => {
    await expect(invokeCommand('sign_out')).rejects.toBe('session expired — sign in again');
    window.__vantor!.invoke = () => Promise.reject(new Error('ipc closed'));
    await expect(invokeCommand('host_status')).rejects.toBe('ipc closed');
    window.__vantor!.invoke = () => Promise.reject({ code: 3 });
    await expect(invokeCommand('host_status')).rejects.toBe('{"code":3}');
    delete window.__vantor;
    await expect(invokeCommand('host_status')).rejects.toBe('Vantor Host is not connected to its background app.');
    await expect(readResult('host_status')).resolves.toEqual({ ok: false, error: 'Vantor Host is not connected to its background app.' });
  });
});

describe('events', () => {
  test('the handler gets the payload until it unsubscribes', async () => {
    const seen: unknown[] = [];
    const stop = await subscribeEvent('setup://log', (p) => seen.push(p));
    mock.emit('setup://log', { line: 'one' });
    stop();
    mock.emit('setup://log', { line: 'two' });
    expect(seen).toEqual([{ line: 'one' }]);
    expect(mock.listenerCount('setup://log')).toBe(0);
  });

  test('the local handler is dropped before the shell is told', async () => {
    const seen: unknown[] = [];
    let emitDuringUnlisten: (() => void) | null = null;
    const original = window.__vantor!.listen.bind(window.__vantor);
    window.__vantor!.listen = async (event, handler) => {
      const unlisten = await original(event, handler);
      emitDuringUnlisten = () => handler({ event, payload: 'late' });
      return () => {
        emitDuringUnlisten!();
        return unlisten();
      };
    };
    const stop = await subscribeEvent('update://progress', (p) => seen.push(p));
    stop();
    expect(seen).toEqual([]);
  });
});

/** A value with each long text as its length, head and tail, so that a failure prints briefly. */
function brief(value: unknown): unknown {
  if (typeof value === 'string') return value.length > 100 ? `${value.length}: ${value.slice(0, 8)}…${value.slice(-8)}` : value;
  if (Array.isArray(value)) return value.map(brief);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [brief(k), brief(v)]));
  return value;
}

describe('texts of the back end are bounded', () => {
  const huge = `head${'x'.repeat(5_000_000)}tail`;
  const cut = `head${'x'.repeat(PEER_TEXT_LIMIT / 2 - 4)}…${'x'.repeat(PEER_TEXT_LIMIT / 2 - 4)}tail`;

  test.each<[string, () => Promise<unknown>, unknown]>([
    [
      'in a reply, at any depth and in keys',
      () => {
        window.__vantor!.invoke = async () => ({ name: huge, rows: [{ error: huge, ok: 'short' }], [huge]: 1, n: 2 });
        return invokeCommand('list_vms');
      },
      { name: cut, rows: [{ error: cut, ok: 'short' }], [cut]: 1, n: 2 },
    ],
    [
      'in a rejection',
      () => {
        window.__vantor!.invoke = () => Promise.reject(huge);
        return invokeCommand('host_status').catch((e: unknown) => e);
      },
      cut,
    ],
    [
      'in an event payload',
      async () => {
        let seen: unknown = null;
        await subscribeEvent('setup://log', (p) => (seen = p));
        mock.emit('setup://log', { line: huge });
        return seen;
      },
      { line: cut },
    ],
  ])('%s', async (_name, read, expected) => {
    expect(brief(await read())).toEqual(brief(expected));
  });

  test('the cause at the end of a long failure still names it', () => {
    const log = `${'installing layer 3 of 9\n'.repeat(1_084)}write /var/lib/lume: No space left on device`;
    expect(log.length).toBeGreaterThan(26_000);
    const shown = errorText(log);
    expect(shown.length).toBeLessThanOrEqual(PEER_TEXT_LIMIT + 1);
    expect(classifySetupError('lume', shown)).toEqual({ friendly: 'This Mac needs more free disk space before setup can continue.', reason: 'disk_full' });
  });

  // What the owner approves is shown whole; what the page sends back goes back as it came.
  test.each(['apprentice_run_status', 'host_controls', 'update_host_controls'])('a reply of %s is never cut', async (command) => {
    const reply = { run: { id: huge, record: { steps: [{ implementations: { isolatedTransform: { source: huge } } }] } }, trainingWindow: huge };
    window.__vantor!.invoke = async () => reply;
    expect((await invokeCommand(command)) === reply).toBe(true);
  });

  test('a compare-and-set write sends back the controls exactly as they were read', async () => {
    // A whole record, as the back end sends it: a reply that lacks a member is refused as malformed.
    const current = {
      hostProfile: 'personal', slotCapacity: 2, remoteViewEnabled: true, remoteControlEnabled: true,
      remoteSemanticAccessUntil: 0, secureHostAccessEnabled: false, secureHostAccessGeneration: 0,
      oversightEnabled: false, oversightGeneration: 0, oversightUntil: 0, observationActivity: [],
      localTrainingEnabled: false, privateInferenceEnabled: false, trainingMemoryLimitBytes: 0,
      trainingDiskLimitBytes: 0, modelCacheLimitBytes: 0, modelCacheMinFreeBytes: 0, trainingWindow: huge,
      hostAgentEnabled: true, hostAgentAccess: 'desktop', apprenticeMode: 'off', apprenticeUntil: 0,
      apprenticeGeneration: 0, apprenticePausedUntil: 0, apprenticeExcludedApps: [huge], apprenticeKeepThumbnails: false,
      managed: false, lockedKeys: [], dedicatedAgentComputer: null, managedProblems: [], managedTurnedOff: [],
      managedSlotCapacity: null, uninstallAllowed: true, enrollment: null,
    };
    const sent: Array<Record<string, unknown>> = [];
    window.__vantor!.invoke = async (command, args) => {
      if (command === 'host_controls') return current;
      sent.push(args);
      return args.controls;
    };
    await createControlsStore().updateControls({ hostAgentEnabled: false });
    expect(brief(sent)).toMatchObject([
      {
        controls: brief({ hostAgentEnabled: false, trainingWindow: huge, apprenticeExcludedApps: [huge] }),
        expectedControls: brief(current),
      },
    ]);
  });

  test('a reply without a long text is handed on as it came', async () => {
    const reply = { rows: [{ name: 'ada' }], n: 1 };
    window.__vantor!.invoke = async () => reply;
    expect(await invokeCommand('list_vms')).toBe(reply);
  });
});

describe('dialogs and version', () => {
  test.each([
    [['Yes'], [], true, 'YesNo'],
    [['No'], [], false, 'YesNo'],
    [['Remove'], ['Remove', undefined], true, { ok: 'Remove', cancel: 'No' }],
    [['Keep'], [undefined, 'Keep'], false, { ok: 'Yes', cancel: 'Keep' }],
    [['Yes'], [undefined, 'Keep'], true, { ok: 'Yes', cancel: 'Keep' }],
  ] as const)('answer %j with labels %j', async (answers, labels, result, buttons) => {
    mock.answerDialogs([...answers]);
    await expect(askToConfirm('Remove it?', 'Remove', 'warning', labels[0], labels[1])).resolves.toBe(result);
    expect(mock.dialogs[0]).toEqual({ text: 'Remove it?', options: { title: 'Remove', kind: 'warning', buttons } });
  });

  test('a message resolves with the pressed label; the version comes from the shell', async () => {
    mock.answerDialogs(['Later']);
    await expect(showMessage('Version 2 is available', 'Update available', 'info', { ok: 'Install', cancel: 'Later' })).resolves.toBe('Later');
    await expect(readAppVersion()).resolves.toBe('9.9.9');
  });
});

describe('the mock\'s moving computer', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  test('commands move its state as the back end would; scripted replies still win', async () => {
    vi.useFakeTimers();
    install({
      replies: { host_auth_state: { value: 'valid' } },
      scenario: {
        status: { signedIn: false, hostId: null, lumeReady: false, daemonRunning: false },
        account: { email: null, role: 'owner' },
        work: { setup_install_lume: { ms: 100, answerAfterMs: 300 }, setup_install_daemon: { ms: 100, failOnce: 'launchctl: exit 5' } },
      },
    });
    const read = async () => (await invokeCommand('host_status')) as Record<string, unknown>;
    await invokeCommand('coordinator_sign_in', { provider: 'google' });
    expect(await read()).toMatchObject({ signedIn: true, email: null });
    await expect(invokeCommand('enroll_host', { attachNetwork: false, deferNetworkForApproval: true })).resolves.toMatchObject({
      host_id: 'host_7f3a',
      private_network: 'deferred',
      state: 'approval',
    });
    expect(await read()).toMatchObject({ hostId: 'host_7f3a', enrollment: 'mine', networkDeferred: true, networkState: 'approval' });

    // The engine is installed before its command answers.
    let answered = false;
    void invokeCommand('setup_install_lume').then(() => (answered = true));
    await vi.advanceTimersByTimeAsync(150);
    expect([(await read()).lumeReady, answered]).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(200);
    expect(answered).toBe(true);

    // A first failure changes nothing; the retry installs.
    const first = invokeCommand('setup_install_daemon');
    const failure = expect(first).rejects.toBe('launchctl: exit 5');
    await vi.advanceTimersByTimeAsync(100);
    await failure;
    expect((await read()).daemonRunning).toBe(false);
    const second = invokeCommand('setup_install_daemon');
    await vi.advanceTimersByTimeAsync(100);
    await second;
    expect((await read()).daemonRunning).toBe(true);
    await expect(invokeCommand('host_auth_state')).resolves.toBe('valid');
  });
});
