// The workspace data home in words: where the workspace's data lives, what a move is doing, why a
// move is not offered, and the operations of the card as sequences of questions and commands.
import { humanize } from '../../format';
import type { CellHostingStatus, HostStatus } from '../../records';

const PHASE_NAMES: Readonly<Record<string, string>> = {
  not_configured: 'Stored in Vantor Cloud',
  installing_runtime: 'Downloading and checking the hosting software',
  runtime_installed: 'Connecting the hosting software to your workspace',
  elected: 'Preparing your workspace data home here',
  supervisor_ready: 'Checking the new data home',
  base_transfer: 'Moving your workspace data here',
  catching_up: 'Copying recent changes',
  cutting_over: 'Switching to this computer',
  recovery_hold: 'Stored on this computer',
  complete_recovery_hold: 'Finishing the move',
  moving_to_managed: 'Moving your workspace data to Vantor',
  managed_recovery_hold: 'Stored in Vantor Cloud · a local recovery copy is retained',
  purging_cell: 'Removing the local recovery copy',
  managed: 'Stored in Vantor Cloud',
  pending: 'Waiting to start',
  checkpointing: 'Saving memory',
  settled: 'Settled',
  error: 'Stopped',
};

export function phaseName(phase: string | null | undefined): string {
  const p = phase || 'not_configured';
  return Object.prototype.hasOwnProperty.call(PHASE_NAMES, p) ? PHASE_NAMES[p] : humanize(p);
}

export function keyStoreWords(linux: boolean): string {
  return linux ? 'a protected local credential file' : 'Keychain';
}

/** What went wrong in the hosting, or with the process that runs it. */
export function issueDetail(hosting: CellHostingStatus | null): string | null {
  if (!hosting) return null;
  if (hosting.detail) return hosting.detail;
  const supervisor = hosting.supervisor as { state?: unknown; detail?: unknown } | null;
  if (supervisor && typeof supervisor === 'object' && ['error', 'degraded', 'restarting'].includes(String(supervisor.state))) {
    return typeof supervisor.detail === 'string' && supervisor.detail ? supervisor.detail : null;
  }
  return null;
}

/**
 * Why the record of where the data home stands on this computer cannot be read, when it is there
 * but refused; null when it was read (or there is none). Nothing that acts on it is offered then.
 */
export function setupRefusal(s: HostStatus): string | null {
  return s.cellHosting === null && s.cellHostingError ? s.cellHostingError : null;
}

export const REFUSED_RECORD = {
  title: 'Vantor Host cannot read where your workspace data home stands on this computer.',
  footer:
    'No move, recovery or removal starts until it can, so nothing is changed by mistake. Contact Vantor support and include the technical details.',
} as const;

export function canOperate(s: HostStatus): boolean {
  return s.signedIn && s.role === 'owner' && s.enrollment === 'mine' && s.daemonRunning;
}

export function canMoveHere(s: HostStatus): boolean {
  const e = s.cellEligibility;
  return canOperate(s) && !!e && (e.canElect || e.reason === 'host_update_required');
}

export type Tone = 'on' | 'warn' | 'default';

export interface Summary {
  issue: boolean;
  summary: string;
  issueTitle: string;
  footer: string;
  tone: Tone;
}

export function summaryOf(phase: string, ready: boolean, detail: string | null): Summary {
  const issue = phase === 'recovery_hold' && (!ready || !!detail);
  const tone: Tone = detail || issue ? 'warn' : phase === 'recovery_hold' && ready ? 'on' : 'default';
  if (issue) {
    return {
      issue,
      tone,
      summary: 'Stored here — restoring workspace data service',
      issueTitle: 'workspace data service is temporarily unavailable.',
      footer: 'Vantor is retrying automatically. Your saved data remains on this computer, and the managed recovery copy remains available.',
    };
  }
  const summary =
    phase === 'recovery_hold'
      ? 'Stored here · a cloud recovery copy is retained'
      : phase === 'managed_recovery_hold'
        ? 'Stored in Vantor Cloud · a local recovery copy is retained'
        : phase === 'managed'
          ? 'Vantor-managed — no workspace data remains on this computer'
          : 'Stored in Vantor Cloud · ready to move when you choose';
  return {
    issue,
    tone,
    summary,
    issueTitle: 'The move stopped before changing your data home.',
    footer: 'Your current data home is still active. Nothing was deleted or switched.',
  };
}

