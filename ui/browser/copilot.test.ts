// Procedure learning in the real page: the demonstration banner, the copilot window, the
// recordings, and narration from Chromium's fake microphone, whose clips are checked byte by byte.
// Also the platform computer's read-only view.
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { startHarness, type Harness } from './harness';
import { lessonRecording, longSource, platformComputer, procedureReview, procedureRun, procedureWaiting, SOURCE_LAST_LINE } from './hosting-scenarios';
import { callsOf, expectClean, openScreen } from './screen';

let h: Harness;
beforeAll(async () => {
  // A fake microphone that plays a tone, granted without a prompt.
  h = await startHarness(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
});
afterAll(async () => {
  await h?.close();
});

const commandsCalled = async (page: Page) =>
  new Set((await page.evaluate(() => window.__vantorMock!.calls)).map((c) => c.command));

/** The header and samples of a clip the page sent. */
function readWav(base64: string) {
  const bytes = Buffer.from(base64, 'base64');
  return {
    riff: bytes.toString('latin1', 0, 4),
    size: bytes.readUInt32LE(4),
    wave: bytes.toString('latin1', 8, 16),
    fmtSize: bytes.readUInt32LE(16),
    format: bytes.readUInt16LE(20),
    channels: bytes.readUInt16LE(22),
    rate: bytes.readUInt32LE(24),
    byteRate: bytes.readUInt32LE(28),
    align: bytes.readUInt16LE(32),
    bits: bytes.readUInt16LE(34),
    data: bytes.toString('latin1', 36, 40),
    dataSize: bytes.readUInt32LE(40),
    length: bytes.length,
    loudest: Math.max(...Array.from({ length: (bytes.length - 44) / 2 }, (_, i) => Math.abs(bytes.readInt16LE(44 + i * 2)))),
  };
}

describe('procedure learning', () => {
  test('a procedure waiting for the owner: the banner, its review, and Start procedure for its revision', async () => {
    const { context, page, problems } = await openScreen(h, procedureWaiting());
    const banner = page.getByRole('region', { name: 'Demonstration' });
    await expect.poll(() => banner.innerText()).toContain('Waiting for your approval');
    expect(await banner.innerText()).toContain('control · Step 1 of 3 · 1 input row');
    expect(await banner.getByRole('group', { name: 'Step 2 alternatives' }).innerText()).toContain('Max Retries');
    await banner.getByRole('button', { name: 'Review input values' }).click();
    expect(await page.getByRole('dialog', { name: 'Review input values' }).innerText()).toContain('Net 30\nThank you');
    await page.keyboard.press('Escape');
    await audit(page, 'copilot-banner-approval');
    await banner.getByRole('button', { name: 'Start procedure' }).click();
    await expect.poll(() => callsOf(page, 'apprentice_run_action')).toEqual([{ run: 'run_51', revision: '4', action: 'approve' }]);
    await page.evaluate((run) => window.__vantorMock!.setReply('apprentice_run_status', { value: run }), procedureRun({ approved: true, state: 'running', next: 1 }));
    await expect.poll(() => banner.innerText(), { timeout: 10_000 }).toContain('A procedure is running');
    await banner.getByRole('button', { name: 'Show overlay' }).click();
    await expect.poll(() => callsOf(page, 'apprentice_open_overlay')).toEqual([{}]);
    await expectClean(page, problems);
    await context.close();
  });

  test('a run that changed behind a failed read is announced with what changed, and Start waits for the owner', async () => {
    const payment = (revision: string, button: string, account: string) => {
      const run = procedureRun();
      const steps = [{ action: 'Click', target: { name: button, role: 'button' }, app: 'Ledger' }, ...run.run.record.steps.slice(1)];
      return { ...run, run: { ...run.run, revision, record: { ...run.run.record, steps }, inputs: [{ account }] } };
    };
    const { context, page, problems } = await openScreen(
      h,
      { ...procedureWaiting(), apprentice_run_status: { value: payment('7', 'Send', 'DE89 0000 1111') } },
      { path: '/index.html?apprentice=1', height: 720 },
    );
    await expect.poll(() => page.getByText('Click Send in Ledger').count()).toBe(1);
    const reply = (r: unknown) => page.evaluate((value) => window.__vantorMock!.setReply('apprentice_run_status', value as never), r);
    await reply({ error: 'Procedure controls unavailable' });
    await expect.poll(() => page.getByText('Procedure controls are unavailable.').count(), { timeout: 10_000 }).toBe(1);
    await reply({ value: payment('8', 'Delete all', 'GB00 9999 4242') });
    const changes = page.getByRole('list', { name: 'What changed' });
    await expect.poll(() => changes.count(), { timeout: 10_000 }).toBe(1);
    expect(await changes.getByRole('listitem').allInnerTexts()).toEqual(['Step 1 changed', 'Row 1, account changed']);
    const start = page.getByRole('button', { name: 'Start procedure' });
    expect(await start.isDisabled()).toBe(true);
    await audit(page, 'copilot-changed');
    await page.getByRole('button', { name: 'Review input values' }).click();
    expect(await page.getByRole('dialog', { name: 'Review input values' }).locator('dt').innerText()).toBe('account Changed');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'I’ve checked the changes' }).click();
    await start.click();
    await expect.poll(() => callsOf(page, 'apprentice_run_action')).toEqual([{ run: 'run_51', revision: '8', action: 'approve' }]);
    await expectClean(page, problems);
    await context.close();
  });

  test('the copilot window shows the panel alone and reads nothing of the dashboard', async () => {
    const { context, page, problems } = await openScreen(h, procedureWaiting(), { path: '/index.html?apprentice=1', height: 520 });
    await expect.poll(() => page.getByRole('heading', { level: 1 }).innerText()).toBe('Send the monthly invoice');
    expect(await page.getByRole('button', { name: 'Show overlay' }).count()).toBe(0);
    await audit(page, 'copilot-window');
    const called = await commandsCalled(page);
    expect(called.has('apprentice_run_status')).toBe(true);
    for (const dashboard of ['host_status', 'list_vms', 'host_controls', 'apprentice_lessons']) expect(called.has(dashboard), dashboard).toBe(false);
    await expectClean(page, problems);
    await context.close();
  });

  test('the copilot window shows a long source whole and a request with its headers inside the box', async () => {
    const { context, page, problems } = await openScreen(h, procedureReview(), { path: '/index.html?apprentice=1', width: 380, height: 280 });
    const step = page.getByRole('group', { name: 'Step 2 alternatives' });
    await expect.poll(() => step.count()).toBe(1);
    // The innermost value that holds the last line: the source itself.
    const source = step.locator('dd').filter({ hasText: SOURCE_LAST_LINE }).last();
    expect(await source.textContent()).toBe(longSource());
    // Every key and value of the request keeps a readable width and stays inside the box.
    const cramped = await page.evaluate(() =>
      Array.from(document.querySelectorAll<HTMLElement>('.vantor-decision dt, .vantor-decision dd')).flatMap((el) => {
        const r = el.getBoundingClientRect();
        const box = el.closest('.vantor-copilot-scroll')!.getBoundingClientRect();
        const name = el.innerText.slice(0, 30);
        const narrow = el.tagName === 'DD' && r.width < 80;
        return [...(narrow ? [`${name}: ${Math.round(r.width)} px wide`] : []), ...(r.right > box.right + 1 ? [`${name}: past the edge`] : [])];
      }),
    );
    expect(cramped).toEqual([]);
    await audit(page, 'copilot-review');
    await page.getByRole('button', { name: 'Review input values' }).click();
    const note = await page.getByRole('dialog', { name: 'Review input values' }).locator('dd').last().textContent();
    expect(note).toBe(`${'Net 30. '.repeat(3_000)}Thank you`);
    await expect.poll(() => page.getByRole('button', { name: 'Start procedure' }).isEnabled()).toBe(true);
    await expectClean(page, problems);
    await context.close();
  });

  /** The copilot window reviewing a run whose one step brings `implementations` and whose one input row is `inputs`. */
  const reviewing = (implementations: unknown, inputs: unknown) => {
    const run = procedureRun();
    const steps = [{ action: 'Run', target: { name: 'Transform', role: 'button' }, app: 'Ledger', implementations }];
    return { ...procedureWaiting(), apprentice_run_status: { value: { ...run, run: { ...run.run, record: { ...run.run.record, steps }, inputs: [inputs] } } } };
  };

  const longValue = (bytes: number) =>
    `${Array.from({ length: Math.ceil(bytes / 60) }, (_, i) => `row ${i}: ${'amount '.repeat(8)}`).join('\n').slice(0, bytes - 8)}the end.`;

  // A 4 MiB text is on the page whole: the browser's find sees its end, a selection copies it as
  // it is, one press of End shows its last line, and a screen reader reads it to the end.
  const oneLine = (bytes: number, word: string) => `${word.repeat(Math.ceil(bytes / word.length)).slice(0, bytes - 8)}the end.`;
  test.each([
    ['lines', longValue(4 * 1024 * 1024), 'row 61843: amount'],
    ['one line of words', oneLine(4 * 1024 * 1024, 'amount '), 'amount athe end.'],
    ['one word', oneLine(4 * 1024 * 1024, 'x'), 'xxthe end.'],
  ])('a text of 4 MiB (%s) is whole: found, copied exactly, read to its end by keyboard and screen reader', async (_kind, value, last) => {
    const { context, page, problems } = await openScreen(h, reviewing({ isolatedTransform: { source: value } }, { note: value }), {
      path: '/index.html?apprentice=1',
      width: 380,
      height: 520,
    });
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    // What a selection of the whole element copies, with the keyboard.
    const copied = async (holder: Locator) => {
      await holder.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        getSelection()!.removeAllRanges();
        getSelection()!.addRange(range);
      });
      await page.keyboard.press('Control+C');
      const text = await page.evaluate(() => navigator.clipboard.readText());
      await page.evaluate(() => getSelection()!.removeAllRanges());
      return text;
    };
    const alternatives = page.getByRole('group', { name: 'Step 1 alternatives' });
    await expect.poll(() => alternatives.count(), { timeout: 30_000 }).toBe(1);
    expect(await copied(alternatives.locator('dd').last())).toBe(value);
    await page.getByRole('button', { name: 'Review input values' }).click();
    const sheet = page.getByRole('dialog', { name: 'Review input values' });
    const note = sheet.locator('dd').last();
    await expect.poll(() => note.count()).toBe(1);

    // Find: the last row, far below the view.
    expect(await page.evaluate((text) => (window as unknown as { find(text: string): boolean }).find(text), last), 'found').toBe(true);
    // Copy: the note whole, and a part that starts and ends inside pieces.
    expect(await copied(note)).toBe(value);
    await note.evaluate((el) => {
      const pieces = el.querySelectorAll('.vantor-text-piece');
      const range = document.createRange();
      range.setStart(pieces[1].firstChild!, 5);
      range.setEnd(pieces[4].firstChild!, 7);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
    });
    await page.keyboard.press('Control+C');
    const part = await page.evaluate(() => navigator.clipboard.readText());
    expect(value.includes(part)).toBe(true);
    expect(part.length).toBeGreaterThan(3 * 16_000);
    // Keyboard: from the sheet's title, End brings the last line into view.
    await page.evaluate(() => {
      getSelection()!.removeAllRanges();
      document.querySelector<HTMLElement>('[role="dialog"] h2')!.focus();
    });
    await page.keyboard.press('End');
    await expect
      .poll(() =>
        note.evaluate((el) => {
          const range = document.createRange();
          const text = el.lastChild!.lastChild!;
          range.setStart(text, text.textContent!.length - 4);
          range.setEnd(text, text.textContent!.length);
          const end = range.getBoundingClientRect();
          const box = el.closest('[role="dialog"]')!.getBoundingClientRect();
          return end.height > 0 && end.top >= box.top && end.bottom <= box.bottom;
        }),
      )
      .toBe(true);
    // A screen reader: the accessibility tree holds the text to its end.
    const client = await context.newCDPSession(page);
    const { nodes } = (await client.send('Accessibility.getFullAXTree')) as { nodes: Array<{ name?: { value?: string } }> };
    const read = nodes.map((n) => n.name?.value ?? '').filter((name) => name.includes(last));
    expect(read.length).toBeGreaterThan(0);
    await expectClean(page, problems);
    await context.close();
  });

  // The screen shows values cleaned; a copy gives them as they came: CR LF, a final line break,
  // a right-to-left mark and a terminal's escape, in a short value and in one laid out in blocks.
  test('a copy of a whole value gives the value, whatever the screen shows of it', async () => {
    const short = 'Pay\u200F \u001b[31mnow\r\nThank you\r\n';
    const long = `${Array.from({ length: 3_000 }, (_, i) => `row ${i}: amount\u200F \u001b[1m ${'x'.repeat(20)}`).join('\r\n')}\r\n`;
    const { context, page, problems } = await openScreen(h, reviewing({ isolatedTransform: { source: long } }, { short, long }), {
      path: '/index.html?apprentice=1',
      width: 380,
      height: 520,
    });
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const copy = async () => {
      await page.keyboard.press('Control+C');
      const text = await page.evaluate(() => navigator.clipboard.readText());
      await page.evaluate(() => getSelection()!.removeAllRanges());
      return text;
    };
    const select = (holder: Locator) =>
      holder.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        getSelection()!.removeAllRanges();
        getSelection()!.addRange(range);
      });
    const alternatives = page.getByRole('group', { name: 'Step 1 alternatives' });
    await expect.poll(() => alternatives.count()).toBe(1);
    await select(alternatives.locator('dd').last());
    expect(await copy()).toBe(long);
    await page.getByRole('button', { name: 'Review input values' }).click();
    const values = page.getByRole('dialog', { name: 'Review input values' }).locator('dd');
    await expect.poll(() => values.count()).toBe(2);
    for (const [i, value] of [short, long].entries()) {
      // The screen: no escape, no carriage return.
      expect(await values.nth(i).evaluate((el) => el.textContent.includes('\u001b') || el.textContent.includes('\r'))).toBe(false);
      await select(values.nth(i));
      expect(await copy()).toBe(value);
    }
    // A part from inside one block to inside another, as a pointer selects it.
    await values.nth(1).evaluate((el) => {
      const pieces = el.querySelectorAll('.vantor-text-piece');
      const range = document.createRange();
      range.setStart(pieces[0].firstChild!, 10);
      range.setEnd(pieces[2].firstChild!, 20);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
    });
    const part = await copy();
    expect(long.includes(part)).toBe(true);
    expect(part.length).toBeGreaterThan(2 * 16_000);
    // Everything: both values are in it as they came.
    await page.getByRole('dialog').locator('h2').focus();
    await page.keyboard.press('Control+A');
    const all = await copy();
    expect(all.includes(short)).toBe(true);
    expect(all.includes(long)).toBe(true);
    await expectClean(page, problems);
    await context.close();
  });

  test('a step with a list of 100,000 values opens its review as lines in blocks: all found, copied whole', async () => {
    const accounts = Array.from({ length: 100_000 }, (_, i) => `GB00 9999 4242 ${String(i).padStart(6, '0')}`);
    const run = procedureRun();
    const steps = [{ action: 'Pay', target: { name: 'Accounts', role: 'list' }, app: 'Bank', accounts }, ...run.run.record.steps.slice(1)];
    const { context, page, problems } = await openScreen(
      h,
      { ...procedureWaiting(), apprentice_run_status: { value: { ...run, run: { ...run.run, record: { ...run.run.record, steps } } } } },
      { path: '/index.html?apprentice=1', width: 380, height: 520 },
    );
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.getByRole('button', { name: 'Review all steps' }).click();
    const sheet = page.getByRole('dialog', { name: 'Review all steps' });
    await expect.poll(() => sheet.getByText('100,000 items, one a line').count()).toBe(1);
    expect(await sheet.locator('li').count()).toBe(3);
    expect(await page.evaluate(() => (window as unknown as { find(text: string): boolean }).find('GB00 9999 4242 099999'))).toBe(true);
    await sheet.locator('.vantor-decision-lines > div').evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
    });
    await page.keyboard.press('Control+C');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(accounts.join('\n'));
    await expectClean(page, problems);
    await context.close();
  });

  test('a value fifty levels down keeps its width', async () => {
    let deep: unknown = 'the innermost value';
    for (let i = 0; i < 50; i += 1) deep = i % 2 ? { [`level${i}`]: deep } : [deep];
    const { context, page, problems } = await openScreen(h, reviewing({ nested: deep }, { note: 'Net 30' }), { path: '/index.html?apprentice=1', width: 380, height: 520 });
    const alternatives = page.getByRole('group', { name: 'Step 1 alternatives' });
    await expect.poll(() => alternatives.count()).toBe(1);
    // The room the innermost value has: its list item's width.
    const innermost = alternatives.getByText('the innermost value');
    expect(await innermost.evaluate((el) => el.closest('li')!.getBoundingClientRect().width)).toBeGreaterThan(150);
    await expectClean(page, problems);
    await context.close();
  });

  test('a review sheet that the run closes leaves focus on the panel’s heading, not on a control', async () => {
    const { context, page, problems } = await openScreen(h, procedureWaiting(), { path: '/index.html?apprentice=1', height: 520 });
    await page.getByRole('button', { name: 'Review input values' }).click();
    await expect.poll(() => page.getByRole('dialog', { name: 'Review input values' }).count()).toBe(1);
    // Approved elsewhere: the review and its opener go away with the sheet.
    await page.evaluate((run) => window.__vantorMock!.setReply('apprentice_run_status', { value: run }), procedureRun({ approved: true, state: 'running', next: 1 }));
    await expect.poll(() => page.getByRole('dialog').count(), { timeout: 10_000 }).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.matches('.vantor-copilot h1') && document.activeElement.textContent)).toBe('Send the monthly invoice');
    await expectClean(page, problems);
    await context.close();
  });

  test('the recordings in the Advanced sheet: health, the learning note, discarding and forgetting', async () => {
    const { context, page, problems } = await openScreen(h, procedureWaiting());
    await page.getByRole('button', { name: /^Advanced · private network/ }).click();
    const recordings = page.getByRole('region', { name: 'Recordings on this computer' });
    await expect.poll(() => recordings.innerText()).toContain('Sending invoices');
    const text = await recordings.innerText();
    expect(text).toContain('The active window is unavailable. Open the app you want to show your Agent.');
    expect(text).toContain('Learning is waiting for your computer’s owner account to connect.');
    expect(text).toContain('Activity summaries: 3 days');
    await recordings.getByRole('button', { name: 'Discard Sending invoices' }).click();
    await expect.poll(() => callsOf(page, 'apprentice_discard_lesson')).toEqual([{ lessonId: 'lesson-invoices' }]);
    await recordings.getByRole('button', { name: 'Forget everything' }).click();
    await recordings.scrollIntoViewIfNeeded();
    await audit(page, 'recordings-forget');
    await recordings.getByRole('button', { name: 'Forget', exact: true }).click();
    await expect.poll(() => page.locator('#vantor-toasts').innerText()).toContain('Recordings forgotten');
    await expectClean(page, problems);
    await context.close();
  });

  test('narration: the fake microphone goes out as 16 kHz mono WAV clips, and "stop" ends it', async () => {
    const { context, page, problems } = await openScreen(h, lessonRecording());
    const banner = page.getByRole('region', { name: 'Demonstration' });
    await expect.poll(() => banner.innerText()).toContain('Recording a demonstration');
    await audit(page, 'narration-off');
    await banner.getByRole('button', { name: 'Enable microphone for this lesson' }).click();
    await expect.poll(() => banner.getByRole('status').innerText()).toBe('Microphone on · Narration stays on this computer');
    await audit(page, 'narration-on');
    // About three seconds of audio make the first clip.
    await expect.poll(async () => (await callsOf(page, 'apprentice_narration_clip')).length, { timeout: 20_000 }).toBeGreaterThan(0);
    await banner.getByRole('button', { name: 'Stop microphone' }).click();
    await expect.poll(async () => (await callsOf(page, 'apprentice_narration')).length).toBe(2);

    const calls = ((await page.evaluate(() => window.__vantorMock!.calls)) as Array<{ command: string; args: Record<string, string> }>).filter(
      (c) => c.command.startsWith('apprentice_narration'),
    );
    expect(calls[0]).toEqual({ command: 'apprentice_narration', args: { lesson: 'lesson-live', action: 'start' }, at: expect.any(Number) });
    expect(calls[calls.length - 1].args).toEqual({ lesson: 'lesson-live', action: 'stop' });
    const clips = calls.filter((c) => c.command === 'apprentice_narration_clip');
    for (const clip of clips) expect(clip.args.lesson).toBe('lesson-live');
    const [first, ...rest] = clips.map((c) => readWav(c.args.wavBase64));
    expect(first).toMatchObject({ riff: 'RIFF', wave: 'WAVEfmt ', fmtSize: 16, format: 1, channels: 1, rate: 16000, byteRate: 32000, align: 2, bits: 16, data: 'data' });
    expect(first.size).toBe(first.length - 8);
    expect(first.dataSize).toBe(first.length - 44);
    expect(first.dataSize / 2).toBeGreaterThanOrEqual(48_000);
    // The fake device plays a tone: the samples are not silence.
    expect(first.loudest).toBeGreaterThan(1000);
    // Full clips of three seconds, then what was heard after the last of them, if anything: never
    // an empty clip.
    rest.forEach((clip, i) => {
      if (i < rest.length - 1) expect(clip.dataSize / 2).toBeGreaterThanOrEqual(48_000);
      else expect(clip.dataSize / 2).toBeGreaterThan(0);
    });
    await expectClean(page, problems);
    await context.close();
  });
});

describe('platform computer', () => {
  test('the read-only view of what it reports', async () => {
    const { context, page, problems } = await openScreen(h, platformComputer());
    const card = page.getByRole('region', { name: 'Vantor platform computer' });
    await expect.poll(() => card.innerText()).toContain('fleet-node-12 is one of Vantor’s own computers for running Agents.');
    const text = await card.innerText();
    expect(text).toContain('Vantor approved this computer. Approved by fleet-admin.');
    expect(text).toContain('Fresh');
    expect(text).toContain('Out of service');
    expect(text).toContain('This computer didn’t prove its identity again in time. Vantor isn’t placing new Agents here.');
    expect(text).toContain('3 of 8 in use');
    const safety = await page.getByRole('region', { name: 'Safety checks' }).innerText();
    expect(safety).toContain('Not in effect: NoNewPrivileges, ProtectSystem=strict.');
    expect(safety).toContain('Not reported');
    expect(await page.getByRole('switch').count()).toBe(0);
    await audit(page, 'platform-view');
    await expectClean(page, problems);
    await context.close();
  });
});
