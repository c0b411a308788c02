// The Linux host's setup overlay in the real page against a scripted back end that reports a Linux
// platform: each step audited in both themes, and walked with the keyboard.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { POLL_PERIODS } from '../src/polling';
import { audit } from './audit';
import { calls, startHarness, type Harness, type Reply } from './harness';
import { PODS, controlsReply, enrolledMac } from './scenarios';
import { expectClean, openScreen, poll, setHidden } from './screen-page';
import { LINUX_ENROLLED, linuxComputer, movingLinuxComputer, patchStatus, setReply, tabTo } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const open = (replies: Record<string, Reply>, storage: Record<string, string> = {}) => openScreen(h, replies, { storage });

const overlay = (page: Page) => page.getByRole('region', { name: 'Set up Vantor Host' });
const currentStep = (page: Page) => overlay(page).locator('ol[aria-label="Linux Host setup steps"] > li[aria-current="step"]');
const focusedText = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.innerText ?? '');

describe('Linux host setup', () => {
  test('signed out: the account step, with the sign-in the providers allow', async () => {
    const replies = patchStatus(linuxComputer(), { providers: { google: true, apple: false, email: true } });
    const { context, page, problems } = await open(replies);
    await poll(() => currentStep(page).count()).toBe(1);
    expect(await currentStep(page).getByRole('heading').innerText()).toBe('Connect your account');
    expect(await currentStep(page).getByRole('button').allInnerTexts()).toEqual(['Sign in with Google', 'Sign in with email', 'Create a free workspace']);
    expect(await overlay(page).getByRole('list', { name: 'Setup progress: step 1 of 4' }).count()).toBe(1);
    // One step at a time.
    expect(await overlay(page).getByRole('heading', { name: 'Prepare this computer' }).count()).toBe(0);
    await audit(page, 'linux-setup-sign-in');
    await expectClean(page, problems);
    await context.close();
  });

  test('a computer that cannot host stays on its preflight after sign-in', async () => {
    const replies = {
      ...linuxComputer({ signedIn: true, email: 'ada@example.com' }),
      linux_host_preflight: {
        value: {
          supported: false,
          platform: 'linux',
          arch: 'aarch64',
          profile: 'personal',
          checks: [{ id: 'arch', ok: false, required: true, detail: 'This computer is not x86-64.' }],
          blockers: [{ id: 'arch', ok: false, required: true, detail: 'This computer is not x86-64.' }],
          warnings: [],
        },
      },
    };
    const { context, page, problems } = await open(replies);
    await poll(() => currentStep(page).innerText()).toContain('This computer is not x86-64.');
    expect(await currentStep(page).getByRole('heading').innerText()).toBe('Prepare this computer');
    expect(await currentStep(page).innerText()).toContain('Fix the required checks before Agents can work on this computer.');
    expect(await overlay(page).getByRole('list', { name: 'Setup progress: step 2 of 4' }).count()).toBe(1);
    await audit(page, 'linux-setup-preflight');
    await currentStep(page).getByRole('button', { name: 'Recheck' }).click();
    await poll(async () => (await calls(page)).filter((c) => c.command === 'linux_host_preflight').length).toBe(2);
    await expectClean(page, problems);
    await context.close();
  });

  test('keyboard only: connect, then choose; the sandbox warning follows the host agent, Done waits for the computers', async () => {
    const replies = {
      ...linuxComputer({ signedIn: true, email: 'ada@example.com' }),
      host_auth_state: { value: null },
      update_host_controls: controlsReply({ hostAgentEnabled: true }),
      host_agent_status: { value: { phase: 'preparing', runtime_ready: false, detail: 'Installing the desktop bridge' } },
      glassport_status: { value: { helperPresent: true, granted: false, inputGranted: false, identity: null, detail: '' } },
    };
    const { context, page, problems } = await open(replies);
    await poll(() => currentStep(page).getByRole('button', { name: 'Connect this computer' }).count()).toBe(1);
    await tabTo(page, /^Connect this computer$/);
    // The connected computer's status, as the refresh after connecting reads it.
    await setReply(page, 'host_status', {
      value: { ...(linuxComputer().host_status.value as object), ...LINUX_ENROLLED, networkConfigured: false, networkDeferred: true, networkState: 'provisioning', vmProviderReady: false },
    });
    await page.keyboard.press('Enter');
    await poll(() => focusedText(page)).toBe('What should this computer do?');
    expect((await calls(page)).filter((c) => c.command === 'enroll_host').map((c) => c.args)).toEqual([{ attachNetwork: false }]);
    expect(await currentStep(page).innerText()).toContain('Vantor is turning on your workspace’s private network. Your computer and Agents work without it.');

    await tabTo(page, /Run a computer inside/);
    await page.keyboard.press('Space');
    const warnings = overlay(page).getByRole('list', { name: 'Setup warnings' });
    expect(await warnings.innerText()).toBe('Only 80 GB free: room for one Agent computer.');
    await tabTo(page, /Make this computer an Agent/);
    await page.keyboard.press('Space');
    expect(await warnings.innerText()).toContain('No sandbox for an Agent on this desktop.');
    // Chosen here on a ready computer: the host agent turns on by itself, once.
    await poll(() => currentStep(page).innerText()).toContain('Preparing this computer…');
    expect(await currentStep(page).innerText()).toContain('Coding access needs no screen or input approval');
    const writes = (await calls(page)).filter((c) => c.command === 'update_host_controls');
    expect(writes.map((c) => (c.args.controls as { hostAgentEnabled: boolean }).hostAgentEnabled)).toEqual([true]);
    expect(await page.evaluate(() => localStorage.getItem('setupChoices'))).toBe(JSON.stringify({ hostAgent: true, pods: true }));
    expect(await overlay(page).innerText()).toContain('The Host service is still preparing the Linux image.');
    expect(await overlay(page).getByRole('button', { name: 'Finish the steps above' }).isDisabled()).toBe(true);
    await audit(page, 'linux-setup-choose');
    await expectClean(page, problems);
    await context.close();
  });

  test('ready computers with Agent computers chosen finish with Done', async () => {
    const replies = {
      ...linuxComputer({ signedIn: true, email: 'ada@example.com' }),
      host_auth_state: { value: null },
      host_activity_status: enrolledMac().host_activity_status,
    };
    const { context, page, problems } = await open(replies, { setupChoices: JSON.stringify({ hostAgent: false, pods: true }) });
    const connect = currentStep(page).getByRole('button', { name: 'Connect this computer' });
    await poll(() => connect.count()).toBe(1);
    await setReply(page, 'host_status', { value: { ...(linuxComputer().host_status.value as object), ...LINUX_ENROLLED, vmProviderReady: true } });
    await connect.click();
    await poll(() => overlay(page).innerText()).toContain('Linux computers are ready. Make an Agent in Vantor Console and give them one.');
    expect(await overlay(page).getByRole('list', { name: 'Setup progress: step 4 of 4' }).count()).toBe(1);
    await audit(page, 'linux-setup-done');
    await overlay(page).getByRole('button', { name: 'Make an Agent' }).click();
    await poll(async () => (await calls(page)).some((c) => c.command === 'open_hire_agent_ui')).toBe(true);
    await overlay(page).getByRole('button', { name: 'Done' }).click();
    await poll(() => overlay(page).count()).toBe(0);
    expect(await page.getByRole('heading', { name: 'This computer', exact: true }).count()).toBe(1);
    await expectClean(page, problems);
    await context.close();
  });
});

