import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { EnvironmentInstallStatusSchema, type EnvironmentInstallStatus } from '../src/records';
import { controls } from './fixtures';
import { bridge, calls } from './scripted-bridge';

vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: (await import('./scripted-bridge')).scriptedInvoke,
}));

const { capacityBadge, computerType, countForType, imageLine, initialCount, maxAgentComputers, parseCount } = await import(
  '../src/screens/capacity/capacity'
);
const { gigabytes } = await import('../src/format');
const { useHomeNetworkProtection } = await import('../src/screens/capacity/homeNetwork');

beforeEach(() => {
  bridge.sent.length = 0;
  bridge.script = {};
});
afterEach(() => cleanup());

describe('limits', () => {
  test.each([
    ['a Mac, whatever its profile says', false, { hostProfile: 'dedicated' }, 'personal', 2],
    ['a personal Linux host', true, { hostProfile: 'personal' }, 'personal', 2],
    ['a dedicated Linux host', true, { hostProfile: 'dedicated' }, 'dedicated', 64],
    ['a dedicated Linux host under a company cap of 10', true, { hostProfile: 'dedicated', managed: true, managedSlotCapacity: 10 }, 'dedicated', 10],
    ['a Mac under a company cap of 1', false, { managed: true, managedSlotCapacity: 1 }, 'personal', 1],
    ['a cap the company does not enforce', true, { hostProfile: 'dedicated', managedSlotCapacity: 10 }, 'dedicated', 64],
  ])('%s', (_name, linux, patch, type, max) => {
    const c = controls(patch);
    expect(computerType(linux, c)).toBe(type);
    expect(maxAgentComputers(linux, computerType(linux, c), c)).toBe(max);
  });

  test('the field starts at the saved capacity within what the platform allows', () => {
    expect(initialCount(false, controls({ slotCapacity: 7 }))).toBe('2');
    expect(initialCount(true, controls({ slotCapacity: 7 }))).toBe('7');
    expect(initialCount(true, controls({ slotCapacity: 90 }))).toBe('64');
  });

  test.each([
    ['personal', '8', '2'],
    ['personal', '2', '2'],
    ['personal', ' 9 ', '2'],
    ['personal', 'abc', 'abc'],
    ['dedicated', '8', '8'],
  ] as const)('switching to %s with %j keeps %j', (type, count, kept) => {
    expect(countForType(type, count)).toBe(kept);
  });

  test.each([
    ['3', 2, null],
    ['2', 2, 2],
    ['0', 2, 0],
    [' 12 ', 64, 12],
    ['', 2, null],
    ['1.5', 2, null],
    ['-1', 2, null],
    ['1e1', 64, null],
  ])('saving %j with a maximum of %i', (text, max, value) => {
    const parsed = parseCount(text, max);
    expect(parsed).toEqual(value === null ? { ok: false, error: `Agent computers must be a whole number from 0 to ${max}.` } : { ok: true, value });
  });

  test('the badge', () => {
    expect(capacityBadge(null)).toEqual({ tone: 'off', text: 'loading' });
    expect(capacityBadge(controls({ slotCapacity: 0 }))).toEqual({ tone: 'off', text: 'paused' });
    expect(capacityBadge(controls({ slotCapacity: 3 }))).toEqual({ tone: 'on', text: 'up to 3' });
  });
});

describe('the Linux image line', () => {
  const op = (patch: Partial<EnvironmentInstallStatus>): EnvironmentInstallStatus => ({ ...EnvironmentInstallStatusSchema.absent, phase: 'idle', ...patch });
  const profile = { guest_profile: 'ubuntu-26.04-arm64', installed: true, qualified: true, release: '2026.04.1', removable: false };
  const refresh = (patch: Partial<EnvironmentInstallStatus>) => op({ operation: 'refresh', release: '2026.05.2', ...patch });

  test.each<[string, EnvironmentInstallStatus, Partial<ReturnType<typeof imageLine>>]>([
    [
      'downloading',
      refresh({ phase: 'download', percent: 41.6, receivedBytes: 1_040_000_000, totalBytes: 2_500_000_000, detail: 'Resuming' }),
      { kind: 'updating', label: 'Downloading the Linux image 2026.05.2 · 42% · 1.04 GB of 2.50 GB', percent: 42, detail: 'Resuming' },
    ],
    ['preparing with a detail', refresh({ phase: 'preparing', detail: 'Booting the template' }), { kind: 'updating', label: 'Booting the template' }],
    ['preparing', refresh({ phase: 'preparing', release: '' }), { kind: 'updating', label: 'Preparing the Linux image' }],
    ['waiting', refresh({ phase: 'waiting' }), { label: 'Waiting to switch to the new Linux image: an Agent computer is being created' }],
    ['activating', refresh({ phase: 'activating' }), { label: 'Switching to the new Linux image 2026.05.2' }],
    ['checking', refresh({ phase: 'checking' }), { kind: 'updating', label: 'Checking for a newer Linux image' }],
    ['failed', refresh({ phase: 'error', detail: 'signature mismatch' }), { kind: 'error', label: 'The Linux image could not be updated', detail: 'signature mismatch' }],
    ['done', refresh({ phase: 'done', installedRelease: '2026.05.2', detail: 'Switched over.' }), { kind: 'done', label: 'Linux image 2026.05.2 is ready' }],
    ['an update is out', op({ updateAvailable: true, availableRelease: '2026.05.2' }), { kind: 'available', label: 'Linux image 2026.04.1 · 2026.05.2 is available', release: '2026.05.2' }],
    // An install's phases are the setup's to show: here the image is simply current.
    ['an install downloading', op({ phase: 'download', operation: 'install' }), { kind: 'current', label: 'Linux image 2026.04.1' }],
  ])('%s', (_name, status, expected) => {
    expect(imageLine(status, profile)).toMatchObject(expected);
  });

  test('without a release anywhere the image has no number', () => {
    expect(imageLine(op({}), null).label).toBe('Linux image');
  });

  test.each([
    [2_500_000_000, '2.50 GB'],
    [12_345_000_000, '12.3 GB'],
    [9_999_000_000, '10.00 GB'],
    [-5, '0.00 GB'],
  ])('%i bytes read as %s', (bytes, text) => {
    expect(gigabytes(bytes)).toBe(text);
  });
});

describe('home-network protection', () => {
  const status = { supported: true, installed: true, ok: true, lanAccess: false, appliedAt: '2025-10-09T08:53:20Z', detail: '' };

  test('a cancelled password prompt says nothing changed and the status is read again', async () => {
    bridge.script = {
      guest_network_status: [status, { ...status, ok: false, detail: 'Not applied.' }],
      guest_network_set: [new Error('Home network protection needs administrator approval, and the approval was cancelled.')],
    };
    const { result } = renderHook(() => useHomeNetworkProtection());
    await act(async () => undefined);
    expect(result.current).toMatchObject({ loaded: true, status });
    let applied: boolean | undefined;
    await act(async () => {
      applied = await result.current.apply(true);
    });
    expect(applied).toBe(false);
    expect(result.current.error).toBe('The Mac password prompt was cancelled. Nothing changed.');
    expect(result.current.status?.detail).toBe('Not applied.');
    expect(calls('guest_network_set').map((c) => c.args)).toEqual([{ allowLan: true }]);
  });

  test('a status that cannot be read is none, and still counts as loaded', async () => {
    bridge.script = { guest_network_status: [new Error('host daemon not reachable')] };
    const { result } = renderHook(() => useHomeNetworkProtection());
    await act(async () => undefined);
    expect(result.current).toMatchObject({ loaded: true, status: null });
  });
});
