// A repair of a settings file that cannot be read, in the real page: a failed "Set up this Mac
// again" is kept in view once the refused-settings card is gone, with where the file went beside a
// later failure too; dismissing it starts nothing; and a repair that set the file aside says where
// it went.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { calls, newContext, openPage, startHarness, type Harness, type Reply } from './harness';
import { controlsReply, enrolledMac } from './scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const REFUSAL = 'the host settings file /Users/ada/.quorl/host_daemon.json is damaged: unexpected end of input';
const ASIDE = '/Users/ada/.quorl/host_daemon.json.refused-20261217T050000.000000Z';
const refused = enrolledMac({ hostId: null, enrollment: 'unknown', ownership: null });
const statusOf = (replies: Record<string, Reply>, patch: Record<string, unknown>): Reply => ({
  value: { ...(replies.host_status.value as object), ...patch },
});

async function openRefused(replies: Record<string, Reply>) {
  const context = await newContext(h, { replies: { ...refused, host_controls: { error: REFUSAL }, ...replies } }, { height: 900 });
  const { page } = await openPage(context, `${h.url}/`);
  await expect.poll(() => page.getByRole('region', { name: 'This Mac’s Host settings can’t be read' }).count()).toBe(1);
  return { context, page };
}

/** Presses a repair; from then on the back end says what it does once the file was set aside. */
function pressRepair(page: Page, label: string) {
  return page.evaluate(
    ([name, status, controls]) => {
      window.__vantorMock!.setReply('host_status', status);
      window.__vantorMock!.setReply('host_controls', controls);
      const button = Array.from(document.querySelectorAll('button')).find((b) => b.textContent === name);
      if (!button) throw new Error(Array.from(document.querySelectorAll('button')).map((b) => b.textContent).join(' | '));
      button.click();
    },
    [label, statusOf(refused, { enrollment: 'unenrolled' }), controlsReply()] as const,
  );
}

describe('a registration repair', () => {
  test('that failed stays in view where the refused card was, keeps where the file went, and its dismissal starts nothing', async () => {
    const failure = `register host returned 503 Service Unavailable; the refused host settings file was kept aside unchanged as ${ASIDE}`;
    const { context, page } = await openRefused({ enroll_host: { error: failure } });
    await pressRepair(page, 'Set up this Mac again');
    const note = page.getByRole('region', { name: 'Setting up this Mac again didn’t finish' });
    await expect.poll(() => note.count()).toBe(1);
    expect(await note.innerText()).toContain(failure);
    await expect.poll(() => page.getByRole('region', { name: 'This Mac’s Host settings can’t be read' }).count()).toBe(0);
    // The reads that follow the repair have all come back: the setup would have taken over by now.
    await page.waitForTimeout(1500);
    expect(await page.locator('.vantor-shell').getAttribute('data-setup')).toBeNull();
    expect(await page.getByText('What should this Mac do?').count()).toBe(0);
    await audit(page, 'registration-repair-failed');

    // Tried again, it fails without a file to move: its words say nothing of the file, the card does.
    await page.evaluate(() => window.__vantorMock!.setReply('enroll_host', { error: 'register host returned 503 Service Unavailable' }));
    await note.getByRole('button', { name: 'Set up this Mac again' }).click();
    await expect.poll(() => note.innerText()).not.toContain('kept aside unchanged');
    expect(await note.innerText()).toContain('register host returned 503 Service Unavailable');
    expect(await note.innerText()).toContain(`Vantor Host kept the settings file it couldn’t read aside, unchanged, as ${ASIDE}, for support.`);

    // Dismissed, nothing registers this Mac; the Account card offers to set it up when asked.
    const registrations = (await calls(page)).filter((c) => c.command === 'enroll_host').length;
    await note.getByRole('button', { name: 'Dismiss' }).click();
    await expect.poll(() => note.count()).toBe(0);
    await page.waitForTimeout(2000);
    expect(await page.locator('.vantor-shell').getAttribute('data-setup')).toBeNull();
    expect((await calls(page)).filter((c) => c.command === 'enroll_host')).toHaveLength(registrations);
    await expect.poll(() => page.getByRole('region', { name: 'Account' }).getByRole('button', { name: 'Set up this Mac' }).count()).toBe(1);
    await context.close();
  });

  test('that set the file aside says where it was kept', async () => {
    const { context, page } = await openRefused({
      forget_enrollment: { value: { ...(statusOf(refused, { enrollment: 'unenrolled' }).value as object), settingsSetAside: ASIDE } },
    });
    await pressRepair(page, 'Forget old registration');
    const note = page.getByRole('region', { name: 'The old settings file was kept' });
    await expect.poll(() => note.count()).toBe(1);
    expect(await note.innerText()).toContain(`Vantor Host kept the settings file it couldn’t read aside, unchanged, as ${ASIDE}, for support.`);
    await audit(page, 'registration-repair-kept');
    await context.close();
  });
});
