// What the screen in front says when what it shows could not be read again, in the real page on a
// scripted back end: each sheet over a status that no longer reads says so, in view however far it
// is scrolled, and stops saying so once the status reads again; a data-home move whose status reads
// fail says so beside its progress; a list of Agents that could not be read is not an empty one.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { startHarness, type Harness } from './harness';
import { agentsHere, dataHomeInCloud } from './hosting-scenarios';
import { enrolledMac } from './scenarios';
import { answerDialogs, callsOf, expectClean, openScreen } from './screen';
import { openScreen as openStored } from './screen-page';
import { emit, setReply } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const NOT_READ = 'Vantor Host couldn’t read this computer’s status.';
const REFUSED = { error: 'host daemon not reachable (Connection refused (os error 111))' };

/** Whether the sheet's note says the status was not read, and lies within what the sheet shows. */
function noteInView(page: Page, sheet: string): Promise<string> {
  return page.evaluate(
    ([name, wanted]) => {
      const dialog = Array.from(document.querySelectorAll<HTMLElement>('[role="dialog"]')).find((d) => d.querySelector('h2')?.textContent === name);
      if (!dialog) return 'no sheet';
      const note = Array.from(dialog.querySelectorAll<HTMLElement>('[role="status"]')).find((n) => n.textContent?.startsWith(wanted));
      if (!note) return 'no note';
      const r = note.getBoundingClientRect();
      const d = dialog.getBoundingClientRect();
      return r.top >= d.top - 1 && r.bottom <= d.bottom + 1 && r.height > 0 ? 'in view' : `out of view (${Math.round(r.top)} in ${Math.round(d.top)}–${Math.round(d.bottom)})`;
    },
    [sheet, NOT_READ] as const,
  );
}

describe('the screen in front says what it could not read', () => {
  test.each([
    ['Advanced', /^Advanced · private network/],
    ['Computers for Agents', /^Computers for Agents/],
    ['Local AI', /^Local AI/],
  ])('the %s sheet, scrolled to its end, over a status that no longer reads', async (sheet, opener) => {
    const { context, page, problems } = await openScreen(h, enrolledMac(), { height: 640 });
    await page.getByRole('button', { name: opener }).click();
    const dialog = page.getByRole('dialog', { name: sheet });
    await expect.poll(() => dialog.count()).toBe(1);
    await dialog.evaluate((el) => (el.scrollTop = el.scrollHeight));
    expect(await noteInView(page, sheet)).toBe('no note');
    // The status stops reading; the sheet keeps what it last read, and says so.
    await setReply(page, 'host_status', REFUSED);
    await emit(page, 'runtime-pack://changed', null);
    await expect.poll(() => noteInView(page, sheet)).toBe('in view');
    expect(await dialog.innerText()).toContain('The Vantor Host service isn’t running.');
    await audit(page, `unread-${sheet.toLowerCase().replace(/ /g, '-')}`);
    // It reads again: the note goes.
    await setReply(page, 'host_status', enrolledMac().host_status);
    await emit(page, 'runtime-pack://changed', null);
    await expect.poll(() => noteInView(page, sheet)).toBe('no note');
    await expectClean(page, problems);
    await context.close();
  });

  test('a data-home move whose status reads fail says so beside its progress', async () => {
    const { context, page, problems } = await openScreen(h, dataHomeInCloud(), { height: 640 });
    await page.getByRole('button', { name: /^Advanced · private network/ }).click();
    const card = page.getByRole('dialog', { name: 'Advanced' }).getByRole('region', { name: 'Workspace data home' });
    await expect.poll(() => card.count()).toBe(1);
    await answerDialogs(page, ['Yes', 'No']);
    await card.getByRole('button', { name: 'Host my workspace here' }).click();
    await expect.poll(() => callsOf(page, 'cell_hosting_start')).toEqual([{}]);
    await setReply(page, 'host_status', REFUSED);
    // The move reads the status every second by itself.
    await expect.poll(() => noteInView(page, 'Advanced'), { timeout: 10_000 }).toBe('in view');
    expect(await card.getByRole('status').innerText()).toContain('Preparing your workspace data home…');
    await expectClean(page, problems);
    await context.close();
  });

  test('a list of Agents that could not be read is not shown as empty, even with the host service down', async () => {
    const replies = agentsHere();
    // Installed but not answering: a service that is not installed at all takes the page to the
    // setup's host-service step instead (the list's own test covers that state).
    const gone = { ...(replies.host_status.value as object), daemonRunning: false };
    // A computer the page saw set up keeps its dashboard while the service is away.
    const { context, page, problems } = await openStored(h, { ...replies, host_status: { value: gone }, list_vms: REFUSED }, { storage: { 'setupCompleted:host_7f3a': '1' } });
    const summary = page.getByRole('region', { name: 'This Mac' });
    await expect.poll(() => summary.innerText()).toContain('The Vantor Host service isn’t running.');
    expect(await summary.innerText()).not.toContain('No Agents here yet.');
    await expectClean(page, problems);
    await context.close();
  });
});
