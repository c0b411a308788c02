// The main window at its default size (520 × 760): the surfaces that float over scrolling content
// stay readable where the engine draws no blur, and each setup screen's primary action is in the
// window without scrolling.
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { artifactPath, newContext, openPage, startHarness, type Harness, type Reply } from './harness';
import { localAi } from './hosting-scenarios';
import { BOTH, enrolledMac, PODS, signedOut } from './scenarios';
import { expectClean, poll } from './screen-page';
import { LINUX_IMAGE, approvedMac, freshMac, linuxComputer, preparedMac, setReply } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const WINDOW = { width: 520, height: 760 };
type Theme = 'light' | 'dark';

async function openWindow(replies: Record<string, Reply>, storage: Record<string, string> = {}) {
  const context = await newContext(h, { replies }, WINDOW);
  await context.addInitScript({ content: `Object.entries(${JSON.stringify(storage)}).forEach(([k, v]) => localStorage.setItem(k, v));` });
  const opened = await openPage(context, `${h.url}/`);
  await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  return { context, ...opened };
}

async function setTheme(page: Page, theme: Theme) {
  await page.evaluate((t) => window.__vantorAppearance!.setPreference(t), theme);
  await page.evaluate(() => document.fonts.ready);
}

/**
 * Chromium drawn as WebKit draws without accelerated compositing: the backdrop filter is accepted
 * and never drawn, and the 3D-transform media feature does not match.
 */
async function drawWithoutCompositing(page: Page) {
  await page.evaluate(() => {
    const sheets = Array.from(document.styleSheets);
    for (const sheet of sheets) {
      for (let i = sheet.cssRules.length - 1; i >= 0; i -= 1) {
        const rule = sheet.cssRules[i];
        if (rule instanceof CSSMediaRule && rule.conditionText.includes('transform-3d')) sheet.deleteRule(i);
      }
    }
    sheets[0].insertRule('* { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }', sheets[0].cssRules.length);
  });
}

const scrollTo = (page: Page, y: number) =>
  page.evaluate(async (top) => {
    window.scrollTo({ top, behavior: 'instant' });
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  }, y);

/** The same pixels over two different stretches of the page: nothing beneath shows through. */
async function expectSameOverScroll(page: Page, surface: () => Promise<Buffer>, from: number, to: number) {
  await scrollTo(page, from);
  const before = await surface();
  await scrollTo(page, to);
  expect(await page.evaluate(() => window.scrollY)).toBe(to);
  expect((await surface()).equals(before)).toBe(true);
}

describe('surfaces over scrolling content', () => {
  test.each<Theme>(['light', 'dark'])('without compositing, the %s header, sticky bar and sheet backdrop hide what scrolls beneath', async (theme) => {
    const dashboard = await openWindow(enrolledMac());
    const page = dashboard.page;
    await setTheme(page, theme);
    await poll(() => page.locator('header').innerText()).toContain('ada@example.com');
    await poll(() => page.getByRole('button', { name: /^Advanced · private network/ }).count()).toBe(1);
    await drawWithoutCompositing(page);
    expect(await page.evaluate(() => document.documentElement.scrollHeight)).toBeGreaterThan(WINDOW.height + 150);
    await expectSameOverScroll(page, () => page.locator('header').screenshot(), 0, 150);
    await page.screenshot({ path: artifactPath(`window-dashboard-scrolled-${theme}.png`) });

    // The sheet opens over whatever part of the page was in view; around it the page stays hidden.
    const backdrop = async () => {
      await page.evaluate(() => document.querySelector<HTMLButtonElement>('.vantor-advanced-row')!.click());
      await poll(() => page.getByRole('dialog', { name: 'Advanced' }).count()).toBe(1);
      const shot = await page.screenshot({ clip: { x: 0, y: 0, width: WINDOW.width, height: 40 } });
      await page.keyboard.press('Escape');
      await poll(() => page.getByRole('dialog', { name: 'Advanced' }).count()).toBe(0);
      return shot;
    };
    await expectSameOverScroll(page, backdrop, 0, 150);
    await expectClean(page, dashboard.problems);
    await dashboard.context.close();

    const choose = await openWindow(freshMac());
    await setTheme(choose.page, theme);
    await choose.page.getByRole('button', { name: /^Set up this Mac/ }).click();
    const bar = choose.page.getByTestId('sticky-actions');
    await poll(() => bar.count()).toBe(1);
    await drawWithoutCompositing(choose.page);
    await expectSameOverScroll(choose.page, () => bar.screenshot(), 0, 120);
    await expectClean(choose.page, choose.problems);
    await choose.context.close();
  });

  test('where the engine composites, the header keeps its blur over a translucent colour', async () => {
    const { context, page, problems } = await openWindow(enrolledMac());
    await poll(() => page.locator('header').innerText()).toContain('ada@example.com');
    const look = await page.locator('header').evaluate((el) => {
      const style = getComputedStyle(el);
      return { filter: style.backdropFilter, background: style.backgroundColor };
    });
    expect(look.filter).toContain('blur(');
    expect(look.background).toMatch(/^rgba\(\d+, \d+, \d+, 0\.\d+\)$/);
    await expectClean(page, problems);
    await context.close();
  });
});

