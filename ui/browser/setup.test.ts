// The first-run setup on a Mac in the real page against a scripted back end: each screen and step,
// audited in both themes, and used with the keyboard alone.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { calls, startHarness, type Harness, type Reply } from './harness';
import { BOTH, enrolledMac, PODS, signedOut } from './scenarios';
import { expectClean, openScreen, poll } from './screen-page';
import {
  LINUX_IMAGE,
  approvedMac,
  emit,
  freshMac,
  movingComputer,
  movingEnrolledMac,
  patchStatus,
  preparedMac,
  setReply,
  signedInMac,
  tabTo,
  type MovingComputer,
} from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});


const open = (replies: Record<string, Reply>, storage: Record<string, string> = {}) => openScreen(h, replies, { storage });

const walk = (computer: MovingComputer, storage: Record<string, string> = {}) => openScreen(h, computer.replies, { storage, scenario: computer.scenario });

const card = (page: Page) => page.getByRole('region', { name: 'Set up Vantor Host' });
const focusedText = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.innerText ?? '');
const commands = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command);

describe('first-run setup', () => {
  test('keyboard only: welcome, choose, and on to sign-in', async () => {
    const { context, page, problems } = await open(freshMac());
    await poll(() => card(page).getByRole('heading', { name: 'Give your Agents a home' }).count()).toBe(1);
    expect(await card(page).innerText()).toContain('There are two ways, and you can choose one or both.');
    await audit(page, 'setup-welcome');

    await tabTo(page, /This Mac as an Agent/);
    await page.keyboard.press('Enter');
    await poll(() => focusedText(page)).toBe('What should this Mac do?');
    const host = card(page).getByRole('checkbox', { name: /Make this Mac an Agent/ });
    const pods = card(page).getByRole('checkbox', { name: /Run a computer inside this computer for Agents/ });
    expect([await host.getAttribute('aria-checked'), await pods.getAttribute('aria-checked')]).toEqual(['true', 'false']);
    await audit(page, 'setup-choose');

    await tabTo(page, /Make this Mac an Agent/);
    await page.keyboard.press('Space');
    expect(await card(page).getByRole('button', { name: 'Choose at least one' }).isDisabled()).toBe(true);
    await tabTo(page, /Run a computer inside/);
    await page.keyboard.press('Space');
    await tabTo(page, /^Continue/);
    await page.keyboard.press('Enter');
    await poll(() => card(page).getByRole('heading', { name: 'First, connect your account' }).count()).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('setupChoices'))).toBe(PODS);
    expect(await card(page).getByRole('list', { name: /Setup progress: step 1 of 5/ }).count()).toBe(1);
    expect(await card(page).getByRole('button', { name: 'Continue with Google' }).count()).toBe(1);
    expect(await card(page).getByRole('button', { name: 'Continue with Apple' }).count()).toBe(0);
    await audit(page, 'setup-sign-in');
    await expectClean(page, problems);
    await context.close();
  });

  test('sign-in says where it finishes, and a failure offers to sign in again with its diagnostics', async () => {
    const waiting = await open({ ...signedOut(), coordinator_sign_in: { hang: true } }, { setupChoices: PODS });
    const google = card(waiting.page).getByRole('button', { name: 'Continue with Google' });
    await poll(() => google.count()).toBe(1);
    await google.click();
    await poll(() => card(waiting.page).innerText()).toContain('Finish signing in in your browser…');
    expect(await google.isDisabled()).toBe(true);
    expect((await commands(waiting.page, 'coordinator_sign_in')).map((c) => c.args)).toEqual([{ provider: 'google' }]);
    await waiting.context.close();

    const { context, page, problems } = await open(
      { ...signedOut(), coordinator_sign_in: { error: 'sign-in callback: curl: (28) Connection timed out after 300000 milliseconds' } },
      { setupChoices: PODS },
    );
    await card(page).getByRole('button', { name: 'Continue with Google' }).click();
    await poll(() => card(page).innerText()).toContain('Vantor couldn’t reach the internet. Check the connection, then try again.');
    expect(await card(page).getByRole('button', { name: 'Continue with Google' }).count()).toBe(0);
    const signal = (await commands(page, 'report_ui_signal')).find((c) => c.args.code === 'host_app.setup.signin_failed');
    expect(signal?.args.attrs).toEqual({ reason: 'network' });
    await audit(page, 'setup-sign-in-failed');
    await card(page).getByRole('button', { name: 'View diagnostics' }).click();
    await poll(() => page.getByRole('dialog', { name: 'Setup diagnostics' }).innerText()).toContain('curl: (28) Connection timed out');
    await page.keyboard.press('Escape');
    await card(page).getByRole('button', { name: 'Sign in again' }).click();
    await poll(async () => (await commands(page, 'coordinator_sign_in')).length).toBe(2);
    await expectClean(page, problems);
    await context.close();
  });

  test('the preparation runs by itself and shows its log as text, keeping the last 60 lines', async () => {
    const { context, page, problems } = await open(signedInMac(), { setupChoices: PODS });
    await poll(() => card(page).getByRole('heading', { name: 'Preparing this Mac' }).count()).toBe(1);
    await poll(async () => (await commands(page, 'enroll_host')).map((c) => c.args)).toEqual([
      { attachNetwork: false, deferNetworkForApproval: true },
    ]);
    await poll(() => card(page).innerText()).toContain('Registering this Mac…');
    await poll(() => page.evaluate(() => window.__vantorMock!.listenerCount('setup://log'))).toBeGreaterThan(0);
    for (let i = 1; i <= 70; i += 1) await emit(page, 'setup://log', { line: `step ${i}` });
    await emit(page, 'setup://log', { line: '<img src=x onerror="document.title=1"> registered' });
    await poll(() => card(page).innerText()).toContain('<img src=x onerror="document.title=1"> registered');
    expect(await card(page).locator('img').count()).toBe(0);
    await audit(page, 'setup-prepare');
    await tabTo(page, /^View log$/);
    await page.keyboard.press('Enter');
    const log = page.getByRole('dialog', { name: 'Setup log' });
    await poll(() => log.count()).toBe(1);
    const lines = (await log.locator('pre').innerText()).split('\n');
    expect(lines).toHaveLength(60);
    expect([lines[0], lines[58]]).toEqual(['step 12', 'step 70']);
    await page.keyboard.press('Escape');
    await poll(() => focusedText(page)).toBe('View log');
    // A re-render while the registration runs starts nothing twice.
    await emit(page, 'setup://log', { line: 'still registering' });
    expect(await commands(page, 'enroll_host')).toHaveLength(1);
    await expectClean(page, problems);
    await context.close();
  });

  test('a failed engine install waits for "Try again", which runs the engine, not the registration', async () => {
    const replies = {
      ...preparedMac({ lumeReady: false, lumeVersion: null }),
      setup_install_lume: { error: 'curl: (6) Could not resolve host: github.com' },
    };
    const { context, page, problems } = await open(replies, { setupChoices: PODS });
    await poll(() => card(page).innerText()).toContain('Vantor couldn’t reach the internet.');
    expect(await card(page).innerText()).toContain('This Mac is securely registered');
    expect(await card(page).innerText()).toContain('The private network is set up with your Mac password in the next step.');
    await audit(page, 'setup-prepare-failed');
    expect(await commands(page, 'setup_install_lume')).toHaveLength(1);
    await card(page).getByRole('button', { name: 'Try again' }).click();
    await poll(async () => (await commands(page, 'setup_install_lume')).length).toBe(2);
    expect(await commands(page, 'enroll_host')).toEqual([]);
    await expectClean(page, problems);
    await context.close();
  });

  test('approvals: one row at a time, the protection offered with the password, errors where they happened', async () => {
    const replies = { ...preparedMac(), enroll_host: { error: 'The bundled Wellmere runtime is not an approved release.' } };
    const { context, page, problems } = await open(replies, { setupChoices: BOTH });
    const list = card(page).getByRole('list', { name: 'macOS approvals' });
    await poll(() => list.count()).toBe(1);
    const titles = await list.locator(':scope > li .vantor-row-title').allInnerTexts();
    expect(titles.filter((t) => !t.startsWith('Also keep'))).toEqual([
      'Local Network',
      'Your Mac password for the private network',
      'Screen Recording',
      'Accessibility',
    ]);
    expect(await list.locator(':scope > li[data-active]').innerText()).toContain('Local Network');
    expect(await card(page).getByRole('list', { name: /Setup progress: step 3 of 5/ }).count()).toBe(1);
    expect(await card(page).getByRole('checkbox', { name: /Also keep Agents off your home network/ }).isChecked()).toBe(true);
    expect(await card(page).getByRole('button', { name: 'Approve each item to continue' }).isDisabled()).toBe(true);
    await audit(page, 'setup-approvals');

    await tabTo(page, /^Ask macOS$/);
    await page.keyboard.press('Enter');
    await poll(() => list.locator(':scope > li').first().innerText()).toContain('Waiting for your answer in the macOS message…');
    expect(await page.evaluate(() => localStorage.getItem('localNetworkAsked'))).toBe('1');

    await tabTo(page, /^Continue with password$/);
    await page.keyboard.press('Enter');
    await poll(() => list.innerText()).toContain('This Mac couldn’t join your workspace.');
    expect((await commands(page, 'enroll_host')).map((c) => c.args)).toEqual([{ attachNetwork: true, protectHomeNetwork: true }]);
    expect(await list.locator(':scope > li').nth(1).getByRole('img', { name: 'Needs your attention' }).count()).toBe(1);
    await audit(page, 'setup-approvals-error');

    await list.getByRole('button', { name: 'Ask macOS' }).first().click();
    await poll(async () => (await commands(page, 'glassport_request_permission')).length).toBe(1);
    await poll(() => list.innerText()).toContain('(it can be listed as “glassport-helper”)');
    await expectClean(page, problems);
    await context.close();
  });

  test('nothing to approve: the step passes by itself and the Linux image install starts once', async () => {
    const replies = {
      ...preparedMac({ networkState: 'unavailable' }),
      guest_network_status: { value: { supported: false, installed: false, ok: false, lanAccess: true, appliedAt: null, detail: '' } },
      local_network_access: { value: 'allowed' },
      setup_install_linux_environment: { hang: true },
      open_hire_agent_ui: { value: null },
      open_download_page: { value: null },
    };
    const { context, page, problems } = await open(replies, { setupChoices: PODS, localNetworkAsked: '1' });
    await poll(() => card(page).getByRole('heading', { name: 'Setting up this Mac' }).count()).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('setupApprovals:host_7f3a'))).toBe('1');
    await poll(async () => (await commands(page, 'setup_install_linux_environment')).length).toBe(1);
    // The event brings the progress forward; the status polls then say the same.
    const downloading = { phase: 'download', operation: 'install', receivedBytes: 1_000_000_000, totalBytes: 2_500_000_000, percent: 40 };
    await emit(page, 'setup://environment-progress', downloading);
    await setReply(page, 'setup_linux_environment_status', { value: downloading });
    await poll(() => card(page).innerText()).toContain('Downloading the signed Ubuntu image · 40%');
    expect(await card(page).innerText()).toContain('1.00 GB of 2.50 GB');
    expect(await card(page).getByRole('progressbar', { name: 'Ubuntu image download' }).count()).toBe(1);
    expect(await card(page).getByRole('button', { name: 'Setup in progress' }).isDisabled()).toBe(true);
    await audit(page, 'setup-image-download');

    // The image is ready: the setup is complete and says what comes next.
    await setReply(page, 'setup_linux_environment_status', { value: { phase: 'done', operation: 'install' } });
    await setReply(page, 'setup_environments', LINUX_IMAGE(true, true));
    await poll(() => card(page).getByRole('heading', { name: 'Your Mac is ready' }).count()).toBe(1);
    expect(await card(page).innerText()).toContain('Make an Agent in Vantor and give them a computer here.');
    expect(await commands(page, 'setup_install_linux_environment')).toHaveLength(1);
    await audit(page, 'setup-done');
    await card(page).getByRole('button', { name: 'Make an Agent' }).click();
    await poll(async () => (await commands(page, 'open_hire_agent_ui')).length).toBe(1);
    await tabTo(page, /^Open Host dashboard$/);
    await page.keyboard.press('Enter');
    await poll(() => card(page).count()).toBe(0);
    await expectClean(page, problems);
    await context.close();
  });

  test('keyboard only, approved earlier: the image waits for its button, and a second press installs nothing twice', async () => {
    const { context, page, problems } = await open(approvedMac(), { setupChoices: BOTH, 'setupApprovals:host_7f3a': '1' });
    const install = card(page).getByRole('button', { name: 'Install the Linux image' });
    await poll(() => install.count()).toBe(1);
    expect(await card(page).innerText()).toContain('Vantor downloads a signed Ubuntu 26.04 image (2.50 GB)');
    expect(await card(page).getByRole('button', { name: 'Turn on “Use this Mac as an Agent”' }).count()).toBe(1);
    expect(await commands(page, 'setup_install_linux_environment')).toEqual([]);
    await audit(page, 'setup-set-up');
    await tabTo(page, /^Install the Linux image$/);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await poll(() => card(page).innerText()).toContain('Checking the Linux image…');
    // The status still reads idle while the install command runs: later reads keep it busy.
    const reads = (await commands(page, 'setup_linux_environment_status')).length;
    await poll(async () => (await commands(page, 'setup_linux_environment_status')).length).toBeGreaterThan(reads + 1);
    expect(await card(page).innerText()).toContain('Checking the Linux image…');
    expect(await commands(page, 'setup_install_linux_environment')).toHaveLength(1);
    await expectClean(page, problems);
    await context.close();
  });
});