const PROGRESS: Readonly<Record<string, string>> = {
  installing_runtime: 'Downloading and checking the workspace hosting software…',
  runtime_installed: 'The hosting software is ready. Connecting it to your workspace…',
  elected: 'Preparing your data home here. Your current data home is still available…',
  supervisor_ready: 'The new data home is responding correctly…',
  base_transfer: 'Copying and verifying your workspace data on this computer…',
  catching_up: 'Copying recent changes and checking that nothing is missing…',
  cutting_over: 'Your saved data matches. Switching to this computer…',
};
const SETTLED = new Set(['recovery_hold', 'managed', 'managed_recovery_hold', 'not_configured']);

export function progressText(phase: string): string {
  if (Object.prototype.hasOwnProperty.call(PROGRESS, phase)) return PROGRESS[phase];
  if (phase && !SETTLED.has(phase)) return `${phaseName(phase)}…`;
  return 'Preparing your workspace data home…';
}

export function pillOf(hosting: CellHostingStatus | null, detail: string | null, tone: Tone): { text: string; tone: Tone } {
  if (!hosting?.configured) return { text: 'Vantor Cloud', tone };
  const phase = hosting.phase;
  let text: string;
  if (detail) text = 'Needs attention';
  else if (phase === 'recovery_hold') text = 'On this computer';
  else if (phase === 'managed' || phase === 'managed_recovery_hold') text = 'Vantor Cloud';
  else text = phaseName(phase);
  return { text, tone };
}

const UNVERIFIED = 'Vantor could not verify workspace data home eligibility. Refresh after the Host reconnects.';

const REASONS: Readonly<Record<string, string | null>> = {
  already_hosted_here: 'The authoritative workspace data home is already assigned to this computer.',
  already_hosted_elsewhere:
    'Your workspace data is on another computer. Open Vantor Host there, return the data home to Vantor, then choose this computer.',
  host_offline: 'The coordinator has not received a recent heartbeat from this Host.',
  host_update_required: 'Vantor will install and verify the signed workspace data home runtime before the move begins.',
  unsupported_platform: 'workspace data home hosting requires an Apple-silicon Mac or an x86-64 Linux Host.',
  host_unavailable: 'This Host is decommissioning or unavailable.',
  self_hosted_cells_not_configured: 'workspace data home hosting is not enabled for this environment.',
  eligible: null,
};

/** Why this computer is not (yet) offered as the data home; null when nothing needs saying. */
export function moveReason(s: HostStatus): string | null {
  const e = s.cellEligibility;
  const reason = e?.reason ?? null;
  if (!s.signedIn) return 'Sign in before choosing a workspace data home Host.';
  if (s.role !== 'owner' || reason === 'owner_required') {
    return "Only your company's account Owner can choose which computer hosts the workspace data home. Ownership can be transferred in the web People settings.";
  }
  if (s.enrollment !== 'mine' || reason === 'host_not_enrolled') {
    return "Enroll this computer under the Owner's account before making it the workspace data home Host.";
  }
  if (!s.daemonRunning) return 'Start the Host service before making this computer the workspace data home Host.';
  if (!e) {
    return s.cellEligibilityError ? `Vantor could not verify workspace data home eligibility: ${s.cellEligibilityError}` : UNVERIFIED;
  }
  if (e.reason === 'migration_in_progress') {
    if (!e.electionOnThisHost) {
      return 'Another workspace data home move is already in progress. It must finish or be cancelled before another Host can be elected.';
    }
    const where = e.electionState ? ` (${phaseName(e.electionState).toLowerCase()})` : '';
    return `This computer is already preparing the next workspace data home${where}.`;
  }
  return Object.prototype.hasOwnProperty.call(REASONS, e.reason) ? REASONS[e.reason] : UNVERIFIED;
}

/** "<local date and time> · generation <n>" for one hosted backup. */
export function backupLabel(backup: HostedBackup, locale?: string): string {
  return `${new Date(backup.createdAt * 1000).toLocaleString(locale)} · generation ${backup.generation}`;
}

export interface HostedBackup {
  backupId: string;
  generation: number;
  createdAt: number;
}

/** The hosted backups of a `cell_backup_list_hosted` reply; anything unreadable is left out. */
export function readBackups(reply: unknown): HostedBackup[] {
  if (!Array.isArray(reply)) return [];
  return reply.flatMap((b) => {
    if (!b || typeof b !== 'object') return [];
    const { backupId, generation, createdAt } = b as Record<string, unknown>;
    if (typeof backupId !== 'string' || !backupId) return [];
    return [{ backupId, generation: typeof generation === 'number' ? generation : 0, createdAt: typeof createdAt === 'number' ? createdAt : 0 }];
  });
}

// ---- Operations -----------------------------------------------------------------------------------

