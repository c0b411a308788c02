// The dashboard's reads over time, with fake timers and a scripted back end.
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { EnvironmentInstallStatusSchema, type HostStatus } from '../src/records';
import { companyEnrollment, controls, enrolledMac, hostStatus, network } from './fixtures';

vi.mock('../src/components/toasts', () => ({ toastSuccess: vi.fn(), toastError: vi.fn(), ToastPresenter: () => null }));
const log: Array<[number, string]> = [];
const listeners: Record<string, (payload: unknown) => void> = {};
let replies: Record<string, () => unknown> = {};
vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: vi.fn(async (command: string) => {
    log.push([Date.now(), command]);
    const reply = replies[command];
    if (!reply) throw `no reply for ${command}`;
    return reply();
  }),
  subscribeEvent: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    listeners[event] = handler;
    return () => undefined;
  }),
  readAppVersion: vi.fn(async () => '1.0.0'),
}));

let t0 = 0;
beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  log.length = 0;
  localStorage.clear();
  document.body.innerHTML = '<div id="root"></div>';
  t0 = Date.now();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function backEnd(status: () => HostStatus, more: Record<string, () => unknown> = {}) {
  replies = {
    host_status: status,
    list_vms: () => [],
    private_network_status: () => network(),
    glassport_status: () => ({ helperPresent: true, granted: false, inputGranted: false, identity: null, detail: '' }),
    host_controls: () => controls(),
    setup_environments: () => ({ profiles: [] }),
    setup_linux_environment_status: () => ({ ...EnvironmentInstallStatusSchema.absent, phase: 'idle' }),
    host_activity_status: () => ({ version: 1, state: 'idle', activities: [], unavailable: [], paused: false }),
    host_auth_state: () => null,
    report_ui_signal: () => null,
    ...more,
  };
}

