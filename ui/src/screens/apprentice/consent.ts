// What the owner has been shown of the run that waits for them, and an action of theirs that was
// refused: kept for the whole page rather than in the copilot panel, which the dashboard's banner
// takes away while a read fails or shows no run, so that neither is forgotten in between.
import { useSyncExternalStore } from 'react';
import { awaitsConsent, isTerminal, statusKey, type RunStatus } from './apprentice';
import { shownRun, type Shown } from './changes';

/** A refused action whose run has not been read since. */
export const REFUSAL_UNREAD = '\u0000unread';

export interface Consent {
  /**
   * What the owner was shown of the run waiting for them: Start and Continue approve only that.
   * It stays across failed reads and reads that show the run approved or gone for a moment, and
   * across the owner's start (what they started is what a later Continue is compared with), until
   * they check a changed run or the run ends.
   */
  seen: Shown | null;
  /**
   * The owner's last action was refused: REFUSAL_UNREAD until a read shows the run, then the key of
   * that read; the refusal stays explained while the run stands as that read showed it.
   */
  refused: string | null;
}

const EMPTY: Consent = { seen: null, refused: null };
let consent: Consent = EMPTY;
const listeners = new Set<() => void>();

function update(next: Consent): void {
  if (next.seen === consent.seen && next.refused === consent.refused) return;
  consent = next;
  for (const listener of listeners) listener();
}

export function useConsent(): Consent {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => consent,
  );
}

/** A read of the run status: null when it failed, which changes nothing. */
export function consentRead(status: RunStatus | null): void {
  if (!status) return;
  update({
    seen: isTerminal(status) ? null : consent.seen,
    refused: consent.refused === REFUSAL_UNREAD ? statusKey(status) : consent.refused,
  });
}

/** The run as the owner is shown it now: the first showing of a run that waits for them is what they saw. */
export function consentShown(status: RunStatus): void {
  if (consent.seen === null && awaitsConsent(status)) update({ ...consent, seen: shownRun(status) });
}

/** The owner has checked the run as it is now. */
export function consentChecked(status: RunStatus): void {
  update({ ...consent, seen: shownRun(status) });
}

/** The owner's action begins: an earlier refusal is no longer the news. */
export function consentActing(): void {
  update({ ...consent, refused: null });
}

/** The back end refused the owner's action; `status` is the run as read right after, null when that read failed. */
export function consentRefused(status: RunStatus | null): void {
  update({ ...consent, refused: status ? statusKey(status) : REFUSAL_UNREAD });
}

/**
 * Whether the refusal is still the news beside the run read as `status`: until a read shows the run
 * moved on (a failed read, null, shows nothing new).
 */
export function refusalShown(c: Consent, status: RunStatus | null): boolean {
  if (c.refused === null) return false;
  return status === null || c.refused === REFUSAL_UNREAD || c.refused === statusKey(status);
}

/** Forgets everything: a new page. */
export function resetConsent(): void {
  update(EMPTY);
}