/** What the operations need from the page: questions, the back end and toasts. */
export interface Operations {
  ask(text: string, title: string): Promise<boolean>;
  start(): Promise<CellHostingStatus>;
  returnToManaged(): Promise<CellHostingStatus>;
  purge(): Promise<CellHostingStatus>;
  createBackup(): Promise<unknown>;
  restore(backupId: string, recoveryCode: string): Promise<CellHostingStatus>;
  toast(text: string): void;
}

export async function moveHere(ops: Operations, linux: boolean): Promise<void> {
  const keys = keyStoreWords(linux);
  const go = await ops.ask(
    `Vantor will set up workspace storage on this computer, protect its keys in ${keys}, and copy your saved data over an encrypted connection. Your current data home stays active until the copy is verified and this computer is ready. Keep this computer on and connected when you use your workspace.`,
    'Move your workspace data here?',
  );
  if (!go) return;
  const backup = await ops.ask(
    `Would you like Vantor to keep an optional encrypted recovery copy? The recovery key stays in ${keys} and is never sent to Vantor. You can also enable this later.`,
    'Add encrypted recovery backup?',
  );
  const started = await ops.start();
  if (started.phase === 'recovery_hold') ops.toast('Your workspace data home is now running on this computer.');
  if (backup) await backUp(ops);
}

export async function backUp(ops: Operations): Promise<void> {
  await ops.createBackup();
  ops.toast('Your encrypted recovery backup is verified.');
}

export async function moveBack(ops: Operations, confirm = true): Promise<void> {
  if (
    confirm &&
    !(await ops.ask(
      'Vantor will prepare cloud storage and copy your saved workspace data. Saving pauses briefly while the final changes are copied. This computer keeps a recovery copy until you choose to remove it.',
      'Move your workspace data to Vantor?',
    ))
  ) {
    return;
  }
  const returned = await ops.returnToManaged();
  if (returned.phase === 'managed_recovery_hold') {
    ops.toast('Your workspace data home is now Vantor-managed. The local recovery copy is still on this computer.');
  }
}

export function resume(ops: Operations, phase: string, linux: boolean): Promise<void> {
  return phase === 'moving_to_managed' ? moveBack(ops, false) : moveHere(ops, linux);
}

export async function upgrade(ops: Operations): Promise<void> {
  const go = await ops.ask(
    'Vantor will first move your workspace data to Vantor Cloud and verify it there. Only after that succeeds will it remove the old local recovery copy, install the current signed hosting software, and move the data back to this computer. If the final move cannot complete, your workspace data stays available in Vantor Cloud.',
    'Upgrade your private workspace data home?',
  );
  if (!go) return;
  const stopped = (phase: string) => `The move stopped while ${phaseName(phase).toLowerCase()}.`;
  const returned = await ops.returnToManaged();
  if (returned.phase !== 'managed_recovery_hold') throw stopped(returned.phase);
  const purged = await ops.purge();
  if (purged.phase !== 'managed') throw stopped(purged.phase);
  const started = await ops.start();
  if (started.phase !== 'recovery_hold' || started.runtimeUpdateAvailable) {
    throw `The upgrade stopped while ${phaseName(started.phase).toLowerCase()}.`;
  }
  ops.toast('Your workspace data home is running here on the current signed runtime.');
}

export async function removeLocalCopy(ops: Operations): Promise<void> {
  const go = await ops.ask(
    'This permanently removes the local workspace database, files, hosting software, and private keys from this computer. Your active workspace data home in Vantor Cloud is not affected. Keep this copy only if you still want a local rollback point.',
    'Permanently remove the local recovery copy?',
  );
  if (!go) return;
  const purged = await ops.purge();
  if (purged.phase === 'managed') ops.toast('The local workspace data home data and keys were permanently removed.');
}

export const RESTORE_REFUSAL = 'Choose a backup and enter its recovery code.';

/** Restores a hosted backup here; true when the restored copy runs here (the code may then go). */
export async function restore(ops: Operations, backupId: string | null, code: string): Promise<boolean> {
  if (!backupId || code.trim() === '') throw RESTORE_REFUSAL;
  const go = await ops.ask(
    'Vantor will restore the selected backup into separate storage on this computer and verify it. Then this copy becomes your active workspace data home and the previous copy stops accepting changes. Changes made after this backup may be missing.',
    'Restore your workspace data here?',
  );
  if (!go) return false;
  const restored = await ops.restore(backupId, code.trim());
  if (restored.phase !== 'recovery_hold') return false;
  ops.toast('Your recovered workspace data home is now running on this computer.');
  return true;
}

export const REVEAL_QUESTION = {
  title: 'Reveal your recovery code?',
  text: 'Anyone with this code and your encrypted backup can restore your workspace data. Keep it offline in a safe place and do not share it with Vantor support.',
};
