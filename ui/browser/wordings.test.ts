// Failures and presses the window words for the owner, in the real page on a scripted back end: the
// host service's raw status and body never reach a toast, a failed task says so, and "Request again" answers.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { calls, startHarness, type Harness } from './harness';
import { companyDeclined, enrolledMac, PODS } from './scenarios';
import { expectClean, openScreen, poll } from './screen-page';
import { signedInMac } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const open = (replies: Parameters<typeof openScreen>[1], storage: Record<string, string> = {}) => openScreen(h, replies, { storage });
const commands = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);
const toasts = (page: Page) => page.locator('#vantor-toasts').innerText();
const setupCard = (page: Page) => page.getByRole('region', { name: 'Set up Vantor Host' });

describe('wordings', () => {
  test('a refused controls write shows the host service’s reason, not its status and body', async () => {
    const replies = {
      ...enrolledMac(),
      update_host_controls: { error: 'daemon controls -> 409: {"error":"conflict","detail":"The controls changed on this computer meanwhile."}' },
      host_agent_status: { value: { phase: 'idle', runtime_ready: false, detail: '' } },
    };
    const { context, page, problems } = await open(replies);
    const toggle = page.getByRole('region', { name: 'Use this computer as an Agent' }).getByRole('switch', { name: 'Use this computer as an Agent' });
    await poll(() => toggle.isDisabled()).toBe(false);
    await toggle.click();
    await poll(() => toasts(page)).toContain('The controls changed on this computer meanwhile.');
    expect(await toasts(page)).not.toMatch(/daemon controls|conflict|older version|Try again in a moment/);
    await expectClean(page, problems);
    await context.close();
  });

  test('a failed registration no longer says it is registering', async () => {
    const { context, page, problems } = await open(
      { ...signedInMac(), enroll_host: { error: 'register host -> 500: upstream' } },
      { setupChoices: PODS },
    );
    await poll(() => setupCard(page).innerText()).toContain('Registration didn’t finish');
    expect(await setupCard(page).innerText()).not.toContain('Registering this Mac…');
    await audit(page, 'setup-prepare-enroll-failed');
    await expectClean(page, problems);
    await context.close();
  });

  test('"Request again" is a button that says the request went', async () => {
    const { context, page, problems } = await open(companyDeclined());
    const again = page.getByRole('button', { name: 'Request again' });
    await poll(() => again.count()).toBe(1);
    // Its outline sets it apart from the box it sits in.
    const border = await again.evaluate((el) => getComputedStyle(el).borderTopColor);
    const box = await again.evaluate((el) => getComputedStyle(el.closest('.vantor-box')!).backgroundColor);
    expect(border).not.toBe(box);
    expect(border).not.toBe('rgba(0, 0, 0, 0)');
    await again.click();
    await poll(() => page.getByRole('status').filter({ hasText: 'New request sent.' }).count()).toBe(1);
    expect(await commands(page, 'company_enrollment_again')).toEqual([{}]);
    await audit(page, 'company-request-sent');
    await expectClean(page, problems);
    await context.close();
  });
});
