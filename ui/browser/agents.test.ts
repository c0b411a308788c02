// The Agents working here, everything else that runs here, and the sharing switch, in the real
// page on a scripted back end: what each row says and offers, what each action sends, light and
// dark screenshots and the accessibility audit.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { startHarness, type Harness } from './harness';
import { agentsHere } from './hosting-scenarios';
import { answerDialogs, callsOf, expectClean, openScreen } from './screen';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const toasts = (page: Page) => page.locator('#vantor-toasts').innerText();

describe('Agents and other computers', () => {
  test('the Agents list: who each Agent is, what it does, whose it is, and a look at its screen', async () => {
    const { context, page, problems } = await openScreen(h, agentsHere());
    const list = page.getByRole('list', { name: 'Agents on this computer' });
    await expect.poll(() => list.getByRole('listitem').count()).toBe(3);
    const [ada, bo, cy] = await list.getByRole('listitem').allInnerTexts();
    expect(ada).toContain('Compiling · in a Linux computer here');
    expect(ada).toContain('Used by Ada L., Bo, and Cy');
    expect(bo).toContain('Free · in a Linux computer here');
    expect(bo).toContain('A teammate’s Agent, used by Dee');
    expect(bo).toContain('The screen connection is unavailable. Restart this computer to look again.');
    expect(cy).toContain('Needs you · in a Linux computer here');
    expect(cy).toContain('The disk of this computer is full.');
    // Leftovers, images and other registrations never count as Agents here.
    expect(await page.getByRole('main').innerText()).toContain('Start, stop, and move Agents from Vantor Console.');
    await audit(page, 'agents-list');

    await page.getByRole('button', { name: "Look at Ada's screen" }).click();
    await expect.poll(() => callsOf(page, 'vm_open_viewer')).toEqual([{ name: 'agent-ada' }]);
    await answerDialogs(page, ['Restart & re-enable']);
    await page.getByRole('button', { name: "Re-enable Bo's screen" }).click();
    await expect.poll(() => callsOf(page, 'vm_rebind_vnc')).toEqual([{ name: 'agent-bo' }]);
    await expect.poll(() => toasts(page)).toContain('Restarting Bo to re-enable their screen…');
    await expectClean(page, problems);
    await context.close();
  });

  test('other computers: kept apart with their pills, explained, and each action behind its question', async () => {
    const { context, page, problems } = await openScreen(h, agentsHere());
    await page.getByRole('button', { name: /^Advanced · private network/ }).click();
    const card = page.getByRole('dialog', { name: 'Advanced' }).getByRole('region', { name: 'Other computers on this Mac' });
    await expect.poll(() => card.getByRole('listitem').count()).toBe(5);
    const text = await card.innerText();
    for (const line of [
      'The stopped image every new Agent computer is copied from. It is not an Agent.',
      'An older macOS image. Agent computers are Linux now; remove it once no Agent uses it.',
      'leftover from a deleted Agent',
      'Agent moved',
      'Owned by host_91c0; adopt it before making local changes.',
    ]) {
      expect(text).toContain(line);
    }
    await card.scrollIntoViewIfNeeded();
    await audit(page, 'other-computers');

    await answerDialogs(page, ['Cancel', 'Delete']);
    const remove = card.getByRole('button', { name: 'Delete…' });
    await remove.click();
    await expect.poll(() => page.evaluate(() => window.__vantorMock!.dialogs.length)).toBe(1);
    expect(await callsOf(page, 'vm_delete_local')).toEqual([]);
    await remove.click();
    await expect.poll(() => callsOf(page, 'vm_delete_local')).toEqual([{ name: 'agent-gone' }]);
    await card.getByRole('button', { name: 'Adopt' }).click();
    await expect.poll(() => callsOf(page, 'vm_adopt')).toEqual([{ name: 'theirs' }]);
    await answerDialogs(page, ['Remove']);
    await card.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect.poll(() => callsOf(page, 'remove_guest_environment')).toEqual([{ guestProfile: 'macos-arm64' }]);
    await expect.poll(() => toasts(page)).toContain('The macOS image was removed.');
    await expectClean(page, problems);
    await context.close();
  });

  test('the sharing switch asks, sends the scope, and shows what the coordinator then reports', async () => {
    const replies = agentsHere();
    const status = replies.host_status.value as Record<string, unknown>;
    const { context, page, problems } = await openScreen(h, {
      ...replies,
      set_host_sharing: { value: { ...status, sharingScope: 'workspace' } },
    });
    const toggle = page.getByRole('switch', { name: 'Let teammates put Agents on this computer' });
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('false');
    await answerDialogs(page, ['Turn on']);
    // From now on the coordinator reports the new scope.
    await page.evaluate((s) => window.__vantorMock!.setReply('host_status', { value: s }), { ...status, sharingScope: 'workspace' });
    // Keyboard only: the switch takes the focus and Space flips it.
    await toggle.focus();
    await page.keyboard.press('Space');
    await expect.poll(() => callsOf(page, 'set_host_sharing')).toEqual([{ scope: 'workspace' }]);
    await expect.poll(() => toasts(page)).toContain('Teammates can now put Agents on this computer.');
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    await expectClean(page, problems);
    await context.close();
  });
});
