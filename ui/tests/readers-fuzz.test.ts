// The readers of the host service's loosely shaped replies (procedure runs, lessons, the platform
// report, hosted backups, who an Agent is assigned to) take whatever arrives: thousands of random
// JSON values, built around the members they read, never make one throw or produce anything but
// text where text is shown.
import { describe, expect, test } from 'vitest';
import { generator } from '../src/portrait';
import * as apprentice from '../src/screens/apprentice/apprentice';
import { readBackups } from '../src/screens/dataHome/dataHome';
import { admissionLine, attestationLine, enrollmentLine, safetyLines, seatsOf } from '../src/screens/platform/platform';
import { whoseLine } from '../src/screens/agents/agents';
import { toastFailureText } from '../src/errors';
import { vm } from './fixtures';

const KEYS = [
  'state', 'approved', 'next', 'total_steps', 'rows', 'run', 'id', 'revision', 'mode', 'record', 'name', 'steps', 'action',
  'target', 'role', 'app', 'implementations', 'inputs', 'ok', 'connected', 'unsupported', 'lessons', 'title', 'status',
  'started', 'ended', 'events', 'bytes', 'ledger_days', 'learning_ready', 'health', 'ready', 'reason', 'enrollment',
  'detail', 'attestation', 'verdict', 'attested_at', 'expires_at', 'reason_code', 'admission', 'seats', 'capacity', 'used',
  'running', 'asleep', 'reports', 'tenant_isolation', 'sandbox', 'missing', 'storage_encryption', 'backupId', 'generation',
  'createdAt', 'everyone', '__proto__', 'constructor', 'toString',
];
const TEXTS = ['', ' ', 'pass', 'fail', 'approved', 'quarantined', 'recording', 'shadow', 'completed', 'exception', '2026-05-01T00:00:00Z', 'x_y-z', '<b>', '\u0000', '𝄞'];
const NUMBERS = [0, -1, 1, 2.5, 1e12 + 1, 1e300, -0, Number.MAX_SAFE_INTEGER];

function randomValue(next: () => number, depth: number): unknown {
  const pick = <T>(list: readonly T[]) => list[Math.floor(next() * list.length)];
  const kind = Math.floor(next() * (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0:
      return null;
    case 1:
      return next() < 0.5;
    case 2:
      return pick(NUMBERS);
    case 3:
      return pick(TEXTS);
    case 4:
      return {};
    case 5:
      return Array.from({ length: Math.floor(next() * 4) }, () => randomValue(next, depth + 1));
    default: {
      const out: Record<string, unknown> = {};
      for (let i = Math.floor(next() * 6); i > 0; i -= 1) Object.defineProperty(out, pick(KEYS), { value: randomValue(next, depth + 1), enumerable: true, configurable: true, writable: true });
      return out;
    }
  }
}

const isText = (value: unknown) => typeof value === 'string';

describe('readers of loosely shaped replies', () => {
  test('never throw and show only text, for 5000 random replies', () => {
    const next = generator(41);
    const now = new Date('2026-06-01T12:00:00Z');
    for (let i = 0; i < 5000; i += 1) {
      const value = randomValue(next, 0);
      const run = apprentice.readRunStatus(value);
      for (const line of [apprentice.progressLine(run), apprentice.stateLine(run), apprentice.consentLine(run)]) expect(isText(line)).toBe(true);
      apprentice.alternatives(run);
      apprentice.inputRows(run).forEach((row) => row.forEach(([k, v]) => expect(isText(k) && isText(v)).toBe(true)));
      const lessons = apprentice.readLessons(value);
      if (lessons.kind === 'ready') {
        lessons.lessons.forEach((l) => expect(isText(apprentice.lessonLine(l, now)) && isText(l.title)).toBe(true));
        expect(isText(apprentice.healthSentence(lessons.health))).toBe(true);
      }
      apprentice.bannerState(run, lessons);
      for (const line of [enrollmentLine(value), attestationLine(value, now), admissionLine(value), ...safetyLines(value)]) {
        expect(isText(line.label) && isText(line.detail)).toBe(true);
      }
      seatsOf(value);
      readBackups(value).forEach((b) => expect(isText(b.backupId)).toBe(true));
      const whose = whoseLine(vm({ assigned_people: value, assigned_to_you: next() < 0.5 ? false : null }));
      expect(whose === null || isText(whose)).toBe(true);
    }
  });

  // A host-service refusal repeats its body cut anywhere, escapes and all: the toast's text never
  // throws and never carries a control character or a direction mark.
  test('refusal texts, cut anywhere, for 5000 random bodies', () => {
    const next = generator(43);
    const pieces = ['\\u001b', '\\u202e', '\\u0000', '\\u', '\\', '\\"', '"', '{', '}', '[', ']', ',', ':', '"detail":', '"error":', '\u202e', '\u2066', '\u0007', 'é', '𝄞', ' ', 'x'];
    for (let i = 0; i < 5000; i += 1) {
      const body = next() < 0.5 ? JSON.stringify(randomValue(next, 0)) : Array.from({ length: Math.floor(next() * 40) }, () => pieces[Math.floor(next() * pieces.length)]).join('');
      const cut = Array.from(body).slice(0, Math.floor(next() * (body.length + 1))).join('');
      const shown = toastFailureText(`daemon adopt vm -> 409: ${cut}${next() < 0.7 ? '\u2026' : ''}`);
      // eslint-disable-next-line no-control-regex -- control characters are what it looks for
      expect(shown).not.toMatch(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/);
    }
  });
});
