import { AlertTriangle, Check, Circle, Clock } from 'lucide-react';
import type { ReactNode } from 'react';
import { Spinner, cx } from './ui';

export interface StatusRowProps {
  guide?: ReactNode;
  ok: boolean;
  busy?: boolean;
  error?: boolean;
  title: ReactNode;
  detail?: ReactNode;
  action?: ReactNode;
}

// What a glyph shows, in words for screen readers, which cannot see a tick or a spinner.
export const STATUS_ROW_WORDS = { ok: 'Done', busy: 'In progress', error: 'Needs attention', waiting: 'Waiting' } as const;
export const TASK_ROW_WORDS = { done: 'Done', error: 'Failed', running: 'In progress', other: 'Not started' } as const;

function Glyph({ tone, word, children }: { tone: string; word: string; children: ReactNode }) {
  return (
    <span className={cx('vantor-glyph', tone)}>
      {children}
      <span className="vantor-sr-only">{word}</span>
    </span>
  );
}

/** One line of a checklist: what is done, running, failed or still waiting. */
export function StatusRow({ guide, ok, busy, error, title, detail, action }: StatusRowProps) {
  const state = ok ? 'ok' : busy ? 'busy' : error ? 'error' : 'waiting';
  const word = STATUS_ROW_WORDS[state];
  let glyph: ReactNode;
  if (state === 'ok') glyph = <Glyph tone="vantor-glyph-ok" word={word}><Check aria-hidden="true" /></Glyph>;
  else if (state === 'busy') glyph = <Glyph tone="vantor-glyph-busy" word={word}><Spinner /></Glyph>;
  else if (state === 'error') glyph = <Glyph tone="vantor-glyph-error" word={word}><AlertTriangle aria-hidden="true" /></Glyph>;
  else glyph = <Glyph tone="vantor-glyph-waiting" word={word}><Clock aria-hidden="true" /></Glyph>;
  return (
    <div className="vantor-row" data-state={state}>
      {guide}
      {glyph}
      <div className="vantor-row-main">
        <span className="vantor-row-title">{title}</span>
        {detail && <span className="vantor-row-detail">{detail}</span>}
      </div>
      {action}
    </div>
  );
}

export interface TaskRowProps {
  icon: ReactNode;
  title: ReactNode;
  detail: ReactNode;
  note?: ReactNode;
  status: string;
}

export function TaskRow({ icon, title, detail, note, status }: TaskRowProps) {
  let glyph: ReactNode;
  if (status === 'done') glyph = <Glyph tone="vantor-glyph-ok" word={TASK_ROW_WORDS.done}><Check aria-hidden="true" /></Glyph>;
  else if (status === 'error') glyph = <Glyph tone="vantor-glyph-error" word={TASK_ROW_WORDS.error}><AlertTriangle aria-hidden="true" /></Glyph>;
  else if (status === 'running') glyph = <Glyph tone="vantor-glyph-busy" word={TASK_ROW_WORDS.running}><Spinner /></Glyph>;
  else glyph = <Glyph tone="vantor-faint" word={TASK_ROW_WORDS.other}><Circle aria-hidden="true" /></Glyph>;
  return (
    <div className="vantor-row" data-status={status}>
      <span className="vantor-tile" aria-hidden="true">{icon}</span>
      <div className="vantor-row-main">
        <span className="vantor-row-title">{title}</span>
        <span className="vantor-row-detail vantor-live-line">{detail}</span>
        {note && <span className="vantor-row-detail">{note}</span>}
      </div>
      {glyph}
    </div>
  );
}

export interface ChoiceCardProps {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  icon: ReactNode;
  title: string;
  recommended?: boolean;
  body: ReactNode;
  cost?: ReactNode;
  footnote?: ReactNode;
  disabled?: boolean;
}

/** A whole card that works as one checkbox. */
export function ChoiceCard({ checked, onCheckedChange, icon, title, recommended, body, cost, footnote, disabled }: ChoiceCardProps) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      disabled={disabled}
      className={cx('vantor-choice')}
      onClick={() => onCheckedChange(!checked)}
    >
      <span className="vantor-tile" aria-hidden="true">{icon}</span>
      <span className="vantor-row-main">
        <span className="vantor-row-title">
          {title} {recommended && <span className="vantor-pill vantor-pill-prism">Recommended</span>}
        </span>
        <span>{body}</span>
        {cost && <span className="vantor-row-detail">{cost}</span>}
        {footnote && <span className="vantor-row-detail vantor-faint">{footnote}</span>}
      </span>
      <span className="vantor-choice-check" aria-hidden="true">{checked && <Check />}</span>
    </button>
  );
}
