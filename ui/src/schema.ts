// Light checks of the records the back end sends. A reply is used as it comes; only a member of the
// wrong JSON type is replaced by its absent value (null, false, 0, "" or an empty list) and named
// in `dropped`, so one malformed field shows as missing instead of breaking the whole window.

export interface Schema<T> {
  /** The value standing in for a missing or malformed member. */
  readonly absent: T;
  /** The value, checked; wrong-typed parts are replaced and their paths pushed to `dropped`. */
  read(value: unknown, path: string, dropped: string[]): T;
}

export type Infer<S> = S extends Schema<infer T> ? T : never;

function leaf<T>(absent: T, accepts: (value: unknown) => value is T): Schema<T> {
  return {
    absent,
    read(value, path, dropped) {
      if (accepts(value)) return value;
      if (value !== undefined) dropped.push(path);
      return absent;
    },
  };
}

export const text = leaf('', (v): v is string => typeof v === 'string');
export const bool = leaf(false, (v): v is boolean => typeof v === 'boolean');
export const num = leaf(0, (v): v is number => typeof v === 'number' && Number.isFinite(v));
/** Any JSON value, passed on unchecked. */
export const json: Schema<unknown> = { absent: null, read: (value) => (value === undefined ? null : value) };

export function nullable<T>(inner: Schema<T>): Schema<T | null> {
  return {
    absent: null,
    read(value, path, dropped) {
      if (value === null || value === undefined) return null;
      const before = dropped.length;
      const read = inner.read(value, path, dropped);
      // A value of the wrong kind altogether is absent, not the inner record's fallback.
      return dropped.length > before && dropped[before] === path ? null : read;
    },
  };
}

/** A list; an element of the wrong kind is left out, as the back end leaves out a bad VM row. */
export function list<T>(element: Schema<T>): Schema<T[]> {
  return {
    absent: [],
    read(value, path, dropped) {
      if (!Array.isArray(value)) {
        if (value !== undefined) dropped.push(path);
        return [];
      }
      const out: T[] = [];
      for (const item of value) {
        const before = dropped.length;
        const read = element.read(item, `${path}[]`, dropped);
        if (dropped.length > before && dropped[before] === `${path}[]`) continue;
        out.push(read);
      }
      return out;
    },
  };
}

type Fields = Record<string, Schema<unknown>>;
export type RecordOf<F extends Fields> = { [K in keyof F]: Infer<F[K]> };

/** An object with known members; members it does not know pass through untouched. */
export function record<F extends Fields>(fields: F): Schema<RecordOf<F>> {
  const absent = Object.fromEntries(Object.entries(fields).map(([k, s]) => [k, s.absent])) as RecordOf<F>;
  return {
    absent,
    read(value, path, dropped) {
      if (!value || typeof value !== 'object' || Array.isArray(value)) {
        if (value !== undefined) dropped.push(path);
        return { ...absent };
      }
      const source = value as Record<string, unknown>;
      const out: Record<string, unknown> = { ...source };
      for (const [key, schema] of Object.entries(fields)) out[key] = schema.read(source[key], path ? `${path}.${key}` : key, dropped);
      return out as RecordOf<F>;
    },
  };
}

/** Checks a whole reply. A reply of the wrong kind altogether is refused, not replaced. */
export function checkReply<T>(schema: Schema<T>, value: unknown): { value: T; dropped: string[] } | null {
  const dropped: string[] = [];
  const read = schema.read(value, '', dropped);
  if (dropped.includes('')) return null;
  return { value: read, dropped };
}
