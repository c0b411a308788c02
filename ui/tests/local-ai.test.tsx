import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { HostControlsSchema, type HostControls, type VoiceStatus } from '../src/records';
import { installFakeShell, settle, withDashboard } from './fake-shell';
import { toasts } from './toasts-mock';
import { controls, enrolledMac } from './fixtures';

vi.mock('../src/components/toasts', () => import('./toasts-mock'));
const shell = installFakeShell();

const rules = await import('../src/screens/localAi/localAi');
const { LocalAiCard } = await import('../src/screens/localAi/LocalAiCard');
const { SpeechCard } = await import('../src/screens/localAi/SpeechCard');
const { controlsStore } = await import('../src/controls');

beforeEach(() => {
  toasts.length = 0;
  shell.reset({ host_status: () => enrolledMac() });
});
afterEach(cleanup);


describe('limits and training hours', () => {
  test.each([
    ['', 0],
    ['  ', 0],
    ['1', 1073741824],
    [' 2 ', 2147483648],
    ['1.5', 1610612736],
    ['1024', 1099511627776],
  ])('limit %j is stored as %d bytes', (text, bytes) => {
    expect(rules.limitBytes(text)).toBe(bytes);
  });

  test.each(['0.5', '0', '1025', 'abc', '1e2', '0x10', '-1', '1,5'])('limit %j is refused before anything is written', (text) => {
    expect(() => rules.limitBytes(text)).toThrow(rules.LIMIT_REFUSAL);
  });

  test.each([
    [0, ''],
    [1610612736, '1.5'],
    [1073741824, '1'],
    [10737418240, '10'],
  ])('%d bytes show as %j', (bytes, text) => {
    expect(rules.limitText(bytes)).toBe(text);
  });

  test.each([
    ['22:00-07:00', '22:00-07:00'],
    [' 09:30-17:45 ', '09:30-17:45'],
    ['', ''],
  ])('training hours %j are saved as %j', (text, saved) => {
    expect(rules.trainingWindow(text)).toBe(saved);
  });

  test.each(['24:00-07:00', '7:00-09:00', '22:00–07:00', '22:60-07:00', '22:00'])('training hours %j are refused', (text) => {
    expect(() => rules.trainingWindow(text)).toThrow(rules.WINDOW_REFUSAL);
  });

  test('a field the company locked keeps its saved value, even when edited into something invalid', () => {
    const saved = controls({ trainingWindow: '01:00-05:00', trainingDiskLimitBytes: 5 * 2 ** 30, lockedKeys: ['trainingWindow', 'trainingDiskLimitBytes'] });
    const texts = { ...rules.textsFor(saved), trainingWindow: 'whenever', trainingDiskLimitBytes: '9999', trainingMemoryLimitBytes: '8' };
    expect(rules.savePatch(saved, { localTrainingEnabled: true }, texts)).toEqual({
      localTrainingEnabled: true,
      trainingWindow: '01:00-05:00',
      trainingDiskLimitBytes: 5 * 2 ** 30,
      trainingMemoryLimitBytes: 8 * 2 ** 30,
      modelCacheLimitBytes: 0,
      modelCacheMinFreeBytes: 0,
    });
  });

  test('dirty: a switch that differs from the saved value, or a text that differs from its shown form', () => {
    const saved = controls({ privateInferenceEnabled: true, modelCacheLimitBytes: 1610612736 });
    const texts = rules.textsFor(saved);
    expect(rules.isDirty(saved, {}, texts)).toBe(false);
    expect(rules.isDirty(saved, { privateInferenceEnabled: true }, texts)).toBe(false);
    expect(rules.isDirty(saved, { privateInferenceEnabled: false }, texts)).toBe(true);
    expect(rules.isDirty(saved, {}, { ...texts, modelCacheLimitBytes: '1.50' })).toBe(true);
  });

  test('runtime pack pills: the words, the tone, and nothing for packs this computer cannot run', () => {
    const pack = (name: string, state: string) => ({ name, state, release: '', detail: '', updatedAt: 0 });
    expect(
      rules.packPills([pack('exo', 'installed'), pack('mlx', 'waiting_for_sign_in'), pack('tts', 'error'), pack('x', 'unsupported'), pack('y', 'not_installed')]),
    ).toEqual([
      { text: 'exo: installed', tone: 'on' },
      { text: 'mlx: waiting for sign-in', tone: 'default' },
      { text: 'tts: error', tone: 'warn' },
      { text: 'y: not installed', tone: 'default' },
    ]);
  });
});

