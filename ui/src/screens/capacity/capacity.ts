// "Computers for Agents": how many private Linux computers this host gives Agents, and what the
// Linux image they are copied from is doing, as plain rules.
import { isolated } from '../../errors';
import { gigabytes } from '../../format';
import type { EnvironmentInstallStatus, EnvironmentProfile, HostControls } from '../../records';
import { companyCap } from '../company/company';

export type ComputerType = 'personal' | 'dedicated';

export const PERSONAL_LIMIT = 2;
export const DEDICATED_LIMIT = 64;

/** On a Mac the host is always personal; a Linux host is what its controls say. */
export function computerType(linux: boolean, saved: HostControls | null): ComputerType {
  return linux && saved?.hostProfile === 'dedicated' ? 'dedicated' : 'personal';
}

export function maxAgentComputers(linux: boolean, type: ComputerType, controls: HostControls | null): number {
  return companyCap(controls, linux && type === 'dedicated' ? DEDICATED_LIMIT : PERSONAL_LIMIT);
}

/** The field's first value: the saved capacity within what the platform allows at all. */
export function initialCount(linux: boolean, saved: HostControls): string {
  return saved.slotCapacity === null ? '' : String(Math.min(saved.slotCapacity, linux ? DEDICATED_LIMIT : PERSONAL_LIMIT));
}

/** A personal host never keeps more than a personal host may have. */
export function countForType(type: ComputerType, count: string): string {
  return type === 'personal' && /^\d+$/.test(count.trim()) && Number(count.trim()) > PERSONAL_LIMIT ? String(PERSONAL_LIMIT) : count;
}

/** The count to save, or the sentence that says why it cannot be saved. */
export function parseCount(text: string, max: number): { ok: true; value: number } | { ok: false; error: string } {
  const trimmed = text.trim();
  const value = Number(trimmed);
  if (/^\d+$/.test(trimmed) && value <= max) return { ok: true, value };
  return { ok: false, error: `Agent computers must be a whole number from 0 to ${max}.` };
}

export function capacityBadge(saved: HostControls | null): { tone: 'on' | 'off'; text: string } | null {
  if (!saved) return { tone: 'off', text: 'loading' };
  if (saved.slotCapacity === null) return null;
  if (saved.slotCapacity === 0) return { tone: 'off', text: 'paused' };
  return { tone: saved.slotCapacity > 0 ? 'on' : 'off', text: `up to ${saved.slotCapacity}` };
}

// ---- The Linux image line ----------------------------------------------------------------------

export const BUSY_PHASES: ReadonlySet<string> = new Set(['checking', 'reconnecting', 'download', 'preparing', 'waiting', 'activating']);

export interface ImageLine {
  kind: 'updating' | 'error' | 'done' | 'available' | 'current';
  label: string;
  percent: number | null;
  detail: string | null;
  release: string | null;
}

export function imageLine(op: EnvironmentInstallStatus, profile: EnvironmentProfile | null): ImageLine {
  const refresh = op.operation === 'refresh';
  const release = op.installedRelease || profile?.release || '';
  const name = release ? `Linux image ${isolated(release)}` : 'Linux image';
  const sp = op.release ? ` ${isolated(op.release)}` : '';
  const line = (kind: ImageLine['kind'], label: string, extra: Partial<ImageLine> = {}): ImageLine => ({
    kind,
    label,
    percent: null,
    detail: null,
    release: null,
    ...extra,
  });
  if (refresh) {
    switch (op.phase) {
      case 'download': {
        const percent = op.percent === null ? null : Math.round(op.percent);
        const parts = [`Downloading the Linux image${sp}`];
        if (percent !== null) parts.push(`${percent}%`);
        if (op.receivedBytes !== null && op.totalBytes !== null) parts.push(`${gigabytes(op.receivedBytes)} of ${gigabytes(op.totalBytes)}`);
        return line('updating', parts.join(' · '), { percent, detail: op.detail || null });
      }
      case 'preparing':
        return line('updating', op.detail || `Preparing the Linux image${sp}`);
      case 'waiting':
        return line('updating', `Waiting to switch to the new Linux image: ${op.detail || 'an Agent computer is being created'}`);
      case 'activating':
        return line('updating', `Switching to the new Linux image${sp}`);
      case 'error':
        return line('error', 'The Linux image could not be updated', { detail: op.detail || null });
      case 'done':
        if (op.detail) return line('done', `${name} is ready`, { detail: op.detail });
        break;
      default:
        if (BUSY_PHASES.has(op.phase)) return line('updating', 'Checking for a newer Linux image');
    }
  }
  if (op.updateAvailable && op.availableRelease) {
    return line('available', `${name} · ${isolated(op.availableRelease)} is available`, { release: op.availableRelease });
  }
  return line('current', name);
}
