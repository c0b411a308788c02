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

// A toast that stands when its sheet closes: the dashboard's controls, pressable again once the
// sheet's `inert` is gone, never lie under it, whichever way the sheet closes, at the narrowest
// and a common size, at the top of the page and scrolled so that the sharing switch lies where the
// toasts show. The press on the switch reaches it.
describe('toasts when their sheet closes', () => {
  const closings = ['Escape', 'the close button', 'a press outside'] as const;
  const cases = ([[460, 640], [1024, 768]] as const).flatMap(([width, height]) =>
    (['top', 'switch at the bottom'] as const).flatMap((scroll) => closings.map((closing) => [width, height, scroll, closing] as const)),
  );
  test.each(cases)('%i × %i, %s, closed with %s', async (width, height, scroll, closing) => {
    const { context, page, problems } = await openScreen(h, { ...enrolledMac(), update_host_controls: { error: TWO_LINES } }, { dialogAnswers: ['Cancel'] });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await page.setViewportSize({ width, height });
    const sharing = page.getByRole('switch', { name: 'Let teammates put Agents on this computer' });
    await expect.poll(() => sharing.count()).toBe(1);
    if (scroll !== 'top') await sharing.evaluate((el) => el.scrollIntoView({ block: 'end' }));
    await page.getByRole('button', { name: /^Computers for Agents/ }).click();
    const sheet = page.getByRole('dialog', { name: 'Computers for Agents' });
    await sheet.getByLabel('Agent computers on this Mac').fill('1');
    await sheet.getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => page.locator('[data-sonner-toast]').count()).toBe(1);
    await installTrouble(page);
    // Closed while the toast stands; from the next frame on, nothing of the page is under it.
    if (closing === 'Escape') await page.keyboard.press('Escape');
    else if (closing === 'the close button') await sheet.getByRole('button', { name: 'Close' }).click();
    else await page.mouse.click(width - 8, 8);
    await expect.poll(() => sheet.count()).toBe(0);
    expect(await page.locator('[data-sonner-toast]').count()).toBe(1);
    expect(await troubleFor(page, 1_000)).toEqual([]);
    if (scroll !== 'top') {
      // The sheet gave focus back to its opener, which may have scrolled the page: the switch is
      // brought back to the bottom, under where the toast stood, and a press on it reaches it.
      // (The toasts follow a scroll in the frame it is drawn, by an animation-frame callback that
      // comes after the ones already waiting: the check starts a frame later.)
      await sharing.evaluate((el) => {
        el.scrollIntoView({ block: 'end', behavior: 'instant' });
        return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      });
      expect(await troubleFor(page, 500)).toEqual([]);
      const box = (await sharing.boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await expect.poll(() => page.evaluate(() => window.__vantorMock!.dialogs.length)).toBe(1);
    }
    await expectClean(page, problems);
    await context.close();
  });
});
