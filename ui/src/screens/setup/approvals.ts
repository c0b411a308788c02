// The approvals step as plain rules: the Local Network answer, the state of each row, where the
// home-network protection is offered, and when the step is finished.
import { isolated, type DeferralState } from '../../errors';
import type { GlassportStatus, GuestNetworkStatus } from '../../records';

// ---- The Local Network answer ---------------------------------------------------------------------

export type LocalNetworkAnswer = 'unasked' | 'allowed' | 'blocked' | 'waiting' | 'unknown' | 'not_applicable' | 'skipped';

const REPLIES: ReadonlySet<string> = new Set(['allowed', 'blocked', 'unknown', 'not_applicable']);

/** The back end's answer; a failed ask, or a word it should not send, counts as "unknown". */
export function localNetworkReply(reply: string | null): 'allowed' | 'blocked' | 'unknown' | 'not_applicable' {
  return reply !== null && REPLIES.has(reply) ? (reply as 'allowed' | 'blocked' | 'unknown' | 'not_applicable') : 'unknown';
}

/** After one ask: a question macOS is still showing waits rather than counting as a refusal. */
export function answerAfterAsk(current: LocalNetworkAnswer, reply: string | null, prompting: boolean): LocalNetworkAnswer {
  const answer = localNetworkReply(reply);
  if (current === 'skipped' && answer !== 'allowed') return 'skipped';
  if (prompting && answer === 'blocked') return 'waiting';
  return answer;
}

/** While blocked or waiting, a repeated ask only takes an answer that is not "blocked". */
export function answerAfterRepeat(current: LocalNetworkAnswer, reply: string | null): LocalNetworkAnswer {
  const answer = localNetworkReply(reply);
  return answer === 'blocked' ? current : answer;
}

/** When the window gains focus while macOS waits, its answer replaces the wait. */
export function answerAfterFocus(reply: string | null): LocalNetworkAnswer {
  return localNetworkReply(reply);
}

// ---- Rows ----------------------------------------------------------------------------------------

export type RowState = 'todo' | 'busy' | 'done' | 'attention' | 'skipped';
export type RowId = 'local-network' | 'private-network' | 'home-network' | 'screen' | 'accessibility';

export function localNetworkRow(answer: LocalNetworkAnswer, asking: boolean): RowState {
  if (answer === 'allowed' || answer === 'not_applicable') return 'done';
  if ((asking && answer === 'unasked') || answer === 'waiting') return 'busy';
  if (answer === 'skipped' || answer === 'unknown') return 'skipped';
  if (answer === 'blocked') return 'attention';
  return 'todo';
}

export function privateNetworkRow(a: {
  networkConfigured: boolean;
  enrolling: boolean;
  /** The deferral this step's own enrollment answered with. */
  ownDeferral: DeferralState | null;
  networkState: string | null;
  error: boolean;
}): RowState {
  if (a.networkConfigured) return 'done';
  if (a.enrolling) return 'busy';
  // A network that waits for anything but this password prompt has nothing to approve now.
  if (a.ownDeferral !== null || (a.networkState !== null && a.networkState !== 'approval')) return 'skipped';
  if (a.error) return 'attention';
  return 'todo';
}

export function protectionRow(a: { status: GuestNetworkStatus | null; applying: boolean; notNow: boolean; error: boolean }): RowState {
  if (a.status?.installed && a.status.ok) return 'done';
  if (a.applying) return 'busy';
  if (a.notNow) return 'skipped';
  if (a.error) return 'attention';
  return 'todo';
}

export function permissionRow(granted: boolean, requesting: boolean, asked: boolean): RowState {
  if (granted) return 'done';
  if (requesting) return 'busy';
  if (asked) return 'attention';
  return 'todo';
}

export interface ApprovalsInput {
  pods: boolean;
  desktopApprovals: boolean;
  localNetwork: RowState;
  privateNetwork: RowState;
  /** Offered: pods chosen and the protection is supported here. */
  protectionOffered: boolean;
  protection: RowState;
  /** Installed together with the private network by this step's password prompt. */
  protectionWithNetwork: boolean;
  protectionLoaded: boolean;
  permissions: GlassportStatus | null;
  screen: RowState;
  accessibility: RowState;
}

export interface ApprovalsModel {
  /** The rows shown, in order. */
  rows: Array<{ id: RowId; state: RowState }>;
  /** The protection's checkbox sits in the private-network row. */
  protectionInline: boolean;
  allDone: boolean;
  /** The row that waits for the owner: the first that is to do or needs attention. */
  active: RowId | null;
}

const settled = (state: RowState) => state === 'done' || state === 'skipped';

export function approvalsModel(a: ApprovalsInput): ApprovalsModel {
  const protectionOpen = a.protectionOffered && a.protection === 'todo';
  const protectionInline = protectionOpen && (a.privateNetwork === 'todo' || a.privateNetwork === 'busy');
  const protectionOwnRow = a.protectionOffered && !protectionInline && !a.protectionWithNetwork;
  const rows: ApprovalsModel['rows'] = [];
  if (a.pods) rows.push({ id: 'local-network', state: a.localNetwork });
  rows.push({ id: 'private-network', state: a.privateNetwork });
  if (protectionOwnRow) rows.push({ id: 'home-network', state: a.protection });
  if (a.desktopApprovals) rows.push({ id: 'screen', state: a.screen }, { id: 'accessibility', state: a.accessibility });

  const allDone =
    (!a.pods || settled(a.localNetwork)) &&
    settled(a.privateNetwork) &&
    (!a.protectionOffered || settled(a.protection) || a.protectionWithNetwork) &&
    (!a.desktopApprovals || (settled(a.screen) && settled(a.accessibility))) &&
    (!a.pods || a.protectionLoaded);
  const active = rows.find((r) => r.state === 'todo' || r.state === 'attention')?.id ?? null;
  return { rows, protectionInline, allDone, active };
}

export const GLYPH_WORDS: Record<RowState, string> = {
  todo: 'Not approved yet',
  busy: 'Waiting for macOS',
  done: 'Approved',
  attention: 'Needs your attention',
  skipped: 'Nothing to approve now',
};

/** " (it can be listed as “<name>”)" for a permission that names the program macOS lists. */
export function identityNote(identity: string | null | undefined): string {
  if (!identity) return '';
  const name = identity.split('/').filter(Boolean).pop() ?? identity;
  return ` (it can be listed as “${isolated(name)}”)`;
}
