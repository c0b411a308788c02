// Words for states the back end reports. Screens use fixed tables and fall back to the value
// itself made readable, so a new state from a newer back end still shows something sensible.

/** "needs_new_request" → "Needs new request". */
export function humanize(value: string): string {
  const spaced = value.replace(/[_-]+/g, ' ').trim();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

/** A key of a JSON object as a label: "maxRetries" → "Max Retries", "source_url" → "Source url". */
export function humanizeKey(key: string): string {
  const spaced = key.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

/** The table's word for a state, else the state made readable. */
export function wordFor(table: Readonly<Record<string, string>>, value: string): string {
  return Object.prototype.hasOwnProperty.call(table, value) ? table[value] : humanize(value);
}

/** "1 Agent", "2 Agents". */
export function plural(count: number, noun: string): string {
  return `${count} ${noun}${count === 1 ? '' : 's'}`;
}

/** Bytes as gigabytes: one decimal from 10 GB up, two below; a negative count shows as 0. */
export function gigabytes(bytes: number): string {
  const gb = Math.max(0, bytes) / 1e9;
  return `${gb.toFixed(gb >= 10 ? 1 : 2)} GB`;
}

/** A time the back end gives as a number since 1970: milliseconds above 10^12, else seconds. */
export function epochTime(value: number): Date | null {
  if (!Number.isFinite(value) || value <= 0) return null;
  return new Date(value > 1_000_000_000_000 ? value : value * 1000);
}
