import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import type { CommandName } from '../src/commands';
import { EVENTS } from '../src/events';
import type { HostStatus, Vm } from '../src/records';
import { bool, json, list, nullable, num, record, text, type Schema } from '../src/schema';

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

const BUILD = process.env.VH_BUILD_DIR ?? resolve(__dirname, '../../build');

/** A reply's shape as the back end's table describes it (router::describe_reply). */
type Shape = 'null' | 'text' | 'boolean' | 'number' | 'value' | { nullable: Shape } | { list: Shape } | { record: Record<string, Shape> };
interface TableDescription {
  commands: Array<{ name: string; args: Record<string, string>; reply: Shape }>;
  events: string[];
}

/**
 * The command table's description of itself: the file scripts/test wrote before these tests, or
 * else what the built back end prints now.
 */
function backEndTable(): TableDescription {
  const written = process.env.VH_COMMAND_TABLE;
  if (written) {
    if (!existsSync(written)) throw new Error(`${written} is missing: vh-invoke --describe failed or was not built`);
    return JSON.parse(readFileSync(written, 'utf8')) as TableDescription;
  }
  const tool = join(BUILD, 'tests/tools/vh-invoke');
  if (!existsSync(tool)) throw new Error(`${tool} is missing: build the project first (cmake --build --preset default)`);
  return JSON.parse(execFileSync(tool, ['--describe'], { encoding: 'utf8' })) as TableDescription;
}

// A member is reached by its key, a list's element by 0.
type Step = string | 0;
const at = (path: Step[]) => path.reduce<string>((out, step) => (step === 0 ? `${out}[]` : out ? `${out}.${step}` : step), '');
/** `leaf` at `path`, inside records and lists that hold nothing else. */
const place = (path: Step[], leaf: unknown) => path.reduceRight<unknown>((inner, step) => (step === 0 ? [inner] : { [step]: inner }), leaf);

/** Whether the interface takes `leaf` at `path` without dropping anything. */
function accepts(schema: Schema<unknown>, path: Step[], leaf: unknown): boolean {
  const dropped: string[] = [];
  schema.read(place(path, leaf), '', dropped);
  return dropped.length === 0;
}

/** The members the interface reads of the record at `path`. */
function membersAt(schema: Schema<unknown>, path: Step[]): string[] {
  const read = path.reduce<unknown>((value, step) => (value as Record<string | number, unknown>)[step], schema.read(place(path, {}), '', []));
  return Object.keys(read as object);
}

/**
 * What keeps the page from taking the back end's reply as written: a kind it would drop (and
 * report as malformed), or a record member that one side has and the other does not.
 */
function disagreements(schema: Schema<unknown>, shape: Shape, path: Step[] = []): string[] {
  const where = at(path) || 'the reply';
  if (shape === 'value') return [];
  const leaves = { null: null, text: '', boolean: false, number: 0 } as const;
  if (typeof shape === 'string') return accepts(schema, path, leaves[shape]) ? [] : [`${where}: the back end writes ${shape}`];
  if ('nullable' in shape) {
    const own = accepts(schema, path, null) ? [] : [`${where}: the back end may write null`];
    return [...own, ...disagreements(schema, shape.nullable, path)];
  }
  if ('list' in shape) {
    if (!accepts(schema, path, [])) return [`${where}: the back end writes a list`];
    return disagreements(schema, shape.list, [...path, 0]);
  }
  if (!accepts(schema, path, {})) return [`${where}: the back end writes a record`];
  // A member the page passes on unchecked reads nothing of the record.
  if (accepts(schema, path, '') && accepts(schema, path, 0)) return [];
  const ours = membersAt(schema, path);
  const theirs = Object.keys(shape.record);
  return [
    ...ours.filter((m) => !theirs.includes(m)).map((m) => `${at([...path, m])}: the back end never writes it`),
    ...theirs.filter((m) => !ours.includes(m)).map((m) => `${at([...path, m])}: the interface does not know it`),
    ...theirs.filter((m) => ours.includes(m)).flatMap((m) => disagreements(schema, shape.record[m], [...path, m])),
  ];
}

// Commands of the table that the interface of this release never calls.
const NEVER_CALLED = [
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

describe('the contract with the back end', () => {
  let table: TableDescription;
  let rows: Map<string, TableDescription['commands'][number]>;
  beforeAll(() => {
    table = backEndTable();
    rows = new Map(table.commands.map((row) => [row.name, row]));
  });

  test('the map holds every command of the table except those the interface never calls', () => {
    expect(Object.keys(COMMANDS).sort()).toEqual(table.commands.map((row) => row.name).filter((name) => !NEVER_CALLED.includes(name)).sort());
  });

  test.each(Object.keys(COMMANDS))('%s takes the arguments the back end reads and its reply as written', (name) => {
    const row = rows.get(name);
    expect(row, `${name} is not in the command table`).toBeDefined();
    const spec = COMMANDS[name as CommandName];
    expect(spec.args).toEqual(row!.args);
    expect(disagreements(spec.reply, row!.reply)).toEqual([]);
  });

  test('the events the page listens to are the ones the back end sends', () => {
    expect(Object.values(EVENTS).sort()).toEqual([...table.events].sort());
  });
});

describe('the comparison of replies', () => {
  // The check above is only as good as its eye for a disagreement: each of these is one.
  test.each([
    ['a member the back end never writes', record({ a: text, b: num }), { record: { a: 'text' } }, ['b: the back end never writes it']],
    ['a member the interface does not know', record({ a: text }), { record: { a: 'text', b: 'number' } }, ['b: the interface does not know it']],
    ['a kind the page would drop', record({ a: text }), { record: { a: 'number' } }, ['a: the back end writes number']],
    ['null where the page wants a value', record({ a: text }), { record: { a: { nullable: 'text' } } }, ['a: the back end may write null']],
    ['a list element of another record', list(record({ x: bool })), { list: { record: { y: 'boolean' } } }, ['[].x: the back end never writes it', '[].y: the interface does not know it']],
    ['a nested record, nullable on both sides', record({ r: nullable(record({ x: num })) }), { record: { r: { nullable: { record: { x: 'text' } } } } }, ['r.x: the back end writes text']],
  ] as const)('%s', (_name, schema, shape, expected) => {
    expect(disagreements(schema, shape)).toEqual(expected);
  });

  test('a value the back end does not describe, or the page does not check, agrees with anything', () => {
    expect(disagreements(record({ a: text }), 'value')).toEqual([]);
    expect(disagreements(json, { record: { a: 'text', b: { list: 'number' } } })).toEqual([]);
    expect(disagreements(record({ a: json }), { record: { a: { record: { z: 'boolean' } } } })).toEqual([]);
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
