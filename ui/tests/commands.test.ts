import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import type { CommandName } from '../src/commands';
import { EVENTS } from '../src/events';
import { bool, checkReply, json, list, nothing, nullable, num, optional, record, text, type Schema } from '../src/schema';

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
const { HostControlsSchema, HostStatusSchema, PrivateNetworkStatusSchema, VmSchema } = await import('../src/records');

const signals = () => sent.filter((c) => c.command === 'report_ui_signal').map((c) => c.args);

beforeEach(() => {
  sent.length = 0;
  replies = {};
});

/**
 * A reply's shape as the back end's table describes it (router::describe_reply): "value" is JSON
 * the back end does not know; a record member it may leave out is {"optional": …}.
 */
type Shape =
  | 'null'
  | 'text'
  | 'boolean'
  | 'number'
  | 'value'
  | { nullable: Shape }
  | { list: Shape }
  | { map: Shape }
  | { optional: Shape }
  | { record: Record<string, Shape> };
interface TableDescription {
  commands: Array<{ name: string; args: Record<string, string>; reply: Shape }>;
  events: string[];
}

/** The command table's description of itself, committed beside the table and kept equal to it by a C++ test. */
const DESCRIPTION = resolve(__dirname, '../../app/shell/command_table.json');

// A member is reached by its key, a list's element by 0.
type Step = string | 0;
const at = (path: Step[]) => path.reduce<string>((out, step) => (step === 0 ? `${out}[]` : out ? `${out}.${step}` : step), '');

/** Whether the back end says nothing of a value's kind (any JSON, or null). */
const unknown = (shape: Shape): boolean => shape === 'value' || (typeof shape === 'object' && 'nullable' in shape && unknown(shape.nullable));

/**
 * What keeps the page from taking the back end's reply exactly as written: a kind it would drop,
 * a member one side has and the other does not, a member one side may leave out and the other
 * always needs, or a value that one side describes and the other does not check.
 */
