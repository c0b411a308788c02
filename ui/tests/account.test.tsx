import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { HostStatus } from '../src/records';
import { enrolledMac, hostStatus, network } from './fixtures';

const toasts: Array<[string, string]> = [];
vi.mock('../src/components/toasts', () => ({
  toastSuccess: (text: string) => toasts.push(['success', text]),
  toastError: (text: string) => toasts.push(['error', text]),
  ToastPresenter: () => null,
}));
const sent: Array<[string, unknown]> = [];
let replies: Record<string, () => unknown> = {};
vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: vi.fn(async (command: string, args: unknown) => {
    sent.push([command, args]);
    const reply = replies[command];
    if (!reply) throw `no reply for ${command}`;
    return reply();
  }),
}));

const { networkDetails, stopHostingConfirmed, stillHostingPill } = await import('../src/screens/account/account');
const { AccountCard } = await import('../src/screens/account/AccountCard');
const { RegistrationBlock } = await import('../src/screens/account/RegistrationBlock');
const { RemovedRegistrationCard } = await import('../src/screens/account/RemovedRegistrationCard');
const { SettingsRefusedCard } = await import('../src/screens/account/SettingsRefusedCard');
const { DashboardContext } = await import('../src/hostState/data');
const { derive } = await import('../src/hostState/classify');

