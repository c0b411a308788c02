import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { controls, companyEnrollment } from './fixtures';

const toasts: Array<[string, string]> = [];
vi.mock('../src/components/toasts', () => ({
  toastSuccess: (text: string) => toasts.push(['success', text]),
  toastError: (text: string) => toasts.push(['error', text]),
  ToastPresenter: () => null,
}));
const logListeners: Array<(e: { payload: unknown }) => void> = [];
vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  subscribeEvent: vi.fn(async (_event: string, handler: (payload: unknown) => void) => {
    const l = (e: { payload: unknown }) => handler(e.payload);
    logListeners.push(l);
    return () => logListeners.splice(logListeners.indexOf(l), 1);
  }),
}));

const { accessRows, companyCap, companySettingsLines, enrollmentDetail, isLocked, isTurnedOff } = await import('../src/screens/company/company');
const { CompanyAccessCard } = await import('../src/screens/company/CompanyAccessCard');
const { CompanyEnrollmentCard } = await import('../src/screens/company/CompanyEnrollmentCard');
const { CompanySetupCard } = await import('../src/screens/company/CompanySetupCard');

beforeEach(() => {
  toasts.length = 0;
});
afterEach(() => cleanup());

describe('company rules', () => {
  test.each([
    ['Your request is waiting. Enroll this computer again.', 'Your request is waiting.'],
    ['  Enroll this computer again.  ', ''],
    ['Enroll this computer again. Then wait.', 'Enroll this computer again. Then wait.'],
    ['Token expired.\nEnroll this computer again.\n', 'Token expired.'],
  ])('enrollment detail %j', (detail, shown) => {
    expect(enrollmentDetail(detail)).toBe(shown);
  });

  test('turned off, locked and capped only while managed', () => {
    const managed = controls({ managed: true, managedTurnedOff: ['remote_view'], lockedKeys: ['slotCapacity'], managedSlotCapacity: 1 });
    expect([isTurnedOff(managed, 'remote_view'), isTurnedOff(managed, 'host_agent'), isLocked(managed, 'slotCapacity')]).toEqual([true, false, true]);
    const unmanaged = { ...managed, managed: false };
    expect([isTurnedOff(unmanaged, 'remote_view'), isLocked(unmanaged, 'slotCapacity'), companyCap(unmanaged, 4)]).toEqual([false, false, 4]);
    expect([companyCap(managed, 4), companyCap(managed, 0), companyCap({ ...managed, managedSlotCapacity: -3 }, 4)]).toEqual([1, 0, 0]);
  });

  test('settings lines, with names for known keys and the keys themselves otherwise', () => {
    const c = controls({
      managed: true,
      managedTurnedOff: ['remote_control', 'oversight', 'future_thing'],
      lockedKeys: ['trainingWindow', 'slotCapacity'],
      managedSlotCapacity: 1,
      dedicatedAgentComputer: true,
      uninstallAllowed: false,
    });
    expect(companySettingsLines(c)).toEqual([
      'Turned off: Controlling this computer, Unattended observation, future_thing.',
      'Set by your company: Training hours, Agent computers on this computer.',
      'Your company allows at most 1 Agent on this computer.',
      'Your company’s device management marks this a dedicated Agent computer.',
      'Your company asks that Vantor Host stay installed on this computer.',
      'You can always turn off anything that lets Agents see or use this computer.',
    ]);
    expect(companySettingsLines(controls({ managed: true, managedSlotCapacity: 3 }))).toContain('Your company allows at most 3 Agents on this computer.');
    expect(companySettingsLines(controls({ managedProblems: ['bad key'], managedTurnedOff: ['x'] }))).toEqual([]);
  });

  test.each([
    ['nothing on', {}, []],
    ['only remote control', { remoteControlEnabled: true }, ['remote-control']],
    ['all three', { hostAgentEnabled: true, remoteViewEnabled: true, remoteControlEnabled: true }, ['host-agent', 'remote-view', 'remote-control']],
  ])('access rows: %s', (_name, patch, ids) => {
    expect(accessRows(controls(patch)).map((r) => r.id)).toEqual(ids);
  });
});

describe('company access card', () => {
  test('switching remote control off leaves remote view alone; switching view off takes control and semantic access too', async () => {
    const updates: unknown[] = [];
    const update = vi.fn(async (patch: unknown) => updates.push(patch));
    const { rerender } = render(<CompanyAccessCard controls={controls({ remoteControlEnabled: true })} updateControls={update} />);
    expect(screen.getAllByRole('switch')).toHaveLength(1);
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: 'Controlling this computer' })));
    rerender(<CompanyAccessCard controls={controls({ remoteViewEnabled: true, remoteControlEnabled: true })} updateControls={update} />);
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: 'Viewing this computer’s screen' })));
    expect(updates).toEqual([
      { remoteControlEnabled: false },
      { remoteViewEnabled: false, remoteControlEnabled: false, remoteSemanticAccessUntil: 0 },
    ]);
    expect(toasts).toEqual([
      ['success', 'Controlling this computer is off.'],
      ['success', 'Viewing this computer’s screen is off.'],
    ]);
  });

  test('while one row writes every switch is disabled; a refusal is an error toast', async () => {
    let refuse!: (reason: unknown) => void;
    const update = vi.fn(() => new Promise((_, r) => (refuse = r)));
    render(<CompanyAccessCard controls={controls({ hostAgentEnabled: true, remoteViewEnabled: true })} updateControls={update} />);
    fireEvent.click(screen.getByRole('switch', { name: 'Use this computer as an Agent' }));
    expect(screen.getAllByRole('switch').map((s) => (s as HTMLButtonElement).disabled)).toEqual([true, true]);
    await act(async () => refuse('Vantor Host is being removed from this Mac.'));
    expect(toasts).toEqual([['error', 'Vantor Host is being removed from this Mac.']]);
    expect(screen.getAllByRole('switch').every((s) => !(s as HTMLButtonElement).disabled)).toBe(true);
  });

  test('shows nothing when no access is on', () => {
    const { container } = render(<CompanyAccessCard controls={controls()} updateControls={vi.fn()} />);
    expect(container.textContent).toBe('');
  });
});