describe('first-run setup on a computer that moves', () => {
  test(
    'a fresh Mac walks to "Setup complete", through a failed engine install and its retry',
    async () => {
      const computer = movingComputer({}, { work: { ...movingComputer().scenario.work, setup_install_lume: { ms: 300, failOnce: 'curl: (6) Could not resolve host: github.com' } } });
      const { context, page, problems } = await walk(computer);
      await card(page).getByRole('button', { name: /Set up this Mac/ }).click();
      await card(page).getByRole('button', { name: /^Continue/ }).click();
      await card(page).getByRole('button', { name: 'Continue with Google' }).click();

      // Registration, then the engine, which fails once and waits for its retry.
      await poll(() => card(page).innerText()).toContain('Vantor couldn’t reach the internet.');
      expect(await card(page).innerText()).toContain('This Mac is securely registered');
      await card(page).getByRole('button', { name: 'Try again' }).click();

      // The engine, then the Host service, without another press.
      await poll(() => card(page).getByRole('heading', { name: 'Approvals' }).count(), { timeout: 30_000 }).toBe(1);
      expect((await commands(page, 'setup_install_lume')).length).toBe(2);
      expect((await commands(page, 'setup_install_daemon')).length).toBe(1);
      expect((await commands(page, 'enroll_host')).map((c) => c.args)).toEqual([{ attachNetwork: false, deferNetworkForApproval: true }]);

      await card(page).getByRole('button', { name: 'Ask macOS' }).click();
      await card(page).getByRole('button', { name: 'Continue with password' }).click();
      const go = card(page).getByRole('button', { name: 'Continue', exact: true });
      await poll(() => go.count()).toBe(1);
      await go.click();

      // The Linux image installs by itself once the approvals are finished in this run.
      await poll(() => card(page).getByText('Setup complete').count(), { timeout: 30_000 }).toBe(1);
      expect(await card(page).getByRole('heading', { name: 'Your Mac is ready' }).count()).toBe(1);
      expect((await commands(page, 'setup_install_linux_environment')).length).toBe(1);
      await expectClean(page, problems);
      await context.close();
    },
  );

  test(
    'a sign-in whose reply names no e-mail goes on to register this Mac',
    async () => {
      const computer = movingComputer({ daemonRunning: true, serviceInstalled: true }, { account: { email: null, role: 'owner' } });
      const { context, page, problems } = await walk(computer, { setupChoices: PODS });
      await card(page).getByRole('button', { name: 'Continue with Google' }).click();
      await poll(async () => (await commands(page, 'enroll_host')).length).toBe(1);
      await poll(() => card(page).getByRole('heading', { name: 'Approvals' }).count(), { timeout: 30_000 }).toBe(1);
      await expectClean(page, problems);
      await context.close();
    },
  );

  test(
    'an earlier error of the Linux image leaves the host agent’s own turn-on alone',
    async () => {
      const failed = { phase: 'error', operation: 'install', receivedBytes: 0, totalBytes: 0, percent: 0, detail: 'image check: signature does not match' };
      const computer = movingComputer(
        { signedIn: true, email: 'ada@example.com', role: 'owner', hostId: 'host_7f3a', enrollment: 'mine', ownership: 'personal', daemonRunning: true, serviceInstalled: true, lumeReady: true, lumeVersion: '0.5.3', networkConfigured: true },
        { image: failed },
      );
      const { context, page, problems } = await walk(computer);
      // Choosing both in this run: the approvals for the Agent on this Mac, then both set up.
      await card(page).getByRole('checkbox', { name: /Make this Mac an Agent/ }).click();
      await card(page).getByRole('button', { name: /^Continue/ }).click();
      const list = card(page).getByRole('list', { name: 'macOS approvals' });
      await poll(() => list.count()).toBe(1);
      for (const row of ['Local Network', 'Screen Recording', 'Accessibility']) {
        await list.locator(':scope > li', { hasText: row }).getByRole('button', { name: 'Ask macOS' }).click();
      }
      await card(page).getByRole('button', { name: 'Continue', exact: true }).click();

      // The image's error waits for its own retry; the host agent turns on meanwhile.
      await poll(() => card(page).innerText()).toContain('The Linux image for Agent computers hit a problem.');
      await poll(async () => (await commands(page, 'update_host_controls')).length, { timeout: 20_000 }).toBe(1);
      await card(page).getByRole('button', { name: 'Try again' }).click();
      await poll(() => card(page).getByRole('heading', { name: 'Ada works on this Mac' }).count(), { timeout: 60_000 }).toBe(1);
      await expectClean(page, problems);
      await context.close();
    },
  );
});

