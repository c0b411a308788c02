// Focus and scroll across changes of the page, used with the keyboard: a long diagnostic text is
// reached by Tab, a new screen starts at its top, and focus that loses its element lands beside it,
// never on a control that acts at the next Enter.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { calls, startHarness, type Harness } from './harness';
import { enrolledMac, PODS, vmRow, withWarnings } from './scenarios';
import { expectClean, openScreen, poll } from './screen-page';
import { freshMac, movingComputer, patchStatus, setReply, tabTo } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe('focus and scroll', () => {
  test('a long diagnostic text scrolls by keyboard', async () => {
    const detail = Array.from({ length: 300 }, (_, i) => `sign-in callback: attempt ${i + 1} refused`).join('\n');
    const replies = { ...patchStatus(enrolledMac(), { signedIn: false, email: null, hostId: null, enrollment: 'unenrolled' }), coordinator_sign_in: { error: detail } };
    const { context, page, problems } = await openScreen(h, replies, { storage: { setupChoices: PODS } });
    await page.getByRole('button', { name: 'Continue with Google' }).click();
    await page.getByRole('button', { name: 'View diagnostics' }).click();
    const text = page.getByRole('dialog', { name: 'Setup diagnostics' }).getByRole('region', { name: 'Diagnostics' });
    await poll(() => text.count()).toBe(1);
    expect(await text.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
    await tabTo(page, /^Diagnostics/, 3);
    await page.keyboard.press('End');
    await poll(() => text.evaluate((el) => el.scrollTop > 0)).toBe(true);
    await audit(page, 'setup-diagnostics-long');
    await expectClean(page, problems);
    await context.close();
  });

  test('the failure details of the update and runtime-pack cards scroll by keyboard', async () => {
    const detail = Array.from({ length: 300 }, (_, i) => `bootstrap attempt ${i + 1}: launchctl exit 78`).join('\n');
    const replies = withWarnings();
    const status = replies.host_status.value as { daemonUpdateFailure: Record<string, unknown>; runtimePacks: Array<Record<string, unknown>> };
    status.daemonUpdateFailure.detail = detail;
    status.runtimePacks[0].detail = detail;
    const { context, page, problems } = await openScreen(h, replies);
    for (const [opener, block] of [
      ['Failure details', 'Failure details'],
      ['exo · 2026.03.2', 'exo failure details'],
    ]) {
      const button = page.getByRole('button', { name: opener });
      await poll(() => button.count()).toBe(1);
      await button.click();
      const text = page.getByRole('dialog').getByRole('region', { name: block });
      await poll(() => text.count()).toBe(1);
      expect(await text.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
      await tabTo(page, new RegExp(`^${block}|^bootstrap attempt 1:`), 4);
      expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(block);
      await page.keyboard.press('End');
      await poll(() => text.evaluate((el) => el.scrollTop > 0)).toBe(true);
      await audit(page, `failure-details-${block.split(' ')[0]}`);
      await page.keyboard.press('Escape');
      await poll(() => page.getByRole('dialog').count()).toBe(0);
    }
    await expectClean(page, problems);
    await context.close();
  });

  test('a new screen starts at its top', async () => {
    const { context, page, problems } = await openScreen(h, freshMac());
    await page.setViewportSize({ width: 520, height: 500 });
    await page.getByRole('button', { name: /This Mac as an Agent/ }).click();
    await poll(() => page.getByRole('heading', { name: 'What should this Mac do?' }).count()).toBe(1);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    expect(await page.evaluate(() => window.scrollY)).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Open Host settings' }).click();
    await poll(() => page.getByRole('region', { name: 'Set up Vantor Host' }).count()).toBe(0);
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    await expectClean(page, problems);
    await context.close();
  });

  /** What holds the focus: its tag, its text (first line) and whether it sits in the open sheet. */
  const focusedNow = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      return { tag: el.tagName, text: el.innerText.split('\n')[0].trim(), inSheet: !!el.closest('[role="dialog"]') };
    });
  const signOuts = async (page: Page) => (await calls(page)).filter((c) => c.command === 'sign_out').length;

  test('a row a list read removes: focus goes to the next row, the one before, then the sheet, and Enter never signs out', async () => {
    const other = (name: string) => vmRow({ name, managed: false, owner_host_id: 'host_old', agent_name: null });
    const rows = ['vm-old-1', 'vm-old-2', 'vm-old-3'].map(other);
    const replies = { ...enrolledMac(), list_vms: { value: [vmRow({ name: 'agent-ada', vm_state: 'running', agent_name: 'ada', agent_display_name: 'Ada' }), ...rows] }, sign_out: { value: null } };
    const { context, page, problems } = await openScreen(h, replies);
    const row = page.getByRole('button', { name: /^Advanced · private network/ });
    await poll(() => row.count()).toBe(1);
    await row.focus();
    await page.keyboard.press('Enter');
    const sheet = page.getByRole('dialog', { name: 'Advanced' });
    await poll(() => sheet.getByRole('button', { name: 'Adopt' }).count()).toBe(3);
    await sheet.getByRole('listitem').filter({ hasText: 'vm-old-2' }).getByRole('button', { name: 'Adopt' }).focus();
    const steps: Array<[string[], { tag: string; text: string }]> = [
      [['vm-old-1', 'vm-old-3'], { tag: 'LI', text: 'vm-old-3' }],
      [['vm-old-1'], { tag: 'LI', text: 'vm-old-1' }],
      [[], { tag: 'H2', text: 'Advanced' }],
    ];
    for (const [left, landing] of steps) {
      await setReply(page, 'list_vms', { value: [replies.list_vms.value[0], ...left.map(other)] });
      await poll(() => focusedNow(page)).toEqual({ ...landing, inSheet: true });
      await page.keyboard.press('Enter');
      await page.keyboard.press(' ');
      expect(await signOuts(page)).toBe(0);
      // From there the keyboard goes on inside the sheet; the next list read finds the focus on
      // the row whose Adopt the owner reaches again.
      if (left.length > 0) {
        await page.keyboard.press('Tab');
        expect(await focusedNow(page)).toEqual({ tag: 'BUTTON', text: 'Adopt', inSheet: true });
      }
    }
    await expectClean(page, problems);
    await context.close();
  });

  test('a sheet closed by a press on its backdrop gives focus back to its opener', async () => {
    const { context, page, problems } = await openScreen(h, enrolledMac());
    const row = page.getByRole('button', { name: /^Advanced · private network/ });
    await poll(() => row.count()).toBe(1);
    await row.focus();
    await page.keyboard.press('Enter');
    await poll(() => page.getByRole('dialog', { name: 'Advanced' }).count()).toBe(1);
    // The backdrop shows above the sheet, which rises from the bottom of a narrow window.
    await page.mouse.click(10, 10);
    await poll(() => page.getByRole('dialog').count()).toBe(0);
    expect((await focusedNow(page)).text).toMatch(/^Advanced · private network/);
    await expectClean(page, problems);
    await context.close();
  });

  test('a keyboard sign-in starts the new setup card at its heading', async () => {
    // The registration that follows never answers: nothing after the sign-in moves the card on.
    const computer = movingComputer({ daemonRunning: true, serviceInstalled: true });
    const replies = { ...computer.replies, enroll_host: { hang: true } };
    const { context, page, problems } = await openScreen(h, replies, { scenario: computer.scenario, storage: { setupChoices: PODS } });
    const google = page.getByRole('button', { name: 'Continue with Google' });
    await poll(() => google.count()).toBe(1);
    await google.focus();
    await page.keyboard.press('Enter');
    await poll(async () => (await calls(page)).some((c) => c.command === 'coordinator_sign_in')).toBe(true);
    // Signed in, the dashboard below the header starts afresh: its setup card takes the focus.
    await poll(async () => (await calls(page)).some((c) => c.command === 'enroll_host')).toBe(true);
    await poll(() => focusedNow(page)).toMatchObject({ tag: 'H2', text: 'Set up Vantor Host' });
    await expectClean(page, problems);
    await context.close();
  });
});
