// Each kind of computer on the real back end: the screen the page shows for what the back end
// finds, and every call the page made understood by the back end (names, arguments, replies).
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { launchBrowser } from '../harness';
import { closeLive, liveCalls, openLive, type BackEndOptions } from './backend';
import * as computers from './computers';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

/** The page on a back end started from `options`; `completed` marks the setup of HOST_ID done. */
const open = (options: BackEndOptions, completed = false) =>
  openLive(browser, options, { completedHost: completed ? computers.HOST_ID : undefined });

const main = (page: Page) => page.getByRole('main');
// The back end answers on a loaded machine too: waits are generous, and end as soon as they hold.
const poll = <T>(read: () => Promise<T>) => expect.poll(read, { timeout: 20_000 });

describe('computers on the real back end', () => {
  test('an enrolled, healthy computer: summary, activity strip, and the Advanced sheet with its registration', async () => {
    const opened = await open(computers.enrolled(), true);
    const { page } = opened;
    try {
      await poll(() => main(page).getByRole('status').first().innerText()).toBe('Mac Host service running; 1 Agent here.');
      expect(await main(page).innerText()).toContain('1 Agent works here.');
      await poll(() => page.getByRole('region', { name: 'Current computer activity' }).innerText())
        .toContain('No Agent activity right now');
      expect(await page.locator('header').innerText()).toContain(computers.EMAIL);

      await page.getByRole('button', { name: /^Advanced/ }).click();
      const sheet = page.getByRole('dialog', { name: 'Advanced' });
      await poll(() => sheet.innerText()).toContain(computers.HOST_ID);
      expect(await sheet.innerText()).toContain(computers.EMAIL);
      expect(await sheet.getByRole('button', { name: 'Remove from account…' }).count()).toBe(1);
    } finally {
      await closeLive(opened);
    }
  });

  test('a company computer waiting for an Admin: its card, and Check again asks the host service anew', async () => {
    const opened = await open(computers.companyWaiting());
    const { page, backEnd } = opened;
    try {
      const card = page.getByRole('region', { name: 'Waiting for an Admin to approve this computer' });
      await poll(() => card.count()).toBe(1);
      expect(await card.innerText()).toContain('Request req_51c2');
      expect(await card.innerText()).toContain('Sent 2 minutes ago.');
      expect(await page.locator('header').innerText()).toContain('Company computer');

      const asked = async () => (await backEnd.requests('hostService')).filter((r) => r.path === '/enrollment').length;
      const before = await asked();
      await card.getByRole('button', { name: 'Check again' }).click();
      await poll(asked).toBeGreaterThan(before);
    } finally {
      await closeLive(opened);
    }
  });

  test('a revoked registration, as the host service reports it: the removed card with its ways out', async () => {
    const opened = await open(computers.revoked(), true);
    const { page } = opened;
    try {
      const card = page.getByRole('region', { name: 'This Mac was removed' });
      await poll(() => card.count()).toBe(1);
      for (const name of ['Uninstall Vantor Host…', 'Connect to this account', 'Forget old registration']) {
        expect(await card.getByRole('button', { name }).count(), name).toBe(1);
      }
      expect(await main(page).innerText()).toContain('This Mac was removed from your Vantor account.');
    } finally {
      await closeLive(opened);
    }
  });

  test('the uninstall preview goes as far as this platform lets it and shows the back end’s refusal', async () => {
    const opened = await open(computers.enrolled(), true);
    const { page } = opened;
    try {
      await page.getByRole('button', { name: 'Uninstall…', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'Uninstall Vantor Host' });
      await poll(() => dialog.count()).toBe(1);
      // Run as root, or for a home outside /Users, the preview refuses before anything is removed.
      let refusal: string | null | undefined;
      await poll(async () => (refusal = (await liveCalls(page)).find((c) => c.command === 'factory_uninstall_preview')?.error))
        .toMatch(/^Factory uninstall refuses|home/);
      await poll(() => dialog.getByRole('alert').innerText()).toBe(refusal!);
      // Nothing offers to start a removal the back end refused to preview.
      expect(await dialog.getByRole('button', { name: /^Uninstall/ }).count()).toBe(0);
      expect((await liveCalls(page)).some((c) => c.command === 'factory_uninstall_start')).toBe(false);
    } finally {
      await closeLive(opened);
    }
  });
});
