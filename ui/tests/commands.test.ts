import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import type { HostStatus, Vm } from '../src/records';

const sent: Array<{ command: string; args: Record<string, unknown> }> = [];
let replies: Record<string, unknown> = {};
vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    sent.push({ command, args });
    if (command === 'report_ui_signal') return null;
    if (!(command in replies)) throw `no reply for ${command}`;
    return replies[command];
  }),
}));

const { COMMANDS, callCommand, readResult, MALFORMED_REPLY } = await import('../src/commands');
const { HostStatusSchema } = await import('../src/records');

const signals = () => sent.filter((c) => c.command === 'report_ui_signal').map((c) => c.args);

beforeEach(() => {
  sent.length = 0;
  replies = {};
});

// The back end's command table: each entry's name, then the argument readers inside its route.
function backEndTable(): Map<string, Record<string, string>> {
  const source = readFileSync(resolve(__dirname, '../../app/shell/command_table.cpp'), 'utf8');
  const body = source.slice(source.indexOf('build_table()'));
  const entry = /\{"([a-z_]+)",\s*(?:Sync|Async|AsyncBlocking),/g;
  const starts = [...body.matchAll(entry)];
  const kinds: Record<string, string> = {
    text: 'text',
    optional_text: 'text?',
    boolean: 'boolean',
    optional_boolean: 'boolean?',
    controls: 'controls',
    optional_value: 'value?',
  };
  const table = new Map<string, Record<string, string>>();
  starts.forEach((m, i) => {
    const chunk = body.slice(m.index, i + 1 < starts.length ? starts[i + 1].index : undefined);
    const args: Record<string, string> = {};
    for (const a of chunk.matchAll(/\b(optional_text|optional_boolean|optional_value|text|boolean|controls)\("(\w+)"\)/g)) args[a[2]] = kinds[a[1]];
    table.set(m[1], args);
  });
  return table;
}

describe('command map', () => {
  const table = backEndTable();

  test('reads the back end table', () => {
    expect(table.get('factory_uninstall_start')).toEqual({
      confirmation: 'text',
      resetPrivacyHistory: 'boolean',
      deleteUnsavedComputers: 'boolean?',
      reason: 'text?',
    });
  });

  test.each(Object.keys(COMMANDS))('%s exists in the back end with the same arguments', (name) => {
    expect(table.has(name), `${name} is not in command_table.cpp`).toBe(true);
    expect(COMMANDS[name as keyof typeof COMMANDS].args).toEqual(table.get(name));
  });

  test('names none of the commands the interface never calls', () => {
    const never = [
      'google_sign_in',
      'stop_learning',
      'open_connected_applications_ui',
      'guest_network_remove',
      'setup_migrate_daemon',
      'install_cell_runtime_pack',
      'cell_hosting_status',
      'cell_backup_status',
      'setup_check_linux_environment_update',
      'glassport_request_watch_permission',
      'setup_build_golden',
      'setup_golden_status',
      'setup_golden_permissions',
      'setup_golden_open_permission',
      'setup_golden_credential',
      'setup_golden_finalize',
      'setup_golden_requalify',
      'setup_golden_reset',
    ];
    expect(Object.keys(COMMANDS).filter((name) => never.includes(name))).toEqual([]);
  });
});

describe('reply checks', () => {
  const status = (patch: Record<string, unknown>) => ({ ...HostStatusSchema.absent, platform: 'macos-aarch64', ...patch });

  test('a field of the wrong type is dropped to its absent value (a count to unknown) and reported once per page', async () => {
    replies.host_status = status({ email: { address: 'a@b' }, signedIn: 'yes', hostedAgents: '2', futureKey: 7 });
    const first = await callCommand('host_status');
    expect(first).toMatchObject({ email: null, signedIn: false, hostedAgents: null, platform: 'macos-aarch64', futureKey: 7 });
    await callCommand('host_status');
    expect(signals()).toEqual([
      { code: MALFORMED_REPLY, severity: 'warning', errorClass: null, frames: null, attrs: { command: 'host_status', field: 'email' } },
      { code: MALFORMED_REPLY, severity: 'warning', errorClass: null, frames: null, attrs: { command: 'host_status', field: 'signedIn' } },
      { code: MALFORMED_REPLY, severity: 'warning', errorClass: null, frames: null, attrs: { command: 'host_status', field: 'hostedAgents' } },
    ]);
  });

  test.each([
    [
      'nested record',
      'host_status',
      status({ runtimePacks: [{ name: 'exo', state: 3, release: 'r1', detail: '', updatedAt: 1 }, 'junk'], providers: null }),
      (r: unknown) => {
        expect((r as HostStatus).runtimePacks).toEqual([{ name: 'exo', state: '', release: 'r1', detail: '', updatedAt: 1 }]);
        expect((r as HostStatus).providers).toEqual({ google: false, apple: false, email: false });
      },
      ['providers', 'runtimePacks[].state', 'runtimePacks[]'],
    ],
    [
      'nullable record of the wrong kind',
      'host_status',
      status({ daemonUpdateFailure: 'broken', companyEnrollment: { state: 'waiting_for_approval' } }),
      (r: unknown) => {
        expect((r as HostStatus).daemonUpdateFailure).toBeNull();
        // Missing members of a record take their absent values without a report.
        expect((r as HostStatus).companyEnrollment).toEqual({ state: 'waiting_for_approval', detail: '', requestId: '', hostId: '', source: '', nextCheckAt: 0 });
      },
      ['daemonUpdateFailure'],
    ],
    [
      'rows of a list',
      'list_vms',
      [{ name: 'a', managed: true, role: 'agent' }, 7, { name: 'b', managed: 'yes', role: 'agent', vm_state: 'running' }],
      (r: unknown) => {
        expect((r as Vm[]).map((v) => [v.name, v.managed, v.vm_state])).toEqual([
          ['a', true, null],
          ['b', false, 'running'],
        ]);
      },
      ['[]', '[].managed'],
    ],
  ] as const)('%s', async (_name, command, reply, check, fields) => {
    replies[command] = reply;
    check(await callCommand(command));
    expect(signals().map((s) => (s.attrs as { field: string }).field)).toEqual(fields);
  });

  test('a reply of the wrong kind altogether is refused, and shows where the data would be', async () => {
    replies.host_status = 'not a status';
    replies.list_vms = { vms: [] };
    await expect(callCommand('host_status')).rejects.toBe('Vantor Host sent an unexpected reply to host_status.');
    await expect(readResult('list_vms')).resolves.toEqual({ ok: false, error: 'Vantor Host sent an unexpected reply to list_vms.' });
  });

  test('arguments go as given; a command without any sends an empty object', async () => {
    replies.decommission_start = null;
    replies.host_auth_state = null;
    await callCommand('decommission_start', { deleteVms: true });
    await callCommand('host_auth_state');
    expect(sent).toEqual([
      { command: 'decommission_start', args: { deleteVms: true } },
      { command: 'host_auth_state', args: {} },
    ]);
  });
});