interface Screen {
  name: string;
  replies: () => Record<string, Reply>;
  storage?: Record<string, string>;
  /** How the screen is reached once the page has loaded. */
  reach?: (page: Page) => Promise<void>;
  action: (page: Page) => Locator;
}

const button = (name: string | RegExp) => (page: Page) => page.getByRole('button', { name }).first();

const SCREENS: Screen[] = [
  { name: 'welcome', replies: freshMac, action: button(/^Set up this Mac/) },
  {
    name: 'choose',
    replies: freshMac,
    reach: (page) => page.getByRole('button', { name: /^Set up this Mac/ }).click(),
    action: button('Continue'),
  },
  { name: 'sign-in', replies: signedOut, storage: { setupChoices: PODS }, action: button('Continue with Google') },
  {
    name: 'prepare-failed',
    replies: () => ({ ...preparedMac({ lumeReady: false, lumeVersion: null }), setup_install_lume: { error: 'curl: (6) Could not resolve host' } }),
    storage: { setupChoices: PODS },
    action: button('Try again'),
  },
  { name: 'approvals', replies: preparedMac, storage: { setupChoices: BOTH }, action: button('Approve each item to continue') },
  {
    name: 'set-up',
    replies: approvedMac,
    storage: { setupChoices: BOTH, 'setupApprovals:host_7f3a': '1' },
    action: button('Install the Linux image'),
  },
  {
    // A Mac whose image is ready at the start needs no setup: it gets there by finishing the image.
    name: 'done',
    replies: approvedMac,
    storage: { setupChoices: PODS, 'setupApprovals:host_7f3a': '1' },
    reach: async (page) => {
      await poll(() => page.getByRole('button', { name: 'Install the Linux image' }).count()).toBe(1);
      await setReply(page, 'setup_environments', LINUX_IMAGE(true, true));
      await setReply(page, 'setup_linux_environment_status', { value: { phase: 'done', operation: 'install' } });
    },
    action: button('Make an Agent'),
  },
  { name: 'linux-overlay', replies: linuxComputer, action: button('Choose at least one') },
  {
    name: 'local-ai-unsaved',
    replies: localAi,
    // Pressed where they are, as a click that scrolls them into view would move the page first.
    reach: async (page) => {
      const row = page.getByRole('button', { name: /^Local AI/ });
      await poll(() => row.count()).toBe(1);
      await row.evaluate((el: HTMLElement) => el.click());
      const train = page.getByRole('dialog', { name: 'Local AI' }).getByRole('switch', { name: 'Train models here' });
      await poll(() => train.count()).toBe(1);
      await train.evaluate((el: HTMLElement) => el.click());
    },
    action: button('Save changes'),
  },
];

describe('primary actions at the default window size', () => {
  test.each(SCREENS.map((s) => [s.name, s] as const))('%s: in the window without scrolling, in both themes', async (name, screen) => {
    const { context, page, problems } = await openWindow(screen.replies(), screen.storage);
    await screen.reach?.(page);
    const action = screen.action(page);
    await poll(() => action.count()).toBe(1);
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(page, theme);
      // Over the page (under no header, above the window's bottom edge) and in front of it.
      const box = (await action.boundingBox())!;
      const headerBottom = await page.evaluate(() => {
        const header = document.querySelector('header');
        const overlay = document.querySelector('.vantor-linux-overlay, [role="dialog"]');
        return header && !overlay ? header.getBoundingClientRect().bottom : 0;
      });
      expect(box.y, `${name} action under the header`).toBeGreaterThanOrEqual(headerBottom);
      expect(box.y + box.height, `${name} action below the fold`).toBeLessThanOrEqual(WINDOW.height);
      // Nothing lies over it. A disabled button takes no pointer, so its bar answers for it.
      const onTop = await action.evaluate((el, [x, y]) => {
        const hit = document.elementFromPoint(x, y);
        return !!hit && (el.contains(hit) || hit.contains(el));
      }, [box.x + box.width / 2, box.y + box.height / 2] as const);
      expect(onTop, `${name} action covered`).toBe(true);
      await page.screenshot({ path: artifactPath(`window-${name}-${theme}.png`) });
    }
    const scrolled = await page.evaluate(() => [window.scrollY, ...Array.from(document.querySelectorAll('.vantor-sheet, .vantor-linux-overlay'), (e) => e.scrollTop)]);
    expect(scrolled.every((y) => y === 0)).toBe(true);
    await expectClean(page, problems);
    await context.close();
  });
});
