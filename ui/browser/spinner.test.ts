// What keeps turning on a screen for minutes (a spinner, the pulse of an Agent at work) changes what
// the window shows only a few times a second, and every such animation on the page changes in the
// same frames: each change is a new frame of the whole window, which costs the desktop window
// processor time whatever its size.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { startHarness, type Harness } from './harness';
import { vmRow } from './scenarios';
import { expectClean, openScreen, poll } from './screen-page';
import { hostAgentSettingUp } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

test('spinners and a pulse change a few times a second, all in the same frames', async () => {
  const { context, page, problems } = await openScreen(h, {
    ...hostAgentSettingUp(),
    list_vms: { value: [vmRow({ name: 'agent-ada', vm_state: 'running', agent_name: 'ada', agent_display_name: 'Ada', activity: 'coding' })] },
    // The button's own spinner turns until the end of the test.
    glassport_request_all_permissions: { hang: true },
  });
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  const card = page.getByRole('region', { name: 'Use this computer as an Agent' });
  await poll(() => card.innerText()).toContain('Preparing this computer…');
  await poll(() => page.locator('.vantor-status[data-state="working"]').count()).toBe(1);
  // One more spinner, started some time after the others.
  await page.waitForTimeout(700);
  const before = await page.locator('.vantor-spinner').count();
  expect(before).toBeGreaterThanOrEqual(1);
  await card.getByRole('button', { name: 'Open System Settings' }).click();
  await poll(() => page.locator('.vantor-spinner').count()).toBe(before + 1);

  // What each of them draws, frame by frame, for three seconds.
  const frames = await page.evaluate(
    () =>
      new Promise<string[][]>((done) => {
        const moving = [...document.querySelectorAll('.vantor-spinner'), ...document.querySelectorAll('.vantor-status[data-state="working"] .vantor-status-dot')];
        const seen: string[][] = [];
        const start = performance.now();
        const look = () => {
          seen.push(moving.map((el) => `${getComputedStyle(el).transform} ${getComputedStyle(el).opacity}`));
          if (performance.now() - start < 3_000) requestAnimationFrame(look);
          else done(seen);
        };
        requestAnimationFrame(look);
      }),
  );
  expect(frames[0]).toHaveLength(before + 2);
  const pulse = before + 1;
  expect(frames.length).toBeGreaterThan(30);
  // The frames in which something changed, and what changed in each.
  const changes = frames.slice(1).flatMap((now, i) => {
    const changed = now.map((look, j) => look !== frames[i][j]);
    return changed.some(Boolean) ? [changed] : [];
  });
  // A step every 0.75 s: four or five in three seconds.
  expect(changes.length).toBeGreaterThanOrEqual(3);
  expect(changes.length).toBeLessThanOrEqual(5);
  // Every spinner steps in each of them; the pulse, when it changes, with them.
  for (const changed of changes) expect(changed.slice(0, pulse)).toEqual(new Array<boolean>(pulse).fill(true));
  expect(changes.filter((changed) => changed[pulse]).length).toBeGreaterThanOrEqual(1);
  await expectClean(page, problems);
  await context.close();
});
