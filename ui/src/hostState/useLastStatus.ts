// The setup screens keep to the last status they saw while a read of the status fails, rather than
// vanishing from under the owner.
import { useRef } from 'react';
import type { HostStatus } from '../records';
import { useDashboard } from './data';

export function useLastStatus(): HostStatus | null {
  const { derived } = useDashboard();
  const last = useRef<HostStatus | null>(null);
  if (derived.status) last.current = derived.status;
  return derived.status ?? last.current;
}
