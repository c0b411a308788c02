// Every screen state of the main window in the real page against a scripted back end: what it
// shows, light and dark screenshots as artifacts, and no serious or critical accessibility
// violation in either theme.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { calls, collectProblems, newContext, openPage, startHarness, type Harness, type Problems, type Reply } from './harness';
import * as scenario from './scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function open(replies: Record<string, Reply>, options: { height?: number } = {}) {
  const context = await newContext(h, { replies }, { height: options.height ?? 900 });
  const opened = await openPage(context, `${h.url}/`);
  // Nothing rises or fades while the audit measures colours.
  await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  return { context, ...opened };
}

async function expectClean(page: Page, problems: Problems) {
  const all = await collectProblems(page, problems);
  expect(all.violations, 'policy violations').toEqual([]);
  expect(all.errors, 'uncaught errors').toEqual([]);
}

const main = (page: Page) => page.getByRole('main');

describe('dashboard states', () => {
  const cases: Array<[string, () => Record<string, Reply>, (page: Page) => Promise<void>]> = [
    [
      'signed-out',
      scenario.signedOut,
      async (page) => {
        await expect.poll(() => page.locator('header').innerText()).toContain('Not signed in');
        await expect.poll(() => main(page).getByRole('status').innerText()).toBe('Mac Host service running; 0 Agents here.');
      },
    ],
    [
      'enrolled',
      scenario.enrolledMac,
      async (page) => {
        await expect.poll(() => page.getByRole('heading', { name: 'This Mac' }).count()).toBe(1);
        await expect.poll(() => main(page).innerText()).toContain('1 Agent works here.');
        expect(await main(page).innerText()).toContain('Space for 2 Agents on separate computers.');
        expect(await page.getByRole('region', { name: 'Current computer activity' }).innerText()).toContain('No Agent activity right now');
        expect(await page.getByRole('navigation', { name: 'This computer’s settings' }).count()).toBe(1);
        expect(await page.getByRole('button', { name: /^Advanced · private network/ }).count()).toBe(1);
      },
    ],
    [
      'warnings',
      scenario.withWarnings,
      async (page) => {
        await expect.poll(() => page.getByRole('heading', { name: 'Host update incomplete' }).count()).toBe(1);
        expect(await main(page).innerText()).toContain('did not finish updating to version 8c1f0d2e9ab3.');
        expect(await page.getByRole('heading', { name: 'Temporary files need attention' }).count()).toBe(1);
        expect(await page.getByRole('heading', { name: 'Local compute runtime failed' }).count()).toBe(1);
        expect(await page.getByRole('button', { name: 'exo · 2026.03.2' }).count()).toBe(1);
        expect(await main(page).getByRole('status').innerText()).toBe('Mac Host service running; 1 Agent here; update needs attention.');
      },
    ],
    [
      'company-waiting',
      scenario.companyWaiting,
      async (page) => {
        const card = page.getByRole('region', { name: 'Waiting for an Admin to approve this computer' });
        await expect.poll(() => card.count()).toBe(1);
        expect(await card.innerText()).toContain('Request req_51c2');
        expect(await page.getByRole('heading', { name: 'Company settings' }).count()).toBe(1);
        expect(await page.locator('header').innerText()).toContain('Company computer');
      },
    ],
    [
      'company-declined',
      scenario.companyDeclined,
      async (page) => {
        const card = page.getByRole('region', { name: 'An Admin declined this computer' });
        await expect.poll(() => card.count()).toBe(1);
        expect(await card.getByRole('button', { name: 'Request again' }).count()).toBe(1);
        expect(await card.innerText()).not.toContain('Enroll this computer again.');
      },
    ],
    [
      'company-ask-first',
      scenario.companyAskFirst,
      async (page) => {
        const card = page.getByRole('region', { name: 'Join your company’s Vantor workspace?' });
        await expect.poll(() => card.count()).toBe(1);
        expect(await page.getByText('Settings Vantor Host ignored').count()).toBe(1);
      },
    ],
    [
      'company-computer',
      scenario.companyComputer,
      async (page) => {
        await expect.poll(() => page.getByRole('heading', { name: 'Turn off Agent access' }).count()).toBe(1);
        expect(await page.getByRole('switch').count()).toBe(3);
        expect(await main(page).innerText()).toContain('Company computer');
      },
    ],
    [
      'revoked',
      scenario.revoked,
      async (page) => {
        const card = page.getByRole('region', { name: 'This Mac was removed' });
        await expect.poll(() => card.count()).toBe(1);
        expect(await card.getByRole('button', { name: 'Uninstall Vantor Host…' }).count()).toBe(1);
        expect(await card.getByRole('button', { name: 'Connect to this account' }).count()).toBe(1);
        expect(await page.getByRole('heading', { name: 'Account', exact: true }).count()).toBe(1);
        expect(await main(page).innerText()).toContain('This Mac was removed from your Vantor account.');
      },
    ],
    [
      'foreign',
      scenario.foreign,
      async (page) => {
        await expect.poll(() => page.getByRole('heading', { name: 'Account', exact: true }).count()).toBe(1);
        expect(await main(page).innerText()).toContain('managed by a different account');
        expect(await main(page).getByRole('button', { name: 'Forget old registration' }).count()).toBe(1);
      },
    ],
    [
      'platform-placeholder',
      scenario.platformComputer,
      async (page) => {
        await expect.poll(() => main(page).innerText()).toContain('Vantor Host couldn’t read this computer’s status. daemon /platform -> 503: starting');
        expect(await page.locator('header').innerText()).toContain('Vantor platform computer');
      },
    ],
  ];

  test.each(cases)('%s', async (name, replies, check) => {
    const { context, page, problems } = await open(replies());
    await check(page);
    await audit(page, `dashboard-${name}`);
    await expectClean(page, problems);
    await context.close();
  });
});

