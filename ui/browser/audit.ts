// The accessibility audit of one screen state, with its screenshots as artifacts.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import { artifactPath } from './harness';

/** Screenshots in both themes, and the accessibility audit of each. */
export async function audit(page: Page, name: string): Promise<void> {
  for (const theme of ['light', 'dark'] as const) {
    await page.evaluate((t) => (window as any).__vantorAppearance.setPreference(t), theme);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artifactPath(`${name}-${theme}.png`), fullPage: true });
    const results = await new AxeBuilder({ page }).analyze();
    const serious = results.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    expect(serious, `${name} (${theme})`).toEqual([]);
  }
}