describe('a task that the status does not confirm', () => {
  const SIGNED_IN = { signedIn: true, email: 'ada@example.com', role: 'owner', daemonRunning: true, serviceInstalled: true };

  // A registration names the host: everything below the header is made anew for it, and the new
  // card runs the registration once more before it waits as well.
  test.each([
    ['a registration while the account’s host list cannot be read', { hostListFails: true }, 'enroll_host', 2, 'This Mac couldn’t join your workspace.', 'enrollment "unknown"'],
    ['an engine that is not the approved version', { engine: { version: '0.4.9', approved: false } }, 'setup_install_lume', 1, 'The engine for Agent computers couldn’t be installed.', 'found 0.4.9'],
  ] as const)('%s: waits for the status, then shows its error and retry', async (_name, scenario, command, runs, sentence, detail) => {
    const computer = movingComputer(SIGNED_IN, scenario);
    const { context, page, problems } = await openScreen(h, computer.replies, { scenario: computer.scenario, storage: { setupChoices: PODS }, clock: true });
    await poll(async () => (await commands(page, command)).length).toBeGreaterThan(0);
    await page.clock.runFor(60_000);
    await poll(() => card(page).innerText()).toContain(sentence);
    expect(await commands(page, command)).toHaveLength(runs);
    // Read again a bounded number of times while it waited, not in a loop.
    expect((await commands(page, 'host_status')).length).toBeLessThan(20);
    await card(page).getByRole('button', { name: 'View diagnostics' }).click();
    const diagnostics = page.getByRole('dialog', { name: 'Setup diagnostics' });
    await poll(() => diagnostics.innerText()).toContain(detail);
    await page.keyboard.press('Escape');
    await poll(() => diagnostics.count()).toBe(0);
    await card(page).getByRole('button', { name: 'Try again' }).click();
    await poll(async () => (await commands(page, command)).length).toBe(runs + 1);
    await page.clock.runFor(60_000);
    await poll(() => card(page).innerText()).toContain(sentence);
    expect(await commands(page, command)).toHaveLength(runs + 1);
    await expectClean(page, problems);
    await context.close();
  });
});

