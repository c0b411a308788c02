// Sign-in of a signed-out computer on the real back end: the back end opens the coordinator's
// sign-in page in the (fake) browser, which comes back to the loopback callback; the back end
// exchanges the code, proves the session and the page then reads the signed-in status.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { collectProblems, launchBrowser, openPage } from '../harness';
import { contractBreaches, liveContext, startBackEnd } from './backend';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

test('a signed-out computer signs in through the browser callback', async () => {
  const backEnd = await startBackEnd({
    hostService: { 'GET /healthz': { json: { ok: true } }, 'GET /vms': { json: { vms: [] } } },
    coordinator: {
      'GET /auth/providers': { json: { google: true, apple: false, email: true } },
      'POST /auth/app/token': { json: { session: 'vses_e2e-session' } },
      'GET /me': { json: { email: 'ada@example.test', role: 'owner' } },
    },
  });
  try {
    const context = await liveContext(browser);
    const { page, problems } = await openPage(context, backEnd.url);
    await expect.poll(() => page.locator('header').innerText()).toContain('Not signed in');

    const status = await page.evaluate(() =>
      window.__vantor!.invoke('coordinator_sign_in', { provider: 'google' }),
    );
    expect(status).toMatchObject({ signedIn: true, email: 'ada@example.test' });

    const [opened] = backEnd.openedUrls();
    const login = new URL(opened);
    expect(`${login.origin}${login.pathname}`).toMatch(/^https:\/\/127\.0\.0\.1:\d+\/auth\/google\/login$/);
    expect(login.searchParams.get('redirect')).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/cb$/);
    expect(login.searchParams.get('code_challenge_method')).toBe('S256');
    const exchange = (await backEnd.requests('coordinator')).find((r) => r.path === '/auth/app/token');
    expect(JSON.parse(exchange!.body)).toMatchObject({
      code: 'e2e-code',
      redirect_uri: login.searchParams.get('redirect'),
      surface: 'host',
    });

    // A fresh read of the page shows the account the coordinator named.
    await page.reload();
    await expect.poll(() => page.locator('header').innerText()).toContain('ada@example.test');
    expect(await contractBreaches(page)).toEqual([]);
    const seen = await collectProblems(page, problems);
    expect(seen.violations, 'policy violations').toEqual([]);
    expect(seen.errors, 'uncaught errors').toEqual([]);
    await context.close();
  } finally {
    await backEnd.close();
  }
});
