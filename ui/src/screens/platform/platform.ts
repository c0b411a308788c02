// A platform computer's report in words: its enrollment, identity check and admission, its Agent
// seats and the safety checks it reports. The report is a plain object of the host service,
// read member by member; anything missing or of the wrong kind reads as not reported.
import { epochTime } from '../../format';

export type LineTone = 'on' | 'warn' | 'off' | 'default';

export interface Line {
  label: string;
  tone: LineTone;
  detail: string;
}

type Obj = Record<string, unknown>;

function obj(value: unknown): Obj | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Obj) : null;
}

function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

const REASONS: Readonly<Record<string, string>> = {
  root_mismatch: 'The attestation root isn’t the one the enrollment token was made for.',
  platform_not_linux: 'Only Linux computers can be platform computers.',
  fingerprint_in_use: 'Another connected computer already has this fingerprint.',
  ak_in_use: 'Another platform computer already uses this TPM attestation key.',
  storage_not_encrypted: 'Agent storage on this computer isn’t encrypted with dm-crypt.',
  tenant_isolation_failed: 'This computer doesn’t keep Agents of different workspaces apart.',
  sandbox_failed: 'Vantor Host isn’t running inside its platform sandbox.',
  attestation_lapsed: 'This computer didn’t prove its identity again in time.',
  operator_quarantine: 'Vantor took this computer out of service.',
  evidence_missing: 'The attestation evidence is missing or unreadable.',
  nonce_expired: 'The attestation challenge expired before the evidence arrived.',
  secure_boot_off: 'Secure Boot is off.',
  boot_mismatch: 'The measured boot doesn’t match the approved policy.',
  quote_invalid: 'The TPM quote or its event log didn’t verify.',
  policy_unavailable: 'The attestation policy is unknown or retired.',
  evidence_too_old: 'The attestation evidence is too old.',
  verifier_unavailable: 'Vantor’s attestation checker isn’t available.',
};

export function reasonSentence(code: unknown): string {
  const c = str(code);
  if (!c) return '';
  return Object.prototype.hasOwnProperty.call(REASONS, c) ? REASONS[c] : `Reason: ${c}`;
}

/** A time member: seconds or milliseconds since 1970, or a date text; absent when 0 or unreadable. */
export function timeOf(value: unknown): Date | null {
  if (typeof value === 'number') return epochTime(value);
  if (typeof value === 'string' && value !== '') {
    const at = Date.parse(value);
    return Number.isNaN(at) ? null : new Date(at);
  }
  return null;
}

