import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

const toasts: Array<[string, string]> = [];
vi.mock('../src/components/toasts', () => ({
  toastSuccess: (text: string) => toasts.push(['success', text]),
  toastError: (text: string) => toasts.push(['error', text]),
  ToastPresenter: () => null,
}));
const sent: string[] = [];
let replies: Record<string, () => unknown> = {};
let dialogAnswer: () => Promise<string> = async () => 'Later';
const dialogs: Array<{ text: string; title?: string; buttons?: unknown }> = [];
const listeners = new Map<string, (payload: unknown) => void>();
vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: vi.fn(async (command: string) => {
    sent.push(command);
    return replies[command]();
  }),
  showMessage: vi.fn(async (text: string, title?: string, _kind?: string, buttons?: unknown) => {
    dialogs.push({ text, title, buttons });
    return dialogAnswer();
  }),
  subscribeEvent: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  }),
}));

const { UpdateCheck } = await import('../src/screens/dashboard/UpdateCheck');

beforeEach(() => {
  toasts.length = 0;
  sent.length = 0;
  dialogs.length = 0;
  replies = {};
});
afterEach(() => cleanup());

const line = () => screen.getByRole('button', { name: 'Check for updates' }).parentElement!.textContent;
const press = () => act(async () => fireEvent.click(screen.getByRole('button', { name: 'Check for updates' })));
const available = { available: true, currentVersion: '1.0.0', latestVersion: '1.1.0', notes: null };

describe('update check', () => {
  test('up to date, and later', async () => {
    replies.check_for_update = () => ({ available: false, currentVersion: '1.0.0', latestVersion: '1.0.0', notes: null });
    render(<UpdateCheck />);
    await press();
    expect(line()).toBe('Check for updates — up to date (v1.0.0)');
    replies.check_for_update = () => available;
    dialogAnswer = async () => 'Later';
    await press();
    expect(dialogs[0]).toMatchObject({ title: 'Update available', buttons: { ok: 'Install', cancel: 'Later' } });
    expect(line()).toBe('Check for updates — v1.1.0 available');
    expect(sent).not.toContain('install_update');
  });

  test('install follows the download, ignores a second start, and stops listening at the end', async () => {
    let finish!: (reason: unknown) => void;
    replies.check_for_update = () => available;
    replies.install_update = () => new Promise((_, reject) => (finish = reject));
    dialogAnswer = async () => 'Install';
    render(<UpdateCheck />);
    await press();
    expect(line()).toBe('Check for updates — downloading…');
    act(() => listeners.get('update://progress')!({ downloaded: 25, total: 100 }));
    expect(line()).toBe('Check for updates — downloading… 25%');
    act(() => listeners.get('update://progress')!({ downloaded: 5 * 1_048_576, total: 0 }));
    expect(line()).toBe('Check for updates — downloading… 5 MB');
    // The tray's "Check for Updates…" while one runs does nothing.
    act(() => listeners.get('tray://check-update')!(null));
    await press();
    expect(sent.filter((c) => c === 'check_for_update')).toHaveLength(1);
    await act(async () => finish('signature check failed'));
    expect(line()).toBe('Check for updates');
    expect(toasts).toEqual([['error', 'Update check failed: signature check failed']]);
    expect(listeners.has('update://progress')).toBe(false);
  });

  test('the tray item starts a check as the link does', async () => {
    replies.check_for_update = () => Promise.reject('offline');
    render(<UpdateCheck />);
    await act(async () => undefined);
    await act(async () => listeners.get('tray://check-update')!(null));
    expect(sent).toEqual(['check_for_update']);
    expect(toasts).toEqual([['error', 'Update check failed: offline']]);
  });
});
