// The factory uninstall dialog's rules: its views and how progress moves between them, when the
// owner may start, and the sentences that say exactly what goes.
import { isolated } from '../../errors';
import type { FactoryUninstallPreview } from '../../records';

export type UninstallView =
  | { kind: 'form' }
  | { kind: 'running'; detail: string }
  | { kind: 'stalled'; detail: string }
  | { kind: 'removed'; detail: string }
  | { kind: 'waiting' }
  | { kind: 'declined' }
  | { kind: 'failed'; detail: string };

/**
 * The view a progress event leads to; none for a payload without a stage in words, which says
 * nothing about a removal and must not open the view that cannot be dismissed.
 */
export function viewFromPayload(payload: unknown): UninstallView | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const { stage, detail } = payload as { stage?: unknown; detail?: unknown };
  if (typeof stage !== 'string' || stage === '') return null;
  return viewFromProgress(stage, typeof detail === 'string' ? detail : '');
}

/** The view a progress stage leads to. */
export function viewFromProgress(stage: string, detail: string): UninstallView {
  switch (stage) {
    case 'removed':
      return { kind: 'removed', detail };
    case 'failed':
      return { kind: 'failed', detail };
    case 'stalled':
      return { kind: 'stalled', detail };
    case 'waiting_for_admin':
    case 'requesting':
      return { kind: 'waiting' };
    case 'declined':
      return { kind: 'declined' };
    default:
      return { kind: 'running', detail };
  }
}

/** While active the dialog cannot be dismissed and the dashboard shows nothing else. */
export function isActive(view: UninstallView): boolean {
  return view.kind === 'running' || view.kind === 'stalled' || view.kind === 'removed' || view.kind === 'waiting';
}

export function unsavedCount(p: FactoryUninstallPreview): number {
  return p.unsavedComputerCount;
}

export function needsUnsavedConfirmation(p: FactoryUninstallPreview): boolean {
  return p.unsavedConfirmationRequired || unsavedCount(p) > 0;
}

/** The typed text, trimmed and lower-cased, against the phrase exactly as the back end gave it. */
export function confirmationMatches(typed: string, phrase: string): boolean {
  return typed.trim().toLowerCase() === phrase;
}

export function maySubmit(p: FactoryUninstallPreview | null, typed: string, deleteUnsaved: boolean): boolean {
  if (!p || !p.ready || p.uninstallAllowed === false) return false;
  if (!confirmationMatches(typed, p.confirmationPhrase)) return false;
  return !needsUnsavedConfirmation(p) || deleteUnsaved;
}

/** "a", "a and b", "a, b and c": no serial comma. */
export function joinList(items: readonly string[]): string {
  if (items.length <= 1) return items.join('');
  return `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

export function agentsSentence(p: FactoryUninstallPreview): string | null {
  const named = p.agents.filter((a) => a.name).map((a) => isolated(a.name as string));
  const unnamed = p.agents.length - named.length;
  const entries = [...named];
  if (unnamed > 0) entries.push(`${unnamed} ${named.length > 0 ? 'other ' : ''}Agent${unnamed === 1 ? '' : 's'}`);
  if (entries.length === 0) return null;
  const one = entries.length === 1;
  let sentence = `${joinList(entries)} will lose their computer${one ? '' : 's'} on this Mac.`;
  if (p.memorySaved) sentence += ` Vantor saves their memory first, and you can give ${one ? 'them' : 'each of them'} a new computer later.`;
  return sentence;
}

export function otherComputersSentence(count: number): string | null {
  if (count === 0) return null;
  if (count === 1) return '1 other computer left from an earlier setup is deleted too.';
  return `${count} other computers left from an earlier setup are deleted too.`;
}

export function templateSentence(count: number): string | null {
  if (count === 0) return null;
  if (count === 1) return 'The downloaded Linux system that new Agent computers start from is deleted too.';
  return 'The downloaded Linux systems that new Agent computers start from are deleted too.';
}

export function passwordSentence(p: FactoryUninstallPreview): string | null {
  const parts = [p.privateNetworkInstalled && 'the private network service', p.guestNetworkInstalled && 'home network protection'].filter(
    (x): x is string => !!x,
  );
  return parts.length === 0 ? null : `macOS will ask for your password once to remove ${parts.join(' and ')}.`;
}

/** The second line of the danger box: each sentence that applies, each followed by a space. */
export function dangerLine(p: FactoryUninstallPreview, resetPrivacy: boolean): string {
  const sentences: Array<string | null> = [];
  if (!needsUnsavedConfirmation(p)) sentences.push(agentsSentence(p), otherComputersSentence(p.otherComputerCount));
  sentences.push(templateSentence(p.templateCount));
  if (p.cellConfigured && p.cellPhase !== 'managed') {
    sentences.push('The workspace data home kept here will be encrypted, backed up, verified, and moved to Vantor Cloud first.');
  }
  sentences.push(passwordSentence(p), 'Shared developer tools and your unrelated files are left alone.');
  if (resetPrivacy) {
    sentences.push('You also chose to reset macOS Screen Recording and Accessibility for every app. Other apps will need approval again.');
  }
  return sentences
    .filter((x): x is string => !!x)
    .map((x) => `${x} `)
    .join('');
}

export function unsavedCheckboxLabel(count: number): string {
  if (count > 0) return `Delete ${count} Agent ${count === 1 ? 'computer' : 'computers'} without saving their work`;
  return 'Delete any Agent computers on this Mac without saving their work';
}