export function formatTime(at: Date, locale?: string): string {
  return at.toLocaleString(locale, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

const words = (...parts: string[]) => parts.filter(Boolean).join(' ');

const ENROLLMENT: Readonly<Record<string, Omit<Line, 'detail'> & { text: string }>> = {
  approved: { label: 'Enrolled', tone: 'on', text: 'Vantor approved this computer.' },
  waiting_for_approval: {
    label: 'Waiting for approval',
    tone: 'default',
    text: 'This computer asked to join and is waiting for Vantor to approve it.',
  },
  refused: {
    label: 'Refused',
    tone: 'warn',
    text: 'This computer can’t join as it is. Either Vantor refused its request or the key on it isn’t one Vantor issued for a platform computer. Ask Fleet Admin for a new enrollment token.',
  },
  token_spent: { label: 'Token already used', tone: 'warn', text: 'The enrollment token on this computer was already used. It needs a new one.' },
  not_started: { label: 'Not started', tone: 'off', text: 'This computer hasn’t asked to join yet.' },
};

export function enrollmentLine(report: unknown): Line {
  const e = obj(obj(report)?.enrollment);
  const state = str(e?.state);
  const known = Object.prototype.hasOwnProperty.call(ENROLLMENT, state) ? ENROLLMENT[state] : null;
  if (!known) return { label: 'Unknown', tone: 'off', detail: 'Vantor Host didn’t report enrollment.' };
  return { label: known.label, tone: known.tone, detail: words(known.text, str(e?.detail).trim()) };
}

export function attestationLine(report: unknown, now: Date, locale?: string): Line {
  const a = obj(obj(report)?.attestation);
  const verdict = str(a?.verdict);
  const attested = timeOf(a?.attested_at);
  const expires = timeOf(a?.expires_at);
  const proved = attested ? `Last proved ${formatTime(attested, locale)}.` : '';
  if (verdict === 'pass') {
    if (!expires) return { label: 'Passed', tone: 'on', detail: proved || 'The last check passed.' };
    if (expires.getTime() > now.getTime()) {
      return { label: 'Fresh', tone: 'on', detail: words(proved, `Next check due by ${formatTime(expires, locale)}.`) };
    }
    return { label: 'Expired', tone: 'warn', detail: words(proved, `It was due again by ${formatTime(expires, locale)}.`) };
  }
  if (verdict === 'fail' || verdict === 'refused') {
    return { label: 'Failed', tone: 'warn', detail: words(reasonSentence(a?.reason_code) || 'The last check didn’t pass.', proved) };
  }
  return { label: 'Not yet', tone: 'off', detail: 'This computer hasn’t proved its identity yet.' };
}

export function admissionLine(report: unknown): Line {
  const a = obj(obj(report)?.admission);
  const state = str(a?.state);
  const reason = reasonSentence(a?.reason_code);
  switch (state) {
    case 'admitted':
      return { label: 'In service', tone: 'on', detail: 'Vantor can place Agents on this computer.' };
    case 'enrolling':
      return { label: 'Enrolling', tone: 'default', detail: 'Vantor won’t place Agents here until enrollment finishes.' };
    case 'quarantined':
      return { label: 'Out of service', tone: 'warn', detail: words(reason, 'Vantor isn’t placing new Agents here.') };
    case 'retired':
      return { label: 'Retired', tone: 'off', detail: 'Vantor no longer uses this computer for Agents.' };
    case '':
      return { label: 'Unknown', tone: 'off', detail: 'Vantor Host didn’t report admission.' };
    default:
      return { label: state.replace(/_/g, ' '), tone: 'default', detail: reason };
  }
}

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

/** The Agent seats, when the report gives a capacity. */
export function seatsOf(report: unknown): { summary: string; detail: string } | null {
  const s = obj(obj(report)?.seats);
  if (!s || typeof s.capacity !== 'number' || !Number.isFinite(s.capacity)) return null;
  return {
    summary: `${count(s.used)} of ${count(s.capacity)} in use`,
    detail: `${count(s.running)} running, ${count(s.asleep)} asleep`,
  };
}

export interface SafetyLine extends Line {
  title: string;
}

function safety(title: string, check: Obj | null, ok: string, otherwise: () => string): SafetyLine {
  if (check?.ok === true) return { title, label: 'OK', tone: 'on', detail: ok };
  if (check) return { title, label: 'Needs attention', tone: 'warn', detail: otherwise() };
  return { title, label: 'Not reported', tone: 'off', detail: otherwise() };
}

export function safetyLines(report: unknown): SafetyLine[] {
  const reports = obj(obj(report)?.reports);
  const tenant = obj(reports?.tenant_isolation);
  const sandbox = obj(reports?.sandbox);
  const storage = obj(reports?.storage_encryption);
  return [
    safety(
      'Workspaces kept apart',
      tenant,
      'This computer’s network is set up so Agent computers are on isolated ports and blocked from each other and from private network addresses.',
      () => str(tenant?.reason).trim() || 'The network settings that keep workspaces apart aren’t confirmed.',
    ),
    safety('Vantor Host sandbox', sandbox, 'Vantor Host runs with the locked-down system settings a platform computer requires.', () => {
      const missing = Array.isArray(sandbox?.missing) ? sandbox.missing.filter((m): m is string => typeof m === 'string') : [];
      return missing.length > 0 ? `Not in effect: ${missing.join(', ')}.` : 'The platform sandbox settings aren’t confirmed.';
    }),
    safety(
      'Encrypted storage',
      storage,
      'Agent storage on this computer is encrypted on disk.',
      () => str(storage?.detail).trim() || str(storage?.reason) || 'Encrypted storage for Agents isn’t confirmed.',
    ),
  ];
}