describe('a status read that fails', () => {
  const DOWN = 'host daemon not reachable (error trying to connect: tcp connect error: Connection refused (os error 111))';
  const SAID = 'Vantor Host couldn’t read this computer’s status. The Vantor Host service isn’t running.';

  /** Fails the next status reads, has one made, and lets them work again. */
  async function failStatus(page: Page) {
    await setReply(page, 'host_status', { error: DOWN });
    await emit(page, 'runtime-pack://changed', null);
  }
  const statusWorks = (page: Page) => page.evaluate(() => window.__vantorMock!.setReply('host_status', null as never));

  test('the dashboard keeps what it showed, says so, and reads again 2 s later', async () => {
    const computer = movingEnrolledMac();
    const { context, page, problems } = await openScreen(h, computer.replies, { scenario: computer.scenario, storage: { 'setupCompleted:host_7f3a': '1' }, clock: true });
    const hostAgent = page.getByRole('region', { name: 'Use this computer as an Agent' });
    await poll(() => hostAgent.count()).toBe(1);
    await failStatus(page);
    await poll(() => page.getByRole('main').innerText()).toContain(SAID);
    expect(await hostAgent.count()).toBe(1);
    expect(await page.getByRole('banner').innerText()).toContain('ada@example.com');
    await audit(page, 'status-read-failed');
    await statusWorks(page);
    await page.clock.runFor(2_000);
    await poll(() => page.getByRole('main').innerText()).not.toContain(SAID);
    await expectClean(page, problems);
    await context.close();
  });

  test('the setup keeps its screen and says so', async () => {
    const computer = movingComputer({ daemonRunning: true, serviceInstalled: true });
    const { context, page, problems } = await openScreen(h, computer.replies, { scenario: computer.scenario, clock: true });
    await poll(() => card(page).getByRole('heading', { name: 'What should this Mac do?' }).count()).toBe(1);
    await failStatus(page);
    await poll(() => card(page).innerText()).toContain(SAID);
    expect(await card(page).getByRole('heading', { name: 'What should this Mac do?' }).count()).toBe(1);
    await audit(page, 'setup-status-read-failed');
    await statusWorks(page);
    await page.clock.runFor(2_000);
    await poll(() => card(page).innerText()).not.toContain(SAID);
    await expectClean(page, problems);
    await context.close();
  });
});

