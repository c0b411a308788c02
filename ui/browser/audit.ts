// The accessibility audit of one screen state, with its screenshots as artifacts.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import { artifactPath } from './harness';

/**
 * Switches the theme and waits until the page shows it: every finite animation and transition has
 * ended and two frames have been drawn. On a busy machine a frame can come late, and a colour read
 * before it is the old theme's.
 */
async function showTheme(page: Page, theme: 'light' | 'dark'): Promise<void> {
  await page.evaluate(async (t) => {
    window.__vantorAppearance!.setPreference(t);
    // A frame, or a tenth of a second when the page draws none (a page in the background gets no
    // animation frames), so that the wait always ends.
    const frame = () =>
      new Promise((done) => {
        requestAnimationFrame(() => done(null));
        setTimeout(() => done(null), 100);
      });
    const moving = () =>
      document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity);
    const until = performance.now() + 3000;
    while (moving() && performance.now() < until) await frame();
    await frame();
    await frame();
  }, theme);
  await page.evaluate(() => document.fonts.ready);
}

/** Screenshots in both themes, and the accessibility audit of each. */
export async function audit(page: Page, name: string): Promise<void> {
  for (const theme of ['light', 'dark'] as const) {
    await showTheme(page, theme);
    await page.screenshot({ path: artifactPath(`${name}-${theme}.png`), fullPage: true });
    const results = await new AxeBuilder({ page }).analyze();
    const serious = results.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary ?? ''})`).join(', ')}`);
    expect(serious, `${name} (${theme})`).toEqual([]);
    expect(await page.evaluate(() => document.documentElement.className), `${name}: theme kept during the audit`).toContain(theme);
  }
}
