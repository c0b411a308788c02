// What the owner is shown of a run that waits for them, and what differs between two showings of
// it. Start and Continue approve what the owner saw: a run that differs from it in anything shown
// (its name, mode, steps with all they carry, input values, or what else the run carries) has
// changed, and each difference is marked where it shows; the run's id and revision, which the
// owner is never shown, are no part of it.
import { humanizeKey } from '../../format';
import { inputRows, stepText, type RunStatus } from './apprentice';

export interface ShownStep {
  line: string;
  more: unknown;
  alternatives: unknown;
  /** All of it as one text, to compare. */
  key: string;
}

export interface Shown {
  name: string;
  mode: string;
  steps: ShownStep[];
  rows: Array<Array<[string | null, string]>>;
  more: Array<[string, unknown]>;
  /** All of it as one text, to compare. */
  key: string;
}

const shownOf = new WeakMap<RunStatus, Shown | null>();

/** What the owner is shown of the run read as `status`; null without a run. */
export function shownRun(status: RunStatus): Shown | null {
  const known = shownOf.get(status);
  if (known !== undefined) return known;
  const run = status.run;
  let shown: Shown | null = null;
  if (run) {
    const steps = run.steps.map((step): ShownStep => {
      const more = step.more ?? null;
      const alternatives = step.implementations ?? null;
      const line = stepText(step);
      return { line, more, alternatives, key: JSON.stringify([line, more, alternatives]) };
    });
    const rows = inputRows(status);
    shown = {
      name: run.name,
      mode: run.mode,
      steps,
      rows,
      more: run.more,
      key: JSON.stringify([run.name, run.mode, steps.map((s) => s.key), rows, run.more]),
    };
  }
  shownOf.set(status, shown);
  return shown;
}

/**
 * How a part differs from what the owner saw: its content; only its spaces and line breaks; it is
 * new; or it is the same, in another place among the steps.
 */
export type Mark = 'changed' | 'spacing' | 'added' | 'moved';

export const MARK_WORDS: Readonly<Record<Mark, string>> = {
  changed: 'Changed',
  spacing: 'Spaces or line breaks changed',
  added: 'New',
  moved: 'Moved',
};

export interface Changes {
  name: Mark | null;
  mode: Mark | null;
  /** Steps of the run as it is now, by index. */
  steps: Map<number, Mark>;
  /** Steps (index now) whose alternatives differ from those seen. */
  alternatives: Set<number>;
  /** Steps of the run as seen that it no longer has, with their numbers then. */
  removedSteps: Array<{ number: number; line: string }>;
  /** Rows that are new, by index. */
  rows: Map<number, Mark>;
  /** Values of rows, by `valueKey(row, name)`. */
  values: Map<string, Mark>;
  removedRows: number[];
  removedValues: Array<{ row: number; name: string | null }>;
  /** What else the run carries, by its index now. */
  more: Map<number, Mark>;
  removedMore: string[];
  /** Each difference in a line of its own, for the notice. */
  summary: string[];
}

export const valueKey = (row: number, name: string | null): string => `${row}\u0000${name ?? ''}`;

const WHITESPACE = /\s+/g;

/** Whether `a` and `b` are the same once every space and line break in their texts is left out. */
function sameButSpacing(a: unknown, b: unknown): boolean {
  if (typeof a === 'string' && typeof b === 'string') return a.replace(WHITESPACE, '') === b.replace(WHITESPACE, '');
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((item, i) => sameButSpacing(item, b[i]));
  if (a && b && typeof a === 'object' && typeof b === 'object' && !Array.isArray(a) && !Array.isArray(b)) {
    const ea = Object.entries(a);
    const eb = Object.entries(b);
    return ea.length === eb.length && ea.every(([key, value], i) => key === eb[i][0] && sameButSpacing(value, eb[i][1]));
  }
  return Object.is(a, b);
}

const markOf = (before: unknown, after: unknown): Mark => (sameButSpacing(before, after) ? 'spacing' : 'changed');

const count = (n: number, one: string, many = `${one}s`) => (n === 1 ? one : many);

/** "Step 3", "Steps 3–5". */
function span(from: number, to: number): string {
  return from === to ? `Step ${from}` : `Steps ${from}–${to}`;
}

const STEP_WORDS: Readonly<Record<Mark, string>> = {
  changed: 'changed',
  spacing: 'changed in spaces or line breaks only',
  added: 'added',
  moved: 'reordered',
};

/** Runs of consecutive numbers with the same word, as "Steps 2–4 changed". */
function ranges(marks: ReadonlyArray<[number, string]>): string[] {
  const out: string[] = [];
  for (let i = 0; i < marks.length; ) {
    let j = i;
    while (j + 1 < marks.length && marks[j + 1][0] === marks[j][0] + 1 && marks[j + 1][1] === marks[i][1]) j += 1;
    out.push(`${span(marks[i][0], marks[j][0])} ${marks[i][1]}`);
    i = j + 1;
  }
  return out;
}

function sameMembers(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false;
  const counts = new Map<string, number>();
  for (const key of a) counts.set(key, (counts.get(key) ?? 0) + 1);
  for (const key of b) {
    const left = counts.get(key);
    if (!left) return false;
    counts.set(key, left - 1);
  }
  return true;
}

/**
 * The steps compared in order: what both start and end with is the same; between, the same steps in
 * another order were moved, else each place holds a changed step, and the longer side's rest was
 * added or removed.
 */
