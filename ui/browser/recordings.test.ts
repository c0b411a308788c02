// "Forget everything" in the Advanced sheet, with the keyboard in the real page: after a finished
// Forget, focus is back on the button (enabled again by then), not on the section's heading.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { startHarness, type Harness } from './harness';
import { procedureWaiting } from './hosting-scenarios';
import { callsOf, expectClean, openScreen } from './screen';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

test('a finished Forget gives focus back to "Forget everything" once it can take it', async () => {
  const { context, page, problems } = await openScreen(h, { ...procedureWaiting(), apprentice_forget: { value: { ok: true } } });
  await page.getByRole('button', { name: /^Advanced · private network/ }).click();
  const recordings = page.getByRole('region', { name: 'Recordings on this computer' });
  const opener = recordings.getByRole('button', { name: 'Forget everything' });
  await expect.poll(() => opener.count()).toBe(1);
  await opener.focus();
  await page.keyboard.press('Enter');
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('group');
  await page.keyboard.press('Tab');
  await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('Forget');
  await page.keyboard.press('Enter');
  await expect.poll(() => callsOf(page, 'apprentice_forget')).toEqual([{}]);
  await expect.poll(() => page.locator('#vantor-toasts').innerText()).toContain('Recordings forgotten');
  await expect
    .poll(() => page.evaluate(() => ({ text: document.activeElement?.textContent, disabled: (document.activeElement as HTMLButtonElement | null)?.disabled })))
    .toEqual({ text: 'Forget everything', disabled: false });
  await expectClean(page, problems);
  await context.close();
});
