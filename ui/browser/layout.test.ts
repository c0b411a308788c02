// Where things sit in the 520-px window: toasts clear of a sheet's sticky actions, an empty banner
// taking no room, the window controls within reach over the Linux setup, and its action bar on the
// window's bottom edge.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { startHarness, type Harness } from './harness';
import { localAi } from './hosting-scenarios';
import { expectClean, openScreen, poll } from './screen-page';
import { longLinuxOverlay } from './long-texts';
import { enrolledMac } from './scenarios';
import { hostAgentReady, LINUX_ENROLLED, linuxComputer, setReply } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

/** The label of the button a press at the centre of `name` would land on. */
const pressLandsOn = (page: Page, name: string) =>
  page.evaluate((n) => {
    const target = Array.from(document.querySelectorAll<HTMLElement>('button')).find((b) => b.innerText.trim() === n || b.getAttribute('aria-label') === n);
    if (!target) return 'none';
    const r = target.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('button');
    return hit ? hit.getAttribute('aria-label') || hit.innerText.trim() : 'nothing';
  }, name);

/** The controls named that a toast on the page overlaps, once a toast shows. */
const coveredByToast = (page: Page, names: string[]) =>
  page.evaluate((wanted) => {
    const toasts = Array.from(document.querySelectorAll('[data-sonner-toast]')).map((t) => t.getBoundingClientRect());
    if (toasts.length === 0) return ['no toast'];
    const controls = Array.from(document.querySelectorAll<HTMLElement>('button, select, a[href]'));
    return wanted.filter((name) => {
      const control = controls.find((c) => c.innerText.trim() === name || c.getAttribute('aria-label') === name || c.closest('label')?.innerText.startsWith(name));
      if (!control) return true;
      const r = control.getBoundingClientRect();
      return toasts.some((t) => t.left < r.right && t.right > r.left && t.top < r.bottom && t.bottom > r.top);
    });
  }, names);

/** Every control a toast on the page overlaps, by name, once a toast shows. */
const controlsUnderToast = (page: Page) =>
  page.evaluate(() => {
    const toasts = Array.from(document.querySelectorAll('[data-sonner-toast]')).map((t) => t.getBoundingClientRect());
    if (toasts.length === 0) return ['no toast'];
    const controls = Array.from(document.querySelectorAll<HTMLElement>('button, select, input, a[href], [role="switch"]')).filter(
      (c) => !c.closest('#vantor-toasts, [inert]') && c.getClientRects().length > 0,
    );
    return controls
      .filter((c) => {
        const r = c.getBoundingClientRect();
        return toasts.some((t) => t.left < r.right && t.right > r.left && t.top < r.bottom && t.bottom > r.top);
      })
      .map((c) => c.getAttribute('aria-label') || (c as HTMLInputElement).labels?.[0]?.innerText || c.innerText.trim() || c.tagName);
  });