function diffSteps(seen: readonly ShownStep[], now: readonly ShownStep[], changes: Changes): void {
  let head = 0;
  while (head < seen.length && head < now.length && seen[head].key === now[head].key) head += 1;
  let tail = 0;
  while (tail < seen.length - head && tail < now.length - head && seen[seen.length - 1 - tail].key === now[now.length - 1 - tail].key) tail += 1;
  const before = seen.slice(head, seen.length - tail);
  const after = now.slice(head, now.length - tail);
  const words: Array<[number, string]> = [];
  if (
    before.length > 1 &&
    sameMembers(
      before.map((s) => s.key),
      after.map((s) => s.key),
    )
  ) {
    after.forEach((step, i) => {
      if (step.key === before[i].key) return;
      changes.steps.set(head + i, 'moved');
      words.push([head + i + 1, STEP_WORDS.moved]);
    });
  } else {
    after.forEach((step, i) => {
      const was = before[i];
      if (was && was.key === step.key) return;
      const mark: Mark = was ? markOf([was.line, was.more, was.alternatives], [step.line, step.more, step.alternatives]) : 'added';
      changes.steps.set(head + i, mark);
      words.push([head + i + 1, STEP_WORDS[mark]]);
      if (JSON.stringify(was?.alternatives ?? null) !== JSON.stringify(step.alternatives)) changes.alternatives.add(head + i);
    });
    for (let i = after.length; i < before.length; i += 1) changes.removedSteps.push({ number: head + i + 1, line: before[i].line });
  }
  changes.summary.push(...ranges(words));
  if (changes.removedSteps.length > 0)
    changes.summary.push(...ranges(changes.removedSteps.map((s): [number, string] => [s.number, 'removed'])));
}

function diffRows(seen: Shown['rows'], now: Shown['rows'], changes: Changes): void {
  const named = (row: number, name: string | null) => (name === null ? `Row ${row + 1}` : `Row ${row + 1}, ${name}`);
  now.forEach((row, r) => {
    const was = seen[r];
    if (!was) {
      changes.rows.set(r, 'added');
      changes.summary.push(`Row ${r + 1} added`);
      return;
    }
    const before = new Map(was);
    for (const [name, value] of row) {
      if (!before.has(name)) {
        changes.values.set(valueKey(r, name), 'added');
        changes.summary.push(`${named(r, name)} added`);
      } else if (before.get(name) !== value) {
        const mark = markOf(before.get(name), value);
        changes.values.set(valueKey(r, name), mark);
        changes.summary.push(`${named(r, name)} ${mark === 'spacing' ? STEP_WORDS.spacing : 'changed'}`);
      }
    }
    const names = new Set(row.map(([name]) => name));
    for (const [name] of was) {
      if (names.has(name)) continue;
      changes.removedValues.push({ row: r, name });
      changes.summary.push(`${named(r, name)} removed`);
    }
  });
  for (let r = now.length; r < seen.length; r += 1) {
    changes.removedRows.push(r);
    changes.summary.push(`Row ${r + 1} removed`);
  }
}

/** What else the run carries, matched by name (and, for a name given twice, by its turn). */
function diffMore(seen: Shown['more'], now: Shown['more'], changes: Changes): void {
  const keyed = (entries: Shown['more']) => {
    const turns = new Map<string, number>();
    return entries.map(([key, value]): [string, string, unknown] => {
      const turn = turns.get(key) ?? 0;
      turns.set(key, turn + 1);
      return [`${key}\u0000${turn}`, key, value];
    });
  };
  const before = new Map(keyed(seen).map(([id, , value]) => [id, value]));
  const label = (key: string) => humanizeKey(key).trim() || key;
  const ids = new Set<string>();
  keyed(now).forEach(([id, key, value], i) => {
    ids.add(id);
    if (!before.has(id)) {
      changes.more.set(i, 'added');
      changes.summary.push(`${label(key)} added`);
    } else if (JSON.stringify(before.get(id)) !== JSON.stringify(value)) {
      const mark = markOf(before.get(id), value);
      changes.more.set(i, mark);
      changes.summary.push(`${label(key)} ${mark === 'spacing' ? STEP_WORDS.spacing : 'changed'}`);
    }
  });
  for (const [id, key] of keyed(seen)) {
    if (ids.has(id)) continue;
    changes.removedMore.push(key);
    changes.summary.push(`${label(key)} removed`);
  }
}

/** How the run as it is now differs from what the owner saw; null when it does not. */
export function runChanges(seen: Shown, now: Shown): Changes | null {
  if (seen.key === now.key) return null;
  const changes: Changes = {
    name: null,
    mode: null,
    steps: new Map(),
    alternatives: new Set(),
    removedSteps: [],
    rows: new Map(),
    values: new Map(),
    removedRows: [],
    removedValues: [],
    more: new Map(),
    removedMore: [],
    summary: [],
  };
  if (seen.name !== now.name) {
    changes.name = markOf(seen.name, now.name);
    changes.summary.push(changes.name === 'spacing' ? `Name ${STEP_WORDS.spacing}` : 'Name changed');
  }
  if (seen.mode !== now.mode) {
    changes.mode = markOf(seen.mode, now.mode);
    changes.summary.push('Mode changed');
  }
  diffSteps(seen.steps, now.steps, changes);
  diffRows(seen.rows, now.rows, changes);
  diffMore(seen.more, now.more, changes);
  return changes;
}

/** How many lines of the summary the notice lists before it counts the rest. */
export const SUMMARY_LINES = 12;

/** The notice's lines: the first few differences, then how many more there are. */
export function summaryLines(changes: Changes): string[] {
  const { summary } = changes;
  if (summary.length <= SUMMARY_LINES) return summary;
  const rest = summary.length - (SUMMARY_LINES - 1);
  return [...summary.slice(0, SUMMARY_LINES - 1), `and ${rest.toLocaleString('en-US')} more ${count(rest, 'change')}, marked where they are`];
}