describe('the Local AI card', () => {
  const full = (patch: Partial<HostControls> = {}): HostControls => ({ ...HostControlsSchema.absent, ...controls(patch) });

  async function openCard(saved: HostControls) {
    shell.replies.host_controls = () => saved;
    await act(async () => {
      await controlsStore.refreshControls();
    });
    const view = withDashboard(<LocalAiCard />, { status: enrolledMac() });
    fireEvent.click(screen.getByRole('button', { name: 'Advanced limits and runtime details' }));
    const sheet = screen.getByRole('dialog', { name: 'Advanced limits and runtime details' });
    return { view, sheet };
  }

  test('switches and limits are saved together through the controls, after the save button', async () => {
    const saved = full({ privateInferenceEnabled: true });
    shell.replies.update_host_controls = (args) => args.controls;
    const { sheet } = await openCard(saved);
    fireEvent.change(within(sheet).getByLabelText('Training memory (GB)'), { target: { value: '1' } });
    fireEvent.change(within(sheet).getByLabelText('Training hours'), { target: { value: ' 22:00-07:00 ' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Train models here' }));
    expect(shell.calls('update_host_controls')).toEqual([]);
    expect(within(sheet).getByText('Unsaved changes for local AI.')).toBeTruthy();
    fireEvent.click(within(sheet).getByRole('button', { name: 'Save changes' }));
    await settle();
    const [write] = shell.calls('update_host_controls') as Array<{ controls: HostControls; expectedControls: HostControls }>;
    expect(write.expectedControls).toEqual(saved);
    expect(write.controls).toMatchObject({
      localTrainingEnabled: true,
      privateInferenceEnabled: true,
      trainingMemoryLimitBytes: 1073741824,
      trainingWindow: '22:00-07:00',
    });
    expect(toasts).toEqual([['success', "This Host's local settings were updated."]]);
    expect(screen.queryByText('Unsaved changes for local AI.')).toBeNull();
  });

  test('a limit out of range stops the save with its sentence and keeps the edits', async () => {
    const { sheet } = await openCard(full());
    const field = within(sheet).getByLabelText<HTMLInputElement>('Training disk (GB)');
    fireEvent.change(field, { target: { value: '0.5' } });
    fireEvent.click(within(sheet).getByRole('button', { name: 'Save changes' }));
    await settle();
    expect(shell.calls('update_host_controls')).toEqual([]);
    expect(toasts).toEqual([['error', 'Resource limits must be blank or between 1 and 1024 GB.']]);
    expect(field.value).toBe('0.5');
    fireEvent.click(within(sheet).getByRole('button', { name: 'Discard' }));
    expect(field.value).toBe('');
  });

  test('a company-locked field is read-only and says so; a saved cache limit shows in GB', async () => {
    const { sheet } = await openCard(full({ lockedKeys: ['trainingWindow'], trainingWindow: '01:00-05:00', modelCacheLimitBytes: 1610612736 }));
    const hours = within(sheet).getByLabelText<HTMLInputElement>('Training hours');
    expect(hours.readOnly).toBe(true);
    expect(hours.getAttribute('aria-describedby')).toBe('company-trainingWindow training-hours-description');
    expect(sheet.querySelector('#company-trainingWindow')?.textContent).toBe('Set by your company');
    expect(within(sheet).getByLabelText<HTMLInputElement>('Model cache limit (GB)').value).toBe('1.5');
  });

  test('a value from outside shows cleaned in its field; what is kept and sent back is the value as it came', async () => {
    const hours = '22:00\u202E-07:00 \u001b[31m';
    const saved = full({ lockedKeys: ['trainingWindow'], trainingWindow: hours });
    shell.replies.update_host_controls = (args) => args.controls;
    const { sheet } = await openCard(saved);
    expect(within(sheet).getByLabelText<HTMLInputElement>('Training hours').value).toBe('22:00\uFFFD-07:00 \uFFFD[31m');
    fireEvent.click(screen.getByRole('switch', { name: 'Train models here' }));
    fireEvent.click(within(sheet).getByRole('button', { name: 'Save changes' }));
    await settle();
    const [write] = shell.calls('update_host_controls') as Array<{ controls: HostControls; expectedControls: HostControls }>;
    expect(write.expectedControls.trainingWindow).toBe(hours);
    expect(write.controls.trainingWindow).toBe(hours);
  });

  test('a controls read that breaks its record writes nothing the owner did not set', async () => {
    const saved = full({ privateInferenceEnabled: true });
    shell.replies.update_host_controls = (args) => args.controls;
    const { sheet } = await openCard(saved);
    // The back end's next read lacks the local models switch: its stand-in "off" is no fact.
    const broken: Record<string, unknown> = { ...saved };
    delete broken.privateInferenceEnabled;
    shell.replies.host_controls = () => broken;
    fireEvent.change(within(sheet).getByLabelText('Training memory (GB)'), { target: { value: '2' } });
    fireEvent.click(within(sheet).getByRole('button', { name: 'Save changes' }));
    await settle();
    expect(shell.calls('update_host_controls')).toEqual([]);
    expect(toasts).toEqual([['error', 'Vantor Host sent an unexpected reply to host_controls.']]);
    // The save can be made again once a read matches.
    shell.replies.host_controls = () => saved;
    fireEvent.click(within(sheet).getByRole('button', { name: 'Save changes' }));
    await settle();
    const [write] = shell.calls('update_host_controls') as Array<{ controls: HostControls }>;
    expect(write.controls).toMatchObject({ privateInferenceEnabled: true, trainingMemoryLimitBytes: 2 * 2 ** 30 });
  });

  test('signed out, the card only says to sign in', () => {
    withDashboard(<LocalAiCard />, { status: enrolledMac({ signedIn: false }) });
    expect(screen.getByText('Sign in to manage private models.')).toBeTruthy();
    expect(screen.queryByRole('switch')).toBeNull();
  });
});

describe('the speech card', () => {
  const voice = (patch: Partial<VoiceStatus> = {}): VoiceStatus => ({
    state: 'ready',
    detail: 'Local voice is running.',
    release: '2026.02.1',
    hostName: '',
    supported: true,
    installed: true,
    ready: true,
    updateAutomatically: true,
    downloadPercent: null,
    ...patch,
  });
  const card = (v: VoiceStatus, dataHomeLocal = true, patch = {}) =>
    withDashboard(<SpeechCard dataHomeLocal={dataHomeLocal} />, { status: enrolledMac({ voice: v, ...patch }) });

  test('not shown for a voice that is not installed', () => {
    const { container } = card(voice({ installed: false }));
    expect(container.textContent).toBe('');
  });

  test.each([
    ['ready, data home here', voice(), true, {}, 'Check for updates', false],
    ['not ready', voice({ ready: false, state: 'needs_attention' }), true, {}, 'Repair voice', false],
    ['no data home here, even for an owner', voice({ ready: false }), false, {}, 'Repair voice', true],
    ['a member of the workspace', voice(), true, { role: 'member' }, 'Check for updates', true],
    ['unsupported', voice({ supported: false }), true, {}, 'Check for updates', true],
    ['downloading', voice({ state: 'downloading', downloadPercent: 42, ready: false }), true, {}, 'Setting up…', true],
  ] as const)('%s: the primary button', (_name, v, local, patch, label, disabled) => {
    card(v, local, patch);
    const button = screen.getByRole<HTMLButtonElement>('button', { name: label });
    expect(button.disabled).toBe(disabled);
  });

  test('the status line, with the download percent, and Cancel setup while it works', () => {
    card(voice({ state: 'downloading', ready: false, detail: 'Downloading the supported English voice bundle…', downloadPercent: 42 }));
    expect(screen.getByRole('status').textContent).toBe('Downloading the supported English voice bundle… 42%');
    expect(screen.getByRole('button', { name: 'Cancel setup' })).toBeTruthy();
  });

  test('repair sends the checkbox, shows a failure on the card and reads the status again', async () => {
    shell.replies.install_voice = () => {
      throw 'Local Voice download failed';
    };
    card(voice({ ready: false, updateAutomatically: false }));
    fireEvent.click(screen.getByRole('button', { name: 'Repair voice' }));
    await settle();
    expect(shell.calls('install_voice')).toEqual([{ automaticUpdates: false }]);
    expect(screen.getByRole('alert').textContent).toBe('Local Voice download failed');
    expect(shell.calls('host_status').length).toBeGreaterThan(0);
  });

  test('a refused automatic-update change puts the checkbox back', async () => {
    shell.replies.set_voice_automatic_updates = () => {
      throw 'voice settings are read-only';
    };
    card(voice({ updateAutomatically: true }));
    const box = screen.getByRole<HTMLInputElement>('checkbox', { name: 'Keep voice updated when I open Vantor Host' });
    fireEvent.click(box);
    await settle();
    expect(shell.calls('set_voice_automatic_updates')).toEqual([{ enabled: false }]);
    expect(box.checked).toBe(true);
    expect(screen.getByRole('alert').textContent).toBe('voice settings are read-only');
  });

  test('removing asks first and removes only on yes', async () => {
    shell.replies.remove_voice = () => voice({ installed: false });
    card(voice());
    shell.answers.push('No');
    fireEvent.click(screen.getByRole('button', { name: 'Remove voice' }));
    await settle();
    expect(shell.calls('remove_voice')).toEqual([]);
    expect(shell.dialogs[0]).toMatchObject({ title: 'Remove voice from this computer?', buttons: 'YesNo' });
    shell.answers.push('Yes');
    fireEvent.click(screen.getByRole('button', { name: 'Remove voice' }));
    await settle();
    expect(shell.calls('remove_voice')).toEqual([{}]);
  });

  test('a removal, asked or running, holds the buttons without saying it sets up', async () => {
    const message = window.__vantor!.message.bind(window.__vantor);
    let answer!: (label: string) => void;
    window.__vantor!.message = () => new Promise((resolve) => (answer = resolve));
    let finish!: () => void;
    shell.replies.remove_voice = () => new Promise((resolve) => (finish = () => resolve(voice({ installed: false }))));
    try {
      card(voice());
      fireEvent.click(screen.getByRole('button', { name: 'Remove voice' }));
      const held = () => {
        expect(screen.queryByRole('button', { name: 'Setting up…' })).toBeNull();
        expect(screen.queryByRole('button', { name: 'Cancel setup' })).toBeNull();
        expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Check for updates' }).disabled).toBe(true);
        expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Remove voice' }).disabled).toBe(true);
      };
      await settle();
      held();
      answer('Yes');
      await settle();
      expect(shell.calls('remove_voice')).toEqual([{}]);
      held();
      finish();
      await settle();
    } finally {
      window.__vantor!.message = message;
    }
  });
});
