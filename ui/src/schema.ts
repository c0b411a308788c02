// Light checks of the records the back end sends. A reply is used as it comes; a member of the
// wrong JSON type, or a member the back end always writes that is missing, is named in `dropped`
// (and replaced by its absent value: null, false, 0, "" or an empty list, so that reading goes on
// and every fault is named). A reply with anything dropped does not match its record: the caller
// refuses it as a failed read, since an absent value would show as fact ("not signed in") and a
// write built on it would store what the owner never chose.

/** What a schema takes, so that it can be compared with the back end's description of a reply. */
export type Form =
  | { kind: 'text' | 'boolean' | 'number' | 'null' | 'json' }
  | { kind: 'nullable'; inner: Schema<unknown> }
  | { kind: 'list'; element: Schema<unknown> }
  | { kind: 'record'; fields: Readonly<Record<string, Schema<unknown>>> };

export interface Schema<T> {
  /** The value standing in for a missing or malformed member. */
  readonly absent: T;
  /** The value, checked; wrong-typed parts are replaced and their paths pushed to `dropped`. */
  read(value: unknown, path: string, dropped: string[]): T;
  readonly form: Form;
  /** Set on a record member that the back end may leave out. */
  readonly mayBeMissing?: true;
}

export type Infer<S> = S extends Schema<infer T> ? T : never;

function leaf<T>(kind: 'text' | 'boolean' | 'number' | 'null', absent: T, accepts: (value: unknown) => value is T): Schema<T> {
  return {
    absent,
    form: { kind },
    read(value, path, dropped) {
      if (accepts(value)) return value;
      if (value !== undefined) dropped.push(path);
      return absent;
    },
  };
}

export const text = leaf('text', '', (v): v is string => typeof v === 'string');
export const bool = leaf('boolean', false, (v): v is boolean => typeof v === 'boolean');
export const num = leaf('number', 0, (v): v is number => typeof v === 'number' && Number.isFinite(v));
/** The reply of a command that answers nothing but its success. */
export const nothing = leaf('null', null, (v): v is null => v === null);
/** Any JSON value, passed on unchecked. */
export const json: Schema<unknown> = { absent: null, form: { kind: 'json' }, read: (value) => (value === undefined ? null : value) };

/** A record member that the back end writes only at times; its absence is no fault. */
export function optional<T>(inner: Schema<T>): Schema<T> {
  return { ...inner, mayBeMissing: true };
}

export function nullable<T>(inner: Schema<T>): Schema<T | null> {
  return {
    absent: null,
    form: { kind: 'nullable', inner },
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
    form: { kind: 'list', element },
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
    form: { kind: 'record', fields },
    read(value, path, dropped) {
      if (!value || typeof value !== 'object' || Array.isArray(value)) {
        if (value !== undefined) dropped.push(path);
        return { ...absent };
      }
      const source = value as Record<string, unknown>;
      const out: Record<string, unknown> = { ...source };
      for (const [key, schema] of Object.entries(fields)) {
        const at = path ? `${path}.${key}` : key;
        // A member the back end always writes is as malformed missing as it is of the wrong type.
        if (source[key] === undefined && !schema.mayBeMissing) dropped.push(at);
        out[key] = schema.read(source[key], at, dropped);
      }
      return out as RecordOf<F>;
    },
  };
}

/**
 * Checks a whole reply: null for a reply of the wrong kind altogether, else the value with every
 * member that broke its record named in `dropped` (whose value then stands in for nothing real).
 */
export function checkReply<T>(schema: Schema<T>, value: unknown): { value: T; dropped: string[] } | null {
  const dropped: string[] = [];
  const read = schema.read(value, '', dropped);
  if (dropped.includes('')) return null;
  return { value: read, dropped };
}
