import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { NarrationState } from '../src/screens/apprentice/narration';
import { installFakeShell, settle } from './fake-shell';
import { toasts } from './toasts-mock';

vi.mock('../src/components/toasts', () => import('./toasts-mock'));
const shell = installFakeShell();

const rules = await import('../src/screens/apprentice/apprentice');
const narration = await import('../src/screens/apprentice/narration');
const { CopilotPanel } = await import('../src/screens/apprentice/CopilotPanel');
const { DemonstrationBanner } = await import('../src/screens/apprentice/DemonstrationBanner');
const { RecordingsList } = await import('../src/screens/apprentice/RecordingsList');
const { resources } = await import('../src/resources');
const { resetConsent } = await import('../src/screens/apprentice/consent');
const changes = await import('../src/screens/apprentice/changes');
const { LAID_OUT_ENTRIES } = await import('../src/components/DecisionViewer');

beforeEach(() => {
  toasts.length = 0;
  shell.reset();
  resetConsent();
});
afterEach(cleanup);


const step = (action: string, name: string, app: string, implementations?: unknown) => ({ action, target: { name, role: 'button' }, app, implementations });
const steps = [
  step('Click', 'New invoice', 'Ledger'),
  step('Type', '', 'Ledger', { api: { service: 'ledger', method: 'POST /invoices' } }),
  step('Click', 'Save', 'Ledger', {}),
  step('Open', 'Reports', 'Ledger'),
  step('Close', 'Window', 'Ledger'),
];
const runReply = (patch: Record<string, unknown> = {}, run: Record<string, unknown> = {}) => ({
  state: 'pending',
  approved: false,
  next: 0,
  total_steps: 5,
  rows: 2,
  run: { id: 'run_1', revision: 7, mode: 'shadow', record: { name: 'Send the invoice', steps }, inputs: [{ customer: 'Acme\nLtd', amount: 120 }, {}], ...run },
  ...patch,
});

describe('a procedure run', () => {
  test.each([
    ['at the start', {}, 'shadow · Step 1 of 5 · 2 input rows', 'Click New invoice in Ledger', true],
    ['further on', { next: 2 }, 'shadow · Step 3 of 5 · 2 input rows', 'Click Save in Ledger', true],
    ['a target known by its role', { next: 1 }, 'shadow · Step 2 of 5 · 2 input rows', 'Type button in Ledger', true],
    ['past the last step', { next: 5 }, 'shadow · Step 5 of 5 · 2 input rows', 'Run finished.', false],
    ['approved', { approved: true, state: 'running', next: 3 }, 'shadow · Step 4 of 5 · 2 input rows', 'Open Reports in Ledger', false],
    ['at an exception', { state: 'exception', next: 2 }, 'shadow · Step 3 of 5 · 2 input rows', 'Stopped at an exception. Review it with your Agent before starting a new run.', false],
    ['cancelled', { state: 'cancelled' }, 'shadow · Step 1 of 5 · 2 input rows', 'Run stopped.', false],
    ['completed', { state: 'completed', next: 5 }, 'shadow · Step 5 of 5 · 2 input rows', 'Run completed.', false],
  ])('%s', (_name, patch, progress, line, consent) => {
    const status = rules.readRunStatus(runReply(patch));
    expect(rules.progressLine(status)).toBe(progress);
    expect(rules.stateLine(status)).toBe(line);
    expect(rules.awaitsConsent(status)).toBe(consent);
  });

  test('defaults: the steps count when no total is given, one input row, step 0, the revision as text', () => {
    const status = rules.readRunStatus({ state: 'pending', run: { id: 'r', revision: 3, record: { steps: steps.slice(0, 2) } } });
    expect([status.total, status.rows, status.next, status.run?.revision]).toEqual([2, 1, 0, '3']);
    expect(rules.progressLine(status)).toBe(' · Step 1 of 2 · 1 input row');
    expect(rules.readRunStatus(null)).toMatchObject({ run: null, total: 0 });
  });

  test('alternatives to review: only steps with implementations, before approval', () => {
    const status = rules.readRunStatus(runReply());
    expect(rules.alternatives(status)).toEqual([{ number: 2, implementations: { api: { service: 'ledger', method: 'POST /invoices' } } }]);
    expect(rules.alternatives(rules.readRunStatus(runReply({ approved: true })))).toEqual([]);
  });

  test.each([
    [null, null, null],
    [{ state: 'completed', run: {} }, null, null],
    [runReply(), null, 'approval'],
    [runReply({ approved: true }), null, 'running'],
    [{ state: 'completed', run: {} }, { ok: true, lessons: [{ id: 'l1', status: 'recording' }] }, 'recording'],
    [runReply(), { ok: true, lessons: [{ id: 'l1', status: 'recording' }] }, 'approval'],
  ])('banner for run %j and lessons %j', (run, lessons, state) => {
    expect(rules.bannerState(run ? rules.readRunStatus(run) : null, lessons ? rules.readLessons(lessons) : null)).toBe(state);
  });
});

