// Opening one screen state of the page on the scripted bridge, and the checks every state ends with.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import { collectProblems, newContext, openPage, type Harness, type Problems, type Reply } from './harness';

/** The page on `replies`, tall enough for the sheets, with motion reduced for the audits. */
export async function openScreen(
  h: Harness,
  replies: Record<string, Reply>,
  options: { path?: string; width?: number; height?: number; dialogAnswers?: string[] } = {},
) {
  const context = await newContext(h, { replies, dialogAnswers: options.dialogAnswers }, { width: options.width, height: options.height ?? 900 });
  const opened = await openPage(context, `${h.url}${options.path ?? '/'}`);
  await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  return { context, ...opened };
}

/** No policy violation and no uncaught error on the page. */
export async function expectClean(page: Page, problems: Problems): Promise<void> {
  const all = await collectProblems(page, problems);
  expect(all.violations, 'policy violations').toEqual([]);
  expect(all.errors, 'uncaught errors').toEqual([]);
}

/** Answers the page's next native message dialogs with these button labels. */
export function answerDialogs(page: Page, labels: string[]): Promise<void> {
  return page.evaluate((l) => window.__vantorMock!.answerDialogs(l), labels);
}

/** The calls the page made of one command, with their arguments. */
export async function callsOf(page: Page, command: string): Promise<Array<Record<string, unknown>>> {
  return page.evaluate(
    (c) => window.__vantorMock!.calls.filter((x) => x.command === c).map((x) => x.args),
    command,
  );
}
