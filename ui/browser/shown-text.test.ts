// Peers' texts with direction overrides and control characters, in the real page on a scripted
// back end: no text, label, toast or native question the page shows keeps one, on the copilot's
// review, the Agents list, the Advanced sheet's rows, or a leftover computer's delete question. The
// values the page sends back stay as the peer sent them. Names written right to left show as their
// owners wrote them, each in an isolate of its own within the page's words.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { startHarness, type Harness } from './harness';
import { agentsHere, procedureRun, procedureWaiting } from './hosting-scenarios';
import { vmRow } from './scenarios';
import { answerDialogs, callsOf, expectClean, openScreen } from './screen';
import { HOST_NATIVE_ROW, hostAgentReady } from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

/** A file name whose end turns around: read plainly it looks like a PDF. */
const TURNED = 'invoice_\u202Efdp.exe';
const ESCAPED = 'build \u001b[31mfailed\u0007';

/**
 * Every text and label the page shows now that holds a control character, an embedding or override,
 * or an isolate that nothing closes.
 */
function marked(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const open = (text: string) => {
      let depth = 0;
      for (const c of text) {
        if (c >= '\u2066' && c <= '\u2068') depth += 1;
        else if (c === '\u2069' && --depth < 0) return true;
        else if (c === '\n') {
          if (depth !== 0) return true;
        }
      }
      return depth !== 0;
    };
    // eslint-disable-next-line no-control-regex -- finding control characters is what it is for
    const control = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u202a-\u202e]/;
    const bad = { test: (text: string) => control.test(text) || open(text) };
    const found: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node instanceof Text) {
        if (bad.test(node.data)) found.push(JSON.stringify(node.data.slice(0, 80)));
      } else if (node instanceof Element) {
        for (const { name, value } of Array.from(node.attributes)) if (bad.test(value)) found.push(`${name}=${JSON.stringify(value.slice(0, 80))}`);
      }
    }
    return found;
  });
}

describe('texts from peers', () => {
  test('the copilot’s review: title, step, file name, values and alternatives', async () => {
    const run = procedureRun();
    const steps = [
      { action: 'Attach', target: { name: TURNED, role: 'file' }, app: 'Mail\u2066', implementations: { api: { note: ESCAPED } } },
      { action: 'Click', target: { name: 'Send', role: 'button' }, app: 'Mail' },
    ];
    const replies = {
      ...procedureWaiting(),
      apprentice_run_status: {
        value: { ...run, total_steps: 2, run: { ...run.run, record: { name: 'Pay \u202Eyadot', steps }, inputs: [{ [`file\u200F`]: TURNED, note: ESCAPED }] } },
      },
    };
    const { context, page, problems } = await openScreen(h, replies, { path: '/index.html?apprentice=1' });
    const start = page.getByRole('button', { name: 'Start procedure' });
    await expect.poll(() => start.count()).toBe(1);
    expect(await marked(page)).toEqual([]);
    for (const review of ['Review input values', 'Review all steps']) {
      await page.getByRole('button', { name: review }).click();
      await expect.poll(() => page.getByRole('dialog', { name: review }).count()).toBe(1);
      expect(await marked(page), review).toEqual([]);
      await page.keyboard.press('Escape');
    }
    // What goes back is the run as the back end named it.
    await start.click();
    await expect.poll(() => callsOf(page, 'apprentice_run_action')).toEqual([{ run: 'run_51', revision: '4', action: 'approve' }]);
    await expectClean(page, problems);
    await context.close();
  });

  test('the Agents list, the Advanced sheet’s rows, a toast and a native question', async () => {
    const replies = agentsHere();
    const rows = [
      vmRow({ name: 'agent-ada', agent_name: 'ada', agent_display_name: 'Ada \u202Enimda', vm_state: 'running', activity: ESCAPED }),
      vmRow({ name: `leftover\u202E`, agent_name: 'gone', orphaned: true, verdict: 'leftover' }),
    ];
    const { context, page, problems } = await openScreen(h, {
      ...replies,
      list_vms: { value: rows },
      host_controls: { value: { ...((replies.host_controls.value ?? {})), hostAgentEnabled: true, apprenticeMode: 'always' } },
      apprentice_lessons: { value: { ok: true, connected: true, lessons: [{ id: 'l1', title: `Receipts ${TURNED}`, status: 'reviewed', started: 1760000000, events: 3 }] } },
      apprentice_run_status: { value: { state: 'idle', run: null } },
    });
    const list = page.getByRole('list', { name: 'Agents on this computer' });
    await expect.poll(() => list.getByRole('listitem').count()).toBe(1);
    expect(await marked(page)).toEqual([]);
    await page.getByRole('button', { name: /^Advanced · private network/ }).click();
    const sheet = page.getByRole('dialog', { name: 'Advanced' });
    await expect.poll(() => sheet.innerText()).toContain('Receipts');
    expect(await marked(page)).toEqual([]);
    await answerDialogs(page, ['Delete']);
    await sheet.getByRole('button', { name: 'Delete…' }).click();
    await expect.poll(() => callsOf(page, 'vm_delete_local')).toEqual([{ name: 'leftover\u202E' }]);
    const question = await page.evaluate(() => window.__vantorMock!.dialogs.map((d) => d.text));
    expect(question).toHaveLength(1);
    expect(question[0]).not.toMatch(/[\u202a-\u202e]/);
    // The toast names the computer too.
    await expect.poll(() => page.locator('#vantor-toasts').innerText()).toContain('Deleting leftover');
    expect(await marked(page)).toEqual([]);
    await expectClean(page, problems);
    await context.close();
  });
});