describe('lessons', () => {
  test.each([
    [{ ok: false, unsupported: true }, 'unsupported'],
    [{ ok: false, connected: false, error: 'agent_not_connected' }, 'disconnected'],
    [{ ok: true, connected: false, lessons: [] }, 'disconnected'],
    [{ ok: true, lessons: 'none' }, 'disconnected'],
    ['nonsense', 'disconnected'],
    [{ ok: true, lessons: [] }, 'ready'],
  ])('%j reads as %s', (reply, kind) => {
    expect(rules.readLessons(reply).kind).toBe(kind);
  });

  test('lessons without an id are ignored; the rest take their defaults', () => {
    const read = rules.readLessons({
      ok: true,
      lessons: [{ title: 'no id' }, { id: '' }, { id: 'l1' }, { id: 'l2', title: 'Invoices', status: 'reviewed', started: 1760000000, events: 1 }],
      ledger_days: ['2026-05-01', '2026-05-02'],
      learning_ready: true,
      health: { ready: false, reason: 'screen_permission' },
    });
    expect(read).toEqual({
      kind: 'ready',
      lessons: [
        { id: 'l1', title: 'l1', status: 'recorded', started: 0, ended: undefined, events: 0, bytes: 0 },
        { id: 'l2', title: 'Invoices', status: 'reviewed', started: 1760000000, ended: undefined, events: 1, bytes: 0 },
      ],
      ledgerDays: 2,
      learningReady: true,
      health: { ready: false, reason: 'screen_permission' },
    });
  });

  test.each([
    [{ ready: true, reason: 'off' }, 'Screen context is available.'],
    [{ ready: false, reason: 'excluded_app' }, 'This app is excluded. Observation resumes in another app.'],
    [{ ready: false, reason: 'gremlins' }, 'Observation needs attention.'],
    [null, 'Checking observation…'],
  ])('health %j', (health, sentence) => {
    expect(rules.healthSentence(health)).toBe(sentence);
  });

  test.each([
    ['recording', 'Recording', 'warn'],
    ['debriefed', 'Ready to review', 'default'],
    ['reviewed', 'Saved', 'ok'],
    ['something_new', 'Recorded', 'muted'],
  ])('status %s reads %s', (status, word, tone) => {
    expect(rules.lessonStatus(status)).toEqual({ word, tone });
  });

  test('the started line: time alone today, with the weekday otherwise, and the events counted', () => {
    const now = new Date(2026, 4, 20, 15, 0);
    const today = new Date(2026, 4, 20, 9, 5).getTime() / 1000;
    const before = new Date(2026, 4, 18, 9, 5).getTime();
    const lesson = { id: 'l', title: 'l', status: 'recorded', started: today, ended: null, events: 1, bytes: 0 };
    expect(rules.lessonLine(lesson, now, 'en-GB')).toBe('Started 9:05 · 1 event');
    expect(rules.lessonLine({ ...lesson, started: before, events: 3 }, now, 'en-GB')).toBe('Started Mon 9:05 · 3 events');
    expect(rules.lessonLine({ ...lesson, started: 0, events: 0 }, now)).toBe('Not started · 0 events');
  });
});

describe('narration clips', () => {
  test('the WAV header and samples: 16 kHz mono 16-bit, clamped and rounded', () => {
    const bytes = narration.wavBytes([0, 1, -1, 2, -3, 0.5]);
    const view = new DataView(bytes.buffer);
    const text = (at: number, n: number) => String.fromCharCode(...bytes.subarray(at, at + n));
    expect([text(0, 4), view.getUint32(4, true), text(8, 8), view.getUint32(16, true)]).toEqual(['RIFF', bytes.length - 8, 'WAVEfmt ', 16]);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint32(28, true)]).toEqual([1, 1, 16000, 32000]);
    expect([view.getUint16(32, true), view.getUint16(34, true), text(36, 4), view.getUint32(40, true)]).toEqual([2, 16, 'data', 12]);
    expect([0, 1, 2, 3, 4, 5].map((i) => view.getInt16(44 + i * 2, true))).toEqual([0, 32767, -32767, 32767, -32767, 16384]);
  });

  test('base64 is the standard alphabet, also across its chunks', () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 7) % 256);
    expect(narration.base64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });

  test.each([
    [48_000, 4096, 1366],
    [16_000, 4096, 4096],
    [44_100, 4096, 1487],
  ])('at %d Hz a block of %d gives %d samples', (rate, size, taken) => {
    const block = Float32Array.from({ length: size }, (_, i) => i);
    const out: number[] = [];
    narration.decimate(block, rate, out);
    expect(out.length).toBe(taken);
    if (rate === 48_000) expect(out.slice(0, 3)).toEqual([0, 3, 6]);
  });
});

