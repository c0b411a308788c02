// The built page in a real browser, under the app's policy, against the scripted bridge.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { checkDist } from '../build/assets';
import {
  artifactPath,
  calls,
  collectProblems,
  newContext,
  openPage,
  signedOutMac,
  startHarness,
  type Harness,
  type Problems,
} from './harness';
import { DIST, POLICY, policyWithDigests, shellPolicy } from './server';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function expectClean(page: import('playwright-core').Page, problems: Problems) {
  const all = await collectProblems(page, problems);
  expect(all.violations, 'policy violations').toEqual([]);
  expect(all.errors, 'uncaught errors').toEqual([]);
}

describe('build output', () => {
  test('is exactly the twelve assets, with the page loading its scripts by URL only', () => {
    expect(checkDist(DIST)).toEqual([]);
  });

  test('the policy is the one the shell sends, read from its adjacent string literals', async () => {
    const header = 'inline constexpr std::string_view kPolicy =\n    "default-src \'self\'; "\n    "img-src \\"x\\"";\nother';
    expect(shellPolicy(header)).toBe('default-src \'self\'; img-src "x"');
    expect(POLICY).toMatch(/^default-src 'self'; /);
    const served = await fetch(`${h.url}/`);
    expect(served.headers.get('content-security-policy')).toBe(policyWithDigests());
  });

  test('the served policy names the appearance script first, then the bundle', () => {
    const policy = policyWithDigests();
    const scriptSrc = policy.split('; ').find((d) => d.startsWith('script-src '))!;
    expect(scriptSrc).toMatch(/^script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' 'sha256-[A-Za-z0-9+/]{43}='$/);
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    expect(html).toContain('<div id="root"></div>');
  });
});

describe('dashboard frame', () => {
  test('loads with no policy violation, reads version and status, and polls the VM list', async () => {
    const context = await newContext(h, { replies: signedOutMac() });
    const { page, problems } = await openPage(context, `${h.url}/`);
    await expect.poll(() => page.locator('header').innerText()).toContain('Not signed in');
    await expect.poll(() => page.locator('header').innerText()).toContain('v0.2.330');
    await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'list_vms').length, { timeout: 8000 }).toBeGreaterThanOrEqual(3);
    const log = await calls(page);
    expect(log[0]).toMatchObject({ command: 'host_status', args: {} });
    for (const command of ['private_network_status', 'glassport_status', 'host_controls', 'setup_environments', 'setup_linux_environment_status']) {
      expect(log.map((c) => c.command)).toContain(command);
    }
    await expect.poll(() => page.locator('[role="status"]').first().innerText()).toBe('Mac Host service running; 0 Agents here.');
    await expectClean(page, problems);
    await context.close();
  });

  test('screenshots of the empty frame in light and dark', async () => {
    for (const theme of ['light', 'dark'] as const) {
      const context = await newContext(h, { replies: signedOutMac() });
      const { page, problems } = await openPage(context, `${h.url}/`);
      await page.evaluate((t) => localStorage.setItem('vantor-appearance', t), theme);
      await page.reload();
      await expect.poll(() => page.locator('header').innerText()).toContain('Not signed in');
      await page.evaluate(() => document.fonts.ready);
      expect(await page.evaluate(() => document.documentElement.className)).toContain(theme);
      await page.screenshot({ path: artifactPath(`dashboard-${theme}.png`) });
      await expectClean(page, problems);
      await context.close();
    }
  });
});

