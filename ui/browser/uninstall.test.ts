// The factory uninstall dialog in the real page: each of its views, audited in both themes, and
// used with the keyboard alone.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { calls, newContext, openPage, startHarness, type Harness, type Reply } from './harness';
import { uninstalling } from './scenarios';
import { audit } from './audit';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function openDialog(replies: Record<string, Reply>) {
  const context = await newContext(h, { replies }, { height: 900 });
  const { page } = await openPage(context, `${h.url}/`);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const opener = page.getByRole('button', { name: 'Uninstall…' });
  await expect.poll(() => opener.count()).toBe(1);
  await opener.click();
  const dialog = page.getByRole('dialog', { name: 'Uninstall Vantor Host' });
  await expect.poll(() => dialog.count()).toBe(1);
  return { context, page, dialog };
}

const emit = (page: Page, stage: string, detail = '') =>
  page.evaluate(([s, d]) => window.__vantorMock!.emit('factory-uninstall://progress', { stage: s, detail: d }), [stage, detail]);
const focused = (page: Page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent || '');

describe('uninstall dialog', () => {
  test('the form says what goes and starts only with the phrase; progress hides the dashboard until removed', async () => {
    const { context, page, dialog } = await openDialog(uninstalling());
    await expect.poll(() => focused(page)).toBe('factory-uninstall-confirm');
    expect(await dialog.innerText()).toContain('Ada, Bo and 1 other Agent will lose their computers on this Mac.');
    const start = dialog.getByRole('button', { name: 'Uninstall everything' });
    expect(await start.isDisabled()).toBe(true);
    await audit(page, 'uninstall-form');
    await page.keyboard.type('UNINSTALL VANTOR HOST  ');
    expect(await start.isDisabled()).toBe(false);
    await page.keyboard.press('Enter');
    await expect.poll(() => dialog.innerText()).toContain('Removing Vantor Host…');
    // Asked for reduced motion, the spinner stands still.
    expect(await dialog.locator('.vantor-spinner').first().evaluate((el) => getComputedStyle(el).animationIterationCount)).toBe('1');
    expect((await calls(page)).find((c) => c.command === 'factory_uninstall_start')?.args).toEqual({
      confirmation: 'UNINSTALL VANTOR HOST  ',
      resetPrivacyHistory: false,
      deleteUnsavedComputers: false,
    });
    // While the removal runs the main area keeps only its status sentence.
    await expect.poll(() => page.locator('main').innerText()).toBe('Mac Host service running; 1 Agent here.');
    expect(await page.getByRole('button', { name: 'Uninstall…' }).count()).toBe(0);
    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(1);
    await emit(page, 'removing_vms', 'Deleting Agent computers…');
    await expect.poll(() => dialog.innerText()).toContain('Deleting Agent computers…');
    await audit(page, 'uninstall-running');
    await emit(page, 'removed', 'Removed 14 items.');
    await expect.poll(() => dialog.getByRole('button', { name: 'Done' }).count()).toBe(1);
    await audit(page, 'uninstall-removed');
    await dialog.getByRole('button', { name: 'Done' }).click();
    await expect.poll(async () => (await calls(page)).some((c) => c.command === 'factory_uninstall_quit')).toBe(true);
    await context.close();
  });

  test('ownership nobody could read: the form and what goes stay, the verdict names the way on, and nothing starts', async () => {
    const detail =
      "Vantor can't tell whether this Mac belongs to a company, which decides who approves removing it. Sign in, or start or reinstall the Host background service, then try again.";
    const { context, page, dialog } = await openDialog(uninstalling({ ready: false, detail, signedIn: false }));
    await expect.poll(() => dialog.innerText()).toContain(detail);
    expect(await dialog.innerText()).toContain('Ada, Bo and 1 other Agent will lose their computers on this Mac.');
    await audit(page, 'uninstall-ownership-unknown');
    await page.keyboard.type('uninstall vantor host');
    expect(await dialog.getByRole('button', { name: 'Uninstall everything' }).isDisabled()).toBe(true);
    expect((await calls(page)).some((c) => c.command === 'factory_uninstall_start')).toBe(false);
    await context.close();
  });

  test('a company computer waits for an Admin and can stop waiting; a decline and a failure have their views', async () => {
    const { context, page, dialog } = await openDialog(uninstalling({ companyComputer: true, unsavedComputerCount: 2 }));
    expect(await dialog.getByRole('heading', { name: 'An Admin approves this first' }).count()).toBe(1);
    await dialog.getByLabel('Note for your Admin (optional)').fill('Replaced by a new Mac');
    await dialog.getByLabel(/to confirm/).fill('uninstall vantor host');
    const start = dialog.getByRole('button', { name: 'Ask an Admin to uninstall' });
    expect(await start.isDisabled()).toBe(true);
    await dialog.getByRole('checkbox', { name: 'Delete 2 Agent computers without saving their work' }).check();
    await audit(page, 'uninstall-company-form');
    await start.click();
    await expect.poll(() => dialog.innerText()).toContain('Waiting for an Admin to approve removing Vantor Host');
    await audit(page, 'uninstall-waiting');
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    expect(await dialog.count()).toBe(1);
    await dialog.getByRole('button', { name: 'Stop waiting' }).click();
    await expect.poll(() => dialog.getByLabel(/to confirm/).count()).toBe(1);
    await emit(page, 'declined');
    await expect.poll(() => dialog.innerText()).toContain('An Admin kept this computer in the workspace.');
    await audit(page, 'uninstall-declined');
    await emit(page, 'failed', 'The host service could not stop the Agent computers.');
    await expect.poll(() => dialog.getByRole('alert').innerText()).toBe('The host service could not stop the Agent computers.');
    await audit(page, 'uninstall-failed');
    await context.close();
  });

  test('keyboard only: Tab order through the form, Escape closes it and focus returns to the opener', async () => {
    const { context, page, dialog } = await openDialog(uninstalling());
    await expect.poll(() => focused(page)).toBe('factory-uninstall-confirm');
    const order: string[] = [];
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        return el.getAttribute('aria-label') || (el as HTMLInputElement).labels?.[0]?.textContent || el.textContent || el.tagName;
      }));
    }
    // After the field: the (disabled) start button is skipped, then the disclosure, then round
    // the sheet to its close button and the checkbox.
    expect(order.slice(0, 4)).toEqual(['What macOS keeps afterwards', 'Close', 'Also remove old Vantor entries from macOS privacy lists', 'Type uninstall vantor host to confirm']);
    expect(await dialog.count()).toBe(1);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await focused(page)).toBe('Uninstall…');
    await context.close();
  });
});
