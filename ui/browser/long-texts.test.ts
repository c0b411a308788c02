// Every text a peer sends as one 400-character word, on each screen with rows, cards, value lists
// and sheets: the page stays as wide as the window and no action leaves its card. Light and dark
// screenshots of each state go to the artifacts.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { artifactPath, startHarness, type Harness, type Reply } from './harness';
import { escapes, longApprovals, longCopilot, longDashboard, longImageFailure, longLinuxOverlay, longSignInFailure } from './long-texts';
import { expectClean, openScreen, poll } from './screen-page';
import { PODS, BOTH } from './scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});


async function shoot(page: Page, name: string) {
  for (const theme of ['light', 'dark'] as const) {
    await page.evaluate((t) => window.__vantorAppearance!.setPreference(t), theme);
    await page.screenshot({ path: artifactPath(`long-${name}-${theme}.png`), fullPage: true });
  }
}

interface Case {
  replies: () => Record<string, Reply>;
  storage?: Record<string, string>;
  path?: string;
  /** Brings the state up; each step that opens a sheet is checked too. */
  steps: Array<[string, (page: Page) => Promise<void>]>;
}

const button = (page: Page, name: string | RegExp) => page.getByRole('button', { name }).first();

const CASES: Record<string, Case> = {
  dashboard: {
    replies: longDashboard,
    steps: [
      ['dashboard', (page) => poll(() => page.getByText(/^activity-label-x+/).count()).toBe(1)],
      ['failure-details', (page) => button(page, 'Failure details').click()],
      ['advanced', async (page) => {
        await page.keyboard.press('Escape');
        await button(page, /^Advanced · private network/).click();
        await poll(() => page.getByRole('dialog', { name: 'Advanced' }).innerText()).toContain('leftover-x');
      }],
    ],
  },
  'setup-sign-in': {
    replies: longSignInFailure,
    storage: { setupChoices: PODS },
    steps: [
      ['setup-sign-in', async (page) => {
        await button(page, 'Continue with Google').click();
        await poll(() => button(page, 'Sign in again').count()).toBe(1);
      }],
      ['setup-diagnostics', (page) => button(page, 'View diagnostics').click()],
    ],
  },
  'setup-approvals': {
    replies: longApprovals,
    storage: { setupChoices: BOTH },
    steps: [
      ['setup-approvals', async (page) => {
        await button(page, 'Continue with password').click();
        await poll(() => button(page, 'View diagnostics').count()).toBe(1);
      }],
    ],
  },
  'setup-set-up': {
    replies: longImageFailure,
    storage: { setupChoices: PODS, 'setupApprovals:host_7f3a': '1' },
    steps: [['setup-set-up', (page) => poll(() => button(page, 'Try again').count()).toBe(1)]],
  },
  'linux-overlay': {
    replies: longLinuxOverlay,
    steps: [['linux-overlay', (page) => poll(() => page.getByText(/^kvm-x+/).count()).toBe(1)]],
  },
  copilot: {
    replies: longCopilot,
    path: '/?apprentice=1',
    steps: [
      ['copilot', (page) => poll(() => button(page, 'Start procedure').count()).toBe(1)],
      ['copilot-inputs', (page) => button(page, 'Review input values').click()],
    ],
  },
};

describe('long words in every peer text', () => {
  test.each(Object.keys(CASES))('%s', async (name) => {
    const c = CASES[name];
    const { context, page, problems } = await openScreen(h, c.replies(), { storage: c.storage, path: c.path });
    for (const [step, run] of c.steps) {
      await run(page);
      expect(await escapes(page), step).toEqual([]);
      await shoot(page, step);
    }
    await expectClean(page, problems);
    await context.close();
  });
});
