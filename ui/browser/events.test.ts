// Every event the page listens to, sent with payloads of the wrong shape: nothing breaks, nothing
// opens that the payload does not name, and no text shows a made-up figure.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { startHarness, type Harness } from './harness';
import { expectClean, openScreen, poll } from './screen-page';
import { emit, signedInMac } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const EVENTS = [
  'setup://log',
  'setup://environment-progress',
  'factory-uninstall://progress',
  'daemon-update://failed',
  'runtime-pack://changed',
  'runtime-pack://failed',
  'update://progress',
  'tray://check-update',
];

const WRONG_SHAPES: unknown[] = [
  null,
  {},
  42,
  'removed',
  [],
  [{ stage: 'removed', line: 'a' }],
  true,
  { stage: 42, detail: { text: 'x' }, line: 42, phase: 7, percent: 'forty', receivedBytes: 'a', totalBytes: null, downloaded: 'ten', total: 'x' },
  { stage: '', detail: '' },
];

const footer = (page: Page) => page.locator('footer').innerText();

describe('events of the wrong shape', () => {
  test('each event with each wrong payload leaves the screens as they were', async () => {
    const replies = {
      ...signedInMac(),
      check_for_update: { value: { available: true, currentVersion: '0.2.330', latestVersion: '0.3.0', notes: null } },
      install_update: { hang: true },
    };
    const { context, page, problems } = await openScreen(h, replies, { storage: { setupChoices: JSON.stringify({ hostAgent: false, pods: true }) }, dialogAnswers: ['Install'] });
    const card = page.getByRole('region', { name: 'Set up Vantor Host' });
    await poll(() => card.getByRole('heading', { name: 'Preparing this Mac' }).count()).toBe(1);
    const listening = (event: string) => page.evaluate((e) => window.__vantorMock!.listenerCount(e), event);

    // The tray's check, whatever its payload, starts an install that then hears progress.
    await emit(page, 'tray://check-update', { unexpected: true });
    await poll(() => footer(page)).toContain('— downloading…');
    for (const event of EVENTS) await poll(() => listening(event)).toBeGreaterThan(0);
    for (const event of EVENTS) for (const payload of WRONG_SHAPES) await emit(page, event, payload);

    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await page.getByText('Removing Vantor Host…').count()).toBe(0);
    expect(await card.getByRole('heading', { name: 'Preparing this Mac' }).count()).toBe(1);
    // A log line that is no text adds no line.
    expect(await card.locator('.vantor-live .vantor-live-line').innerText()).toBe('Working…');
    expect(await footer(page)).toMatch(/— downloading…$/);
    expect(await page.locator('body').innerText()).not.toMatch(/NaN|undefined|\[object Object\]/);
    await expectClean(page, problems);
    await context.close();
  });
});