describe('company enrollment card', () => {
  const declined = companyEnrollment({ state: 'declined', detail: 'Declined by ada. Enroll this computer again.' });

  test('"Request again" goes for good when the back end cannot send one', async () => {
    const check = vi.fn(async () => undefined);
    const askAgain = vi.fn(async () => ({ supported: false, enrollment: null }));
    render(<CompanyEnrollmentCard step="declined" enrollment={declined} computerName="" linux={false} onCheck={check} onAskAgain={askAgain} />);
    expect(screen.getByRole('heading', { name: 'An Admin declined this computer' })).toBeTruthy();
    expect(screen.getByText('This Mac', { selector: 'strong' })).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Request again' })));
    expect(screen.queryByRole('button', { name: 'Request again' })).toBeNull();
    expect(screen.queryByText(/Request again sends a new request/)).toBeNull();
    expect(check).not.toHaveBeenCalled();
  });

  test('a supported request checks again; a failure stays under the button', async () => {
    const check = vi.fn(async () => undefined);
    const replies = [() => Promise.resolve({ supported: true, enrollment: null }), () => Promise.reject('token expired')];
    const askAgain = vi.fn(() => replies.shift()!());
    render(<CompanyEnrollmentCard step="enroll-again" enrollment={declined} computerName="Studio" linux onCheck={check} onAskAgain={askAgain} />);
    const button = screen.getByRole('button', { name: 'Request again' });
    // Outlined, so that it reads as a button on the box's own colour.
    expect(button.className).toContain('vantor-btn-outline');
    await act(async () => fireEvent.click(button));
    expect(check).toHaveBeenCalledTimes(1);
    // The request may not change what the card shows until an Admin acts: the press says it was sent.
    expect(screen.getByText(/^New request sent\./).getAttribute('role')).toBe('status');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Request again' })));
    expect(screen.getByText('token expired')).toBeTruthy();
    expect(screen.queryByText(/New request sent/)).toBeNull();
    expect(toasts).toEqual([]);
    // The Linux command to enroll by hand, and the detail without its last sentence.
    expect(screen.getByText(/--token-file - --again/)).toBeTruthy();
    expect(screen.getByText('Declined by ada.')).toBeTruthy();
  });
});

describe('company setup card', () => {
  const props = {
    detail: '',
    computerName: 'Studio',
    onAskToJoin: vi.fn(async () => undefined),
    onSignInInstead: vi.fn(),
  };

  test('setting up with the service down starts once by itself, and not again on a refresh', async () => {
    const setUp = vi.fn(async () => undefined);
    const { rerender } = render(<CompanySetupCard {...props} step="setting-up" serviceRunning={false} onSetUp={setUp} />);
    await act(async () => undefined);
    rerender(<CompanySetupCard {...props} step="setting-up" serviceRunning={false} onSetUp={setUp} />);
    await act(async () => undefined);
    expect(setUp).toHaveBeenCalledTimes(1);
    expect(setUp).toHaveBeenCalledWith(false);
    expect(props.onAskToJoin).not.toHaveBeenCalled();
  });

  test('asking to join sets up first only when the service is down, then asks; a failure stays on the card', async () => {
    const setUp = vi.fn(async () => {
      throw 'launchctl bootstrap failed';
    });
    render(<CompanySetupCard {...props} step="ask-first" serviceRunning={false} onSetUp={setUp} />);
    expect(screen.getByRole('heading', { name: 'Join your company’s Vantor workspace?' })).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Ask to join' })));
    expect(setUp).toHaveBeenCalledWith(true);
    expect(screen.getByRole('alert').textContent).toBe('launchctl bootstrap failed');
    // Asking offers no "Try again"; the ask button is the retry.
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
  });

  test('while busy the last setup log line shows', async () => {
    let finish!: () => void;
    const setUp = vi.fn(() => new Promise<void>((r) => (finish = r)));
    render(<CompanySetupCard {...props} step="setting-up" serviceRunning={false} onSetUp={setUp} />);
    await act(async () => undefined);
    act(() => logListeners.forEach((l) => l({ payload: { line: 'Installing the background service…' } })));
    expect(screen.getByText('Installing the background service…')).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Sign in instead' }).disabled).toBe(true);
    await act(async () => finish());
    expect(screen.queryByText('Installing the background service…')).toBeNull();
  });
});