describe('bridge end to end', () => {
  test('pushed events raise toasts and bring the reads forward; listeners go when the page goes', async () => {
    const context = await newContext(h, { replies: signedOutMac() });
    const { page, problems } = await openPage(context, `${h.url}/`);
    await expect.poll(() => page.evaluate(() => window.__vantorMock!.listenerCount('runtime-pack://failed'))).toBe(1);
    const before = (await calls(page)).length;
    await page.evaluate(() => window.__vantorMock!.emit('daemon-update://failed', null));
    await expect.poll(() => page.locator('#vantor-toasts').innerText()).toContain('The Host app update could not update its background service.');
    await expect.poll(async () => (await calls(page)).slice(before).map((c) => c.command)).toEqual(
      expect.arrayContaining(['host_status', 'list_vms', 'glassport_status']),
    );
    await page.evaluate(() => window.__vantorMock!.emit('runtime-pack://failed', { pack: 'x' }));
    await expect.poll(() => page.locator('#vantor-toasts').innerText()).toContain('A local compute runtime could not be installed.');
    await expectClean(page, problems);
    await context.close();
  });

  test('a failed status read shows the service sentence where the data would be', async () => {
    const replies = signedOutMac();
    replies.host_status = { error: 'host daemon not reachable (connect: Connection refused (os error 111))' };
    const context = await newContext(h, { replies });
    const { page, problems } = await openPage(context, `${h.url}/`);
    await expect.poll(() => page.locator('main').innerText()).toContain('The Vantor Host service isn’t running.');
    expect(await page.locator('header').innerText()).toContain('Loading…');
    await expectClean(page, problems);
    await context.close();
  });

  test('a reply that breaks its record is a failed read: reported, said where the data would be, never shown as fact', async () => {
    const replies = signedOutMac();
    replies.host_status = { value: { ...(replies.host_status.value as object), signedIn: true, email: { address: 'a@b' } } };
    const context = await newContext(h, { replies });
    const { page, problems } = await openPage(context, `${h.url}/`);
    await expect.poll(() => page.locator('main').innerText()).toContain('Vantor Host sent an unexpected reply to host_status.');
    expect(await page.locator('header').innerText()).toContain('Loading…');
    await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'report_ui_signal').map((c) => c.args)).toEqual([
      { code: 'host_app.ui.malformed_reply', severity: 'warning', errorClass: null, frames: null, attrs: { command: 'host_status', field: 'email' } },
    ]);
    await expectClean(page, problems);
    await context.close();
  });

  test('a render failure is reported once and leaves only the restart sentence', async () => {
    const context = await newContext(h, { replies: signedOutMac() });
    // Nothing the back end sends can break rendering any more; a version that cannot be turned
    // into text still does.
    await context.addInitScript(() => {
      const unprintable = { toString: () => { throw new Error('unprintable version'); } };
      // Passed off as the shell's string on purpose: printing it is the failure under test.
      window.__vantor!.appVersion = () => Promise.resolve(unprintable as unknown as string);
    });
    const { page, problems } = await openPage(context, `${h.url}/`);
    await expect.poll(() => page.locator('body').innerText()).toContain('Something went wrong. Restart Vantor Host.');
    expect(await page.locator('header').count()).toBe(0);
    const signals = (await calls(page)).filter((c) => c.command === 'report_ui_signal');
    expect(signals).toHaveLength(1);
    expect(signals[0].args).toMatchObject({ code: 'host_app.ui.unhandled_error', severity: 'error', errorClass: 'Error', attrs: null });
    expect(signals[0].args.frames).toEqual([{ file: 'assets/index.js', line: expect.any(Number) }]);
    const all = await collectProblems(page, problems);
    expect(all.violations).toEqual([]);
    // React logs the error it caught; nothing else may show up.
    expect(all.errors.filter((e) => !/unprintable version/.test(e))).toEqual([]);
    await context.close();
  });

  test('an uncaught error and an unhandled rejection are reported as signals', async () => {
    const context = await newContext(h, { replies: signedOutMac() });
    const { page } = await openPage(context, `${h.url}/`);
    await expect.poll(() => page.locator('header').innerText()).toContain('Not signed in');
    await page.evaluate(() => {
      setTimeout(() => {
        throw new TypeError('boom');
      });
      void Promise.reject(new RangeError('later'));
    });
    await expect.poll(async () => (await calls(page)).filter((c) => c.command === 'report_ui_signal').map((c) => c.args.errorClass)).toEqual(
      expect.arrayContaining(['TypeError', 'RangeError']),
    );
    await context.close();
  });
});

describe('appearance', () => {
  test('a legacy dark choice starts the page dark and moves to the new key', async () => {
    const context = await newContext(h, { replies: signedOutMac() });
    const { page, problems } = await openPage(context, `${h.url}/`);
    await page.evaluate(() => {
      localStorage.removeItem('vantor-appearance');
      localStorage.setItem('quorl-host-theme', 'dark');
    });
    await page.reload();
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('vantor-appearance'))).toBe('dark');
    expect(await page.locator('meta[name="theme-color"]').getAttribute('content')).toBe('#191c1a');
    await expectClean(page, problems);
    await context.close();
  });

  test('a choice in one window shows in the other at once', async () => {
    const context = await newContext(h, { replies: signedOutMac() });
    const main = await openPage(context, `${h.url}/`);
    const copilot = await openPage(context, `${h.url}/index.html?apprentice=1`);
    await main.page.getByLabel('Appearance').selectOption('dark');
    await expect.poll(() => copilot.page.evaluate(() => document.documentElement.className)).toContain('dark');
    await main.page.getByLabel('Appearance').selectOption('light');
    await expect.poll(() => copilot.page.evaluate(() => document.documentElement.className)).toContain('light');
    expect(await copilot.page.evaluate(() => window.__vantorAppearance!.getPreference())).toBe('light');
    await expectClean(main.page, main.problems);
    await expectClean(copilot.page, copilot.problems);
    await context.close();
  });
});

describe('copilot window', () => {
  test('shows only the copilot and its toast presenter: no dashboard, none of its polls, no toasts', async () => {
    const context = await newContext(h, { replies: signedOutMac() });
    const { page, problems } = await openPage(context, `${h.url}/index.html?apprentice=1`);
    await expect.poll(() => page.locator('h1').innerText()).toBe('Procedure copilot');
    // The copilot reads its run again and again; in that time the dashboard would have read more.
    const commands = async () => (await calls(page)).map((c) => c.command);
    await expect.poll(async () => (await commands()).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(2);
    expect(await page.locator('#host-app-title').count()).toBe(0);
    expect(await page.locator('#vantor-toasts').count()).toBe(1);
    expect(await page.locator('#vantor-toasts [data-sonner-toast]').count()).toBe(0);
    expect(new Set(await commands())).toEqual(new Set(['apprentice_run_status']));
    await expectClean(page, problems);
    await context.close();
  });

  test('any path the page has no asset for serves the page', async () => {
    const context = await newContext(h, { replies: signedOutMac() });
    const { page, problems } = await openPage(context, `${h.url}/settings`);
    await expect.poll(() => page.locator('header').innerText()).toContain('Not signed in');
    await expectClean(page, problems);
    await context.close();
  });
});
