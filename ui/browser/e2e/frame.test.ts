// The built page on the real back end: what a freshly installed, signed-out computer shows.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { collectProblems, launchBrowser, openPage } from '../harness';
import { contractBreaches, liveCalls, liveContext, startBackEnd } from './backend';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

describe('a signed-out computer on the real back end', () => {
  test('the frame reads status, version and polls through the live bridge', async () => {
    const backEnd = await startBackEnd({
      hostService: { 'GET /healthz': { json: { ok: true } }, 'GET /vms': { json: { vms: [] } } },
    });
    try {
      const context = await liveContext(browser);
      const { page, problems } = await openPage(context, backEnd.url);
      await expect.poll(() => page.locator('header').innerText()).toContain('Not signed in');
      await expect.poll(() => page.locator('header').innerText()).toMatch(/v\d+\.\d+\.\d+/);
      await expect
        .poll(async () => (await liveCalls(page)).filter((c) => c.command === 'list_vms' && c.error === null).length, {
          timeout: 10_000,
        })
        .toBeGreaterThanOrEqual(2);
      const hostStatus = (await liveCalls(page)).find((c) => c.command === 'host_status');
      expect(hostStatus?.error).toBeNull();
      expect(await contractBreaches(page)).toEqual([]);
      const seen = await collectProblems(page, problems);
      expect(seen.violations, 'policy violations').toEqual([]);
      expect(seen.errors, 'uncaught errors').toEqual([]);
      // The page asked the host service for its VM list through the router.
      expect((await backEnd.requests('hostService')).some((r) => r.path === '/vms')).toBe(true);
      await context.close();
    } finally {
      await backEnd.close();
    }
  });
});
