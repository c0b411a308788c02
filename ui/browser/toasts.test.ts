// Toasts never take a click meant for a control nor hide one, in the real page: at window sizes
// from 360 to 1500 px wide, with one to three toasts of one or two lines, while each enters, once
// they show, and when the pointer on them spreads the stack out. The presses are real clicks.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { artifactPath, startHarness, type Harness } from './harness';
import { enrolledMac } from './scenarios';
import { callsOf, expectClean, openScreen } from './screen';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const ONE_LINE = 'The controls changed meanwhile.';
const TWO_LINES = 'The controls changed on this computer meanwhile, so nothing was saved. Read them again and choose Save once more.';

/**
 * Installs `window.__trouble`: the controls (and the labels that name them) that a toast covers
 * now or would take a press meant for: any toast that shows overlapping one, or any point of one
 * where a press lands on a toast, entering and invisible ones too.
 */
function installTrouble(page: Page): Promise<void> {
  return page.evaluate(() => {
    (window as unknown as { __trouble(): string[] }).__trouble = () => {
      const name = (el: HTMLElement) => el.getAttribute('aria-label') || (el as HTMLInputElement).labels?.[0]?.innerText || el.innerText.trim() || el.tagName;
      const shown = Array.from(document.querySelectorAll<HTMLElement>('[data-sonner-toast]'))
        .filter((t) => Number(getComputedStyle(t).opacity) > 0.05)
        .map((t) => t.getBoundingClientRect());
      const found = new Set<string>();
      const controls = Array.from(document.querySelectorAll<HTMLElement>('button, a[href], input, select, textarea, label, [role="switch"], [role="checkbox"]')).filter(
        (c) => !c.closest('#vantor-toasts, [inert]') && c.getClientRects().length > 0,
      );
      for (const control of controls) {
        const r = control.getBoundingClientRect();
        if (r.bottom <= 0 || r.top >= window.innerHeight || r.width === 0) continue;
        if (shown.some((t) => t.left < r.right && t.right > r.left && t.top < r.bottom && t.bottom > r.top)) found.add(`${name(control)} (hidden)`);
        const points = [
          [r.left + r.width / 2, r.top + r.height / 2],
          [r.left + 2, r.top + 2],
          [r.right - 2, r.top + 2],
          [r.left + 2, r.bottom - 2],
          [r.right - 2, r.bottom - 2],
        ];
        for (const [x, y] of points) {
          if (y < 0 || y >= window.innerHeight) continue;
          if (document.elementFromPoint(x, y)?.closest('#vantor-toasts')) found.add(`${name(control)} (pressed)`);
        }
      }
      return [...found];
    };
  });
}

/** `trouble` at every frame for `ms`, all that was seen. */
function troubleFor(page: Page, ms: number): Promise<string[]> {
  return page.evaluate(
    (wait) =>
      new Promise<string[]>((done) => {
        const seen = new Set<string>();
        const end = performance.now() + wait;
        const check = () => {
          for (const t of (window as unknown as { __trouble(): string[] }).__trouble()) seen.add(t);
          if (performance.now() < end) requestAnimationFrame(check);
          else done([...seen]);
        };
        requestAnimationFrame(check);
      }),
    ms,
  );
}

async function computersForAgents(page: Page, width: number, height: number) {
  // Toasts move as they enter and leave: with motion, as most owners have it.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.setViewportSize({ width, height });
  await page.getByRole('button', { name: /^Computers for Agents/ }).click();
  const sheet = page.getByRole('dialog', { name: 'Computers for Agents' });
  await sheet.getByLabel('Agent computers on this Mac').fill('1');
  await sheet.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await installTrouble(page);
  return sheet;
}

describe('toasts and the controls under them', () => {
  const sizes: Array<[number, number]> = [
    [360, 640],
    [520, 760],
    [1024, 768],
    [1500, 900],
  ];
  test.each(sizes.flatMap(([w, hgt]) => [ONE_LINE, TWO_LINES].map((text) => [w, hgt, text] as const)))(
    '%i × %i, toasts of “%s”: one to three, entering, shown and spread out',
    async (width, height, text) => {
      const { context, page, problems } = await openScreen(h, { ...enrolledMac(), update_host_controls: { error: text } });
      const sheet = await computersForAgents(page, width, height);
      const save = sheet.getByRole('button', { name: 'Save', exact: true });
      for (let count = 1; count <= 3; count += 1) {
        const box = (await save.boundingBox())!;
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await expect.poll(() => callsOf(page, 'update_host_controls').then((c) => c.length)).toBe(count);
        expect(await troubleFor(page, 700), `toast ${count} entering and shown`).toEqual([]);
      }
      expect(await page.locator('[data-sonner-toast]').count()).toBe(3);
      // The pointer on the front toast spreads the stack out.
      const front = (await page.locator('[data-sonner-toast][data-front="true"]').boundingBox())!;
      await page.mouse.move(front.x + front.width / 2, front.y + front.height / 2);
      const spread = await troubleFor(page, 700);
      await page.screenshot({ path: artifactPath(`toasts-${width}x${height}-${text === ONE_LINE ? 'one' : 'two'}-line.png`) });
      expect(spread, 'spread out').toEqual([]);
      await expectClean(page, problems);
      await context.close();
    },
  );
});
