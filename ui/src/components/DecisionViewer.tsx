import { useMemo } from 'react';
import { humanizeKey } from '../format';
import { LongText } from './LongText';

/** Levels that indent; deeper ones line up with the last, so a value keeps its width at any depth. */
export const INDENTED_LEVELS = 6;

/**
 * How many list items and record members one review lays out as such. Each costs the page a few
 * elements to build, lay out and read to a screen reader; past these, a list or record comes as
 * lines of text, laid out a block at a time as any long text is, so that a review opens at once
 * whatever its size.
 */
export const LAID_OUT_ENTRIES = 1_000;

/** What is left of a review's entries to lay out as such. */
export interface Budget {
  left: number;
}

export const reviewBudget = (): Budget => ({ left: LAID_OUT_ENTRIES });

/** How a value is shown. */
export type Plan =
  | { kind: 'absent' }
  | { kind: 'yes-no'; value: boolean }
  | { kind: 'text'; text: string }
  | { kind: 'list'; items: Plan[] }
  | { kind: 'record'; entries: Array<[string, Plan]> }
  | { kind: 'lines'; count: number; list: boolean; text: string };

// eslint-disable-next-line no-control-regex -- the characters that break a line are what it finds
const LINE_BREAK = /[\r\n\u2028\u2029\u0085\u000b\u000c]/;

/**
 * A value in one line, as a list shown as lines shows each item: in the viewer's words, a text as
 * it is unless it holds a line break, and anything else as JSON writes it.
 */
export function lineText(value: unknown): string {
  if (value === null || value === undefined) return 'Not specified';
  if (typeof value === 'boolean') return value ? 'Yes' : 'No';
  if (typeof value === 'string') return value === '' ? 'Empty' : LINE_BREAK.test(value) ? JSON.stringify(value) : value;
  if (Array.isArray(value) && value.length === 0) return 'None listed';
  if (typeof value === 'object' && Object.keys(value).length === 0) return 'None specified';
  return JSON.stringify(value);
}

/** A list's items, or a record's members as "Key: value", one a line. */
export function linesOf(value: readonly unknown[] | Record<string, unknown>): string {
  if (Array.isArray(value)) return value.map(lineText).join('\n');
  return Object.entries(value)
    .map(([key, item]) => `${humanizeKey(key)}: ${lineText(item)}`)
    .join('\n');
}

/** How `value` is shown: its lists and records laid out while `budget` lasts, as lines past it. */
export function planValue(value: unknown, budget: Budget): Plan {
  if (value === null || value === undefined) return { kind: 'absent' };
  if (typeof value === 'boolean') return { kind: 'yes-no', value };
  if (typeof value === 'object') {
    const list = Array.isArray(value);
    const entries = list ? null : Object.entries(value as Record<string, unknown>);
    const count = list ? (value as unknown[]).length : entries!.length;
    if (count > budget.left) return { kind: 'lines', count, list, text: linesOf(value as unknown[] | Record<string, unknown>) };
    budget.left -= count;
    if (list) return { kind: 'list', items: (value as unknown[]).map((item) => planValue(item, budget)) };
    return { kind: 'record', entries: entries!.map(([key, item]) => [key, planValue(item, budget)]) };
  }
  // What is left of a JSON value is a string or a number, which JSON writes as String does.
  return { kind: 'text', text: typeof value === 'string' ? value : JSON.stringify(value) };
}

/**
 * The items of a review laid out while `budget` lasts, each costing `cost` entries (one unless
 * said) and what its `plan` lays out; the rest, from `from` on, as lines of one text.
 */
export function planItems<T, P>(
  items: readonly T[],
  budget: Budget,
  plan: (item: T, index: number) => P,
  line: (item: T, index: number) => string,
  cost: (item: T) => number = () => 1,
): { planned: P[]; rest: { from: number; text: string } | null } {
  const planned: P[] = [];
  for (let i = 0; i < items.length; i += 1) {
    const entries = cost(items[i]);
    if (entries > budget.left) return { planned, rest: { from: i, text: items.slice(i).map((item, j) => line(item, i + j)).join('\n') } };
    budget.left -= entries;
    planned.push(plan(items[i], i));
  }
  return { planned, rest: null };
}

/** A list or record past what a review lays out: its entries as lines of one long text. */
export function Lines({ caption, text }: { caption: string; text: string }) {
  return (
    <div className="vantor-decision-lines">
      <p className="vantor-muted">{caption}</p>
      <div>
        <LongText text={text} />
      </div>
    </div>
  );
}

/** "1,001" */
export const counted = (n: number): string => n.toLocaleString('en-US');

/** A value shown as `plan` says, for the owner to review before deciding. */
export function DecisionPlan({ plan, depth = 0 }: { plan: Plan; depth?: number }) {
  const flat = depth >= INDENTED_LEVELS ? 'vantor-decision-flat' : undefined;
  switch (plan.kind) {
    case 'absent':
      return <span className="vantor-muted">Not specified</span>;
    case 'yes-no':
      return <span>{plan.value ? 'Yes' : 'No'}</span>;
    case 'lines':
      return <Lines caption={`${counted(plan.count)} ${plan.list ? 'items' : 'entries'}, one a line`} text={plan.text} />;
    case 'list':
      if (plan.items.length === 0) return <span className="vantor-muted">None listed</span>;
      return (
        <ul className={flat}>
          {plan.items.map((item, i) => (
            <li key={i}>
              <DecisionPlan plan={item} depth={depth + 1} />
            </li>
          ))}
        </ul>
      );
    case 'record':
      if (plan.entries.length === 0) return <span className="vantor-muted">None specified</span>;
      return (
        <dl className={flat}>
          {plan.entries.map(([key, item], i) => (
            <div key={i} style={{ display: 'contents' }}>
              <dt>{humanizeKey(key)}</dt>
              <dd>
                <DecisionPlan plan={item} depth={depth + 1} />
              </dd>
            </div>
          ))}
        </dl>
      );
    case 'text':
      return plan.text === '' ? (
        <span className="vantor-muted">Empty</span>
      ) : (
        // A block: a long text comes in blocks of its own.
        <div>
          <LongText text={plan.text} />
        </div>
      );
  }
}

/** Any JSON value in words, for the owner to review before deciding. */
export function DecisionValue({ value, depth = 0 }: { value: unknown; depth?: number }) {
  const plan = useMemo(() => planValue(value, reviewBudget()), [value]);
  return <DecisionPlan plan={plan} depth={depth} />;
}

/** A value planned on its own, or as part of a review that shares one budget (`plan`). */
export function DecisionViewer({ value, plan }: { value?: unknown; plan?: Plan }) {
  return <div className="vantor-decision">{plan ? <DecisionPlan plan={plan} /> : <DecisionValue value={value} />}</div>;
}
