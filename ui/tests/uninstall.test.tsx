import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import type { FactoryUninstallPreview } from '../src/records';
import { preview } from './fixtures';

vi.mock('../src/components/toasts', () => ({ toastSuccess: vi.fn(), toastError: vi.fn(), ToastPresenter: () => null }));
const sent: Array<[string, Record<string, unknown>]> = [];
let replies: Record<string, Array<() => unknown>> = {};
const listeners = new Map<string, (payload: unknown) => void>();
vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: vi.fn(async (command: string, args: Record<string, unknown>) => {
    sent.push([command, args]);
    const queue = replies[command];
    if (!queue?.length) throw `no reply for ${command}`;
    return (queue.length > 1 ? queue.shift()! : queue[0])();
  }),
  subscribeEvent: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  }),
}));

const rules = await import('../src/screens/uninstall/uninstall');
const { UninstallDialog } = await import('../src/screens/uninstall/UninstallDialog');

beforeAll(() => {
  HTMLElement.prototype.getClientRects = function (this: HTMLElement) {
    return (this.closest('[hidden]') ? [] : [{}]) as unknown as DOMRectList;
  };
  Element.prototype.scrollIntoView = vi.fn();
});
beforeEach(() => {
  sent.length = 0;
  replies = {};
  document.body.innerHTML = '<div id="root"></div>';
});
afterEach(() => cleanup());

describe('uninstall rules', () => {
  test.each([
    ['removed', { kind: 'removed', detail: 'd' }, true],
    ['failed', { kind: 'failed', detail: 'd' }, false],
    ['stalled', { kind: 'stalled', detail: 'd' }, true],
    ['waiting_for_admin', { kind: 'waiting' }, true],
    ['requesting', { kind: 'waiting' }, true],
    ['declined', { kind: 'declined' }, false],
    ['saving_memory', { kind: 'running', detail: 'd' }, true],
  ])('stage %s', (stage, view, active) => {
    expect(rules.viewFromPayload({ stage, detail: 'd' })).toEqual(view);
    expect(rules.isActive(rules.viewFromProgress(stage, 'd'))).toBe(active);
  });

  test.each<[string, unknown, unknown]>([
    ['no payload', null, null],
    ['an empty object', {}, null],
    ['a number', 42, null],
    ['a bare text', 'removed', null],
    ['a list', [{ stage: 'removed' }], null],
    ['an empty stage', { stage: '', detail: 'd' }, null],
    ['a stage of the wrong type', { stage: 3, detail: 'd' }, null],
    ['a detail of the wrong type', { stage: 'removed', detail: { text: 'd' } }, { kind: 'removed', detail: '' }],
  ])('a payload of the wrong shape: %s', (_name, payload, view) => {
    expect(rules.viewFromPayload(payload)).toEqual(view);
  });

  test.each<[string, Partial<FactoryUninstallPreview>, string, boolean, boolean]>([
    ['the phrase as given', {}, 'uninstall vantor host', false, true],
    ['in capitals with spaces around it', {}, '  UNINSTALL Vantor Host \n', false, true],
    ['inner spaces differ', {}, 'uninstall  vantor host', false, false],
    ['a dash between the words', {}, 'uninstall-vantor host', false, false],
    ['not ready', { ready: false }, 'uninstall vantor host', false, false],
    ['not allowed', { uninstallAllowed: false }, 'uninstall vantor host', false, false],
    ['unsaved computers, box not ticked', { unsavedComputerCount: 2 }, 'uninstall vantor host', false, false],
    ['unsaved computers, box ticked', { unsavedComputerCount: 2 }, 'uninstall vantor host', true, true],
    ['confirmation required without a count', { unsavedConfirmationRequired: true }, 'uninstall vantor host', false, false],
  ])('may submit: %s', (_name, patch, typed, ticked, may) => {
    expect(rules.maySubmit(preview(patch), typed, ticked)).toBe(may);
  });

  test.each<[string, Partial<FactoryUninstallPreview>, string | null]>([
    ['no Agents', {}, null],
    ['one named', { agents: [{ name: 'Ada', running: true }] }, 'Ada will lose their computer on this Mac.'],
    [
      'two named and one unnamed',
      { agents: [{ name: 'Ada', running: true }, { name: 'Bo', running: false }, { name: null, running: false }] },
      'Ada, Bo and 1 other Agent will lose their computers on this Mac.',
    ],
    ['two unnamed', { agents: [{ name: null, running: false }, { name: null, running: true }] }, '2 Agents will lose their computer on this Mac.'],
    [
      'saved memory, one entry',
      { memorySaved: true, agents: [{ name: 'Ada', running: true }] },
      'Ada will lose their computer on this Mac. Vantor saves their memory first, and you can give them a new computer later.',
    ],
    [
      'saved memory, two entries',
      { memorySaved: true, agents: [{ name: 'Ada', running: true }, { name: 'Bo', running: true }] },
      'Ada and Bo will lose their computers on this Mac. Vantor saves their memory first, and you can give each of them a new computer later.',
    ],
  ])('Agents sentence: %s', (_name, patch, sentence) => {
    expect(rules.agentsSentence(preview(patch))).toBe(sentence);
  });

  test('the danger box says what goes, and leaves the Agents out when unsaved ones must be confirmed', () => {
    const full = preview({
      agents: [{ name: 'Ada', running: true }],
      otherComputerCount: 2,
      templateCount: 1,
      cellConfigured: true,
      cellPhase: 'hosted',
      privateNetworkInstalled: true,
      guestNetworkInstalled: true,
    });
    expect(rules.dangerLine(full, true)).toBe(
      'Ada will lose their computer on this Mac. 2 other computers left from an earlier setup are deleted too. ' +
        'The downloaded Linux system that new Agent computers start from is deleted too. ' +
        'The workspace data home kept here will be encrypted, backed up, verified, and moved to Vantor Cloud first. ' +
        'macOS will ask for your password once to remove the private network service and home network protection. ' +
        'Shared developer tools and your unrelated files are left alone. ' +
        'You also chose to reset macOS Screen Recording and Accessibility for every app. Other apps will need approval again. ',
    );
    expect(rules.dangerLine({ ...full, unsavedComputerCount: 1, templateCount: 3, cellPhase: 'managed', guestNetworkInstalled: false }, false)).toBe(
      'The downloaded Linux systems that new Agent computers start from are deleted too. ' +
        'macOS will ask for your password once to remove the private network service. ' +
        'Shared developer tools and your unrelated files are left alone. ',
    );
    expect(rules.otherComputersSentence(1)).toBe('1 other computer left from an earlier setup is deleted too.');
    expect([rules.unsavedCheckboxLabel(1), rules.unsavedCheckboxLabel(2), rules.unsavedCheckboxLabel(0)]).toEqual([
      'Delete 1 Agent computer without saving their work',
      'Delete 2 Agent computers without saving their work',
      'Delete any Agent computers on this Mac without saving their work',
    ]);
  });
});

