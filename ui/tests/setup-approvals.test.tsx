import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { bridge, calls } from './scripted-bridge';

vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: (await import('./scripted-bridge')).scriptedInvoke,
}));
vi.mock('../src/components/toasts', () => ({ toastSuccess: () => undefined, toastError: () => undefined, ToastPresenter: () => null }));

const { ApprovalsStep, LOCAL_NETWORK_WAIT_MS } = await import('../src/screens/setup/Approvals');

const protection = (patch: Record<string, unknown> = {}) => ({ supported: true, installed: false, ok: false, lanAccess: true, appliedAt: null, detail: '', ...patch });
const granted = { helperPresent: true, granted: true, inputGranted: true, identity: null, detail: '' };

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

function renderStep(patch: Partial<Parameters<typeof ApprovalsStep>[0]> = {}) {
  const onContinue = vi.fn();
  const refreshAll = vi.fn(async () => undefined);
  const props = {
    choices: { hostAgent: false, pods: true },
    imageReady: false,
    networkConfigured: false,
    networkState: 'approval',
    desktopApprovals: false,
    permissions: granted,
    refreshPermissions: async () => undefined,
    refreshAll,
    onDeferral: () => undefined,
    onContinue,
    onChangeChoices: () => undefined,
    ...patch,
  };
  const view = render(<ApprovalsStep {...props} />);
  return { onContinue, refreshAll, view, props };
}

const row = (title: string) => screen.getByText(title).closest('li')!;

describe('approvals step', () => {
  test('with nothing left to approve and nothing pressed, it continues at once', async () => {
    bridge.script = { guest_network_status: [protection({ supported: false })] };
    const { onContinue } = renderStep({ imageReady: true, networkConfigured: true });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(onContinue).toHaveBeenCalledTimes(1);
  });

  test('after a press the owner continues themselves', async () => {
    bridge.script = {
      guest_network_status: [protection({ supported: false })],
      enroll_host: [{ host_id: 'host_1', created: true, private_network_backend: 'wellmere' }],
    };
    const { onContinue, view, props } = renderStep({ imageReady: true });
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole('button', { name: 'Continue with password' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls('enroll_host').map((c) => c.args)).toEqual([{ attachNetwork: true }]);
    view.rerender(<ApprovalsStep {...props} networkConfigured />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(onContinue).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(onContinue).toHaveBeenCalledTimes(1);
  });

  test('a refusal right after "Ask macOS" waits 60 s for the owner before it shows the settings help', async () => {
    bridge.script = { guest_network_status: [protection({ supported: false })], local_network_access: ['blocked'] };
    renderStep();
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole('button', { name: 'Ask macOS' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(localStorage.getItem('localNetworkAsked')).toBe('1');
    expect(row('Local Network').textContent).toContain('Waiting for your answer in the macOS message…');
    await act(() => vi.advanceTimersByTimeAsync(LOCAL_NETWORK_WAIT_MS - 1_000));
    expect(screen.queryByRole('button', { name: 'Continue without it' })).toBeNull();
    // Meanwhile it was asked again every 3 s.
    expect(calls('local_network_access').length).toBeGreaterThanOrEqual(19);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(row('Local Network').textContent).toContain('turn on Vantor Host in System Settings › Privacy & Security › Local Network');
    fireEvent.click(screen.getByRole('button', { name: 'Continue without it' }));
    expect(row('Local Network').textContent).toContain('Skipped for now. Setting up the Linux image needs it.');
  });

  test('an answer given while macOS waits is taken', async () => {
    bridge.script = { guest_network_status: [protection({ supported: false })], local_network_access: ['blocked', 'blocked', 'allowed'] };
    renderStep();
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole('button', { name: 'Ask macOS' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(() => vi.advanceTimersByTimeAsync(7_000));
    expect(row('Local Network').querySelector('[role="img"]')!.getAttribute('aria-label')).toBe('Approved');
  });

  test('a protection that fails with the network shows in a row of its own; the network is done', async () => {
    bridge.script = {
      guest_network_status: [protection(), protection({ installed: true, ok: false, detail: 'pf rules not loaded' })],
      enroll_host: [
        {
          host_id: 'host_1',
          created: true,
          private_network_backend: 'wellmere',
          home_network_protection: 'failed',
          home_network_protection_error: 'Home network protection needs administrator approval, and the approval was cancelled.',
        },
      ],
    };
    const { view, props, refreshAll } = renderStep({ imageReady: true });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('checkbox', { name: /Also keep Agents off your home network/ })).toHaveProperty('checked', true);
    fireEvent.click(screen.getByRole('button', { name: 'Continue with password' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls('enroll_host').map((c) => c.args)).toEqual([{ attachNetwork: true, protectHomeNetwork: true }]);
    expect(refreshAll).toHaveBeenCalled();
    view.rerender(<ApprovalsStep {...props} networkConfigured />);
    expect(row('Your Mac password for the private network').querySelector('[role="img"]')!.getAttribute('aria-label')).toBe('Approved');
    const own = row('Keep Agents off your home network');
    expect(own.textContent).toContain('The Mac password prompt was cancelled. Nothing changed.');
    expect(own.querySelector('[role="img"]')!.getAttribute('aria-label')).toBe('Needs your attention');
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
  });

  test('an unticked protection is put off, and the prompt asks only for the network', async () => {
    bridge.script = { guest_network_status: [protection()], enroll_host: [{ host_id: 'host_1', created: true, private_network_backend: 'wellmere' }] };
    const { view, props } = renderStep({ imageReady: true });
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole('checkbox', { name: /Also keep Agents off your home network/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Continue with password' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls('enroll_host').map((c) => c.args)).toEqual([{ attachNetwork: true }]);
    view.rerender(<ApprovalsStep {...props} networkConfigured />);
    expect(row('Keep Agents off your home network').textContent).toContain('Skipped for now. You can turn it on in Computers for Agents.');
  });
});
