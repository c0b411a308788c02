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

/** One line of a checklist: what is done, running, failed or still waiting. */
export function StatusRow({ guide, ok, busy, error, title, detail, action }: StatusRowProps) {
  let glyph: ReactNode;
  if (ok) glyph = <span className="vantor-glyph vantor-glyph-ok"><Check aria-hidden="true" /></span>;
  else if (busy) glyph = <span className="vantor-glyph vantor-glyph-busy"><Spinner /></span>;
  else if (error) glyph = <span className="vantor-glyph vantor-glyph-error"><AlertTriangle aria-hidden="true" /></span>;
  else glyph = <span className="vantor-glyph vantor-glyph-waiting"><Clock aria-hidden="true" /></span>;
  const state = ok ? 'ok' : busy ? 'busy' : error ? 'error' : 'waiting';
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
  if (status === 'done') glyph = <span className="vantor-glyph vantor-glyph-ok"><Check aria-hidden="true" /></span>;
  else if (status === 'error') glyph = <span className="vantor-glyph vantor-glyph-error"><AlertTriangle aria-hidden="true" /></span>;
  else if (status === 'running') glyph = <span className="vantor-glyph vantor-glyph-busy"><Spinner /></span>;
  else glyph = <span className="vantor-glyph vantor-faint"><Circle aria-hidden="true" /></span>;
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
