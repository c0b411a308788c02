// Home-network protection: its status and the one change it offers, shared by "Computers for
// Agents" and the approvals step of the first-run setup.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { approvalErrorText } from '../../errors';
import type { GuestNetworkStatus } from '../../records';

export interface HomeNetworkProtection {
  status: GuestNetworkStatus | null;
  /** The first status read has ended, well or not. */
  loaded: boolean;
  busy: boolean;
  error: string | null;
  /** Installs or changes the protection; true when it went through. */
  apply(allowLan: boolean): Promise<boolean>;
  refresh(): Promise<void>;
  setError(error: string | null): void;
}

/** Protection that is installed and reports itself working. */
export function protectionFine(status: GuestNetworkStatus | null): boolean {
  return !!status?.installed && status.ok;
}

export function useHomeNetworkProtection(): HomeNetworkProtection {
  const [status, setStatus] = useState<GuestNetworkStatus | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      setStatus(await callCommand('guest_network_status'));
    } catch {
      setStatus(null);
    } finally {
      setLoaded(true);
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const apply = async (allowLan: boolean) => {
    // One administrator prompt at a time.
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      setStatus(await callCommand('guest_network_set', { allowLan }));
      return true;
    } catch (failure) {
      setError(approvalErrorText(errorText(failure)));
      await refresh();
      return false;
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return { status, loaded, busy, error, apply, refresh, setError };
}