describe('sheets', () => {
  test('Advanced, Computers for Agents and Local AI open over the dashboard and pass the audit', async () => {
    const { context, page, problems } = await open(scenario.enrolledMac());
    await page.getByRole('button', { name: /^Advanced · private network/ }).click();
    const advanced = page.getByRole('dialog', { name: 'Advanced' });
    await expect.poll(() => advanced.count()).toBe(1);
    expect(await advanced.getByRole('heading', { name: 'Registration', exact: true }).count()).toBe(1);
    expect(await advanced.getByRole('region', { name: 'Current computer activity' }).count()).toBe(1);
    expect(await advanced.innerText()).toContain('Host ID');
    const networkCard = advanced.getByRole('region', { name: 'Private network' });
    expect(await networkCard.innerText()).toContain('Connected through a relay (relay-fra-1) · 1 other computer · discovery is unavailable');
    expect(await networkCard.innerText()).toContain('your private network is connected.');
    await advanced.getByRole('button', { name: 'Remove from account…' }).click();
    expect(await advanced.getByPlaceholder('type "stop hosting" to confirm').count()).toBe(1);
    await audit(page, 'sheet-advanced');
    await page.keyboard.press('Escape');
    for (const title of ['Computers for Agents', 'Local AI']) {
      await page.getByRole('button', { name: new RegExp(`^${title}`) }).click();
      await expect.poll(() => page.getByRole('dialog', { name: title }).count()).toBe(1);
      await audit(page, `sheet-${title.toLowerCase().replace(/ /g, '-')}`);
      await page.keyboard.press('Escape');
    }
    await expectClean(page, problems);
    await context.close();
  });

  test('keyboard only: Tab reaches the Advanced row, Enter opens, Tab stays inside, Escape returns focus', async () => {
    const { context, page } = await open(scenario.enrolledMac());
    const row = page.getByRole('button', { name: /^Advanced · private network/ });
    await expect.poll(() => row.count()).toBe(1);
    await row.focus();
    await page.keyboard.press('Enter');
    const advanced = page.getByRole('dialog', { name: 'Advanced' });
    await expect.poll(() => advanced.count()).toBe(1);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Advanced');
    // Twenty presses go round the sheet's controls more than once and never leave it.
    for (let i = 0; i < 20; i += 1) {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'))).toBe(true);
    }
    await page.keyboard.press('Escape');
    await expect.poll(() => advanced.count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toMatch(/^Advanced · private network/);
    await context.close();
  });
});

describe('company actions', () => {
  test('switching off remote control on a company computer writes only that and says so', async () => {
    const { context, page, problems } = await open(scenario.companyComputer());
    const control = page.getByRole('switch', { name: 'Controlling this computer' });
    await expect.poll(() => control.count()).toBe(1);
    await control.click();
    await expect.poll(() => page.locator('#vantor-toasts').innerText()).toContain('Controlling this computer is off.');
    const write = (await calls(page)).find((c) => c.command === 'update_host_controls')!;
    expect((write.args.controls as Record<string, unknown>).remoteControlEnabled).toBe(false);
    expect((write.args.controls as Record<string, unknown>).remoteViewEnabled).toBe(true);
    await expectClean(page, problems);
    await context.close();
  });

  test('while a switch writes, every switch waits and the writing row says what it does', async () => {
    const { context, page, problems } = await open({ ...scenario.companyComputer(), update_host_controls: { hang: true } });
    const view = page.getByRole('switch', { name: 'Viewing this computer’s screen' });
    await expect.poll(() => view.count()).toBe(1);
    await view.click();
    await expect.poll(() => page.getByRole('img', { name: 'Turning off Viewing this computer’s screen' }).count()).toBe(1);
    expect(await page.getByRole('switch').evaluateAll((all) => all.map((s) => (s as HTMLButtonElement).disabled))).toEqual([true, true, true]);
    await audit(page, 'company-access-writing');
    await expectClean(page, problems);
    await context.close();
  });

  test('"Sign in instead" on a declined company computer hands the window to the setup', async () => {
    const { context, page, problems } = await open(scenario.companyDeclined());
    const card = page.getByRole('region', { name: 'An Admin declined this computer' });
    await expect.poll(() => card.count()).toBe(1);
    await card.getByRole('button', { name: 'Sign in instead' }).click();
    await expect.poll(() => card.count()).toBe(0);
    expect(await page.locator('header').innerText()).toContain('Not signed in');
    await expectClean(page, problems);
    await context.close();
  });
});
