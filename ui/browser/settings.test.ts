// The Local AI sheet and the workspace data home card in the real page on a scripted back end:
// each state audited in both themes, the dialogs used with the keyboard alone, and the recovery
// code kept off everything but the screen.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { startHarness, type Harness } from './harness';
import { dataHomeHere, dataHomeInCloud, localAi, RECOVERY_CODE } from './hosting-scenarios';
import { answerDialogs, callsOf, expectClean, openScreen } from './screen';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const focusedName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement;
    return el.getAttribute('aria-label') || (el as HTMLInputElement).labels?.[0]?.textContent || el.textContent?.trim() || el.tagName;
  });

/** Presses Tab until the focus is on `name`; fails after `limit` presses. */
async function tabTo(page: Page, name: string, limit = 30) {
  for (let i = 0; i < limit; i += 1) {
    if ((await focusedName(page)) === name) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${name}; last: ${await focusedName(page)}`);
}

describe('Local AI', () => {
  test('keyboard only: switches, the limits sheet, Escape in a field, and Save changes', async () => {
    const { context, page, problems } = await openScreen(h, localAi());
    const row = page.getByRole('button', { name: /^Local AI/ });
    await expect.poll(() => row.count()).toBe(1);
    await row.focus();
    await page.keyboard.press('Enter');
    const sheet = page.getByRole('dialog', { name: 'Local AI' });
    await expect.poll(() => sheet.getByRole('switch', { name: 'Run local models here' }).getAttribute('aria-checked')).toBe('true');
    expect(await sheet.innerText()).toContain('Existing speech installation');
    expect(await sheet.getByRole('button', { name: 'Check for updates' }).isDisabled()).toBe(false);
    await audit(page, 'local-ai');

    await tabTo(page, 'Train models here');
    await page.keyboard.press('Space');
    await tabTo(page, 'Advanced limits and runtime details');
    await page.keyboard.press('Enter');
    const limits = page.getByRole('dialog', { name: 'Advanced limits and runtime details' });
    await expect.poll(() => limits.count()).toBe(1);
    expect(await limits.innerText()).toContain('exo: installed');
    expect(await limits.innerText()).toContain('mlx-training: waiting for sign-in');
    expect(await limits.innerText()).not.toContain('tts');
    expect(await limits.getByLabel('Model cache limit (GB)').inputValue()).toBe('1.5');
    expect(await limits.getByLabel('Training hours').getAttribute('readonly')).not.toBeNull();
    await tabTo(page, 'Training memory (GB)');
    await page.keyboard.type('8');
    // Escape in a field leaves the sheet open.
    await page.keyboard.press('Escape');
    expect(await limits.count()).toBe(1);
    await limits.scrollIntoViewIfNeeded();
    await audit(page, 'local-ai-limits');
    await tabTo(page, 'Save changes');
    await page.keyboard.press('Enter');
    await expect.poll(() => callsOf(page, 'update_host_controls')).toHaveLength(1);
    const [write] = (await callsOf(page, 'update_host_controls')) as Array<{ controls: Record<string, unknown> }>;
    expect(write.controls).toMatchObject({ localTrainingEnabled: true, trainingMemoryLimitBytes: 8 * 2 ** 30, trainingWindow: '01:00-05:00' });
    await expect.poll(() => page.locator('#vantor-toasts').innerText()).toContain("This Host's local settings were updated.");
    await expectClean(page, problems);
    await context.close();
  });
});

describe('workspace data home', () => {
  async function openCard(replies: ReturnType<typeof dataHomeInCloud>) {
    const opened = await openScreen(h, replies);
    await opened.page.getByRole('button', { name: /^Advanced · private network/ }).click();
    const card = opened.page.getByRole('dialog', { name: 'Advanced' }).getByRole('region', { name: 'Workspace data home' });
    await expect.poll(() => card.count()).toBe(1);
    return { ...opened, card };
  }

  test('in the cloud: the move asks twice, then follows the status every second while it runs', async () => {
    const { context, page, problems, card } = await openCard(dataHomeInCloud());
    await expect.poll(() => card.getByLabel('Recovery backup').locator('option').count()).toBe(2);
    await card.scrollIntoViewIfNeeded();
    await audit(page, 'data-home-cloud');
    await answerDialogs(page, ['Yes', 'No']);
    const before = (await callsOf(page, 'host_status')).length;
    await card.getByRole('button', { name: 'Host my workspace here' }).click();
    await expect.poll(() => callsOf(page, 'cell_hosting_start')).toEqual([{}]);
    const dialogs = await page.evaluate(() => window.__vantorMock!.dialogs.map((d) => d.options.title));
    expect(dialogs).toEqual(['Move your workspace data here?', 'Add encrypted recovery backup?']);
    await expect.poll(() => card.getByRole('status').innerText()).toContain('Preparing your workspace data home…');
    await expect.poll(async () => (await callsOf(page, 'host_status')).length, { timeout: 15_000 }).toBeGreaterThan(before + 2);
    await audit(page, 'data-home-moving');
    await expectClean(page, problems);
    await context.close();
  });

  test('while the move runs, its progress line reads whole and the button under it says it runs', async () => {
    const replies = dataHomeInCloud();
    const { context, page, problems, card } = await openCard(replies);
    await answerDialogs(page, ['Yes', 'No']);
    await card.getByRole('button', { name: 'Host my workspace here' }).click();
    await expect.poll(() => callsOf(page, 'cell_hosting_start')).toEqual([{}]);
    // The status now says the move began: its phases follow one another under the running move.
    const status = replies.host_status.value as Record<string, unknown>;
    const hosting = { ...(dataHomeHere().host_status.value as { cellHosting: Record<string, unknown> }).cellHosting, runtimeUpdateAvailable: false };
    for (const [phase, line] of [
      ['base_transfer', 'Copying and verifying your workspace data on this computer…'],
      ['catching_up', 'Copying recent changes and checking that nothing is missing…'],
    ]) {
      await page.evaluate((value) => window.__vantorMock!.setReply('host_status', { value }), { ...status, cellHosting: { ...hosting, phase } });
      const progress = card.getByRole('status').getByText(line);
      await expect.poll(() => progress.count()).toBe(1);
      // Nothing of it is cut: the line is as wide as its text.
      expect(await progress.evaluate((el) => el.scrollWidth <= el.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis')).toBe(true);
      const resume = card.getByRole('button', { name: line });
      await expect.poll(() => resume.count()).toBe(1);
      expect(await resume.isDisabled()).toBe(true);
      expect(await card.getByRole('button', { name: 'Resume setup' }).count()).toBe(0);
    }
    await audit(page, 'data-home-moving-phases');
    await expectClean(page, problems);
    await context.close();
  });

  test('keyboard only: recovering from a backup sends the code once and keeps it nowhere', async () => {
    const { context, page, problems, card } = await openCard(dataHomeInCloud());
    const field = card.getByLabel('workspace data home recovery code');
    await expect.poll(() => field.count()).toBe(1);
    expect([await field.getAttribute('type'), await field.getAttribute('autocomplete')]).toEqual(['password', 'off']);
    await field.focus();
    await page.keyboard.type(RECOVERY_CODE);
    await answerDialogs(page, ['Yes']);
    await tabTo(page, 'Recover it here');
    await page.keyboard.press('Enter');
    await expect.poll(() => callsOf(page, 'cell_backup_restore_hosted')).toEqual([{ backupId: 'bk_2', recoveryCode: RECOVERY_CODE }]);
    await expect.poll(() => page.locator('#vantor-toasts').innerText()).toContain('Your recovered workspace data home is now running on this computer.');
    expect(await field.inputValue()).toBe('');
    const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(kept).not.toContain(RECOVERY_CODE);
    const others = await page.evaluate(() => window.__vantorMock!.calls);
    expect(others.filter((c) => c.command !== 'cell_backup_restore_hosted' && JSON.stringify(c.args).includes(RECOVERY_CODE))).toEqual([]);
    await expectClean(page, problems);
    await context.close();
  });

  test('here: the update, the backup and the recovery code, shown after the question and gone when hidden', async () => {
    const { context, page, problems, card } = await openCard(dataHomeHere());
    await expect.poll(() => card.innerText()).toContain('Stored here · a cloud recovery copy is retained');
    expect(await card.innerText()).toContain('Your workspace data home runs 2026.05.1.');
    expect(await card.getByRole('button', { name: 'Back up now' }).count()).toBe(1);
    await answerDialogs(page, ['Yes']);
    await card.getByRole('button', { name: 'Show recovery code' }).click();
    await expect.poll(() => card.innerText()).toContain(RECOVERY_CODE);
    await card.getByText('Store this offline, then hide it.').scrollIntoViewIfNeeded();
    await audit(page, 'data-home-code-shown');
    await card.getByRole('button', { name: 'Hide recovery code' }).click();
    expect(await page.content()).not.toContain(RECOVERY_CODE);
    const signals = await callsOf(page, 'report_ui_signal');
    expect(JSON.stringify(signals)).not.toContain(RECOVERY_CODE);
    expect(await page.locator('#vantor-toasts').innerText()).not.toContain(RECOVERY_CODE);
    await expectClean(page, problems);
    await context.close();
  });

  test.each([
    ['managed-recovery-hold', { phase: 'managed_recovery_hold' }, 'Local recovery copy retained', 'Permanently remove the local copy'],
    ['managed', { phase: 'managed' }, 'Vantor-managed — no workspace data remains on this computer', 'Move my workspace to this Host again'],
    ['resume', { phase: 'catching_up', ready: false }, 'Stored in Vantor Cloud · ready to move when you choose', 'Resume setup'],
  ])('the data home %s: its words and its button', async (name, hosting, words, button) => {
    const { context, page, problems, card } = await openCard(dataHomeHere({ runtimeUpdateAvailable: false, ...hosting }));
    await expect.poll(() => card.innerText()).toContain(words);
    expect(await card.getByRole('button', { name: button }).count()).toBe(1);
    expect(await card.getByRole('button', { name: 'Show recovery code' }).count()).toBe(0);
    await card.scrollIntoViewIfNeeded();
    await audit(page, `data-home-${name}`);
    await expectClean(page, problems);
    await context.close();
  });

  test('a data home here that cannot serve shows the caution and the pill that needs attention', async () => {
    const { context, page, problems, card } = await openCard(dataHomeHere({ ready: false, runtimeUpdateAvailable: false, detail: 'The Customer Cell exited; restarting.' }));
    await expect.poll(() => card.innerText()).toContain('Stored here — restoring workspace data service');
    expect(await card.innerText()).toContain('Needs attention');
    await card.scrollIntoViewIfNeeded();
    await audit(page, 'data-home-issue');
    await expectClean(page, problems);
    await context.close();
  });
});
