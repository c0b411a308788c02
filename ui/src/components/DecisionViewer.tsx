import { humanizeKey } from '../format';
import { LongText } from './LongText';

/** Levels that indent; deeper ones line up with the last, so a value keeps its width at any depth. */
export const INDENTED_LEVELS = 6;

/** Any JSON value in words, for the owner to review before deciding. */
export function DecisionValue({ value, depth = 0 }: { value: unknown; depth?: number }) {
  if (value === null || value === undefined) return <span className="vantor-muted">Not specified</span>;
  if (typeof value === 'boolean') return <span>{value ? 'Yes' : 'No'}</span>;
  const flat = depth >= INDENTED_LEVELS ? 'vantor-decision-flat' : undefined;
  if (Array.isArray(value)) {
    const items: readonly unknown[] = value;
    if (items.length === 0) return <span className="vantor-muted">None listed</span>;
    return (
      <ul className={flat}>
        {items.map((item, i) => (
          <li key={i}>
            <DecisionValue value={item} depth={depth + 1} />
          </li>
        ))}
      </ul>
    );
  }
  if (typeof value === 'object') {
    const entries = Object.entries(value as Record<string, unknown>);
    if (entries.length === 0) return <span className="vantor-muted">None specified</span>;
    return (
      <dl className={flat}>
        {entries.map(([key, item]) => (
          <div key={key} style={{ display: 'contents' }}>
            <dt>{humanizeKey(key)}</dt>
            <dd>
              <DecisionValue value={item} depth={depth + 1} />
            </dd>
          </div>
        ))}
      </dl>
    );
  }
  // What is left of a JSON value is a string or a number, which JSON writes as String does.
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return text === '' ? (
    <span className="vantor-muted">Empty</span>
  ) : (
    // A block: a long text comes in blocks of its own.
    <div>
      <LongText text={text} />
    </div>
  );
}

export function DecisionViewer({ value }: { value: unknown }) {
  return (
    <div className="vantor-decision">
      <DecisionValue value={value} />
    </div>
  );
}