describe('layout in the window', () => {
  test('a toast after a refused save leaves "Save changes" free to press', async () => {
    const replies = { ...localAi(), update_host_controls: { error: 'The controls changed on this computer meanwhile.' } };
    const { context, page, problems } = await openScreen(h, replies);
    await page.setViewportSize({ width: 520, height: 600 });
    await page.getByRole('button', { name: /^Local AI/ }).click();
    const sheet = page.getByRole('dialog', { name: 'Local AI' });
    await sheet.getByRole('switch', { name: 'Train models here' }).click();
    // The card reaches past the sheet's bottom edge: its bar sticks there, where the toasts are.
    await sheet.evaluate((el) => (el.scrollTop = 0));
    const save = sheet.getByRole('button', { name: 'Save changes' }).last();
    await save.click();
    // Measured at once, while the toast shows: it stays above the bar.
    const where = () =>
      page.evaluate(() => {
        const toast = document.querySelector('[data-sonner-toast]');
        const bar = Array.from(document.querySelectorAll('[role="dialog"] [data-testid="sticky-actions"]')).pop();
        if (!toast) return 'no toast';
        if (!bar) return 'no bar';
        const t = toast.getBoundingClientRect();
        const b = bar.getBoundingClientRect();
        return t.bottom <= b.top + 1 || t.top >= b.bottom - 1 ? 'clear of the bar' : 'over the bar';
      });
    await poll(where).toBe('clear of the bar');
    expect(await pressLandsOn(page, 'Save changes')).toBe('Save changes');
    // Nor does it cover the switch or field just above the bar.
    await poll(() => controlsUnderToast(page)).toEqual([]);
    await expectClean(page, problems);
    await context.close();
  });

  test('a toast keeps clear of a Save at the end of a dialog, without a sticky bar', async () => {
    const replies = { ...enrolledMac(), update_host_controls: { error: 'The controls changed on this computer meanwhile.' } };
    const { context, page, problems } = await openScreen(h, replies);
    await page.setViewportSize({ width: 520, height: 760 });
    await page.getByRole('button', { name: /^Computers for Agents/ }).click();
    const sheet = page.getByRole('dialog', { name: 'Computers for Agents' });
    await sheet.getByLabel('Agent computers on this Mac').fill('1');
    await sheet.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await sheet.getByRole('button', { name: 'Save', exact: true }).click();
    await poll(() => page.locator('#vantor-toasts').innerText()).toContain('The controls changed on this computer meanwhile.');
    expect(await coveredByToast(page, ['Save'])).toEqual([]);
    // Nor the count field just above it.
    await poll(() => controlsUnderToast(page)).toEqual([]);
    await expectClean(page, problems);
    await context.close();
  });

  test('the update check’s toast leaves the footer’s controls free', async () => {
    const replies = { ...enrolledMac(), check_for_update: { error: 'update feed unreachable' } };
    const { context, page, problems } = await openScreen(h, replies);
    await page.setViewportSize({ width: 520, height: 760 });
    const check = page.getByRole('button', { name: 'Check for updates' });
    await poll(() => check.count()).toBe(1);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await check.click();
    await poll(() => page.locator('#vantor-toasts').innerText()).toContain('update feed unreachable');
    expect(await coveredByToast(page, ['Check for updates', 'Appearance'])).toEqual([]);
    await expectClean(page, problems);
    await context.close();
  });

  test('an error toast over the Linux setup keeps clear of its action bar, load after load', async () => {
    const replies = {
      ...linuxComputer({ signedIn: true, email: 'ada@example.com' }),
      host_auth_state: { value: null },
      host_activity_status: enrolledMac().host_activity_status,
      open_hire_agent_ui: { error: 'could not open the browser: xdg-open exited with status 3' },
    };
    for (let load = 1; load <= 4; load += 1) {
      const { context, page, problems } = await openScreen(h, replies, { storage: { setupChoices: JSON.stringify({ hostAgent: false, pods: true }) } });
      await page.setViewportSize({ width: 520, height: 600 });
      const connect = page.getByRole('button', { name: 'Connect this computer' });
      await poll(() => connect.count()).toBe(1);
      await setReply(page, 'host_status', { value: { ...(linuxComputer().host_status.value as object), ...LINUX_ENROLLED, vmProviderReady: true } });
      await connect.click();
      const make = page.getByRole('button', { name: 'Make an Agent' });
      await poll(() => page.getByRole('button', { name: 'Done' }).count()).toBe(1);
      await make.click();
      await poll(() => page.locator('#vantor-toasts').innerText()).toContain('xdg-open exited with status 3');
      expect(await coveredByToast(page, ['Make an Agent', 'Done']), `load ${load}`).toEqual([]);
      await expectClean(page, problems);
      await context.close();
    }
  });

  test('an empty demonstration banner adds no gap above the first card', async () => {
    const { context, page, problems } = await openScreen(h, hostAgentReady());
    const summary = page.getByRole('region', { name: 'This Mac' });
    await poll(() => summary.count()).toBe(1);
    const gap = await page.evaluate(() => {
      const main = document.querySelector<HTMLElement>('.vantor-main')!;
      const first = main.querySelector<HTMLElement>('.vantor-card')!;
      return first.getBoundingClientRect().top - main.getBoundingClientRect().top - parseFloat(getComputedStyle(main).paddingTop);
    });
    expect(Math.round(gap)).toBe(0);
    await expectClean(page, problems);
    await context.close();
  });

  test('the window controls stay within reach over the Linux setup', async () => {
    const { context, page, problems } = await openScreen(h, { ...linuxComputer(), linux_window_control: { value: null } });
    await poll(() => page.getByRole('region', { name: 'Set up Vantor Host' }).count()).toBe(1);
    for (const control of ['Minimize', 'Maximize', 'Close']) expect(await pressLandsOn(page, control)).toBe(control);
    await page.getByRole('button', { name: 'Minimize' }).click();
    await poll(async () => (await page.evaluate(() => window.__vantorMock!.calls.filter((c) => c.command === 'linux_window_control').map((c) => c.args)))).toEqual([
      { action: 'minimize' },
    ]);
    await expectClean(page, problems);
    await context.close();
  });

  test('the action bar of the Linux setup sits on the window edge while its steps scroll', async () => {
    const { context, page, problems } = await openScreen(h, longLinuxOverlay());
    await page.setViewportSize({ width: 520, height: 600 });
    await poll(() => page.getByText(/^kvm-x+/).count()).toBe(1);
    // Between the bar and the window's edge, scrolling text would show through.
    const gap = () =>
      page.evaluate(() => {
        const bar = document.querySelector('.vantor-linux-overlay .vantor-sticky-actions')!.getBoundingClientRect();
        return Math.round(window.innerHeight - bar.bottom);
      });
    await poll(gap).toBe(0);
    await page.evaluate(() => {
      const overlay = document.querySelector('.vantor-linux-overlay')!;
      overlay.scrollTop = overlay.scrollHeight;
    });
    expect(await gap()).toBeGreaterThan(0);
    await expectClean(page, problems);
    await context.close();
  });
});
