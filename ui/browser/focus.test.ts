// Focus and scroll across changes of the page, used with the keyboard: a long diagnostic text is
// reached by Tab, and a new screen starts at its top.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { startHarness, type Harness } from './harness';
import { enrolledMac, PODS } from './scenarios';
import { expectClean, openScreen, poll } from './screen-page';
import { freshMac, patchStatus, tabTo } from './setup-scenarios';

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
});
