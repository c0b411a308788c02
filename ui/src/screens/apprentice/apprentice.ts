// Procedure learning in words: a procedure run as the copilot shows it, the lessons recorded on
// this computer, and what the demonstration banner is about. The host service's replies are plain
// objects, read member by member. What the owner approves in a run is shown whatever kind it came
// in; elsewhere anything of the wrong kind reads as absent.
import { epochTime } from '../../format';

type Obj = Record<string, unknown>;

function obj(value: unknown): Obj | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Obj) : null;
}
function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}
/** Any value as the page shows it for review: a text as it is, anything else as JSON writes it. */
export function valueText(value: unknown): string {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}
function num(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

// ---- Procedure runs -------------------------------------------------------------------------------

export interface Step {
  action: string;
  targetName: string;
  targetRole: string;
  app: string;
  /** The alternatives to review, of whatever kind they came in; null when there are none. */
  implementations: unknown;
  /**
   * What else the step carries that its line does not say (members beyond its action, target, app
   * and alternatives, or a target with more than a name and a role), to review beside the line;
   * null when nothing. It has no prototype: a member may be called anything, `__proto__` too.
   */
  more: Record<string, unknown> | null;
}

export interface Run {
  id: string;
  /** Sent back as text, as the back end's command takes it. */
  revision: string;
  mode: string;
  name: string;
  steps: Step[];
  /** The input rows: named values, or a plain value a row was sent as. */
  inputs: unknown[];
  /**
   * What the record and the run carry beyond the members read (the record's name and steps; the
   * run's id, revision, mode, record and inputs): the record's first, each with its name.
   */
  more: Array<[string, unknown]>;
  /** Part of the run came in a shape that cannot be shown for review: its steps or its inputs. */
  unreviewable: boolean;
  /** The run as it came, as one text: a different one is a different procedure to review. */
  content: string;
}

export interface RunStatus {
  state: string;
  approved: boolean;
  next: number;
  total: number;
  rows: number;
  run: Run | null;
}

const TERMINAL = new Set(['completed', 'exception', 'cancelled']);

/** A value with something in it: not absent, false, empty text, an empty list or an empty object. */
function filled(value: unknown): unknown {
  if (value === undefined || value === null || value === false || value === '') return null;
  if (typeof value === 'object' && Object.keys(value).length === 0) return null;
  return value;
}

const STEP_MEMBERS = new Set(['action', 'target', 'app', 'implementations']);
const TARGET_MEMBERS = new Set(['name', 'role']);
const RECORD_MEMBERS = new Set(['name', 'steps']);
const RUN_MEMBERS = new Set(['id', 'revision', 'mode', 'record', 'inputs']);

/** The members of `value` not in `read`, in their order. */
function unread(value: Obj | null, read: ReadonlySet<string>): Array<[string, unknown]> {
  return value ? Object.entries(value).filter(([key]) => !read.has(key)) : [];
}

/**
 * An object of these members with no prototype, so that a member named `__proto__` is a member
 * like any other instead of setting what the object inherits.
 */
function members(entries: ReadonlyArray<[string, unknown]>): Record<string, unknown> {
  const out = Object.create(null) as Record<string, unknown>;
  for (const [key, value] of entries) Object.defineProperty(out, key, { value, enumerable: true, writable: true, configurable: true });
  return out;
}

function readStep(value: unknown): Step {
  const s = obj(value) ?? {};
  const target = obj(s.target);
  const more = unread(s, STEP_MEMBERS);
  if (target && Object.keys(target).some((key) => !TARGET_MEMBERS.has(key))) more.push(['target', target]);
  return {
    action: valueText(s.action),
    // A target sent as a plain value is its own name.
    targetName: target ? valueText(target.name) : valueText(s.target),
    targetRole: target ? valueText(target.role) : '',
    app: valueText(s.app),
    implementations: filled(s.implementations),
    more: more.length > 0 ? members(more) : null,
  };
}

const readOf = new WeakMap<object, RunStatus>();

/** The run status as read from `reply`; the same reply is read once, for every reader of it. */
export function readRunStatus(reply: unknown): RunStatus {
  if (!reply || typeof reply !== 'object') return readReply(reply);
  let status = readOf.get(reply);
  if (!status) {
    status = readReply(reply);
    readOf.set(reply, status);
  }
  return status;
}

function readReply(reply: unknown): RunStatus {
  const r = obj(reply);
  const run = obj(r?.run);
  const record = obj(run?.record);
  const given = (value: unknown) => value !== undefined && value !== null;
  const rawSteps: unknown[] = Array.isArray(record?.steps) ? record.steps : [];
  // A step that is not a record keeps its place (`next` counts it) but withholds the start.
  const steps = rawSteps.map(readStep);
  const revision = run?.revision;
  const inputs: unknown = run?.inputs;
  // A step, the step list, the record or the inputs in a shape with no place on the screen.
  const unreviewable =
    rawSteps.some((step) => obj(step) === null) ||
    (given(run?.record) && !record) ||
    (given(record?.steps) && !Array.isArray(record?.steps)) ||
    (given(inputs) && !Array.isArray(inputs));
  return {
    state: str(r?.state),
    approved: r?.approved === true,
    next: num(r?.next, 0),
    total: num(r?.total_steps, steps.length),
    rows: num(r?.rows, 1),
    run: run
      ? {
          id: str(run.id),
          revision: typeof revision === 'number' ? String(revision) : str(revision),
          mode: valueText(run.mode),
          name: valueText(record?.name),
          steps,
          inputs: Array.isArray(inputs) ? inputs : [],
          more: [...unread(record, RECORD_MEMBERS), ...unread(run, RUN_MEMBERS)],
          unreviewable,
          content: JSON.stringify(run),
        }
      : null,
  };
}

/** A read of the run status as one text: a read that differs in any of it shows the owner something new. */
export function statusKey(status: RunStatus | null): string {
  if (!status) return '';
  const { state, approved, next, total, rows, run } = status;
  return `${JSON.stringify([state, approved, next, total, rows])}${run ? run.content : ''}`;
}

/** Two reads that show the same: the panel keeps the first, and draws nothing anew. */
export function sameStatus(a: RunStatus | null, b: RunStatus | null): boolean {
  return a === b || (a !== null && b !== null && statusKey(a) === statusKey(b));
}

export function isTerminal(status: RunStatus): boolean {
  return TERMINAL.has(status.state);
}

export function currentStep(status: RunStatus): Step | null {
  const steps = status.run?.steps ?? [];
  if (!status.run || steps.length === 0 || status.next >= status.total || status.next < 0) return null;
  return steps[status.next % steps.length];
}

export function stepText(step: Step): string {
  return `${step.action} ${step.targetName || step.targetRole} in ${step.app}`;
}

export function progressLine(status: RunStatus): string {
  const step = Math.min(status.next + 1, status.total);
  return `${status.run?.mode ?? ''} · Step ${step} of ${status.total} · ${status.rows} input ${status.rows === 1 ? 'row' : 'rows'}`;
}

/** Where the run stands, in one sentence. */
export function stateLine(status: RunStatus): string {
  if (isTerminal(status)) {
    if (status.state === 'exception') return 'Stopped at an exception. Review it with your Agent before starting a new run.';
    if (status.state === 'cancelled') return 'Run stopped.';
    return 'Run completed.';
  }
  const step = currentStep(status);
  if (step) return stepText(step);
  // Steps that could not be read are not steps that were all done.
  return status.run?.unreviewable ? UNREVIEWABLE : 'Run finished.';
}

/** Waiting for the owner: not over, not approved, and a step to start from. */
export function awaitsConsent(status: RunStatus): boolean {
  return !isTerminal(status) && !status.approved && currentStep(status) !== null;
}

export function consentLine(status: RunStatus): string {
  return status.run?.mode === 'shadow'
    ? 'Observe your actions and compare them with this procedure.'
    : 'Allow this procedure to control the listed applications for up to 15 minutes. Stop at any time.';
}

/** The steps that bring alternatives to review, with their 1-based numbers. */
export function alternatives(status: RunStatus): Array<{ number: number; implementations: unknown }> {
  if (isTerminal(status) || status.approved) return [];
  return (status.run?.steps ?? []).flatMap((s, i) => (s.implementations ? [{ number: i + 1, implementations: s.implementations }] : []));
}

/** An input value as written: a text as it is, anything else (null too) as JSON. */
const inputText = (value: unknown): string => (typeof value === 'string' ? value : JSON.stringify(value));

/** The input rows that hold values, as name and value texts; a row sent as a plain value has no name. */
export function inputRows(status: RunStatus): Array<Array<[string | null, string]>> {
  const rows = (status.run?.inputs ?? []).map((row): Array<[string | null, string]> => {
    const named = obj(row);
    if (named) return Object.entries(named).map(([k, v]) => [k, inputText(v)]);
    return row === null || row === undefined ? [] : [[null, inputText(row)]];
  });
  return rows.some((r) => r.length > 0) ? rows : [];
}

/** Why the owner cannot start this run here, when part of it cannot be shown for review. */
export function withheldReason(status: RunStatus): string | null {
  return status.run?.unreviewable ? UNREVIEWABLE : null;
}

export type RunAction = 'approve' | 'continue' | 'cancel';

export const CONSENT_EXPIRED = 'The run changed or consent expired. Refresh the procedure before continuing.';
export const CONTROLS_UNAVAILABLE = 'Procedure controls are unavailable.';
export const UNREVIEWABLE = 'Part of this procedure came in a form Vantor Host can’t show for review, so it can’t be started here. Ask your Agent to run it again.';
export const CHANGED = 'This procedure changed while you were reviewing it. Check its steps and values again before you start it.';
export const CHANGED_CONTINUE = 'This procedure changed while you were reviewing it. Check its steps and values again before you continue it.';

// ---- Lessons --------------------------------------------------------------------------------------

export interface Lesson {
  id: string;
  title: string;
  status: string;
  started: number;
  ended: unknown;
  events: number;
  bytes: number;
}

export interface Health {
  ready: boolean;
  reason: string;
}

export type Lessons =
  | { kind: 'unsupported' }
  | { kind: 'disconnected' }
  | { kind: 'ready'; lessons: Lesson[]; ledgerDays: number; learningReady: boolean; health: Health | null };

export function readLessons(reply: unknown): Lessons {
  const r = obj(reply);
  if (r?.unsupported === true) return { kind: 'unsupported' };
  if (!r || r.ok !== true || r.connected === false || !Array.isArray(r.lessons)) return { kind: 'disconnected' };
  const lessons = r.lessons.flatMap((value): Lesson[] => {
    const l = obj(value);
    const id = str(l?.id);
    if (!l || !id) return [];
    return [
      {
        id,
        title: str(l.title) || id,
        status: str(l.status) || 'recorded',
        started: num(l.started, 0),
        ended: l.ended,
        events: num(l.events, 0),
        bytes: num(l.bytes, 0),
      },
    ];
  });
  const health = obj(r.health);
  return {
    kind: 'ready',
    lessons,
    ledgerDays: Array.isArray(r.ledger_days) ? r.ledger_days.length : 0,
    learningReady: r.learning_ready === true,
    health: health ? { ready: health.ready === true, reason: str(health.reason) } : null,
  };
}

/** The lesson being recorded now, if any. */
export function recordingLesson(lessons: Lessons | null): Lesson | null {
  return lessons?.kind === 'ready' ? (lessons.lessons.find((l) => l.status === 'recording') ?? null) : null;
}

export type BadgeTone = 'warn' | 'muted' | 'default' | 'ok';

const STATUS_WORDS: Readonly<Record<string, [string, BadgeTone]>> = {
  recording: ['Recording', 'warn'],
  recorded: ['Recorded', 'muted'],
  processing: ['Preparing review', 'muted'],
  debriefed: ['Ready to review', 'default'],
  reviewed: ['Saved', 'ok'],
  failed: ['Needs attention', 'warn'],
  discarded: ['Discarded', 'muted'],
};

export function lessonStatus(status: string): { word: string; tone: BadgeTone } {
  const [word, tone] = Object.prototype.hasOwnProperty.call(STATUS_WORDS, status) ? STATUS_WORDS[status] : STATUS_WORDS.recorded;
  return { word, tone };
}

const HEALTH: Readonly<Record<string, string>> = {
  off: 'Observation is off or paused.',
  checking: 'Checking observation…',
  excluded_app: 'This app is excluded. Observation resumes in another app.',
  window_unavailable: 'The active window is unavailable. Open the app you want to show your Agent.',
  sensor_unavailable: 'Observation is disconnected. Check that your Agent is running.',
  input_permission: 'Allow Input Monitoring for Vantor Host in System Settings.',
  accessibility_permission: 'Allow Accessibility for Vantor Host in System Settings.',
  screen_permission: 'Allow Screen Recording for Vantor Host in System Settings.',
};

export function healthSentence(health: Health | null): string {
  if (!health) return 'Checking observation…';
  if (health.ready) return 'Screen context is available.';
  return Object.prototype.hasOwnProperty.call(HEALTH, health.reason) ? HEALTH[health.reason] : 'Observation needs attention.';
}

/** "Started 14:05 · 3 events": the time alone today, with the short weekday otherwise. */
export function lessonLine(lesson: Lesson, now: Date, locale?: string): string {
  const started = lesson.started > 0 ? epochTime(lesson.started) : null;
  let when = 'Not started';
  if (started) {
    const time = started.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
    when = started.toDateString() === now.toDateString() ? `Started ${time}` : `Started ${started.toLocaleDateString(locale, { weekday: 'short' })} ${time}`;
  }
  return `${when} · ${lesson.events} ${lesson.events === 1 ? 'event' : 'events'}`;
}

// ---- The demonstration banner ---------------------------------------------------------------------

export type BannerState = 'approval' | 'running' | 'recording' | null;

export function bannerState(run: RunStatus | null, lessons: Lessons | null): BannerState {
  if (run?.run && !isTerminal(run)) return run.approved ? 'running' : 'approval';
  return recordingLesson(lessons) ? 'recording' : null;
}

export const BANNER_TEXTS: Readonly<Record<Exclude<BannerState, null>, { title: string; description: string }>> = {
  approval: {
    title: 'Waiting for your approval',
    description: 'Your Agent wants to run a procedure it learned from you. Review the steps, then start it or stop it.',
  },
  running: {
    title: 'A procedure is running',
    description: 'Your Agent is following a procedure it learned from you. Stop it at any time.',
  },
  recording: {
    title: 'Recording a demonstration',
    description: "Your Agent is watching this lesson. Narrate what you're doing if it helps; end the lesson in chat.",
  },
};
