import { humanizeKey } from '../format';
import { LongText } from './LongText';

/** Any JSON value in words, for the owner to review before deciding. */
export function DecisionValue({ value }: { value: unknown }) {
  if (value === null || value === undefined) return <span className="vantor-muted">Not specified</span>;
  if (typeof value === 'boolean') return <span>{value ? 'Yes' : 'No'}</span>;
  if (Array.isArray(value)) {
    const items: readonly unknown[] = value;
    if (items.length === 0) return <span className="vantor-muted">None listed</span>;
    return (
      <ul>
        {items.map((item, i) => (
          <li key={i}>
            <DecisionValue value={item} />
          </li>
        ))}
      </ul>
    );
  }
  if (typeof value === 'object') {
    const entries = Object.entries(value as Record<string, unknown>);
    if (entries.length === 0) return <span className="vantor-muted">None specified</span>;
    return (
      <dl>
        {entries.map(([key, item]) => (
          <div key={key} style={{ display: 'contents' }}>
            <dt>{humanizeKey(key)}</dt>
            <dd>
              <DecisionValue value={item} />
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
    <span>
      <LongText text={text} />
    </span>
  );
}

export function DecisionViewer({ value }: { value: unknown }) {
  return (
    <div className="vantor-decision">
      <DecisionValue value={value} />
    </div>
  );
}