function disagreements(schema: Schema<unknown>, shape: Shape, path: Step[] = []): string[] {
  const where = at(path) || 'the reply';
  const form = schema.form;
  if (unknown(shape)) return form.kind === 'json' ? [] : [`${where}: the back end does not describe it`];
  if (form.kind === 'json') return [`${where}: the interface does not check it`];
  if (typeof shape === 'object' && 'nullable' in shape) {
    return form.kind === 'nullable' ? disagreements(form.inner, shape.nullable, path) : [`${where}: the back end may write null`];
  }
  // The page may take null where the back end never writes it: a count it cannot read is unknown.
  if (form.kind === 'nullable') return disagreements(form.inner, shape, path);
  if (typeof shape === 'string') return form.kind === shape ? [] : [`${where}: the back end writes ${shape}`];
  if ('list' in shape) return form.kind === 'list' ? disagreements(form.element, shape.list, [...path, 0]) : [`${where}: the back end writes a list`];
  if (!('record' in shape)) return [`${where}: the back end writes ${Object.keys(shape)[0]}`];
  if (form.kind !== 'record') return [`${where}: the back end writes a record`];
  const ours = Object.keys(form.fields);
  const theirs = Object.keys(shape.record);
  return [
    ...ours.filter((m) => !theirs.includes(m)).map((m) => `${at([...path, m])}: the back end never writes it`),
    ...theirs.filter((m) => !ours.includes(m)).map((m) => `${at([...path, m])}: the interface does not know it`),
    ...theirs
      .filter((m) => ours.includes(m))
      .flatMap((m) => {
        const member = shape.record[m];
        const mayBeMissing = typeof member === 'object' && 'optional' in member;
        const own = form.fields[m].mayBeMissing === true;
        const presence =
          mayBeMissing === own ? [] : [`${at([...path, m])}: ${mayBeMissing ? 'the back end may leave it out' : 'the back end always writes it'}`];
        return [...presence, ...disagreements(form.fields[m], mayBeMissing ? member.optional : member, [...path, m])];
      }),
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

// Replies the back end passes on without a record of its own, which the page still reads as one:
// only the page's own checks stand for these. Each must still be undescribed, so the list shrinks.
const UNDESCRIBED: Record<string, string> = {
  enroll_host: 'built by hand: the network members are there only when the network waits',
  host_agent_status: "the host service's reply as it is",
  prepare_host_agent: "the host service's reply as it is",
  setup_environments: "the host service's reply as it is",
  host_agent_physical: "the coordinator's placement record, a type kept inside the coordinator's client",
};

describe('the contract with the back end', () => {
  let table: TableDescription;
  let rows: Map<string, TableDescription['commands'][number]>;
  beforeAll(() => {
    table = JSON.parse(readFileSync(DESCRIPTION, 'utf8')) as TableDescription;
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
    if (name in UNDESCRIBED) {
      expect(row!.reply, `${name} is described now: take it off the list of undescribed replies`).toBe('value');
      return;
    }
    expect(disagreements(spec.reply, row!.reply)).toEqual([]);
  });

  test('the events the page listens to are the ones the back end sends', () => {
    expect(Object.values(EVENTS).sort()).toEqual([...table.events].sort());
  });
});

describe('the comparison of replies', () => {
  // The check above is only as good as its eye for a disagreement: each of these is one.
  test.each<[string, Schema<unknown>, Shape, string[]]>([
    ['a member the back end never writes', record({ a: text, b: num }), { record: { a: 'text' } }, ['b: the back end never writes it']],
    ['a member the interface does not know', record({ a: text }), { record: { a: 'text', b: 'number' } }, ['b: the interface does not know it']],
    ['a kind the page would drop', record({ a: text }), { record: { a: 'number' } }, ['a: the back end writes number']],
    ['null where the page wants a value', record({ a: text }), { record: { a: { nullable: 'text' } } }, ['a: the back end may write null']],
    ['a list element of another record', list(record({ x: bool })), { list: { record: { y: 'boolean' } } }, ['[].x: the back end never writes it', '[].y: the interface does not know it']],
    ['a nested record, nullable on both sides', record({ r: nullable(record({ x: num })) }), { record: { r: { nullable: { record: { x: 'text' } } } } }, ['r.x: the back end writes text']],
    ['a member the back end may leave out', record({ a: text }), { record: { a: { optional: 'text' } } }, ['a: the back end may leave it out']],
    ['a member the page lets go missing that the back end always writes', record({ a: optional(text) }), { record: { a: 'text' } }, ['a: the back end always writes it']],
    ['a reply the back end does not describe, read as a record', record({ a: text }), 'value', ['the reply: the back end does not describe it']],
    ['a record the page passes on unchecked', json, { record: { a: 'text', b: { list: 'number' } } }, ['the reply: the interface does not check it']],
    ['a nested record the page passes on unchecked', record({ a: json }), { record: { a: { record: { z: 'boolean' } } } }, ['a: the interface does not check it']],
    ['an answer of nothing taken as any value', json, 'null', ['the reply: the interface does not check it']],
    ['an answer of nothing taken as text', text, 'null', ['the reply: the back end writes null']],
    ['a map', record({ m: record({}) }), { record: { m: { map: 'text' } } }, ['m: the back end writes map']],
  ])('%s', (_name, schema, shape, expected) => {
    expect(disagreements(schema, shape)).toEqual(expected);
  });

  test('exact agreement: nothing for nothing, any value for an unknown one, null taken where none comes, a member both sides may leave out', () => {
    expect(disagreements(nothing, 'null')).toEqual([]);
    expect(disagreements(json, 'value')).toEqual([]);
    expect(disagreements(record({ n: nullable(num), o: optional(nullable(text)) }), { record: { n: 'number', o: { optional: { nullable: 'text' } } } })).toEqual([]);
  });

  // Renaming a member on either side of the real private-network record is caught.
  test.each(['connected', 'peerCount'])('renaming %s on either side of the private network status disagrees', (member) => {
    const table = JSON.parse(readFileSync(DESCRIPTION, 'utf8')) as TableDescription;
    const shape = table.commands.find((row) => row.name === 'private_network_status')!.reply as { record: Record<string, Shape> };
    const fields = (PrivateNetworkStatusSchema.form as { fields: Record<string, Schema<unknown>> }).fields;
    expect(disagreements(PrivateNetworkStatusSchema, shape)).toEqual([]);
    const renamed = <T>(members: Record<string, T>) => Object.fromEntries(Object.entries(members).map(([k, v]) => [k === member ? `${k}Now` : k, v]));
    expect(disagreements(record(renamed(fields)), shape)).toEqual([`${member}Now: the back end never writes it`, `${member}: the interface does not know it`]);
    expect(disagreements(PrivateNetworkStatusSchema, { record: renamed(shape.record) })).toEqual([
      `${member}: the back end never writes it`,
      `${member}Now: the interface does not know it`,
    ]);
  });
});

describe('reply checks', () => {
  const status = (patch: Record<string, unknown>) => ({ ...HostStatusSchema.absent, platform: 'macos-aarch64', ...patch });
  const vm = (patch: Record<string, unknown>) => ({ ...VmSchema.absent, role: 'agent', ...patch });
  const enrollment = { state: 'waiting_for_approval', detail: '', requestId: 'r1', hostId: 'h1', source: 'company', nextCheckAt: 0 };

  const UNEXPECTED = 'Vantor Host sent an unexpected reply to host_status.';

  test('a reply that breaks its record is a failed read; each broken member is reported once per page', async () => {
    replies.host_status = status({ email: { address: 'a@b' }, signedIn: 'yes', futureKey: 7 });
    await expect(callCommand('host_status')).rejects.toBe(UNEXPECTED);
    await expect(readResult('host_status')).resolves.toEqual({ ok: false, error: UNEXPECTED });
    expect(signals()).toEqual([
      { code: MALFORMED_REPLY, severity: 'warning', errorClass: null, frames: null, attrs: { command: 'host_status', field: 'email' } },
      { code: MALFORMED_REPLY, severity: 'warning', errorClass: null, frames: null, attrs: { command: 'host_status', field: 'signedIn' } },
    ]);
    // A member it does not know is no fault: the reply is read, and the member passes through.
    replies.host_status = status({ futureKey: 7 });
    expect(await callCommand('host_status')).toMatchObject({ platform: 'macos-aarch64', futureKey: 7 });
  });

  test.each([
    ['a required member missing', 'host_status', (() => {
      const reply: Record<string, unknown> = status({});
      delete reply.sessionExpired;
      return reply;
    })(), ['sessionExpired']],
    ['a required member null', 'host_status', status({ lumeReady: null }), ['lumeReady']],
    ['a member of a nested record missing', 'host_status', status({ companyEnrollment: { state: 'waiting_for_approval' } }), [
      'companyEnrollment.detail',
      'companyEnrollment.requestId',
      'companyEnrollment.hostId',
      'companyEnrollment.source',
      'companyEnrollment.nextCheckAt',
    ]],
    ['a nullable record of the wrong kind', 'host_status', status({ daemonUpdateFailure: 'broken', companyEnrollment: enrollment }), ['daemonUpdateFailure']],
    ['a list element of the wrong kind, and a wrong member in one', 'host_status', status({ runtimePacks: [{ name: 'exo', state: 3, release: 'r1', detail: '', updatedAt: 1 }, 'junk'] }), [
      'runtimePacks[].state',
      'runtimePacks[]',
    ]],
    ['a VM row whose flag is text', 'list_vms', [vm({ name: 'a', managed: true }), vm({ name: 'b', managed: 'yes', vm_state: 'running' })], ['[].managed']],
    ['a member that may be missing, present with the wrong kind', 'enroll_host', { host_id: 'h1', created: true, private_network_backend: 'wellmere', private_network: 4 }, [
      'private_network',
    ]],
    ['the controls without the local models switch', 'host_controls', (() => {
      const reply: Record<string, unknown> = { ...HostControlsSchema.absent, privateInferenceEnabled: true };
      delete reply.privateInferenceEnabled;
      return reply;
    })(), ['privateInferenceEnabled']],
  ] as const)('%s: refused, and the member reported', async (_name, command, reply, fields) => {
    replies[command] = reply;
    const read = await readResult(command);
    expect(read.ok).toBe(false);
    expect(signals().map((s) => (s.attrs as { command: string; field: string }))).toEqual(fields.map((field) => ({ command, field })));
  });

  test('a member the back end writes only at times may be missing', async () => {
    const schema = record({ a: text, b: optional(nullable(text)) });
    expect(checkReply(schema, { a: 'x' })).toEqual({ value: { a: 'x', b: null }, dropped: [] });
    expect(checkReply(schema, { b: 'y' })).toEqual({ value: { a: '', b: 'y' }, dropped: ['a'] });
    // An enrolment whose network did not wait, without home-network protection asked for.
    replies.enroll_host = { host_id: 'h1', created: true, private_network_backend: 'wellmere' };
    expect(await callCommand('enroll_host')).toMatchObject({ host_id: 'h1', private_network: null, home_network_protection: null });
    expect(signals()).toEqual([]);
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
