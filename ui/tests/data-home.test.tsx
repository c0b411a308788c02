import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  CellHostingEligibilitySchema,
  CellHostingStatusSchema,
  type CellHostingEligibility,
  type CellHostingStatus,
  type HostStatus,
} from '../src/records';
import { installFakeShell, settle } from './fake-shell';
import { toasts } from './toasts-mock';
import { enrolledMac } from './fixtures';

vi.mock('../src/components/toasts', () => import('./toasts-mock'));
const shell = installFakeShell();

const rules = await import('../src/screens/dataHome/dataHome');
const { DataHomeCard } = await import('../src/screens/dataHome/DataHomeCard');

beforeEach(() => {
  toasts.length = 0;
  shell.reset({ host_status: () => enrolledMac(), cell_backup_list_hosted: () => [] });
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(cleanup);


const hosting = (patch: Partial<CellHostingStatus> = {}): CellHostingStatus => ({
  ...CellHostingStatusSchema.absent,
  configured: true,
  phase: 'recovery_hold',
  ready: true,
  ...patch,
});
const eligibility = (patch: Partial<CellHostingEligibility> = {}): CellHostingEligibility => ({
  ...CellHostingEligibilitySchema.absent,
  canElect: true,
  reason: 'eligible',
  ...patch,
});
const owner = (patch: Partial<HostStatus> = {}) => enrolledMac({ cellEligibility: eligibility(), ...patch });

describe('words of the data home', () => {
  test.each([
    ['base_transfer', 'Moving your workspace data here'],
    [null, 'Stored in Vantor Cloud'],
    ['', 'Stored in Vantor Cloud'],
    ['waiting-for_quorum', 'Waiting for quorum'],
  ])('phase %j reads %j', (phase, name) => {
    expect(rules.phaseName(phase)).toBe(name);
  });

  test.each([
    ['recovery_hold', true, null, false, 'Stored here · a cloud recovery copy is retained', 'on'],
    ['recovery_hold', false, null, true, 'Stored here — restoring workspace data service', 'warn'],
    ['recovery_hold', true, 'supervisor restarting', true, 'Stored here — restoring workspace data service', 'warn'],
    ['managed_recovery_hold', true, null, false, 'Stored in Vantor Cloud · a local recovery copy is retained', 'default'],
    ['managed', false, null, false, 'Vantor-managed — no workspace data remains on this computer', 'default'],
    ['base_transfer', false, 'copy failed', false, 'Stored in Vantor Cloud · ready to move when you choose', 'warn'],
    ['not_configured', false, null, false, 'Stored in Vantor Cloud · ready to move when you choose', 'default'],
  ] as const)('%s ready %s detail %j', (phase, ready, detail, issue, summary, tone) => {
    expect(rules.summaryOf(phase, ready, detail)).toMatchObject({ issue, summary, tone });
  });

  test('the issue detail is the hosting detail, else a troubled supervisor’s', () => {
    expect(rules.issueDetail(hosting({ detail: 'copy failed', supervisor: { state: 'error', detail: 'x' } }))).toBe('copy failed');
    expect(rules.issueDetail(hosting({ supervisor: { state: 'restarting', detail: 'child exited' } }))).toBe('child exited');
    expect(rules.issueDetail(hosting({ supervisor: { state: 'running', detail: 'fine' } }))).toBeNull();
    expect(rules.issueDetail(hosting({ supervisor: 'broken' }))).toBeNull();
  });

  test.each([
    [hosting(), null, 'On this computer', 'on'],
    [hosting({ ready: false, detail: 'restarting' }), 'restarting', 'Needs attention', 'warn'],
    [hosting({ phase: 'managed_recovery_hold' }), null, 'Vantor Cloud', 'default'],
    [hosting({ phase: 'catching_up' }), null, 'Copying recent changes', 'default'],
    [null, null, 'Vantor Cloud', 'default'],
  ] as const)('pill of %j', (h, detail, text, tone) => {
    const summary = rules.summaryOf(h?.phase ?? 'not_configured', !!h?.ready, detail);
    expect(rules.pillOf(h, detail, summary.tone)).toEqual({ text, tone });
  });

  test.each([
    ['catching_up', 'Copying recent changes and checking that nothing is missing…'],
    ['moving_to_managed', 'Moving your workspace data to Vantor…'],
    ['recovery_hold', 'Preparing your workspace data home…'],
    ['not_configured', 'Preparing your workspace data home…'],
  ])('progress in %s', (phase, text) => {
    expect(rules.progressText(phase)).toBe(text);
  });

  test.each([
    ['signed out', owner({ signedIn: false }), 'Sign in before choosing a workspace data home Host.'],
    ['a member', owner({ role: 'member' }), /^Only your company's account Owner/],
    ['owner required', owner({ cellEligibility: eligibility({ canElect: false, reason: 'owner_required' }) }), /^Only your company's account Owner/],
    ['another account', owner({ enrollment: 'foreign' }), /^Enroll this computer under the Owner's account/],
    ['service stopped', owner({ daemonRunning: false }), 'Start the Host service before making this computer the workspace data home Host.'],
    ['no eligibility, with the error', owner({ cellEligibility: null, cellEligibilityError: 'me/cell returned 502' }), 'Vantor could not verify workspace data home eligibility: me/cell returned 502'],
    ['no eligibility', owner({ cellEligibility: null }), 'Vantor could not verify workspace data home eligibility. Refresh after the Host reconnects.'],
    [
      'preparing here',
      owner({ cellEligibility: eligibility({ canElect: false, reason: 'migration_in_progress', electionOnThisHost: true, electionState: 'base_transfer' }) }),
      'This computer is already preparing the next workspace data home (moving your workspace data here).',
    ],
    [
      'preparing elsewhere',
      owner({ cellEligibility: eligibility({ canElect: false, reason: 'migration_in_progress' }) }),
      /^Another workspace data home move is already in progress/,
    ],
    ['update first', owner({ cellEligibility: eligibility({ canElect: false, reason: 'host_update_required' }) }), /install and verify the signed workspace data home runtime/],
    ['an unknown reason', owner({ cellEligibility: eligibility({ canElect: false, reason: 'quota' }) }), /^Vantor could not verify/],
    ['eligible', owner(), null],
  ] as const)('why the move is not offered: %s', (_name, status, reason) => {
    const got = rules.moveReason(status);
    if (reason instanceof RegExp) expect(got).toMatch(reason);
    else expect(got).toBe(reason);
  });

  test('an update still to install offers the move; a member never can', () => {
    expect(rules.canMoveHere(owner({ cellEligibility: eligibility({ canElect: false, reason: 'host_update_required' }) }))).toBe(true);
    expect(rules.canMoveHere(owner({ role: 'member' }))).toBe(false);
  });

  test('hosted backups: unreadable entries are left out', () => {
    expect(rules.readBackups([{ backupId: 'b1', generation: 3, createdAt: 1760000000 }, { generation: 4 }, null, { backupId: 'b2' }])).toEqual([
      { backupId: 'b1', generation: 3, createdAt: 1760000000 },
      { backupId: 'b2', generation: 0, createdAt: 0 },
    ]);
    expect(rules.readBackups({ backups: [] })).toEqual([]);
  });
});

describe('operations', () => {
  function fakeOps(answers: boolean[], phases: Partial<Record<'start' | 'returnToManaged' | 'purge' | 'restore', Partial<CellHostingStatus>>>) {
    const steps: string[] = [];
    const toastsSaid: string[] = [];
    const answer = (step: keyof typeof phases) => async () => {
      steps.push(step);
      return hosting(phases[step] ?? {});
    };
    const ops: import('../src/screens/dataHome/dataHome').Operations = {
      ask: async (_text, title) => {
        steps.push(`ask ${title}`);
        return answers.shift() ?? false;
      },
      start: answer('start'),
      returnToManaged: answer('returnToManaged'),
      purge: answer('purge'),
      restore: async (id, code) => {
        steps.push(`restore ${id} ${code}`);
        return hosting(phases.restore ?? {});
      },
      createBackup: async () => steps.push('backup'),
      toast: (text) => toastsSaid.push(text),
    };
    return { ops, steps, toastsSaid };
  }

  test('declining the backup question still moves the data here, without a backup', async () => {
    const { ops, steps, toastsSaid } = fakeOps([true, false], { start: { phase: 'recovery_hold' } });
    await rules.moveHere(ops, false);
    expect(steps).toEqual(['ask Move your workspace data here?', 'ask Add encrypted recovery backup?', 'start']);
    expect(toastsSaid).toEqual(['Your workspace data home is now running on this computer.']);
  });

  test('the move asks first; with the backup wanted it creates one after the move', async () => {
    const declined = fakeOps([false], {});
    await rules.moveHere(declined.ops, false);
    expect(declined.steps).toEqual(['ask Move your workspace data here?']);
    const wanted = fakeOps([true, true], { start: { phase: 'recovery_hold' } });
    await rules.moveHere(wanted.ops, true);
    expect(wanted.steps.slice(2)).toEqual(['start', 'backup']);
    expect(wanted.toastsSaid).toEqual(['Your workspace data home is now running on this computer.', 'Your encrypted recovery backup is verified.']);
  });

  test('an upgrade whose first step stops elsewhere removes nothing and says where it stopped', async () => {
    const { ops, steps } = fakeOps([true], { returnToManaged: { phase: 'moving_to_managed' } });
    await expect(rules.upgrade(ops)).rejects.toBe('The move stopped while moving your workspace data to vantor.');
    expect(steps).toEqual(['ask Upgrade your private workspace data home?', 'returnToManaged']);
  });

  test.each([
    [{ returnToManaged: { phase: 'managed_recovery_hold' }, purge: { phase: 'purging_cell' } }, 'The move stopped while removing the local recovery copy.'],
    [
      { returnToManaged: { phase: 'managed_recovery_hold' }, purge: { phase: 'managed' }, start: { phase: 'recovery_hold', runtimeUpdateAvailable: true } },
      'The upgrade stopped while stored on this computer.',
    ],
  ] as const)('an upgrade that stops later says where: %#', async (phases, refusal) => {
    const { ops } = fakeOps([true], phases);
    await expect(rules.upgrade(ops)).rejects.toBe(refusal);
  });

  test('a whole upgrade: back to the cloud, the local copy removed, moved here again', async () => {
    const { ops, steps, toastsSaid } = fakeOps([true], {
      returnToManaged: { phase: 'managed_recovery_hold' },
      purge: { phase: 'managed' },
      start: { phase: 'recovery_hold', runtimeUpdateAvailable: false },
    });
    await rules.upgrade(ops);
    expect(steps.slice(1)).toEqual(['returnToManaged', 'purge', 'start']);
    expect(toastsSaid).toEqual(['Your workspace data home is running here on the current signed runtime.']);
  });

  test('resuming a move to the cloud does not ask again; any other resume is the move here', async () => {
    const back = fakeOps([], { returnToManaged: { phase: 'managed_recovery_hold' } });
    await rules.resume(back.ops, 'moving_to_managed', false);
    expect(back.steps).toEqual(['returnToManaged']);
    const here = fakeOps([false], {});
    await rules.resume(here.ops, 'catching_up', false);
    expect(here.steps).toEqual(['ask Move your workspace data here?']);
  });

  test('restoring needs a backup and a code, sends the code trimmed, and reports only a running copy', async () => {
    const none = fakeOps([true], {});
    await expect(rules.restore(none.ops, null, 'VANTOR1-abc')).rejects.toBe('Choose a backup and enter its recovery code.');
    await expect(rules.restore(none.ops, 'b1', '   ')).rejects.toBe('Choose a backup and enter its recovery code.');
    expect(none.steps).toEqual([]);
    const done = fakeOps([true], { restore: { phase: 'recovery_hold' } });
    expect(await rules.restore(done.ops, 'b1', '  VANTOR1-abc ')).toBe(true);
    expect(done.steps[1]).toBe('restore b1 VANTOR1-abc');
    const stuck = fakeOps([true], { restore: { phase: 'catching_up' } });
    expect(await rules.restore(stuck.ops, 'b1', 'VANTOR1-abc')).toBe(false);
  });
});

describe('the card', () => {
  const CODE = 'VANTOR1-q7HkM2sVbN4xPz8eWc1Ry6Ud3Tf5Gj0Lo9Ai2Sk';

  test('the recovery code is shown after the question, hidden on request, and kept nowhere else', async () => {
    shell.replies.cell_backup_recovery_code = () => CODE;
    const status = owner({ cellHosting: hosting() });
    const { container } = render(<DataHomeCard status={status} />);
    shell.answers.push('Yes');
    fireEvent.click(screen.getByRole('button', { name: 'Show recovery code' }));
    await settle();
    expect(shell.dialogs[0].title).toBe('Reveal your recovery code?');
    expect(screen.getByText(CODE)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Hide recovery code' }));
    expect(container.innerHTML).not.toContain(CODE);
    // Nothing the page sends, stores or says carries the code.
    expect(JSON.stringify(shell.sent)).not.toContain(CODE);
    expect(JSON.stringify(toasts)).not.toContain(CODE);
    expect(JSON.stringify({ ...localStorage })).not.toContain(CODE);
    expect(JSON.stringify({ ...sessionStorage })).not.toContain(CODE);
  });

  test('the code is forgotten when the data home leaves this computer', async () => {
    shell.replies.cell_backup_recovery_code = () => CODE;
    const { container, rerender } = render(<DataHomeCard status={owner({ cellHosting: hosting() })} />);
    shell.answers.push('Yes');
    fireEvent.click(screen.getByRole('button', { name: 'Show recovery code' }));
    await settle();
    rerender(<DataHomeCard status={owner({ cellHosting: hosting({ phase: 'moving_to_managed' }) })} />);
    rerender(<DataHomeCard status={owner({ cellHosting: hosting() })} />);
    expect(container.innerHTML).not.toContain(CODE);
  });

  test('recovery from a backup: a password field, the first backup chosen, and the code cleared once it runs here', async () => {
    const backup = { cellId: 'cell_1', state: 'verified', sizeBytes: 1024, ciphertextDigest: 'sha256:ab', verifiedAt: 1760000100 };
    shell.replies.cell_backup_list_hosted = () => [
      { ...backup, backupId: 'bk_new', generation: 8, createdAt: 1760000000 },
      { ...backup, backupId: 'bk_old', generation: 7, createdAt: 1750000000 },
    ];
    shell.replies.cell_backup_restore_hosted = () => hosting();
    render(<DataHomeCard status={owner()} />);
    await settle();
    const field = screen.getByLabelText<HTMLInputElement>('workspace data home recovery code');
    expect([field.type, field.getAttribute('autocomplete'), field.getAttribute('spellcheck')]).toEqual(['password', 'off', 'false']);
    const recover = screen.getByRole<HTMLButtonElement>('button', { name: 'Recover it here' });
    expect(recover.disabled).toBe(true);
    fireEvent.change(field, { target: { value: ` ${CODE} ` } });
    expect(screen.getByLabelText<HTMLSelectElement>('Recovery backup').value).toBe('bk_new');
    shell.answers.push('Yes');
    fireEvent.click(recover);
    await settle();
    expect(shell.calls('cell_backup_restore_hosted')).toEqual([{ backupId: 'bk_new', recoveryCode: CODE }]);
    expect(field.value).toBe('');
    expect(toasts).toEqual([['success', 'Your recovered workspace data home is now running on this computer.']]);
  });

  test('not configured: the move is offered to the owner, with the reason when it is not', async () => {
    const { rerender } = render(<DataHomeCard status={owner()} />);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Host my workspace here' }).disabled).toBe(false);
    rerender(<DataHomeCard status={owner({ role: 'member' })} />);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Host my workspace here' }).disabled).toBe(true);
    expect(screen.getByText(/^Only your company's account Owner/)).toBeTruthy();
    await settle();
  });

  test('the move here asks twice, then starts and follows the status; a failure is a toast', async () => {
    shell.replies.cell_hosting_start = () => {
      throw 'Customer Cell runtime signature did not verify';
    };
    render(<DataHomeCard status={owner()} />);
    shell.answers.push('Yes', 'No');
    fireEvent.click(screen.getByRole('button', { name: 'Host my workspace here' }));
    await settle();
    expect(shell.dialogs.map((d) => d.title)).toEqual(['Move your workspace data here?', 'Add encrypted recovery backup?']);
    expect(shell.dialogs[0].text).toContain('protect its keys in Keychain');
    expect(shell.calls('cell_hosting_start')).toEqual([{}]);
    expect(toasts).toEqual([['error', 'Customer Cell runtime signature did not verify']]);
    expect(shell.calls('host_status').length).toBeGreaterThan(0);
  });

  // A setup record that is there but refused is no computer without a data home: the card says
  // what is wrong and offers nothing that would start from a record it cannot read.
  test.each([
    ['not private', 'Customer Cell setup state is not a private regular file'],
    ['too large', 'read Cell setup state: too large: more than 4194304 bytes'],
    ['cut short', 'parse Cell setup state: EOF while parsing an object at line 3 column 0'],
  ])('a refused setup record (%s) is said, and no move is offered', async (_name, refusal) => {
    const { container } = render(<DataHomeCard status={owner({ cellHosting: null, cellHostingError: refusal })} />);
    await settle();
    expect(screen.getByText(rules.REFUSED_RECORD.title)).toBeTruthy();
    expect(screen.getByText('Needs attention')).toBeTruthy();
    // Nothing to press but the details of the refusal.
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Technical details']);
    fireEvent.click(screen.getByRole('button', { name: 'Technical details' }));
    expect(screen.getByText(refusal)).toBeTruthy();
    expect(container.innerHTML).not.toContain('Stored in Vantor Cloud');
    expect(shell.calls('cell_backup_list_hosted')).toEqual([]);
  });

  test('an issue shows its caution box and the pill that needs attention', () => {
    render(<DataHomeCard status={owner({ cellHosting: hosting({ ready: false, detail: 'supervisor restarting the Cell' }) })} />);
    expect(screen.getByText('Stored here — restoring workspace data service')).toBeTruthy();
    expect(screen.getByText('workspace data service is temporarily unavailable.')).toBeTruthy();
    expect(screen.getByText('Needs attention')).toBeTruthy();
  });
});