beforeEach(() => {
  toasts.length = 0;
  sent.length = 0;
  replies = {};
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const refreshAll = vi.fn(async () => undefined);
const refreshStatus = vi.fn(async () => undefined);

function withDashboard(ui: ReactElement, status: HostStatus) {
  const data = { status: { ok: true as const, value: status }, vms: null, controls: null, environments: null, platformStatus: null };
  const value = {
    data,
    derived: derive(data, { signInInstead: false }),
    version: '1.0.0',
    agentLabel: () => 'Agent',
    flags: { signInInstead: false, setupLatched: false, setupDismissed: false, setupForced: false, uninstallActive: false },
    refreshAll,
    refreshStatus,
    refreshVms: vi.fn(),
    refreshPermissions: vi.fn(),
    refreshEnvironments: vi.fn(),
    refreshImage: vi.fn(),
    openUninstall: vi.fn(),
    setSignInInstead: vi.fn(),
  };
  return render(<DashboardContext.Provider value={value}>{ui}</DashboardContext.Provider>);
}

describe('account rules', () => {
  test.each([
    ['stop hosting', true],
    ['  STOP Hosting \t', true],
    ['stop-hosting', false],
    ['stop  hosting', false],
    ['stop hosting now', false],
    ['', false],
  ])('confirmation %j', (typed, passes) => {
    expect(stopHostingConfirmed(typed)).toBe(passes);
  });

  test('hosting warning keeps one Agent singular', () => {
    expect([stillHostingPill(1), stillHostingPill(2)]).toEqual(['still hosting 1 Agent', 'still hosting 2 Agents']);
  });

  test.each([
    [
      'relay with one peer',
      network({ installed: true, configured: true, connected: true, ip: '100.64.0.7', path: 'relay', relayId: 'fra-1', peerCount: 1 }),
      { pill: { tone: 'on', text: 'connected' }, ip: '100.64.0.7', note: null, path: 'Connected through a relay (fra-1) · 1 other computer' },
    ],
    [
      'direct, controller and discovery down',
      network({ configured: true, path: 'direct', peerCount: 3, controllerReady: false, lighthouseReady: false }),
      {
        pill: { tone: 'warn', text: 'disconnected' },
        path: 'Connected directly · 3 other computers · the network controller is unavailable · discovery is unavailable',
      },
    ],
    [
      'not configured, detail in place of the address',
      network({ detail: 'Vantor Wellmere is not installed; Nebula idle.' }),
      {
        pill: { tone: 'warn', text: 'not configured' },
        ip: null,
        note: 'your private network is not installed; the data plane idle.',
        path: null,
        mode: null,
        profile: null,
        detail: 'your private network is not installed; the data plane idle.',
      },
    ],
    [
      'profile line and modes',
      network({ connected: true, mode: 'local-only', profileGeneration: 4, wellmereVersion: '1.4.2', nebulaVersion: null }),
      { mode: 'Local-only · cloud relays are prohibited', profile: 'profile 4 · service 1.4.2 · path unknown' },
    ],
    ['a hybrid mode', network({ mode: 'hybrid', path: 'unknown' }), { mode: 'Hybrid · direct paths preferred, policy-approved relays available', path: 'Checking the connection' }],
  ])('network details: %s', (_name, n, expected) => {
    expect(networkDetails(n)).toMatchObject(expected);
  });
});

describe('account card', () => {
  test('signed out: one button per provider offered; each signs in and reads everything again', async () => {
    replies.coordinator_sign_in = () => hostStatus({ signedIn: true });
    withDashboard(<AccountCard />, hostStatus({ providers: { google: true, apple: false, email: true }, hostId: 'h', hostedAgents: 2 }));
    expect(screen.getAllByRole('button').map((b) => b.textContent?.trim())).toEqual(['Google', 'Email']);
    expect(screen.getByText('still hosting 2 Agents')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Email' })));
    expect(sent).toEqual([['coordinator_sign_in', { provider: 'email' }]]);
    expect(refreshAll).toHaveBeenCalled();
  });

  test('both Account cards show the one waiting sign-in; Cancel ends it with no toast', async () => {
    let reject: (reason: string) => void = () => undefined;
    replies.coordinator_sign_in = () => new Promise((_resolve, fail) => (reject = fail));
    replies.cancel_sign_in = () => {
      reject('Sign-in was cancelled.');
      return null;
    };
    // The dashboard's card and the Advanced sheet's.
    withDashboard(
      <>
        <AccountCard />
        <AccountCard />
      </>,
      hostStatus({ providers: { google: true, apple: true, email: false } }),
    );
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: 'Google' })[0]));
    for (const google of screen.getAllByRole('button', { name: 'Google' })) {
      expect([google.hasAttribute('disabled'), google.getAttribute('aria-busy')]).toEqual([true, 'true']);
    }
    expect(screen.getAllByRole('button', { name: 'Apple' }).every((b) => b.hasAttribute('disabled'))).toBe(true);
    expect(screen.getAllByText('Finish signing in in your browser…')).toHaveLength(2);
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: 'Cancel' })[1]));
    expect(sent).toEqual([
      ['coordinator_sign_in', { provider: 'google' }],
      ['cancel_sign_in', {}],
    ]);
    expect(screen.queryByText('Finish signing in in your browser…')).toBeNull();
    expect(screen.getAllByRole('button', { name: 'Google' }).some((b) => b.hasAttribute('disabled'))).toBe(false);
    expect(toasts).toEqual([]);
  });

  test('a sign-in whose browser could not open says why in a toast', async () => {
    replies.coordinator_sign_in = () => Promise.reject('could not open the browser: xdg-open exited with status 3');
    withDashboard(<AccountCard />, hostStatus());
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Google' })));
    expect(toasts).toEqual([['error', 'could not open the browser: xdg-open exited with status 3']]);
    expect(screen.queryByText('Finish signing in in your browser…')).toBeNull();
  });

  test.each<[string, HostStatus, { setupShows?: boolean; managedMode?: boolean }, string[]]>([
    ['no provider', hostStatus({ providers: { google: false, apple: false, email: false } }), {}, ['Sign-in is temporarily unavailable. Try again shortly.']],
    ['expired session', hostStatus({ sessionExpired: true }), {}, ['Sign-in expired', 'Sign in again to keep managing this Host.']],
    ['expired while the setup shows', hostStatus({ sessionExpired: true }), { setupShows: true }, ['Your sign-in expired — use the setup steps below to sign in again.']],
    ['company computer', hostStatus(), { managedMode: true }, ['This is a company computer, so it runs without anyone signed in. Sign in only to manage its Agents from here.']],
    ['another account', enrolledMac({ enrollment: 'foreign' }), {}, ['managed by a different account', 'Forget old registration', 'Check again']],
    ['signed in, not yet hosting', enrolledMac({ hostId: null, enrollment: 'unenrolled' }), {}, ['This Mac isn\'t hosting Agents yet.', 'Set up this Mac']],
    ['service stopped', enrolledMac({ daemonRunning: false }), {}, ['host service not running', 'Agents can\'t be managed until the Host service is back.']],
  ])('%s', (_name, status, props, texts) => {
    withDashboard(<AccountCard {...props} />, status);
    for (const text of texts) expect(screen.getAllByText(text).length, text).toBeGreaterThan(0);
  });

  test('a missing service is not reported as stopped', () => {
    withDashboard(<AccountCard />, enrolledMac({ daemonRunning: false, serviceInstalled: false }));
    expect(screen.queryByText('host service not running')).toBeNull();
  });
});