describe('Linux host setup on a computer that moves', () => {
  /** A Linux computer whose status starts with `status` laid over it, Agent computers chosen, on the page's clock. */
  async function openMoving(status: Record<string, unknown>) {
    const computer = movingLinuxComputer();
    Object.assign(computer.scenario.status as Record<string, unknown>, status);
    const opened = await openScreen(h, computer.replies, { scenario: computer.scenario, storage: { setupChoices: PODS }, clock: true, hideable: true });
    const statusReads = async () => (await calls(opened.page)).filter((c) => c.command === 'host_status').length;
    return { ...opened, statusReads };
  }

  test('a fresh computer walks to "Done", through a failed turn-on of the host agent and its retry', async () => {
    const computer = movingLinuxComputer({ work: { prepare_host_agent: { ms: 300 }, update_host_controls: { failOnce: 'Host controls are locked for a moment.' } } });
    const { context, page, problems } = await openScreen(h, computer.replies, { scenario: computer.scenario });
    await poll(() => currentStep(page).getByRole('button', { name: 'Sign in with Google' }).count()).toBe(1);
    await currentStep(page).getByRole('button', { name: 'Sign in with Google' }).click();
    await poll(() => currentStep(page).getByRole('button', { name: 'Connect this computer' }).count()).toBe(1);
    await currentStep(page).getByRole('button', { name: 'Connect this computer' }).click();
    await poll(() => currentStep(page).getByRole('heading').innerText()).toBe('What should this computer do?');

    await currentStep(page).getByRole('checkbox', { name: /Run a computer inside/ }).click();
    await currentStep(page).getByRole('checkbox', { name: /Make this computer an Agent/ }).click();
    // The automatic turn-on fails; its button offers the retry.
    await poll(() => overlay(page).innerText()).toContain('Host controls are locked for a moment.');
    const turnOn = currentStep(page).getByRole('button', { name: 'Turn on “Use this computer as an Agent”' });
    await poll(() => turnOn.count()).toBe(1);
    await turnOn.click();
    const done = overlay(page).getByRole('button', { name: 'Done' });
    await poll(() => done.count(), { timeout: 45_000 }).toBe(1);
    // The VM list names the Agent once it shows this computer's own.
    await poll(() => currentStep(page).innerText()).toContain('Ada works on this computer.');
    await done.click();
    await poll(() => overlay(page).count()).toBe(0);
    await expectClean(page, problems);
    await context.close();
  });

  test('the service step reads the status while it waits, offers "Check again", and moves on when the package starts the service', async () => {
    const { context, page, problems, statusReads } = await openMoving({ ...LINUX_ENROLLED, daemonRunning: false, vmProviderReady: true });
    await poll(() => currentStep(page).getByRole('heading').innerText()).toBe('Prepare the Host service');
    expect(await currentStep(page).innerText()).toContain('The Host service is not reachable. Install or repair the Vantor Host package.');
    await audit(page, 'linux-setup-service');

    // Read again by itself, soon and then less often while the service stays down.
    let before = await statusReads();
    await page.clock.runFor(2_000);
    await poll(statusReads).toBeGreaterThan(before);
    before = await statusReads();
    await currentStep(page).getByRole('button', { name: 'Check again' }).click();
    await poll(statusReads).toBeGreaterThan(before);

    // The package starts the service while the window is hidden: nothing is read until it shows.
    await setHidden(page, true);
    await page.evaluate(() => {
      (window.__vantorMock!.scenario!.state.status as Record<string, unknown>).daemonRunning = true;
    });
    before = await statusReads();
    await page.clock.runFor(300_000);
    expect(await statusReads()).toBe(before);
    await setHidden(page, false);
    await poll(() => currentStep(page).getByRole('heading').innerText()).toBe('What should this computer do?');
    await poll(() => focusedText(page)).toBe('What should this computer do?');
    await expectClean(page, problems);
    await context.close();
  });

  test('the last step reads the status while the Linux image is prepared, on its own, on "Check again" and on showing', async () => {
    const { context, page, problems, statusReads } = await openMoving({ vmProviderReady: false });
    await poll(() => currentStep(page).getByRole('button', { name: 'Sign in with Google' }).count()).toBe(1);
    await currentStep(page).getByRole('button', { name: 'Sign in with Google' }).click();
    await poll(() => currentStep(page).getByRole('button', { name: 'Connect this computer' }).count()).toBe(1);
    await currentStep(page).getByRole('button', { name: 'Connect this computer' }).click();
    await poll(() => currentStep(page).innerText()).toContain('The Host service is still preparing the Linux image.');
    expect(await overlay(page).getByRole('button', { name: 'Finish the steps above' }).isDisabled()).toBe(true);

    let before = await statusReads();
    await page.clock.runFor(POLL_PERIODS.linuxImageWait);
    await poll(statusReads).toBeGreaterThan(before);
    before = await statusReads();
    await currentStep(page).getByRole('button', { name: 'Check again' }).click();
    await poll(statusReads).toBeGreaterThan(before);
    await audit(page, 'linux-setup-image-preparing');

    // Ready while the window is closed: nothing is read until it shows, then at once.
    await setHidden(page, true);
    await page.evaluate(() => {
      (window.__vantorMock!.scenario!.state.status as Record<string, unknown>).vmProviderReady = true;
    });
    before = await statusReads();
    await page.clock.runFor(60_000);
    expect(await statusReads()).toBe(before);
    await setHidden(page, false);
    await poll(() => currentStep(page).innerText()).toContain('Linux computers are ready. Make an Agent in Vantor Console and give them one.');
    expect(await overlay(page).getByRole('button', { name: 'Done' }).count()).toBe(1);
    expect(await currentStep(page).getByRole('button', { name: 'Check again' }).count()).toBe(0);
    await expectClean(page, problems);
    await context.close();
  });
});
