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
  return { friendly, detail: text };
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
  return SERVICE_DOWN.test(text) ? SERVICE_NOT_RUNNING : text;
}

// How the host-service client words a refused call: "daemon <what> -> <status>", then the body.
const SERVICE_REFUSAL = /\bdaemon [^\n]*? -> (\d{3})\b(?::[ \t]*)?([\s\S]*)$/i;
const SERVICE_REFUSED = 'The Host background service couldn’t do that. Try again in a moment.';
// The one refusal that means the service predates this app: it lacks the permissions endpoint.
const SERVICE_LACKS_PERMISSIONS = /daemon \/desktop\/permissions(?:\/request)? -> 404/i;

/** The words a refusal's JSON body gives for itself: its `detail`, else its `error`. */
function refusalWords(body: string): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== 'object') return null;
  const { detail, error } = parsed as { detail?: unknown; error?: unknown };
  for (const words of [detail, error]) if (typeof words === 'string' && words.trim() !== '') return words.trim();
  return null;
}

/**
 * The text of a failure shown in a toast. The host service's raw status and JSON body give way to
 * the words the body carries (a sentence when it carries none); a caller's own words before them
 * stay.
 */
export function toastFailureText(text: string): string {
  return text
    .replace(SERVICE_DOWN, SERVICE_NOT_RUNNING)
    .replace(SERVICE_REFUSAL, (whole: string, _status: string, body: string) =>
      SERVICE_LACKS_PERMISSIONS.test(whole) ? SERVICE_OLDER : (refusalWords(body) ?? SERVICE_REFUSED),
    );
}

/** The text of a failed administrator step. */
export function approvalErrorText(text: string): string {
  return /approval was cancelled/i.test(text) ? 'The Mac password prompt was cancelled. Nothing changed.' : text;
}

/** Private-network details with the product names the owner does not need to know. */
export function privateNetworkText(text: string): string {
  return text.replace(/Vantor\s+Wellmere/g, 'your private network').replace(/Wellmere/g, 'the private network').replace(/Nebula/g, 'the data plane');
}

/** Whether a friendly error is the Local Network block, which offers a settings button. */
export function isLocalNetworkBlock(error: FriendlyError): boolean {
  return /local network access for vantor host is off/i.test(error.detail);
}