describe('names written right to left', () => {
  // Real names: Hebrew with the mark its writer put after it, Arabic with its letter mark, a team
  // name with an Arabic word in a closed isolate, and a Persian name with its zero-width non-joiner.
  const NAMES = ['דנה\u200F (Dana) 2', 'سارة \u061C-3', 'Team \u2067فريق\u2069 Blue', 'علی\u200Cرضا'];
  const FSI = '\u2068';
  const PDI = '\u2069';

  test('show as written in their rows, in "Look at …’s screen" and in the host agent’s native question', async () => {
    const replies = hostAgentReady();
    const rows = NAMES.slice(1).map((name, i) =>
      vmRow({ name: `agent-${i}`, agent_name: `a${i}`, agent_display_name: name, vm_state: 'running', vnc_url: 'vnc://127.0.0.1:5900' }),
    );
    const { context, page, problems } = await openScreen(
      h,
      { ...replies, list_vms: { value: [...rows, { ...HOST_NATIVE_ROW, agent_display_name: NAMES[0] }] } },
      { dialogAnswers: ['Keep on'] },
    );
    const list = page.getByRole('list', { name: 'Agents on this computer' });
    await expect.poll(() => list.getByRole('listitem').count()).toBe(NAMES.length);
    // Each row's title is the name as written, alone in its isolate.
    const titles = await list.locator('.vantor-row-title bdi').allTextContents();
    expect(titles.sort()).toEqual([...NAMES].sort());
    const looks = await list.getByRole('button', { name: /^Look at/ }).evaluateAll((buttons) => buttons.map((b) => b.getAttribute('aria-label')));
    expect(looks.sort()).toEqual(NAMES.slice(1).map((name) => `Look at ${FSI}${name}${PDI}'s screen`).sort());
    expect(await marked(page)).toEqual([]);

    // Within its isolate the Hebrew name runs right to left, as its mark says: its number stands
    // left of its letters, where a left-to-right line would put it after them.
    const hebrew = list.locator('.vantor-row-title bdi', { hasText: 'Dana' });
    const order = await hebrew.evaluate((bdi) => {
      const text = bdi.firstChild as Text;
      const at = (i: number) => {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        return range.getBoundingClientRect().left;
      };
      return { letters: at(0), number: at(text.data.indexOf('2')) };
    });
    expect(order.number).toBeLessThan(order.letters);

    // The host agent's question before it is turned off names its Agent the same way.
    const card = page.getByRole('region', { name: 'Use this computer as an Agent' });
    await card.getByRole('switch', { name: 'Use this computer as an Agent' }).click();
    await expect.poll(() => page.evaluate(() => window.__vantorMock!.dialogs.length)).toBe(1);
    const [question] = await page.evaluate(() => window.__vantorMock!.dialogs.map((d) => d.text));
    expect(question.startsWith(`${FSI}${NAMES[0]}${PDI} works on this computer.`)).toBe(true);
    expect(await callsOf(page, 'update_host_controls')).toEqual([]);
    await expectClean(page, problems);
    await context.close();
  });
});