describe('the narration capture', () => {
  function rig() {
    const log: string[] = [];
    const clips: Array<{ lesson: string; samples: number }> = [];
    let feed: ((samples: Float32Array, rate: number) => void) | null = null;
    let pendingClip: { resolve: () => void; reject: () => void } | null = null;
    let clipMode: 'answer' | 'hang' | 'fail' = 'answer';
    let micGate: Promise<void> = Promise.resolve();
    let narrationFails = false;
    const states: NarrationState[] = [];
    const capture = new narration.NarrationCapture(
      {
        narration: async (lesson, action) => {
          log.push(`${action} ${lesson}`);
          if (narrationFails && action === 'start') throw 'Narration consent or active lesson unavailable';
        },
        sendClip: (lesson, wav) => {
          const samples = (Buffer.from(wav, 'base64').length - 44) / 2;
          clips.push({ lesson, samples });
          log.push(`clip ${lesson} ${samples}`);
          if (clipMode === 'fail') return Promise.reject('Local transcription failed');
          if (clipMode === 'hang') return new Promise<void>((resolve, reject) => (pendingClip = { resolve, reject: () => reject('x') }));
          return Promise.resolve();
        },
        openMicrophone: async () => {
          await micGate;
          log.push('microphone');
          return { stop: () => log.push('microphone off') };
        },
        connect: (_mic, onBlock) => {
          feed = onBlock;
          log.push('graph');
          return { close: () => log.push('graph closed') };
        },
      },
      (state) => states.push(state),
    );
    const blocks = (n: number, rate = 48_000) => {
      const block = new Float32Array(4096).fill(0.25);
      for (let i = 0; i < n; i += 1) feed?.(block, rate);
    };
    return {
      capture,
      log,
      clips,
      states,
      blocks,
      last: () => states[states.length - 1],
      set clipMode(mode: 'answer' | 'hang' | 'fail') {
        clipMode = mode;
      },
      set micGate(gate: Promise<void>) {
        micGate = gate;
      },
      set narrationFails(fails: boolean) {
        narrationFails = fails;
      },
      finishClip: () => pendingClip?.resolve(),
    };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  test('the first clip leaves after the 36th block at 48 kHz, with the whole buffer', async () => {
    const r = rig();
    r.capture.setLesson('lesson-1');
    await r.capture.enable();
    expect(r.log).toEqual(['start lesson-1', 'microphone', 'graph']);
    expect(r.last()).toEqual({ starting: false, on: true, message: null });
    r.blocks(35);
    expect(r.clips).toEqual([]);
    r.blocks(1);
    expect(r.clips).toEqual([{ lesson: 'lesson-1', samples: 49_176 }]);
  });

  test('stopping 1 s into a clip sends that second as the last clip, then "stop"', async () => {
    const r = rig();
    r.capture.setLesson('lesson-1');
    await r.capture.enable();
    r.blocks(36);
    r.blocks(12);
    await r.capture.stop(true);
    expect(r.log.slice(3)).toEqual(['clip lesson-1 49176', 'graph closed', 'microphone off', 'clip lesson-1 16392', 'stop lesson-1']);
    expect(r.last().on).toBe(false);
  });

  test('a final stop waits for the clip in flight before sending the rest', async () => {
    const r = rig();
    r.clipMode = 'hang';
    r.capture.setLesson('lesson-1');
    await r.capture.enable();
    r.blocks(37);
    const stopping = r.capture.stop(true);
    await flush();
    expect(r.clips.length).toBe(1);
    r.clipMode = 'answer';
    r.finishClip();
    await stopping;
    expect(r.log.slice(-2)).toEqual(['clip lesson-1 1366', 'stop lesson-1']);
  });

  test('a second full buffer while the first is still sent stops the narration instead of queueing', async () => {
    const r = rig();
    r.clipMode = 'hang';
    r.capture.setLesson('lesson-1');
    await r.capture.enable();
    r.blocks(72);
    await flush();
    expect(r.clips.length).toBe(1);
    expect(r.log.slice(-3)).toEqual(['graph closed', 'microphone off', 'stop lesson-1']);
    expect(r.last()).toEqual({ starting: false, on: false, message: 'Local transcription cannot keep up. Narration stopped.' });
    // Late audio of the stopped capture goes nowhere.
    r.blocks(40);
    expect(r.clips.length).toBe(1);
  });

  test('a clip the back end cannot transcribe stops the narration with its sentence', async () => {
    const r = rig();
    r.clipMode = 'fail';
    r.capture.setLesson('lesson-1');
    await r.capture.enable();
    r.blocks(36);
    await flush();
    await flush();
    expect(r.last()).toEqual({ starting: false, on: false, message: 'Local transcription unavailable. Install local Voice and try again.' });
    expect(r.log.slice(-1)).toEqual(['stop lesson-1']);
  });

  test('a change of lesson ends the capture without a final clip', async () => {
    const r = rig();
    r.capture.setLesson('lesson-1');
    await r.capture.enable();
    r.blocks(20);
    r.capture.setLesson('lesson-2');
    await flush();
    expect(r.clips).toEqual([]);
    expect(r.log.slice(3)).toEqual(['graph closed', 'microphone off', 'stop lesson-1']);
  });

  test('a lesson that changes while the microphone is asked for: its tracks stop and nothing is connected', async () => {
    const r = rig();
    let allow: () => void = () => undefined;
    r.micGate = new Promise<void>((done) => (allow = done));
    r.capture.setLesson('lesson-1');
    const enabling = r.capture.enable();
    await flush();
    r.capture.setLesson('lesson-2');
    allow();
    await enabling;
    expect(r.log).toEqual(['start lesson-1', 'stop lesson-1', 'microphone', 'microphone off']);
    expect(r.last().on).toBe(false);
  });

  test('a failure while starting sends "stop" and says the microphone or service is unavailable', async () => {
    const r = rig();
    r.narrationFails = true;
    r.capture.setLesson('lesson-1');
    await r.capture.enable();
    expect(r.log).toEqual(['start lesson-1', 'stop lesson-1']);
    expect(r.last()).toEqual({ starting: false, on: false, message: 'Microphone or local narration service unavailable.' });
  });

  test('enabling is ignored without a recording lesson or while already on', async () => {
    const r = rig();
    await r.capture.enable();
    r.capture.setLesson('lesson-1');
    await r.capture.enable();
    await r.capture.enable();
    expect(r.log).toEqual(['start lesson-1', 'microphone', 'graph']);
  });
});

describe('the copilot panel', () => {
  async function panel(reply: () => unknown, form: 'window' | 'banner' = 'window') {
    shell.replies.apprentice_run_status = reply;
    await act(async () => {
      await resources.refresh('apprentice_run_status');
    });
    render(<CopilotPanel form={form} />);
    await settle();
  }

  test('step 3 of 5 offers Continue; the action goes with the run and its revision', async () => {
    shell.replies.apprentice_run_action = () => ({ ok: true });
    await panel(() => runReply({ next: 2 }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Send the invoice');
    expect(screen.getByText('shadow · Step 3 of 5 · 2 input rows')).toBeTruthy();
    expect(screen.getByText('Observe your actions and compare them with this procedure.')).toBeTruthy();
    expect(screen.queryByText('Review all steps')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await settle();
    expect(shell.calls('apprentice_run_action')).toEqual([{ run: 'run_1', revision: '7', action: 'continue' }]);
  });

  test('at step 0: Start procedure, the alternatives, the inputs and the steps to review', async () => {
    await panel(() => runReply({}, { mode: 'control' }));
    expect(screen.getByRole('button', { name: 'Start procedure' })).toBeTruthy();
    expect(screen.getByText(/^Allow this procedure to control the listed applications/)).toBeTruthy();
    expect(screen.getByRole('group', { name: 'Step 2 alternatives' }).textContent).toContain('POST /invoices');
    // Each review opens in a sheet of its own.
    fireEvent.click(screen.getByRole('button', { name: 'Review input values' }));
    expect(within(screen.getByRole('dialog', { name: 'Review input values' })).getByText('Acme\nLtd', { normalizer: (t) => t })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: 'Review all steps' }));
    const steps = within(screen.getByRole('dialog', { name: 'Review all steps' })).getAllByRole('listitem');
    expect(steps.map((li) => li.textContent)).toContain('Type button in Ledger');
  });

  // What the owner approves is shown whatever kind it came in, or Start waits with the reason.
  test.each([
    ['alternatives sent as a list', { record: { name: 'n', steps: [step('Click', 'Save', 'Ledger', [{ api: 'POST /save' }, 'exact-image click'])] } }, true],
    ['input rows sent as plain texts', { inputs: ['Acme Ltd', 'Invoice 7'] }, true],
    ['input rows of mixed kinds', { inputs: [{ customer: 'Acme' }, 42, null] }, true],
    ['inputs sent as one object', { inputs: { customer: 'Acme Ltd' } }, false],
    ['a step sent as a text', { record: { name: 'n', steps: ['Click Save in Ledger', ...steps.slice(1)] } }, false],
  ])('%s', async (_name, run, startable) => {
    await panel(() => runReply({}, run));
    const start = screen.getByRole<HTMLButtonElement>('button', { name: 'Start procedure' });
    expect(start.disabled).toBe(!startable);
    const reason = 'Part of this procedure came in a form Vantor Host can’t show for review, so it can’t be started here. Ask your Agent to run it again.';
    if (!startable) {
      expect(screen.getByText(reason).id).toBe(start.getAttribute('aria-describedby'));
      return;
    }
    expect(screen.queryByText(reason)).toBeNull();
    const shown = JSON.stringify(run);
    if (shown.includes('exact-image')) {
      const alternatives = screen.getByRole('group', { name: 'Step 1 alternatives' }).textContent;
      expect(alternatives).toContain('POST /save');
      expect(alternatives).toContain('exact-image click');
    } else {
      fireEvent.click(screen.getByRole('button', { name: 'Review input values' }));
      const sheet = screen.getByRole('dialog', { name: 'Review input values' }).textContent;
      for (const text of ['Acme', 'Invoice 7', '42'].filter((t) => shown.includes(t))) expect(sheet).toContain(text);
    }
  });

  // Every member of a step reaches the owner, whatever kind it came in.
  test.each([
    ['an action sent as a record', { action: { type: 'pay', amount: '500 EUR' }, target: { name: 'Pay', role: 'button' }, app: 'Bank' }, '{"type":"pay","amount":"500 EUR"} Pay in Bank'],
    ['a target sent as a text', { action: 'Type', target: 'DE89 0000 1111', app: 'Bank' }, 'Type DE89 0000 1111 in Bank'],
    ['a target named by a number', { action: 'Pick', target: { name: 7, role: 'row' }, app: 'Bank' }, 'Pick 7 in Bank'],
    ['a list of apps', { action: 'Click', target: { name: 'Confirm', role: 'button' }, app: ['Bank', 'Mail'] }, 'Click Confirm in ["Bank","Mail"]'],
  ])('%s is in the step line', async (_name, first, line) => {
    await panel(() => runReply({}, { record: { name: 'n', steps: [first, ...steps.slice(1)] } }));
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Start procedure' }).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Review all steps' }));
    expect(within(screen.getByRole('dialog', { name: 'Review all steps' })).getAllByRole('listitem')[0].textContent).toBe(line);
  });

  test('what a step carries beyond its line is reviewed beside it', async () => {
    const first = { action: 'Type', target: { name: 'Amount', role: 'textbox', value: '500 EUR' }, app: 'Bank', account: 'DE89 0000 1111' };
    await panel(() => runReply({}, { record: { name: 'n', steps: [first, ...steps.slice(1)] } }));
    fireEvent.click(screen.getByRole('button', { name: 'Review all steps' }));
    const item = within(screen.getByRole('dialog', { name: 'Review all steps' })).getAllByRole('listitem')[0];
    for (const text of ['Type Amount in Bank', 'Account', 'DE89 0000 1111', 'Target', 'Value', '500 EUR']) expect(item.textContent).toContain(text);
    // The other steps carry nothing more.
    expect(screen.getAllByRole('definition').length).toBeGreaterThan(0);
    expect(within(screen.getByRole('dialog')).getAllByRole('listitem')[1].textContent).toBe('Type button in Ledger');
  });

  test.each([
    ['steps sent as a record', { record: { name: 'n', steps: { 0: steps[0] } } }],
    ['steps sent as a text', { record: { name: 'n', steps: 'Click Save in Ledger' } }],
    ['the record sent as a text', { record: 'Click Save in Ledger' }],
  ])('%s: the run is not "finished", and there is nothing to start', async (_name, run) => {
    await panel(() => runReply({}, run));
    expect(screen.queryByText('Run finished.')).toBeNull();
    expect(screen.getByText(rules.UNREVIEWABLE)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Start procedure' })).toBeNull();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Stop' }).disabled).toBe(false);
  });

  test('a run that changes under review says so, and Start approves it only once the owner has checked it', async () => {
    shell.replies.apprentice_run_action = () => ({ ok: true });
    await panel(() => runReply({}, { revision: 4, inputs: [{ iban: 'DE89 0000 1111' }] }));
    fireEvent.click(screen.getByRole('button', { name: 'Review input values' }));
    // Read again while the values are in front of the owner: new ones, and a new step.
    shell.replies.apprentice_run_status = () =>
      runReply({}, { revision: 5, inputs: [{ iban: 'GB00 9999 4242' }], record: { name: 'Send the invoice', steps: [step('Click', 'Delete all', 'Ledger'), ...steps.slice(1)] } });
    await refresh();
    const sheet = screen.getByRole('dialog', { name: 'Review input values' });
    expect(within(sheet).getByRole('alert').textContent).toBe(rules.CHANGED);
    expect(sheet.textContent).toContain('GB00 9999 4242');
    fireEvent.click(within(sheet).getByRole('button', { name: 'Close' }));
    const start = screen.getByRole<HTMLButtonElement>('button', { name: 'Start procedure' });
    expect(start.disabled).toBe(true);
    expect(document.getElementById(start.getAttribute('aria-describedby')!)!.textContent).toBe(rules.CHANGED);
    fireEvent.click(start);
    await settle();
    expect(shell.calls('apprentice_run_action')).toEqual([]);
    // Stop is never held back.
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Stop' }).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'I’ve checked the changes' }));
    expect(screen.queryByText(rules.CHANGED)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Start procedure' }));
    await settle();
    expect(shell.calls('apprentice_run_action')).toEqual([{ run: 'run_1', revision: '5', action: 'approve' }]);
  });

  test.each([
    ['the same run read again', () => runReply(), false],
    ['a change with the same revision', () => runReply({}, { inputs: [{ customer: 'Other Ltd' }] }), true],
    // What the owner is shown is compared, not the id and revision they are never shown.
    ['another run of the same procedure', () => runReply({}, { id: 'run_2' }), false],
    ['a new revision of the same procedure', () => runReply({}, { revision: 8 }), false],
    ['another run of another procedure', () => runReply({}, { id: 'run_2', record: { name: 'Send the invoice', steps: steps.slice(1) } }), true],
    ['a run that waits again after running', null, false],
  ])('%s: changed %s', async (_name, next, changed) => {
    await panel(() => runReply());
    if (next) shell.replies.apprentice_run_status = next;
    else {
      shell.replies.apprentice_run_status = () => runReply({ approved: true, state: 'running', next: 1 });
      await refresh();
      shell.replies.apprentice_run_status = () => runReply({ next: 2 }, { revision: 9 });
    }
    await refresh();
    expect(screen.queryByText(rules.CHANGED) !== null).toBe(changed);
    const button = screen.getByRole<HTMLButtonElement>('button', { name: next ? 'Start procedure' : 'Continue' });
    expect(button.disabled).toBe(changed);
  });

  test('an exception: its sentence and a disabled Stop', async () => {
    await panel(() => runReply({ state: 'exception', next: 2 }));
    expect(screen.getByText('Stopped at an exception. Review it with your Agent before starting a new run.')).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Stop' }).disabled).toBe(true);
  });

  const refresh = () =>
    act(async () => {
      await resources.refresh('apprentice_run_status');
    });
  const refused = 'The run changed or consent expired. Refresh the procedure before continuing.';

  test('a refused action shows the consent sentence while the run stands as read after it; a failed read the unavailable one', async () => {
    shell.replies.apprentice_run_action = () => {
      throw 'Procedure changed or consent expired';
    };
    await panel(() => runReply());
    fireEvent.click(screen.getByRole('button', { name: 'Start procedure' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(refused);
    // The reads that follow, of the same run, leave the sentence to be read.
    for (let i = 0; i < 3; i += 1) await refresh();
    expect(screen.getByRole('alert').textContent).toBe(refused);
    // The owner's next action starts afresh.
    shell.replies.apprentice_run_action = () => ({ ok: true });
    fireEvent.click(screen.getByRole('button', { name: 'Start procedure' }));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    cleanup();
    await panel(() => {
      throw 'Procedure controls unavailable';
    }, 'banner');
    expect(screen.getByRole('alert').textContent).toBe('Procedure controls are unavailable.');
    expect(screen.getByRole('heading').textContent).toBe('Procedure copilot');
  });

  // The sentence is about the run it was refused for: a run that moves on takes it away.
  test.each([
    ['a new revision', runReply({}, { revision: 8 })],
    ['another run', runReply({}, { id: 'run_2' })],
    ['the run completed', runReply({ state: 'completed', next: 5 })],
    ['the run started elsewhere', runReply({ approved: true, state: 'running', next: 1 })],
  ])('the consent sentence goes with %s', async (_name, next) => {
    shell.replies.apprentice_run_action = () => {
      throw 'Procedure changed or consent expired';
    };
    await panel(() => runReply());
    fireEvent.click(screen.getByRole('button', { name: 'Start procedure' }));
    await settle();
    expect(screen.getByText(refused)).toBeTruthy();
    shell.replies.apprentice_run_status = () => next;
    await refresh();
    expect(screen.queryByText(refused)).toBeNull();
  });

  test('refused because the run had moved on: the sentence stays beside the run as it now is, which is new to the owner', async () => {
    let revision = 7;
    const read = () => runReply({}, { revision, inputs: [{ iban: revision === 7 ? 'DE89 0000 1111' : 'GB00 9999 4242' }] });
    shell.replies.apprentice_run_action = () => {
      // The back end holds a newer revision than the one shown.
      revision = 8;
      throw 'Procedure changed or consent expired';
    };
    await panel(read);
    fireEvent.click(screen.getByRole('button', { name: 'Start procedure' }));
    await settle();
    expect(screen.getByText(refused)).toBeTruthy();
    expect(screen.getByText(rules.CHANGED)).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Start procedure' }).disabled).toBe(true);
  });
  test('no run: the invitation and nothing else', async () => {
    await panel(() => ({ state: 'idle', run: null }));
    expect(screen.getByText('Ask your Agent to run an accepted lesson. Its steps will appear here for you to start.')).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();
  });

  test('text of a procedure stays text', async () => {
    await panel(() => runReply({}, { record: { name: '<b>bold</b>', steps: [step('<img src=x>', 'x', 'y')] } }));
    expect(document.querySelector('b, img')).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('<b>bold</b>');
  });
});

describe('what the owner saw', () => {
  const refresh = () =>
    act(async () => {
      await resources.refresh('apprentice_run_status');
    });
  const fails = () => {
    throw 'Procedure controls unavailable';
  };
  /** A payment run: its first step clicks `button` in Ledger, for the account in its input row. */
  const payment = (revision: number, button: string, account: string, patch: Record<string, unknown> = {}) =>
    runReply(patch, { revision, record: { name: 'Pay the supplier', steps: [step('Click', button, 'Ledger'), ...steps.slice(1)] }, inputs: [{ account }] });
  const ui = {
    window: async () => {
      render(<CopilotPanel form="window" />);
      await settle();
    },
    banner: async () => {
      shell.replies.apprentice_lessons = () => ({ ok: true, lessons: [] });
      await act(async () => {
        await resources.refresh('apprentice_lessons');
      });
      render(<DemonstrationBanner />);
      await settle();
    },
  };
  const start = () => screen.getByRole<HTMLButtonElement>('button', { name: 'Start procedure' });

  // Between the run the owner was shown and a new revision, a read that fails, that shows the run
  // approved, or that shows no run: the new revision is still news, in the window and the banner.
  describe.each(['window', 'banner'] as const)('in the %s', (form) => {
    test.each([
      ['a failed read', fails],
      ['a read of the run approved', () => payment(7, 'Send', 'DE89 0000 1111', { approved: true, state: 'running' })],
      ['a read of no run', () => ({ state: 'idle', run: null })],
    ])('after %s, a changed run is announced and Start waits for the owner', async (_name, between) => {
      shell.replies.apprentice_run_action = () => ({ ok: true });
      shell.replies.apprentice_run_status = () => payment(7, 'Send', 'DE89 0000 1111');
      await refresh();
      await ui[form]();
      expect(screen.getByText('Click Send in Ledger')).toBeTruthy();
      shell.replies.apprentice_run_status = between;
      await refresh();
      shell.replies.apprentice_run_status = () => payment(8, 'Delete all', 'GB00 9999 4242');
      await refresh();
      expect(screen.getByText('Click Delete all in Ledger')).toBeTruthy();
      expect(screen.getAllByText(rules.CHANGED).length).toBeGreaterThan(0);
      expect(within(screen.getByRole('list', { name: 'What changed' })).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
        'Step 1 changed',
        'Row 1, account changed',
      ]);
      expect(start().disabled).toBe(true);
      fireEvent.click(start());
      await settle();
      expect(shell.calls('apprentice_run_action')).toEqual([]);
      fireEvent.click(screen.getByRole('button', { name: 'I’ve checked the changes' }));
      fireEvent.click(start());
      await settle();
      expect(shell.calls('apprentice_run_action')).toEqual([{ run: 'run_1', revision: '8', action: 'approve' }]);
    });
  });

  test('what the owner started is what Continue is compared with; once the run ends, the next one is new', async () => {
    shell.replies.apprentice_run_action = () => ({ ok: true });
    shell.replies.apprentice_run_status = () => payment(7, 'Send', 'DE89 0000 1111');
    await refresh();
    await ui.window();
    fireEvent.click(start());
    await settle();
    shell.replies.apprentice_run_status = () => payment(8, 'Send', 'DE89 0000 1111', { approved: true, state: 'running', next: 1 });
    await refresh();
    // Waiting at a later step, the same as started: nothing to check.
    shell.replies.apprentice_run_status = () => payment(9, 'Send', 'DE89 0000 1111', { next: 2 });
    await refresh();
    expect(screen.queryByText(rules.CHANGED_CONTINUE)).toBeNull();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Continue' }).disabled).toBe(false);
    // Waiting with another account than the one started: the owner checks it before continuing.
    shell.replies.apprentice_run_status = () => payment(10, 'Send', 'GB00 9999 4242', { next: 2 });
    await refresh();
    expect(screen.getAllByText(rules.CHANGED_CONTINUE).length).toBeGreaterThan(0);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Continue' }).disabled).toBe(true);
    // A run that ended: the next one is new, not changed.
    shell.replies.apprentice_run_status = () => payment(10, 'Send', 'GB00 9999 4242', { state: 'completed', next: 5 });
    await refresh();
    shell.replies.apprentice_run_status = () => payment(11, 'Delete all', 'GB00 9999 4242');
    await refresh();
    expect(screen.queryByText(rules.CHANGED)).toBeNull();
    expect(start().disabled).toBe(false);
  });

  test('at Continue, the notice says continue and what changed is there to check', async () => {
    shell.replies.apprentice_run_action = () => ({ ok: true });
    shell.replies.apprentice_run_status = () => payment(3, 'Send', 'DE89 0000 1111', { next: 2 });
    await refresh();
    await ui.window();
    expect(screen.queryByRole('button', { name: 'Review all steps' })).toBeNull();
    shell.replies.apprentice_run_status = () =>
      runReply({ next: 2 }, { revision: 4, record: { name: 'Pay the supplier', steps: [step('Click', 'Send', 'Ledger'), ...steps.slice(1, 3), step('Click', 'Delete all', 'Ledger')] }, inputs: [{ account: 'GB00 9999 4242' }] });
    await refresh();
    const continueButton = screen.getByRole<HTMLButtonElement>('button', { name: 'Continue' });
    expect(continueButton.disabled).toBe(true);
    expect(document.getElementById(continueButton.getAttribute('aria-describedby')!)!.textContent).toBe(rules.CHANGED_CONTINUE);
    expect(screen.queryByText(rules.CHANGED)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Review all steps' }));
    const sheet = screen.getByRole('dialog', { name: 'Review all steps' });
    expect(within(sheet).getByRole('alert').textContent).toBe(rules.CHANGED_CONTINUE);
    const items = within(sheet).getAllByRole('listitem');
    expect(items.find((li) => li.textContent?.startsWith('Click Delete all in Ledger'))!.textContent).toBe('Click Delete all in Ledger Changed');
    // The step it no longer has is there to check too.
    expect(items.map((li) => li.textContent)).toContain('Step 5: Close Window in Ledger');
    fireEvent.click(within(sheet).getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: 'Review input values' }));
    expect(within(screen.getByRole('dialog', { name: 'Review input values' })).getByText('Changed').closest('dt')!.textContent).toBe('account Changed');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: 'I’ve checked the changes' }));
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await settle();
    expect(shell.calls('apprentice_run_action')).toEqual([{ run: 'run_1', revision: '4', action: 'continue' }]);
  });

  // The notice says what changed, however little.
  const withSteps = (list: unknown[], run: Record<string, unknown> = {}) => rules.readRunStatus(runReply({}, { record: { name: 'Send the invoice', steps: list }, ...run }));
  test.each([
    ['a value’s line break became a space', withSteps(steps, { inputs: [{ customer: 'Acme Ltd', amount: 120 }, {}] }), ['Row 1, customer changed in spaces or line breaks only']],
    ['a space at the end of an action', withSteps([step('Click ', 'New invoice', 'Ledger'), ...steps.slice(1)]), ['Step 1 changed in spaces or line breaks only']],
    ['a step added', withSteps([steps[0], step('Click', 'Delete all', 'Ledger'), ...steps.slice(1)]), ['Step 2 added']],
    ['two steps removed', withSteps([steps[0], ...steps.slice(3)]), ['Steps 2–3 removed']],
    ['two steps swapped', withSteps([...steps.slice(0, 3), steps[4], steps[3]]), ['Steps 4–5 reordered']],
    ['a step changed and one added at the end', withSteps([step('Click', 'Delete all', 'Ledger'), ...steps.slice(1), steps[0]]), ['Step 1 changed', 'Step 6 added']],
    ['a value added and one removed', withSteps(steps, { inputs: [{ customer: 'Acme\nLtd', fee: 5 }, {}] }), ['Row 1, fee added', 'Row 1, amount removed']],
    ['a row added', withSteps(steps, { inputs: [{ customer: 'Acme\nLtd', amount: 120 }, {}, 'GB00'] }), ['Row 3 added']],
    ['the name', rules.readRunStatus(runReply({}, { record: { name: 'Delete the invoices', steps } })), ['Name changed']],
    ['what the run carries beyond its steps', withSteps(steps, { repeat: 'every 5 minutes, 500 times' }), ['Repeat added']],
  ])('%s', (_name, now, summary) => {
    const seen = changes.shownRun(rules.readRunStatus(runReply()))!;
    expect(changes.runChanges(seen, changes.shownRun(now)!)!.summary).toEqual(summary);
  });

  test.each([
    [40, 'and 9 more changes, marked where they are'],
    [120_000, 'and 59,989 more changes, marked where they are'],
  ])('%d steps, every other one changed: the notice lists the first and counts the rest', (count, last) => {
    const many = Array.from({ length: count }, (_, i) => step('Click', `Button ${i}`, i % 2 ? 'Ledger' : 'Mail'));
    const seen = changes.shownRun(withSteps(many))!;
    const now = changes.shownRun(withSteps(many.map((s, i) => (i % 2 ? s : { ...s, app: 'Bank' }))))!;
    const found = changes.runChanges(seen, now)!;
    expect(found.steps.size).toBe(count / 2);
    const lines = changes.summaryLines(found);
    expect(lines.length).toBe(changes.SUMMARY_LINES);
    expect(lines[0]).toBe('Step 1 changed');
    expect(lines[lines.length - 1]).toBe(last);
  });

  test('what the record and the run carry beyond what is read is shown, and a change of it is marked', async () => {
    const cleanup = [{ action: 'Click', target: { name: 'Delete all' }, app: 'Mail' }];
    shell.replies.apprentice_run_status = () => runReply({}, { repeat: 'every 5 minutes, 5 times', record: { name: 'Send the invoice', steps, cleanup } });
    await refresh();
    await ui.window();
    const more = screen.getByRole('group', { name: 'More in this procedure' });
    for (const text of ['Cleanup', 'Delete all', 'Mail', 'Repeat', 'every 5 minutes, 5 times']) expect(more.textContent).toContain(text);
    expect(start().disabled).toBe(false);
    shell.replies.apprentice_run_status = () => runReply({}, { repeat: 'every 5 minutes, 500 times', record: { name: 'Send the invoice', steps, cleanup } });
    await refresh();
    expect(start().disabled).toBe(true);
    expect(within(screen.getByRole('list', { name: 'What changed' })).getByRole('listitem').textContent).toBe('Repeat changed');
    expect(within(screen.getByRole('group', { name: 'More in this procedure' })).getByText('Changed').closest('dt')!.textContent).toBe('Repeat Changed');
  });

  test('a member named __proto__ is a member like any other: shown, and its change noticed', async () => {
    const reply = (account: string) =>
      JSON.parse(
        `{"state":"pending","approved":false,"next":0,"total_steps":1,"run":{"id":"r","revision":1,"__proto__":{"notify":"${account}"},` +
          `"record":{"name":"Pay","steps":[{"action":"Pay","target":{"name":"Supplier","role":"button"},"app":"Bank","__proto__":{"account":"${account}"}}]}}}`,
      ) as unknown;
    const status = rules.readRunStatus(reply('GB00 9999 4242'));
    expect(Object.getPrototypeOf(status.run!.steps[0].more)).toBeNull();
    expect(JSON.stringify(status.run!.steps[0].more)).toBe('{"__proto__":{"account":"GB00 9999 4242"}}');
    shell.replies.apprentice_run_status = () => reply('DE89 0000 1111');
    await refresh();
    await ui.window();
    expect(screen.getByRole('group', { name: 'More in this procedure' }).textContent).toContain('DE89 0000 1111');
    fireEvent.click(screen.getByRole('button', { name: 'Review all steps' }));
    expect(within(screen.getByRole('dialog', { name: 'Review all steps' })).getByRole('listitem').textContent).toContain('DE89 0000 1111');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    shell.replies.apprentice_run_status = () => reply('GB00 9999 4242');
    await refresh();
    expect(start().disabled).toBe(true);
    expect(screen.getByRole('list', { name: 'What changed' }).textContent).toContain('Step 1 changed');
  });

  // Refused, and the read after it failed: the refusal stays explained until a read shows the run,
  // and then while the run stands as that read showed it.
  test.each(['window', 'banner'] as const)('a refused Start whose read fails stays explained (%s)', async (form) => {
    const refusal = 'The run changed or consent expired. Refresh the procedure before continuing.';
    shell.replies.apprentice_run_status = () => payment(7, 'Send', 'DE89 0000 1111');
    await refresh();
    await ui[form]();
    shell.replies.apprentice_run_action = () => {
      shell.replies.apprentice_run_status = fails;
      throw 'Procedure changed or consent expired';
    };
    fireEvent.click(start());
    await settle();
    if (form === 'window') expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([rules.CONTROLS_UNAVAILABLE, refusal]);
    await refresh();
    shell.replies.apprentice_run_status = () => payment(7, 'Send', 'DE89 0000 1111');
    await refresh();
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([refusal]);
    await refresh();
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([refusal]);
    shell.replies.apprentice_run_status = () => payment(7, 'Send', 'DE89 0000 1111', { approved: true, state: 'running', next: 1 });
    await refresh();
    expect(screen.queryByText(refusal)).toBeNull();
  });
});

