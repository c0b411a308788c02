// The texts the interface shows for back-end failures. The back end's messages are precise but
// technical; these rules turn the common ones into a sentence the owner can act on, and keep the
// original as the detail behind "View diagnostics".
import { reportSignal } from './signals';

export type SetupStep = 'signin' | 'enroll' | 'lume' | 'daemon' | 'vm';

export interface FriendlyError {
  /** The sentence shown. */
  friendly: string;
  /** The back end's own text, shown on request. */
  detail: string;
}

/** Why the private network waits: "approval", "unavailable", "provisioning", or a state added later. */
export type DeferralState = string;

const STEP_SENTENCES: Record<SetupStep, string> = {
  signin: 'Sign-in didn’t finish.',
  enroll: 'This Mac couldn’t join your workspace.',
  lume: 'The engine for Agent computers couldn’t be installed.',
  daemon: 'The Host background service couldn’t be installed.',
  vm: 'The Linux image for Agent computers hit a problem.',
};

/** A host service that lacks what this app asks of it: the app updated, the service did not yet. */
const SERVICE_OLDER = 'The Host app updated, but its background service is still an older version.';

/** The private network's waiting sentence for a deferral state. */
export function deferralSentence(state: DeferralState, noun = 'Mac'): string {
  if (state === 'approval') return `The private network is set up with your ${noun} password in the next step.`;
  if (state === 'unavailable') {
    return `Private networking isn’t available for this workspace yet. Your ${noun} and Agents work without it.`;
  }
  return `Vantor is turning on your workspace’s private network. Your ${noun} and Agents work without it.`;
}

interface Rule {
  pattern: RegExp;
  reason?: string;
  sentence: string | (() => string);
  /** Tested against the original text rather than the lower-cased one. */
  original?: boolean;
}

// In order: the first match wins. `s`: a "." in a pattern also crosses line breaks.
const RULES: Rule[] = [
  {
    pattern: /local network access for vantor host is off/s,
    reason: 'local_network_blocked',
    sentence:
      'macOS is blocking Vantor Host from reaching its Linux computer. Turn on Vantor Host in System Settings › Privacy & Security › Local Network, then choose Try again.',
  },
  {
    pattern: /administrator approval, and the approval was cancelled/s,
    reason: 'approval_cancelled',
    sentence: 'The Mac password prompt was cancelled. Choose Try again and approve it to finish connecting this Mac.',
  },
  {
    pattern: /could not get administrator approval/s,
    sentence: 'macOS didn’t accept the approval. Try again with your Mac password or Touch ID.',
  },
  {
    pattern: /wellmere is already configured|private network from an earlier setup/s,
    sentence: 'This Mac still has a private network from an earlier setup. Contact Vantor support to clear it, then try again.',
  },
  {
    pattern:
      /(could ?n.t resolve|curl: \(6\)|curl: \(7\)|curl: \(28\)|network is unreachable|connection (refused|reset|timed out)|timed ?out|offline)/s,
    reason: 'network',
    sentence: 'Vantor couldn’t reach the internet. Check the connection, then try again.',
  },
  { pattern: /no space left|disk full/s, reason: 'disk_full', sentence: 'This Mac needs more free disk space before setup can continue.' },
  { pattern: /session expired|sign in first|401/s, sentence: 'Your sign-in expired. Sign in again to continue.' },
  {
    pattern: /private network setup failed/s,
    sentence: 'This Mac couldn’t finish setting up its private network. The diagnostics show why.',
  },
  { pattern: /private.network.*\b(provisioning|turning on)\b/s, sentence: () => deferralSentence('provisioning') },
  { pattern: /private.network.*\b(unavailable|disabled|not configured)\b/s, sentence: () => deferralSentence('unavailable') },
  {
    pattern: /private.network.*503/s,
    sentence:
      'Vantor’s private network service didn’t answer. Your account and this Mac’s registration are saved. Try again in a few minutes.',
  },
  {
    pattern: /private.network.*not ready|private.network enrollment/s,
    sentence: 'Your account is saved, but the private network setup did not finish. Try again in a moment.',
  },
  {
    pattern: /different account|already enrolled|already managed/s,
    sentence: 'This Mac belongs to a different Vantor account. Remove it there before continuing.',
  },
  {
    pattern: /runtime preflight|verify host service runtime|no module named/s,
    sentence: 'The Host app and its background service don’t match yet. Vantor kept the previous healthy service where possible.',
  },
  {
    pattern: /daemon \/desktop\/permissions(?:\/request)? -> 404/i,
    original: true,
    sentence: SERVICE_OLDER,
  },
];

/** The sentence and signal reason for a failed setup step, without reporting anything. */
export function classifySetupError(step: SetupStep, text: string): { friendly: string; reason: string } {
  const lower = text.toLowerCase();
  for (const rule of RULES) {
    if (rule.pattern.test(rule.original ? text : lower)) {
      const sentence = typeof rule.sentence === 'function' ? rule.sentence() : rule.sentence;
      return { friendly: sentence, reason: rule.reason ?? 'other' };
    }
  }
  return { friendly: STEP_SENTENCES[step], reason: 'other' };
}