describe('private network ready card', () => {
  test('on the dashboard: a network that waits for the password is turned on from its card', async () => {
    const replies = {
      ...enrolledMac({ networkConfigured: false, networkDeferred: true, networkState: 'approval' }),
      enroll_host: { value: { host_id: 'host_7f3a', created: false, private_network_backend: 'wellmere', private_network: 'deferred', state: 'provisioning' } },
    };
    const { context, page, problems } = await open(replies);
    const ready = page.getByRole('region', { name: 'Private network is ready' });
    await poll(() => ready.count()).toBe(1);
    await audit(page, 'network-ready');
    await ready.getByRole('button', { name: 'Turn on' }).click();
    await poll(() => ready.innerText()).toContain('Vantor is still finishing your private network. Try again in a few minutes.');
    expect((await commands(page, 'enroll_host')).map((c) => c.args)).toEqual([{ attachNetwork: true }]);
    await expectClean(page, problems);
    await context.close();
  });

  test('a failed turn-on shows the enrollment sentence and retries', async () => {
    const replies = {
      ...patchStatus(enrolledMac(), { networkConfigured: false, networkDeferred: true, networkState: 'approval' }),
      enroll_host: { error: 'Vantor Host needs administrator approval, and the approval was cancelled.' },
    };
    const { context, page } = await open(replies);
    const ready = page.getByRole('region', { name: 'Private network is ready' });
    await poll(() => ready.count()).toBe(1);
    await ready.getByRole('button', { name: 'Turn on' }).click();
    await poll(() => ready.innerText()).toContain('The Mac password prompt was cancelled. Choose Try again and approve it to finish connecting this Mac.');
    await ready.getByRole('button', { name: 'Try again' }).click();
    await poll(async () => (await commands(page, 'enroll_host')).length).toBe(2);
    await context.close();
  });
});