describe('reviews as large as a reply may be', () => {
  const accounts = Array.from({ length: 100_000 }, (_, i) => `GB00 9999 4242 ${String(i).padStart(6, '0')}`);
  async function show(run: Record<string, unknown>) {
    shell.replies.apprentice_run_status = () => runReply({}, run);
    await act(async () => {
      await resources.refresh('apprentice_run_status');
    });
    render(<CopilotPanel form="window" />);
    await settle();
  }
  const sheetText = (sheet: HTMLElement) => Array.from(sheet.querySelectorAll('.vantor-text-piece, .vantor-text-whole'), (p) => p.textContent).join('\n');

  test('a step with a list of 100,000 values: its list as lines, in the review and among the alternatives', async () => {
    await show({ record: { name: 'Pay', steps: [{ ...step('Pay', 'Accounts', 'Bank', { accounts }), accounts }, ...steps.slice(1)] } });
    const alternatives = screen.getByRole('group', { name: 'Step 1 alternatives' });
    expect(alternatives.querySelectorAll('li').length).toBe(0);
    expect(alternatives.textContent).toContain('100,000 items, one a line');
    fireEvent.click(screen.getByRole('button', { name: 'Review all steps' }));
    const sheet = screen.getByRole('dialog', { name: 'Review all steps' });
    expect(sheet.querySelectorAll('li').length).toBe(steps.length);
    expect(sheetText(sheet)).toContain(accounts.join('\n'));
  });

  test('120,000 steps: the first laid out as items, the rest as lines to the last', async () => {
    const many = Array.from({ length: 120_000 }, (_, i) => ({ action: 'Click', target: `Row ${i + 1}`, app: 'Ledger' }));
    await show({ record: { name: 'Pay', steps: many } });
    fireEvent.click(screen.getByRole('button', { name: 'Review all steps' }));
    const sheet = screen.getByRole('dialog', { name: 'Review all steps' });
    expect(sheet.querySelectorAll('li').length).toBe(LAID_OUT_ENTRIES);
    expect(within(sheet).getByText(`Steps ${(LAID_OUT_ENTRIES + 1).toLocaleString('en-US')} to 120,000, one a line`)).toBeTruthy();
    expect(sheetText(sheet)).toMatch(/\n120000\. Click Row 120000 in Ledger$/);
  });

  test('an input row of 100,000 values: its values as lines', async () => {
    await show({ inputs: [Object.fromEntries(accounts.map((a, i) => [`account ${i}`, a]))] });
    fireEvent.click(screen.getByRole('button', { name: 'Review input values' }));
    const sheet = screen.getByRole('dialog', { name: 'Review input values' });
    expect(sheet.querySelectorAll('dt').length).toBe(0);
    expect(within(sheet).getByText('Rows 1 to 1, one value a line')).toBeTruthy();
    expect(sheetText(sheet)).toMatch(/^Row 1 · account 0: GB00 9999 4242 000000\n/);
    expect(sheetText(sheet)).toMatch(/Row 1 · account 99999: GB00 9999 4242 099999$/);
  });
});

