// Waiting for the browser's sign-in in the real page on a scripted back end: Cancel ends the wait
// without an error, both Account cards show the one attempt, and a failed opener says so.
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { calls, newContext, openPage, startHarness, type Harness, type Reply } from './harness';
import { PODS, signedOut } from './scenarios';
import { expectClean, poll } from './screen-page';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});


/**
 * The back end's one sign-in over the scripted bridge: a new coordinator_sign_in or a
 * cancel_sign_in ends the waiting attempt with the cancellation text.
 */
const ONE_SIGN_IN = `(() => {
  const invoke = window.__vantor.invoke;
  let cancelWaiting = null;
  window.__vantor.invoke = (command, args) => {
    if (command === 'coordinator_sign_in' || command === 'cancel_sign_in') {
      if (cancelWaiting) cancelWaiting('Sign-in was cancelled.');
      cancelWaiting = null;
    }
    const reply = invoke(command, args);
    if (command !== 'coordinator_sign_in') return reply;
    return new Promise((resolve, reject) => {
      cancelWaiting = reject;
      reply.then(resolve, reject);
    });
  };
})();`;

async function open(replies: Record<string, Reply>, storage: Record<string, string> = {}) {
  const context = await newContext(h, { replies: { ...replies, cancel_sign_in: { value: null } } }, { height: 900 });
  await context.addInitScript({ content: `${ONE_SIGN_IN}
Object.entries(${JSON.stringify(storage)}).forEach(([k, v]) => localStorage.setItem(k, v));` });
  const opened = await openPage(context, `${h.url}/`);
  await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  return { context, ...opened };
}

const commands = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);
const toasts = (page: Page) => page.locator('#vantor-toasts').innerText();
const setupCard = (page: Page) => page.getByRole('region', { name: 'Set up Vantor Host' });

async function finish(context: BrowserContext, page: Page, problems: Parameters<typeof expectClean>[1]) {
  await expectClean(page, problems);
  await context.close();
}

describe('waiting for the browser', () => {
  test('setup: Cancel ends the wait with no error, and a new press waits again', async () => {
    const { context, page, problems } = await open({ ...signedOut(), coordinator_sign_in: { hang: true } }, { setupChoices: PODS });
    const card = setupCard(page);
    const google = card.getByRole('button', { name: 'Continue with Google' });
    await poll(() => google.count()).toBe(1);
    await google.click();
    await poll(() => card.getByRole('status').filter({ hasText: 'Finish signing in in your browser…' }).count()).toBe(1);
    await audit(page, 'setup-sign-in-waiting');
    await card.getByRole('button', { name: 'Cancel' }).focus();
    await page.keyboard.press('Enter');
    await poll(() => google.isDisabled()).toBe(false);
    // Cancel went with the wait; focus rests on the step's heading, where Tab goes on to the
    // providers, and not on a control that would start something at the next Enter.
    await poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('First, connect your account');
    expect(await commands(page, 'cancel_sign_in')).toEqual([{}]);
    expect(await card.innerText()).not.toContain('Finish signing in in your browser…');
    expect(await card.innerText()).not.toContain('Sign-in didn’t finish.');
    expect(await toasts(page)).toBe('');
    const signals = (await commands(page, 'report_ui_signal')).filter((s) => s.code === 'host_app.setup.signin_failed');
    expect(signals).toEqual([]);
    await google.click();
    await poll(() => card.innerText()).toContain('Finish signing in in your browser…');
    expect(await commands(page, 'coordinator_sign_in')).toEqual([{ provider: 'google' }, { provider: 'google' }]);
    await finish(context, page, problems);
  });

  test('setup: a browser that cannot be opened ends the wait with its error', async () => {
    const opener = 'could not open the browser: xdg-open exited with status 3';
    const { context, page, problems } = await open({ ...signedOut(), coordinator_sign_in: { error: opener } }, { setupChoices: PODS });
    await setupCard(page).getByRole('button', { name: 'Continue with Google' }).click();
    await poll(() => setupCard(page).innerText()).toContain('Sign-in didn’t finish.');
    await setupCard(page).getByRole('button', { name: 'View diagnostics' }).click();
    await poll(() => page.getByRole('dialog', { name: 'Setup diagnostics' }).innerText()).toContain(opener);
    await finish(context, page, problems);
  });

  test('the Advanced sheet’s Account card shows the dashboard card’s wait and can cancel it', async () => {
    // Setup put aside: the dashboard's own Account card asks for a sign-in.
    const { context, page, problems } = await open({ ...signedOut(), coordinator_sign_in: { hang: true } });
    await page.getByRole('button', { name: 'Open Host settings' }).click();
    const account = page.getByRole('region', { name: 'Account' }).first();
    await poll(() => account.getByRole('button', { name: 'Google' }).count()).toBe(1);
    await account.getByRole('button', { name: 'Google' }).click();
    await poll(() => account.innerText()).toContain('Finish signing in in your browser…');

    await page.getByRole('button', { name: /^Advanced · private network/ }).click();
    const sheetAccount = page.getByRole('dialog', { name: 'Advanced' }).getByRole('region', { name: 'Account' });
    await poll(() => sheetAccount.innerText()).toContain('Finish signing in in your browser…');
    const google = sheetAccount.getByRole('button', { name: 'Google' });
    expect([await google.isDisabled(), await google.getAttribute('aria-busy')]).toEqual([true, 'true']);
    await audit(page, 'advanced-sign-in-waiting');
    await sheetAccount.getByRole('button', { name: 'Cancel' }).click();
    await poll(() => google.isDisabled()).toBe(false);
    expect(await sheetAccount.innerText()).not.toContain('Finish signing in in your browser…');
    expect(await commands(page, 'coordinator_sign_in')).toEqual([{ provider: 'google' }]);
    await finish(context, page, problems);
  });
});
