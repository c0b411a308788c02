// One page of the built interface on the scripted bridge, for the screen tests: opened with the
// stored keys it should find, motion reduced for the audit, and checked for what must not happen.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import { calls, collectProblems, newContext, openPage, type Harness, type Problems, type Reply, type Scenario } from './harness';
import { MALFORMED_REPLY } from '../src/commands';

export interface ScreenOptions {
  /** Stored keys the page finds before its scripts run. */
  storage?: Record<string, string>;
  dialogAnswers?: string[];
  /** A moving back end under the replies: what `replies` does not script, it answers. */
  scenario?: Scenario;
  /** The page's path and query, "/" by default. */
  path?: string;
  /** The page's clock is Playwright's, moved on by `page.clock` (it also runs on by itself). */
  clock?: boolean;
  /** The window can be hidden and shown again, as closing and opening the real one does (`setHidden`). */
  hideable?: boolean;
}

// Headless Chromium's page never hides: the document's visibility is the test's to set, and each
// change is announced as the browser announces it.
const HIDEABLE = `(() => {
  let hidden = false;
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
  window.__setHidden = (next) => {
    hidden = next;
    document.dispatchEvent(new Event('visibilitychange'));
  };
})();`;

/** Hides or shows the window of a page opened `hideable`. */
export function setHidden(page: Page, hidden: boolean): Promise<void> {
  return page.evaluate((h) => (window as unknown as { __setHidden(h: boolean): void }).__setHidden(h), hidden);
}

export async function openScreen(
  h: Harness,
  replies: Record<string, Reply>,
  { storage = {}, dialogAnswers = [], scenario, path = '/', clock = false, hideable = false }: ScreenOptions = {},
) {
  const context = await newContext(h, { replies, dialogAnswers, scenario }, { height: 900 });
  await context.addInitScript({ content: `Object.entries(${JSON.stringify(storage)}).forEach(([k, v]) => localStorage.setItem(k, v));` });
  if (hideable) await context.addInitScript({ content: HIDEABLE });
  if (clock) await context.clock.install();
  const opened = await openPage(context, `${h.url}${path}`);
  // Nothing rises or fades while the audit measures colours.
  await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  return { context, ...opened };
}

/** No policy violation and no uncaught error on the page. */
export async function expectClean(page: Page, problems: Problems): Promise<void> {
  const all = await collectProblems(page, problems);
  expect(all.violations, 'policy violations').toEqual([]);
  expect(all.errors, 'uncaught errors').toEqual([]);
  // A scripted reply that breaks its record is refused by the page: the screen under test would
  // not be the one the back end brings.
  const malformed = (await calls(page)).filter((c) => c.command === 'report_ui_signal' && c.args.code === MALFORMED_REPLY);
  expect(malformed.map((c) => c.args.attrs), 'replies that break their record').toEqual([]);
}

/** Waits until `read` gives what is expected; generous, as the page reads on its own periods. */
export const poll = <T>(read: () => Promise<T>, { timeout = 15_000 }: { timeout?: number } = {}) => expect.poll(read, { timeout });
