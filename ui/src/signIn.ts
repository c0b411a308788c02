// The window's one browser sign-in. The back end runs a single attempt at a time (a new one
// replaces the waiting one), so every screen that offers sign-in shows that same attempt, and any
// of them can cancel it.
import { useSyncExternalStore } from 'react';
import { errorText } from './bridge';
import { callCommand } from './commands';
import type { HostStatus } from './records';

export type Provider = 'google' | 'apple' | 'email';

/** How the back end ends an attempt that was cancelled or replaced by a newer one. */
export const SIGN_IN_CANCELLED = 'Sign-in was cancelled.';

let waiting: Provider | null = null;
let latest = 0;
const listeners = new Set<() => void>();

function setWaiting(provider: Provider | null): void {
  waiting = provider;
  listeners.forEach((listener) => listener());
}

/**
 * Signs in through the browser. Resolves with the fresh status, or with null when the attempt was
 * cancelled or replaced: the owner asked for that, so it is no failure to show.
 */
export async function signIn(provider: Provider): Promise<HostStatus | null> {
  const attempt = ++latest;
  setWaiting(provider);
  try {
    return await callCommand('coordinator_sign_in', { provider });
  } catch (error) {
    if (errorText(error).trim() === SIGN_IN_CANCELLED) return null;
    throw error;
  } finally {
    // A replaced attempt ends after its successor started; the successor still waits.
    if (attempt === latest) setWaiting(null);
  }
}

/** Closes the waiting attempt's listener; the attempt then ends as cancelled. */
export function cancelSignIn(): Promise<unknown> {
  return callCommand('cancel_sign_in');
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The provider of the attempt that waits for the browser, or null. */
export function useSignInWaiting(): Provider | null {
  return useSyncExternalStore(subscribe, () => waiting);
}