describe('stop hosting', () => {
  test('refuses before sending unless the phrase is typed; then stops, polls, and reports done', async () => {
    vi.useFakeTimers();
    const statuses = ['stopping', 'done'];
    replies.decommission_start = () => ({ started: true });
    replies.decommission_status = () => statuses.shift();
    withDashboard(<RegistrationBlock />, enrolledMac());
    expect(screen.getByText('host_1')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove from account…' }));
    const field = screen.getByPlaceholderText('type "stop hosting" to confirm');
    fireEvent.change(field, { target: { value: 'stop-hosting' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Stop hosting' })));
    expect(toasts).toEqual([['error', 'Type "stop hosting" to confirm.']]);
    expect(sent).toEqual([]);

    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.change(field, { target: { value: ' Stop Hosting ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Stop hosting' })));
    expect(sent[0]).toEqual(['decommission_start', { deleteVms: true }]);
    expect(screen.getByRole('status').textContent).toContain('stopping hosting…');
    await act(() => vi.advanceTimersByTimeAsync(3_100));
    expect(sent.filter(([c]) => c === 'decommission_status')).toHaveLength(2);
    expect(toasts.at(-1)).toEqual(['success', 'Removed from account — this Mac no longer hosts Agents.']);
    expect(screen.getByRole('button', { name: 'Remove from account…' })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(sent.filter(([c]) => c === 'decommission_status')).toHaveLength(2);
  });

  test.each<[string, HostStatus, boolean, string[]]>([
    ['not enrolled, signed in', enrolledMac({ hostId: null }), false, ['Not enrolled — use “Set up this Mac” above.']],
    ['not enrolled, signed out', hostStatus(), false, ['Not enrolled.']],
    ['a refused settings file', hostStatus({ enrollment: 'unknown', signedIn: true }), false, ['Unknown — this Mac’s settings can’t be read. The dashboard shows how to repair them.']],
    ['company computer', enrolledMac({ enrollment: 'enrolled' }), true, ['company computer']],
    ['another account', enrolledMac({ enrollment: 'foreign' }), false, ['managed by a different account']],
    ['mine', enrolledMac(), false, ['Re-enroll', 'Remove from account…']],
  ])('registration: %s', (_name, status, company, texts) => {
    withDashboard(<RegistrationBlock companyComputer={company} />, status);
    for (const text of texts) expect(screen.getAllByText(text).length, text).toBeGreaterThan(0);
  });
});

describe('removed registration', () => {
  test('both command buttons wait while either runs; a failure is a toast; everything is read again', async () => {
    let fail!: (reason: unknown) => void;
    replies.enroll_host = () => new Promise((_, r) => (fail = r));
    const onUninstall = vi.fn();
    render(<RemovedRegistrationCard linux={false} signedIn onUninstall={onUninstall} refreshAll={refreshAll} />);
    expect(screen.getByRole('region', { name: 'This Mac was removed' })).toBeTruthy();
    refreshAll.mockClear();
    fireEvent.click(screen.getByRole('button', { name: 'Connect to this account' }));
    await act(async () => undefined);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Forget old registration' }).disabled).toBe(true);
    await act(async () => fail('session expired — sign in again'));
    expect(toasts).toEqual([['error', 'session expired — sign in again']]);
    expect(refreshAll).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Uninstall Vantor Host…' }));
    expect(onUninstall).toHaveBeenCalled();
  });

  test('on Linux: the terminal command instead of the uninstall button', () => {
    render(<RemovedRegistrationCard linux signedIn={false} onUninstall={vi.fn()} refreshAll={refreshAll} />);
    expect(screen.getByText('sudo apt remove vantor-host')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Uninstall Vantor Host…' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Connect to this account' })).toBeNull();
  });
});

describe('a settings file that cannot be read', () => {
  const REFUSAL = 'the host settings file /home/ada/.quorl/host_daemon.json is damaged: unexpected end of input';

  test('says what is wrong in the back end’s words, and offers the repairs; a failed repair says why in the card', async () => {
    let fail!: (reason: unknown) => void;
    replies.forget_enrollment = () => new Promise((_, r) => (fail = r));
    const onUninstall = vi.fn();
    render(<SettingsRefusedCard linux={false} signedIn detail={REFUSAL} onUninstall={onUninstall} refreshAll={refreshAll} />);
    const card = screen.getByRole('region', { name: 'This Mac’s Host settings can’t be read' });
    expect(card.textContent).toContain(REFUSAL);
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Uninstall Vantor Host…', 'Set up this Mac again', 'Forget old registration']);
    refreshAll.mockClear();
    fireEvent.click(screen.getByRole('button', { name: 'Forget old registration' }));
    await act(async () => undefined);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Set up this Mac again' }).disabled).toBe(true);
    await act(async () => fail('forget: the registration could not be checked'));
    expect(screen.getByRole('alert').textContent).toBe('forget: the registration could not be checked');
    expect(toasts).toEqual([]);
    expect(refreshAll).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Uninstall Vantor Host…' }));
    expect(onUninstall).toHaveBeenCalled();
  });

  test('a repair that set the file aside says where it was kept, and tells the dashboard too', async () => {
    const ASIDE = '/home/ada/.quorl/host_daemon.json.refused-20261217T050000.000000Z';
    replies.enroll_host = () => ({ host_id: 'host_2', created: true, private_network_backend: 'wellmere', settings_set_aside: ASIDE });
    const notes: unknown[] = [];
    render(<SettingsRefusedCard linux={false} signedIn detail={REFUSAL} onUninstall={vi.fn()} refreshAll={refreshAll} onNote={(n) => notes.push(n)} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Set up this Mac again' })));
    const kept = `Vantor Host kept the settings file it couldn’t read aside, unchanged, as ${ASIDE}, for support.`;
    expect(screen.getByRole('region').textContent).toContain(kept);
    expect(notes).toEqual([null, { failed: false, text: kept, keptAt: ASIDE }]);
  });

  test('signed out, connecting waits for the sign-in; on Linux the terminal command stands for the uninstall', () => {
    render(<SettingsRefusedCard linux signedIn={false} detail={null} onUninstall={vi.fn()} refreshAll={refreshAll} />);
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Forget old registration']);
    expect(screen.getByText('sudo apt remove vantor-host')).toBeTruthy();
    expect(screen.getByRole('region').textContent).toContain('Sign in and set up this computer again');
  });

  test('the Account card offers no setup of a computer whose registration it cannot read', () => {
    withDashboard(<AccountCard />, hostStatus({ enrollment: 'unknown', signedIn: true, email: 'ada@example.com' }));
    expect(screen.queryByRole('button', { name: 'Set up this Mac' })).toBeNull();
    cleanup();
    withDashboard(<AccountCard />, hostStatus({ enrollment: 'unenrolled', signedIn: true, email: 'ada@example.com' }));
    expect(screen.getByRole('button', { name: 'Set up this Mac' })).toBeTruthy();
  });
});