/** The friendly record of a failed setup step; reports "host_app.setup.<step>_failed". */
export function setupFailure(step: SetupStep, text: string): FriendlyError {
  const { friendly, reason } = classifySetupError(step, text);
  reportSignal({ code: `host_app.setup.${step}_failed`, severity: 'error', attrs: { reason } });
  return { friendly, detail: shownText(text, true) };
}

/** The deferral an `enroll_host` reply carries, if any. */
export function deferralFromEnrollReply(reply: unknown): DeferralState | null {
  if (!reply || typeof reply !== 'object') return null;
  const r = reply as { private_network?: unknown; state?: unknown };
  if (r.private_network !== 'deferred') return null;
  return r.state === 'unavailable' || r.state === 'approval' ? r.state : 'provisioning';
}

const SERVICE_DOWN = /host daemon not reachable \((?:.*\(os error (?:2|61|111)\)|.*connection refused.*)\)/is;
const SERVICE_NOT_RUNNING = 'The Vantor Host service isn’t running.';

/** The text of a failed polled read. */
export function serviceErrorText(text: string): string {
  return SERVICE_DOWN.test(text) ? SERVICE_NOT_RUNNING : shownText(text);
}

// How the host-service client words a refused call: "daemon <what> -> <status>", then the body.
const SERVICE_REFUSAL = /\bdaemon [^\n]*? -> (\d{3})\b(?::[ \t]*)?([\s\S]*)$/i;
const SERVICE_REFUSED = 'The Host background service couldn’t do that. Try again in a moment.';
// The one refusal that means the service predates this app: it lacks the permissions endpoint.
const SERVICE_LACKS_PERMISSIONS = /daemon \/desktop\/permissions(?:\/request)? -> 404/i;

/** The mark the back end puts after a peer's text that it cut short. */
const CUT = '\u2026';

const ESCAPES = new Map(Object.entries({ '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' }));

/** A JSON string from `at` (just past its opening quote): its text, where it ends, and whether the input ended first. */
function readString(json: string, at: number): { text: string; end: number; cut: boolean } {
  let text = '';
  for (let i = at; i < json.length; ) {
    const c = json[i];
    if (c === '"') return { text, end: i + 1, cut: false };
    if (c !== '\\') {
      text += c;
      i += 1;
      continue;
    }
    const escape = json[i + 1];
    if (escape === undefined) break;
    if (escape === 'u') {
      const hex = json.slice(i + 2, i + 6);
      if (hex.length < 4) break;
      if (!/^[0-9a-fA-F]{4}$/.test(hex)) return { text, end: -1, cut: false };
      text += String.fromCharCode(parseInt(hex, 16));
      i += 6;
      continue;
    }
    const decoded = ESCAPES.get(escape);
    if (decoded === undefined) return { text, end: -1, cut: false };
    text += decoded;
    i += 2;
  }
  return { text, end: json.length, cut: true };
}

/** Where a JSON value other than a string, starting at `at`, ends; -1 when the input ends first. */
function skipValue(json: string, at: number): number {
  let depth = 0;
  for (let i = at; i < json.length; i += 1) {
    const c = json[i];
    if (c === '"') {
      const string = readString(json, i + 1);
      if (string.cut || string.end < 0) return -1;
      i = string.end - 1;
    } else if (c === '{' || c === '[') depth += 1;
    else if (c === '}' || c === ']') {
      if (depth === 0) return i;
      depth -= 1;
    } else if (c === ',' && depth === 0) return i;
  }
  return -1;
}

/**
 * The string members of a JSON object cut short by the back end, as far as the cut lets them be
 * read: a member cut inside its text keeps what came before the cut, marked as cut.
 */
function leadingMembers(json: string): Map<string, { text: string; cut: boolean }> {
  const members = new Map<string, { text: string; cut: boolean }>();
  const space = (i: number) => {
    while (i < json.length && /\s/.test(json[i])) i += 1;
    return i;
  };
  let i = space(0);
  if (json[i] !== '{') return members;
  i += 1;
  for (;;) {
    i = space(i);
    if (json[i] !== '"') return members;
    const key = readString(json, i + 1);
    if (key.cut || key.end < 0) return members;
    i = space(key.end);
    if (json[i] !== ':') return members;
    i = space(i + 1);
    if (json[i] === '"') {
      const value = readString(json, i + 1);
      if (value.end < 0) return members;
      if (!members.has(key.text)) members.set(key.text, { text: value.text, cut: value.cut });
      if (value.cut) return members;
      i = value.end;
    } else {
      i = skipValue(json, i);
      if (i < 0) return members;
    }
    i = space(i);
    if (json[i] !== ',') return members;
    i += 1;
  }
}