async function mount(ms: number) {
  const { Dashboard } = await import('../src/screens/dashboard/Dashboard');
  render(<Dashboard />, { container: document.getElementById('root')! });
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

const readsOf = (command: string) => log.filter(([, c]) => c === command).map(([t]) => Math.round((t - t0) / 100) * 100);

describe('dashboard reads', () => {
  test('a host another account holds is read again every 5 s; a healthy one is not', async () => {
    backEnd(() => enrolledMac({ enrollment: 'foreign' }));
    await mount(11_000);
    expect(readsOf('host_status')).toEqual([0, 5_000, 10_000]);
  });

  test('a healthy host reads its status once and asks for its authorisation every 15 s; "revoked" reads the status again', async () => {
    let auth: string | null = null;
    backEnd(() => enrolledMac({ authState: auth }), { host_auth_state: () => auth });
    await mount(16_000);
    expect(readsOf('host_status')).toEqual([0]);
    expect(readsOf('host_auth_state')).toEqual([0, 15_000]);
    auth = 'revoked';
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    // The status now says revoked: the authorisation poll ends and the status poll begins.
    expect(readsOf('host_status')).toEqual([0, 30_000, 35_000]);
    expect(readsOf('host_auth_state')).toEqual([0, 15_000, 30_000]);
  });

  test('a company computer waiting for approval watches its enrollment and reads everything when it moves', async () => {
    let enrollment = companyEnrollment({ state: 'waiting_for_approval', source: 'mdm' });
    backEnd(() => hostStatus({ companyEnrollment: enrollment }), { host_controls: () => controls({ enrollment }) });
    await mount(10_500);
    expect(readsOf('host_status')).toEqual([0]);
    expect(readsOf('host_controls').length).toBeGreaterThanOrEqual(3);
    enrollment = companyEnrollment({ state: 'approved', source: 'mdm', hostId: 'host_1' });
    const statusBefore = readsOf('host_status').length;
    // The controls see the approval before the status has been read again.
    replies.host_status = () => hostStatus({ companyEnrollment: companyEnrollment({ state: 'waiting_for_approval', source: 'mdm' }) });
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(readsOf('host_status').length).toBe(statusBefore + 1);
  });

  test('a fresh Mac latches the setup once everything was read; a finished one writes its completed mark', async () => {
    backEnd(() => hostStatus());
    await mount(100);
    expect(document.querySelector('.vantor-shell')!.getAttribute('data-setup')).toBe('true');
    cleanup();
    vi.resetModules();
    backEnd(() => enrolledMac(), { setup_environments: () => ({ profiles: [{ guest_profile: 'ubuntu-26.04-arm64', installed: true, qualified: true, release: 'r', removable: false }] }) });
    await mount(100);
    expect(document.querySelector('.vantor-shell')!.hasAttribute('data-setup')).toBe(false);
    expect(localStorage.getItem('setupCompleted:host_1')).toBe('1');
  });
});

test('a settings file that cannot be read is no new computer: no setup, and the card tells what is wrong in the back end’s words', async () => {
  const REFUSAL = 'the host settings file /home/ada/.quorl/host_daemon.json is damaged: unexpected end of input';
  backEnd(() => hostStatus({ enrollment: 'unknown', daemonRunning: false }), {
    host_controls: () => {
      throw REFUSAL;
    },
  });
  await mount(100);
  expect(document.querySelector('.vantor-shell')!.hasAttribute('data-setup')).toBe(false);
  const card = document.querySelector('[aria-labelledby="settings-refused-title"]')!;
  expect(card.textContent).toContain('This Mac’s Host settings can’t be read');
  expect(card.textContent).toContain(REFUSAL);
  expect(document.body.textContent).not.toContain('What should this Mac do?');
});

// A repair of a refused settings file that fails (the registration answered 503 after the file was
// set aside) leaves a computer without a host id: the owner is told why and where the file went, on
// the dashboard, and is not taken for a new Mac until that is dismissed.
test('a failed repair is shown where the owner looks once the refused file is gone, and holds the setup back', async () => {
  const REFUSAL = 'the host settings file /home/ada/.quorl/host_daemon.json is damaged: unexpected end of input';
  const FAILURE =
    'register host returned 503 Service Unavailable; the refused host settings file was kept aside unchanged as /home/ada/.quorl/host_daemon.json.refused-20261217T050000.000000Z';
  let fileGone = false;
  backEnd(() => hostStatus({ enrollment: fileGone ? 'unenrolled' : 'unknown', signedIn: true, email: 'ada@example.com' }), {
    host_controls: () => {
      if (!fileGone) throw REFUSAL;
      return controls();
    },
    enroll_host: () => {
      if (fileGone) throw 'register host returned 503 Service Unavailable again';
      fileGone = true;
      throw FAILURE;
    },
  });
  await mount(100);
  const shell = () => document.querySelector('.vantor-shell')!;
  const { fireEvent, screen } = await import('@testing-library/react');
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Set up this Mac again' })));
  await act(() => vi.advanceTimersByTimeAsync(15_000));
  expect(document.querySelector('[aria-labelledby="settings-refused-title"]')).toBeNull();
  const note = document.querySelector('[aria-labelledby="repair-note-title"]')!;
  expect(note.textContent).toContain('Setting up this Mac again didn’t finish');
  expect(note.textContent).toContain(FAILURE);
  expect(shell().hasAttribute('data-setup')).toBe(false);
  expect(document.body.textContent).not.toContain('What should this Mac do?');

  // A second attempt fails without a file left to move: the words say where the first put it.
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Set up this Mac again' })));
  await act(() => vi.advanceTimersByTimeAsync(15_000));
  const again = document.querySelector('[aria-labelledby="repair-note-title"]')!;
  expect(again.textContent).toContain('register host returned 503 Service Unavailable again');
  expect(again.textContent).toContain(
    'Vantor Host kept the settings file it couldn’t read aside, unchanged, as /home/ada/.quorl/host_daemon.json.refused-20261217T050000.000000Z, for support.',
  );

  // Read and dismissed: nothing starts. The Mac that was registered is no new one; the Account
  // card offers to set it up again, when the owner asks.
  const registrations = log.filter(([, c]) => c === 'enroll_host').length;
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Dismiss' })));
  await act(() => vi.advanceTimersByTimeAsync(60_000));
  expect(document.querySelector('[aria-labelledby="repair-note-title"]')).toBeNull();
  expect(shell().hasAttribute('data-setup')).toBe(false);
  expect(log.filter(([, c]) => c === 'enroll_host')).toHaveLength(registrations);
  expect(document.querySelector('[aria-labelledby="account-title"]')!.textContent).toContain('Set up this Mac');
});

test('forgetting a refused registration says where the settings file was kept', async () => {
  const REFUSAL = 'the host settings file /home/ada/.quorl/host_daemon.json is damaged: unexpected end of input';
  const ASIDE = '/home/ada/.quorl/host_daemon.json.refused-20261217T050000.000000Z';
  let fileGone = false;
  backEnd(() => hostStatus({ enrollment: fileGone ? 'unenrolled' : 'unknown' }), {
    host_controls: () => {
      if (!fileGone) throw REFUSAL;
      return controls();
    },
    forget_enrollment: () => {
      fileGone = true;
      return { ...hostStatus({ enrollment: 'unenrolled' }), settingsSetAside: ASIDE };
    },
  });
  await mount(100);
  const { fireEvent, screen } = await import('@testing-library/react');
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Forget old registration' })));
  await act(() => vi.advanceTimersByTimeAsync(1_000));
  const note = document.querySelector('[aria-labelledby="repair-note-title"]')!;
  expect(note.textContent).toContain(`Vantor Host kept the settings file it couldn’t read aside, unchanged, as ${ASIDE}, for support.`);
});

// The desktop shell shows the window once the page has no read outstanding and its document has
// stayed unchanged for a moment: the screen the last reply brings must be the one that stays.
test('the reply that completes a fresh Mac\'s reads brings the setup with it, not the dashboard first', async () => {
  let answerControls: (() => void) | null = null;
  backEnd(() => hostStatus(), {
    host_controls: () => new Promise((resolve) => (answerControls = () => resolve(controls()))),
  });
  await mount(100);
  const shell = () => document.querySelector('.vantor-shell')!;
  expect(shell().hasAttribute('data-setup')).toBe(false);
  expect(answerControls).not.toBeNull();
  answerControls!();
  // The reply and what it renders, and nothing the page schedules for later.
  for (let i = 0; i < 20; i++) await Promise.resolve();
  expect(document.querySelector('.vantor-main')!.textContent).not.toBe('');
  expect(shell().getAttribute('data-setup')).toBe('true');
  await act(() => vi.advanceTimersByTimeAsync(100));
  expect(shell().getAttribute('data-setup')).toBe('true');
});

describe('a status read that fails', () => {
  const DOWN = 'host daemon not reachable (error trying to connect: tcp connect error: Connection refused (os error 111))';
  const fail = () => {
    throw DOWN;
  };
  const alertText = () => Array.from(document.querySelectorAll('[role="alert"], [role="status"]')).map((e) => e.textContent ?? '');

  test('keeps the last status on screen, says the read failed, and reads again soon, then less often', async () => {
    localStorage.setItem('setupCompleted:host_1', '1');
    backEnd(() => enrolledMac());
    await mount(100);
    const { refreshStatus } = await import('../src/hostState/data');
    const card = document.getElementById('host-agent');
    expect(card).not.toBeNull();
    replies.host_status = fail;
    const failedAt = Date.now();
    await act(() => refreshStatus());
    expect(alertText()).toContain('Vantor Host couldn’t read this computer’s status. The Vantor Host service isn’t running.');
    // Nothing below the header was made again: the same account and host are still shown.
    expect(document.getElementById('host-agent')).toBe(card);
    expect(document.getElementById('host-app-title')!.parentElement!.textContent).toContain('ada@example.com');
    await act(() => vi.advanceTimersByTimeAsync(125_000));
    const retries = log.filter(([t, c]) => c === 'host_status' && t > failedAt).map(([t]) => Math.round((t - failedAt) / 1_000));
    expect(retries).toEqual([2, 6, 14, 30, 60, 90, 120]);

    // A read that works ends the retries; an e-mail the coordinator could not give is the same account.
    replies.host_status = () => enrolledMac({ email: null });
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    const count = log.filter(([, c]) => c === 'host_status').length;
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(log.filter(([, c]) => c === 'host_status').length).toBe(count);
    expect(alertText().join(' ')).not.toContain('couldn’t read');
    expect(document.getElementById('host-agent')).toBe(card);
  });

  test('a reply that breaks its record is a failed read: the last good status stays, and nothing reads as signed out', async () => {
    localStorage.setItem('setupCompleted:host_1', '1');
    backEnd(() => enrolledMac());
    await mount(100);
    const { refreshStatus } = await import('../src/hostState/data');
    const header = () => document.getElementById('host-app-title')!.parentElement!.textContent;
    replies.host_status = () => ({ ...enrolledMac(), signedIn: 'yes' });
    await act(() => refreshStatus());
    expect(header()).toContain('ada@example.com');
    expect(header()).not.toContain('Not signed in');
    expect(alertText()).toContain('Vantor Host couldn’t read this computer’s status. Vantor Host sent an unexpected reply to host_status.');
    expect(log.filter(([, c]) => c === 'report_ui_signal')).toHaveLength(1);
    // Read again as after any failed read, until a reply matches.
    replies.host_status = () => enrolledMac();
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(alertText().join(' ')).not.toContain('couldn’t read');
  });

  test('the setup keeps its screen and says the read failed', async () => {
    backEnd(() => hostStatus());
    await mount(100);
    const { refreshStatus } = await import('../src/hostState/data');
    expect(document.body.textContent).toContain('What should this Mac do?');
    replies.host_status = fail;
    await act(() => refreshStatus());
    expect(document.body.textContent).toContain('What should this Mac do?');
    expect(alertText()).toContain('Vantor Host couldn’t read this computer’s status. The Vantor Host service isn’t running.');
  });
});

describe('a host service that goes down on a computer seen set up', () => {
  let hidden = false;
  beforeEach(() => {
    hidden = false;
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  });
  afterEach(() => {
    delete (document as { visibilityState?: unknown }).visibilityState;
  });
  const setHidden = async (value: boolean) => {
    hidden = value;
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
      await vi.advanceTimersByTimeAsync(0);
    });
  };

  test('keeps the dashboard, says so, reads again with the back-off, and comes back by itself, also after a hide', async () => {
    localStorage.setItem('setupCompleted:host_1', '1');
    let running = true;
    backEnd(() => enrolledMac({ daemonRunning: running }), { host_controls: () => controls({ hostAgentEnabled: true }) });
    await mount(100);
    const { refreshStatus } = await import('../src/hostState/data');
    const setupShown = () => document.querySelector('.vantor-shell')!.hasAttribute('data-setup');
    const text = () => document.querySelector('main')!.textContent;
    expect(text()).toContain('Mac Host service running');

    // One health read fails.
    running = false;
    const downAt = Date.now();
    await act(() => refreshStatus());
    expect(setupShown()).toBe(false);
    expect(text()).toContain('host service not running');
    expect(text()).toContain('The Host service needs attention before Agents can work here.');
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    const since = (from: number) => log.filter(([t, c]) => c === 'host_status' && t > from).map(([t]) => Math.round((t - from) / 1_000));
    expect(since(downAt)).toEqual([2, 6, 14]);

    // Hidden for five minutes: the view rests, and the service comes back meanwhile.
    await setHidden(true);
    const hiddenAt = Date.now();
    running = true;
    await act(() => vi.advanceTimersByTimeAsync(300_000));
    expect(since(hiddenAt)).toEqual([]);
    expect(setupShown()).toBe(false);
    // Shown: read at once, and the dashboard is whole again; the waiting ends.
    const shownAt = Date.now() - 1;
    await setHidden(false);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(since(shownAt)).toEqual([0]);
    expect(text()).toContain('Mac Host service running');
    expect(text()).not.toContain('host service not running');
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(since(shownAt)).toEqual([0]);
    expect(setupShown()).toBe(false);
  });

  const card = () => document.querySelector('[aria-labelledby="host-service-title"]');
  const setupShown = () => document.querySelector('.vantor-shell')!.hasAttribute('data-setup');

  // Status reads come as often as events bring them (a runtime pack changing each second): only the
  // clock says how long the service has been down.
  test.each([
    ['a personal computer', () => enrolledMac(), 'setupCompleted:host_1'],
    // Nobody signs in on a company computer, and its company's approval is read from the service:
    // while the service is out, a registered computer is all the page knows of it.
    ['a company computer', () => enrolledMac({ signedIn: false, email: null, role: null, enrollment: 'enrolled', ownership: null }), null],
  ])('%s whose service stays down keeps its dashboard and is offered the start after 30 s of the clock, not of reads', async (_name, status, mark) => {
    if (mark) localStorage.setItem(mark, '1');
    let running = true;
    backEnd(() => ({ ...status(), daemonRunning: running }), {
      host_controls: () => controls({ hostAgentEnabled: true }),
      setup_install_daemon: () => {
        running = true;
        return 'installed';
      },
    });
    await mount(100);
    const { refreshStatus } = await import('../src/hostState/data');
    running = false;
    const downAt = Date.now();
    await act(() => refreshStatus());
    for (let second = 1; second < 30; second++) {
      await act(async () => {
        listeners['runtime-pack://changed']?.(null);
        await vi.advanceTimersByTimeAsync(1_000);
      });
      expect(card(), `${second} s`).toBeNull();
    }
    expect(log.filter(([t, c]) => c === 'host_status' && t > downAt).length).toBeGreaterThan(25);
    await act(() => vi.advanceTimersByTimeAsync(1_100));
    expect(card()!.textContent).toContain('The Host service isn’t running');
    expect(setupShown()).toBe(false);
    expect(document.getElementById('host-summary-title')).not.toBeNull();
    // Nothing starts until the owner presses it, however long it waits.
    await act(() => vi.advanceTimersByTimeAsync(300_000));
    expect(log.filter(([, c]) => c === 'setup_install_daemon')).toEqual([]);
    expect(setupShown()).toBe(false);

    const { fireEvent, screen } = await import('@testing-library/react');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start the Host service' })));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(log.filter(([, c]) => c === 'setup_install_daemon')).toHaveLength(1);
    expect(card()).toBeNull();
    expect(document.querySelector('main')!.textContent).toContain('Mac Host service running');
  });

  test('a service that comes back by itself takes the card away, and the dashboard is whole', async () => {
    localStorage.setItem('setupCompleted:host_1', '1');
    let running = false;
    backEnd(() => enrolledMac({ daemonRunning: running }), { host_controls: () => controls({ hostAgentEnabled: true }) });
    await mount(100);
    await act(() => vi.advanceTimersByTimeAsync(31_000));
    expect(card()).not.toBeNull();
    running = true;
    // The next status read, within the longest wait between them.
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(card()).toBeNull();
    expect(setupShown()).toBe(false);
    expect(document.querySelector('main')!.textContent).toContain('Mac Host service running');
    expect(log.filter(([, c]) => c === 'setup_install_daemon')).toEqual([]);
  });

  test.each([
    ['a personal computer', () => enrolledMac({ daemonRunning: false, serviceInstalled: false }), 'setupCompleted:host_1'],
    [
      'a company computer',
      () => enrolledMac({ daemonRunning: false, serviceInstalled: false, signedIn: false, email: null, role: null, enrollment: 'enrolled', ownership: null }),
      null,
    ],
  ])('%s seen set up whose service is not installed is offered the install at once, and nothing starts', async (_name, status, mark) => {
    if (mark) localStorage.setItem(mark, '1');
    backEnd(status, { host_controls: () => controls({ hostAgentEnabled: true }) });
    await mount(100);
    expect(setupShown()).toBe(false);
    expect(card()!.textContent).toContain('The Host service isn’t installed');
    expect(card()!.querySelector('button')!.textContent).toBe('Install the Host service');
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(log.filter(([, c]) => c === 'setup_install_daemon')).toEqual([]);
    expect(setupShown()).toBe(false);
  });

  test('a Linux host keeps its dashboard too, and is told the package repairs its service', async () => {
    localStorage.setItem('setupCompleted:host_1', '1');
    backEnd(() => enrolledMac({ platform: 'linux-x86_64', vmProviderReady: true, daemonRunning: false, serviceInstalled: false }), {
      host_controls: () => controls({ hostAgentEnabled: true }),
    });
    await mount(100);
    expect(setupShown()).toBe(false);
    expect(document.body.textContent).not.toContain('What should this computer do?');
    expect(card()!.textContent).toContain('The Host service is not reachable. Install or repair the Vantor Host package.');
    expect(card()!.querySelector('button')).toBeNull();
  });

  test('a failed start says why in the card and offers it again', async () => {
    localStorage.setItem('setupCompleted:host_1', '1');
    backEnd(() => enrolledMac({ daemonRunning: false, serviceInstalled: false }), {
      host_controls: () => controls({ hostAgentEnabled: true }),
      setup_install_daemon: () => {
        throw 'no space left on device';
      },
    });
    await mount(100);
    const { fireEvent, screen } = await import('@testing-library/react');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Install the Host service' })));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(card()!.textContent).toContain('This Mac needs more free disk space before setup can continue.');
    expect(card()!.textContent).toContain('Try again');
    expect(setupShown()).toBe(false);
  });

  test('a computer never seen set up is taken to the setup, as before', async () => {
    backEnd(() => enrolledMac({ daemonRunning: false }), { host_controls: () => controls({ hostAgentEnabled: true }) });
    await mount(100);
    expect(document.querySelector('.vantor-shell')!.getAttribute('data-setup')).toBe('true');
  });
});