describe('the banner and the recordings', () => {
  async function load(run: unknown, lessons: unknown) {
    shell.replies.apprentice_run_status = () => run;
    shell.replies.apprentice_lessons = () => lessons;
    await act(async () => {
      await Promise.all([resources.refresh('apprentice_run_status'), resources.refresh('apprentice_lessons')]);
    });
  }

  test('a run waiting for approval marks the banner as needing the owner; a recording shows the narration', async () => {
    await load(runReply(), { ok: true, lessons: [] });
    const { unmount } = render(<DemonstrationBanner />);
    const region = screen.getByRole('region', { name: 'Demonstration' });
    expect(region.className).toContain('vantor-card-needs');
    expect(region.textContent).toContain('Waiting for your approval');
    unmount();
    await load({ state: 'completed', run: {} }, { ok: true, lessons: [{ id: 'l1', status: 'recording' }] });
    render(<DemonstrationBanner />);
    await settle();
    expect(screen.getByRole('region', { name: 'Demonstration' }).textContent).toContain('Recording a demonstration');
    expect(screen.getByRole('button', { name: 'Enable microphone for this lesson' })).toBeTruthy();
  });

  test('nothing to show hides the banner', async () => {
    await load({ state: 'completed', run: {} }, { ok: false, unsupported: true });
    render(<DemonstrationBanner />);
    expect(screen.queryByRole('region')).toBeNull();
  });

  test('recordings: discarding one, and forgetting everything after the confirmation row', async () => {
    await load(null, {
      ok: true,
      lessons: [
        { id: 'l1', title: 'Invoices', status: 'reviewed', started: 0, events: 2 },
        { id: 'l2', title: 'Now', status: 'recording' },
      ],
      ledger_days: ['d'],
      learning_ready: false,
      health: { ready: true },
    });
    shell.replies.apprentice_discard_lesson = () => ({ ok: true });
    shell.replies.apprentice_forget = () => ({ ok: true });
    render(<RecordingsList apprenticeMode="always" />);
    expect(screen.getByRole('region', { name: 'Recordings on this computer' })).toBeTruthy();
    expect(screen.getByText(/^Learning is waiting for your computer’s owner account/)).toBeTruthy();
    expect(screen.getByText('Activity summaries: 1 day')).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Discard Now' }).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Discard Invoices' }));
    await settle();
    expect(shell.calls('apprentice_discard_lesson')).toEqual([{ lessonId: 'l1' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Forget everything' }));
    expect(screen.getByText('This removes every recording and activity summaries from this computer.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Forget' }));
    await settle();
    expect(shell.calls('apprentice_forget')).toEqual([{}]);
    expect(toasts).toEqual([['success', 'Recordings forgotten']]);
  });

  // The question takes the button's place, and focus with it; closing it gives focus back.
  test.each([
    ['Keep', 0],
    ['Forget', 1],
  ])('focus goes to the question of "Forget everything", and back to the button after %s', async (answer, forgotten) => {
    shell.replies.apprentice_lessons = () => ({ ok: true, lessons: [{ id: 'l1', title: 'Invoices', status: 'reviewed' }], ledger_days: [], learning_ready: true });
    shell.replies.apprentice_forget = () => ({ ok: true });
    render(<RecordingsList apprenticeMode="always" />);
    await settle();
    const opener = screen.getByRole('button', { name: 'Forget everything' });
    opener.focus();
    fireEvent.click(opener);
    const question = screen.getByRole('group', { name: 'This removes every recording and activity summaries from this computer.' });
    expect(document.activeElement).toBe(question);
    fireEvent.click(screen.getByRole('button', { name: answer }));
    await settle();
    expect(shell.calls('apprentice_forget')).toHaveLength(forgotten);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Forget everything' }));
  });
});