function Harness({ onActive }: { onActive?: (active: boolean) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Uninstall…</button>
      <UninstallDialog open={open} onClose={() => setOpen(false)} onActiveChange={onActive ?? (() => undefined)} />
    </>
  );
}

async function openDialog(p: unknown, onActive?: (active: boolean) => void) {
  replies.factory_uninstall_preview = [() => p];
  render(<Harness onActive={onActive} />, { container: document.getElementById('root')! });
  const opener = screen.getByText('Uninstall…');
  opener.focus();
  await act(async () => fireEvent.click(opener));
  return opener;
}

const progress = (stage: string, detail = '') => act(() => listeners.get('factory-uninstall://progress')!({ stage, detail }));
const confirmField = () => screen.getByLabelText<HTMLInputElement>(/to confirm/);
const startButton = () => screen.getByRole<HTMLButtonElement>('button', { name: /Uninstall everything|Ask an Admin to uninstall/ });

describe('uninstall dialog', () => {
  test('a personal Mac: typed phrase sent as typed, progress until removed, Done quits; never dismissable meanwhile', async () => {
    const active: boolean[] = [];
    replies.factory_uninstall_start = [() => ({ started: true, outcome: 'started', detail: '' })];
    replies.factory_uninstall_quit = [() => null];
    await openDialog(preview(), (a) => active.push(a));
    expect(document.activeElement).toBe(confirmField());
    expect(startButton().disabled).toBe(true);
    fireEvent.change(confirmField(), { target: { value: ' Uninstall Vantor Host ' } });
    expect(startButton().disabled).toBe(false);
    await act(async () => fireEvent.click(startButton()));
    expect(sent.find(([c]) => c === 'factory_uninstall_start')![1]).toEqual({
      confirmation: ' Uninstall Vantor Host ',
      resetPrivacyHistory: false,
      deleteUnsavedComputers: false,
    });
    expect(screen.getByText('Starting…')).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.vantor-sheet-backdrop')!);
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    progress('removing_agents', 'Pausing Ada…');
    expect(screen.getByText('Pausing Ada…')).toBeTruthy();
    progress('removed', 'Removed 14 items.');
    expect(screen.getByText('Vantor Host was removed')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Done' })));
    expect(sent.at(-1)![0]).toBe('factory_uninstall_quit');
    expect(active).toEqual([false, true]);
  });

  test('a company computer asks an Admin: waiting at once, with the trimmed note; a decline can be asked again', async () => {
    replies.factory_uninstall_start = [() => ({ started: false, outcome: 'declined', detail: '' })];
    let resolveStart!: (v: unknown) => void;
    replies.factory_uninstall_start = [() => new Promise((r) => (resolveStart = r))];
    await openDialog(preview({ companyComputer: true, unsavedComputerCount: 1, uninstallRequest: 'declined' }));
    expect(screen.getByText('An Admin declined the last request. You can ask again.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Note for your Admin (optional)'), { target: { value: '  replaced by a new Mac  ' } });
    fireEvent.change(confirmField(), { target: { value: 'uninstall vantor host' } });
    expect(startButton().disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Delete 1 Agent computer without saving their work' }));
    await act(async () => fireEvent.click(startButton()));
    expect(screen.getByText('Waiting for an Admin to approve removing Vantor Host')).toBeTruthy();
    expect(sent.at(-1)).toEqual([
      'factory_uninstall_start',
      { confirmation: 'uninstall vantor host', resetPrivacyHistory: false, deleteUnsavedComputers: true, reason: 'replaced by a new Mac' },
    ]);
    await act(async () => resolveStart({ started: false, outcome: 'declined', detail: '' }));
    expect(screen.getByText('An Admin kept this computer in the workspace.')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Ask again' })));
    expect(confirmField().value).toBe('');
    expect(sent.filter(([c]) => c === 'factory_uninstall_preview')).toHaveLength(2);
  });

  test('stopping the wait returns to the form with the back end’s notice; the button waits for the new preview', async () => {
    let resolvePreview!: (v: unknown) => void;
    replies.factory_uninstall_preview = [() => preview({ companyComputer: true }), () => new Promise((r) => (resolvePreview = r))];
    replies.factory_uninstall_start = [() => ({ started: false, outcome: 'stopped_waiting', detail: 'You stopped waiting. Nothing was removed.' })];
    render(<Harness />, { container: document.getElementById('root')! });
    await act(async () => fireEvent.click(screen.getByText('Uninstall…')));
    fireEvent.change(confirmField(), { target: { value: 'uninstall vantor host' } });
    await act(async () => fireEvent.click(startButton()));
    expect(screen.getByText('Checking this Mac…')).toBeTruthy();
    await act(async () => resolvePreview(preview({ companyComputer: true })));
    expect(screen.getByText('You stopped waiting. Nothing was removed.')).toBeTruthy();
    expect(confirmField().value).toBe('');
    expect(startButton().disabled).toBe(true);
  });

  test('a failed start shows its text with Try again; a failed preview shows only its text', async () => {
    replies.factory_uninstall_start = [() => Promise.reject('Ubuntu environment setup is already in progress')];
    await openDialog(preview());
    fireEvent.change(confirmField(), { target: { value: 'uninstall vantor host' } });
    await act(async () => fireEvent.click(startButton()));
    expect(screen.getByRole('alert').textContent).toBe('Ubuntu environment setup is already in progress');
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
    cleanup();
    replies.factory_uninstall_preview = [() => Promise.reject('Vantor Host cannot find your home folder.')];
    render(<Harness />, { container: document.getElementById('root')! });
    await act(async () => fireEvent.click(screen.getByText('Uninstall…')));
    expect(screen.getByRole('alert').textContent).toBe('Vantor Host cannot find your home folder.');
    expect(screen.queryByRole('textbox')).toBeNull();
  });

  test('ownership nobody could read: the form with what goes, the sentence that names the way on, and no start', async () => {
    const detail =
      'Vantor can’t tell whether this Mac belongs to a company, which decides who approves removing it. Sign in, or start or reinstall the Host background service, then try again.';
    await openDialog(
      preview({ ready: false, detail, signedIn: false, enrolled: true, vmCount: 2, agents: [{ name: 'Ada', running: true }], otherComputerCount: 1 }),
    );
    expect(screen.getByText(detail)).toBeTruthy();
    expect(screen.getByRole('dialog').textContent).toContain('Ada');
    expect(confirmField()).toBeTruthy();
    fireEvent.change(confirmField(), { target: { value: 'uninstall vantor host' } });
    expect(startButton().disabled).toBe(true);
    expect(sent.some(([c]) => c === 'factory_uninstall_start')).toBe(false);
  });

  test('a company that forbids removal: its reason, and only Close', async () => {
    await openDialog(preview({ uninstallAllowed: false, detail: 'Your company keeps Vantor Host on this computer.' }));
    expect(screen.getByText('Your company keeps Vantor Host on this computer.')).toBeTruthy();
    expect(screen.queryByRole('textbox')).toBeNull();
    fireEvent.click(screen.getAllByRole('button', { name: 'Close' }).find((b) => b.textContent === 'Close')!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  test('Escape in the form closes it with focus back; a later progress event brings it up again', async () => {
    const opener = await openDialog(preview());
    fireEvent.keyDown(screen.getByRole('heading', { name: 'Uninstall Vantor Host' }), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
    progress('stalled', 'The cleanup continues after Vantor Host quits.');
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByText('The cleanup continues after Vantor Host quits.')).toBeTruthy();
  });
});