/** The words a refusal's JSON body gives for itself: its `detail`, else its `error`. */
function refusalWords(body: string): string | null {
  let members: Map<string, { text: string; cut: boolean }>;
  try {
    const parsed: unknown = JSON.parse(body);
    if (!parsed || typeof parsed !== 'object') return null;
    const { detail, error } = parsed as { detail?: unknown; error?: unknown };
    members = new Map();
    for (const [key, value] of [['detail', detail], ['error', error]] as const) if (typeof value === 'string') members.set(key, { text: value, cut: false });
  } catch {
    // The back end cuts a long body short and marks the cut: what it kept still says why.
    const trimmed = body.trimEnd();
    if (!trimmed.endsWith(CUT)) return null;
    members = leadingMembers(trimmed.slice(0, -CUT.length));
  }
  for (const key of ['detail', 'error']) {
    const words = members.get(key);
    const text = words ? shownText(words.text).trim() : '';
    if (text !== '') return words!.cut ? `${text}${CUT}` : text;
  }
  return null;
}

/**
 * The text of a failure shown in a toast. The host service's raw status and JSON body give way to
 * the words the body carries (a sentence when it carries none); a caller's own words before them
 * stay.
 */
export function toastFailureText(text: string): string {
  return shownText(
    text
      .replace(SERVICE_DOWN, SERVICE_NOT_RUNNING)
      .replace(SERVICE_REFUSAL, (whole: string, _status: string, body: string) =>
        SERVICE_LACKS_PERMISSIONS.test(whole) ? SERVICE_OLDER : (refusalWords(body) ?? SERVICE_REFUSED),
      ),
  );
}

// What a text from outside may not bring onto the page: control characters (a terminal's colours,
// a bell, a NUL) and what turns the text around it: the embeddings and overrides, which reorder
// everything after them to the end of the paragraph, and an isolate left open, which takes the
// rest of the paragraph into it. The marks right-to-left writing needs (U+200E, U+200F, U+061C)
// and isolates closed within the text reorder nothing outside it, and stay.
const LINE_BREAK = /\r\n?|[\n\u2028\u2029]/g;
// eslint-disable-next-line no-control-regex -- finding control characters is what it is for
const CONTROL = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;
const TURNING = /[\u202a-\u202e]/g;
const ISOLATE = /[\u2066-\u2069]/;
/** Characters of the scripts written right to left, and the marks and isolates of such writing. */
const RIGHT_TO_LEFT = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefe\u061c\u200f\u2066-\u2069\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;

/**
 * Each isolate (U+2066–U+2068) that no U+2069 closes within its line, and each U+2069 that closes
 * none, as U+FFFD; the pairs stay, matched as the bidirectional algorithm matches them.
 */
function openIsolatesMarked(text: string): string {
  if (!ISOLATE.test(text)) return text;
  const open: number[] = [];
  const unmatched: number[] = [];
  for (let at = 0; at < text.length; at++) {
    const c = text.charCodeAt(at);
    if (c === 0x0a) unmatched.push(...open.splice(0));
    else if (c >= 0x2066 && c <= 0x2068) open.push(at);
    else if (c === 0x2069) {
      if (open.length > 0) open.pop();
      else unmatched.push(at);
    }
  }
  unmatched.push(...open);
  if (unmatched.length === 0) return text;
  const chars = text.split('');
  for (const at of unmatched) chars[at] = '\uFFFD';
  return chars.join('');
}

/**
 * A text from outside as the page shows it: each control character, embedding and override, and
 * each isolate left open, becomes U+FFFD, as the back end does with the control characters it
 * sees. Nothing is taken out without a mark in its place, so that the cleaning never joins the
 * text on either side of a character into a word the text did not hold (the back end withholds a
 * secret split by an invisible character; deleting the character would put it back together).
 * Line breaks and tabs stay where `lines` (a block that keeps them), else become spaces. What the
 * page keeps and sends back is never this: it stays as the peer sent it.
 */
export function shownText(text: string, lines = false): string {
  const broken = text.replace(LINE_BREAK, lines ? '\n' : ' ');
  return openIsolatesMarked((lines ? broken : broken.replace(/\t/g, ' ')).replace(CONTROL, '\uFFFD').replace(TURNING, '\uFFFD'));
}

/**
 * A text from outside set into the page's own words (a name in a sentence, a label or a native
 * question), cleaned and, where it holds right-to-left writing, in an isolate of its own (first
 * strong, U+2068 … U+2069), so that nothing in it reorders the words around it, and they not it.
 */
export function isolated(text: string): string {
  const shown = shownText(text);
  return RIGHT_TO_LEFT.test(shown) ? `\u2068${shown}\u2069` : shown;
}

/** The text of a failed administrator step. */
export function approvalErrorText(text: string): string {
  return /approval was cancelled/i.test(text) ? 'The Mac password prompt was cancelled. Nothing changed.' : shownText(text);
}

/** Private-network details with the product names the owner does not need to know. */
export function privateNetworkText(text: string): string {
  return shownText(text).replace(/Vantor\s+Wellmere/g, 'your private network').replace(/Wellmere/g, 'the private network').replace(/Nebula/g, 'the data plane');
}

/** Whether a friendly error is the Local Network block, which offers a settings button. */
export function isLocalNetworkBlock(error: FriendlyError): boolean {
  return /local network access for vantor host is off/i.test(error.detail);
}
