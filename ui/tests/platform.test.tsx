import { cleanup, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';
import {
  admissionLine,
  attestationLine,
  enrollmentLine,
  formatTime,
  reasonSentence,
  safetyLines,
  seatsOf,
  timeOf,
} from '../src/screens/platform/platform';
import { PlatformView } from '../src/screens/platform/PlatformView';
import { withDashboard } from './fake-shell';
import { enrolledMac } from './fixtures';

afterEach(cleanup);

const NOW = new Date('2026-06-01T12:00:00Z');
const SECONDS = Date.parse('2026-05-30T08:05:00Z') / 1000;
const at = (seconds: number) => formatTime(new Date(seconds * 1000));

describe('times', () => {
  test('seconds and milliseconds of the same instant read alike; 0, blanks and nonsense are absent', () => {
    expect(timeOf(SECONDS)?.getTime()).toBe(SECONDS * 1000);
    expect(timeOf(SECONDS * 1000)?.getTime()).toBe(SECONDS * 1000);
    expect(timeOf('2026-05-30T08:05:00Z')?.getTime()).toBe(SECONDS * 1000);
    for (const absent of [0, -5, '', 'soon', NaN, Infinity, null, undefined, {}]) expect(timeOf(absent)).toBeNull();
  });
});

describe('the lines of the report', () => {
  test.each([
    [{ state: 'approved', detail: '  by fleet-admin ' }, 'Enrolled', 'on', 'Vantor approved this computer. by fleet-admin'],
    [{ state: 'waiting_for_approval' }, 'Waiting for approval', 'default', 'This computer asked to join and is waiting for Vantor to approve it.'],
    [{ state: 'token_spent' }, 'Token already used', 'warn', 'The enrollment token on this computer was already used. It needs a new one.'],
    [{ state: 'not_started' }, 'Not started', 'off', 'This computer hasn’t asked to join yet.'],
    [{ state: 'paused' }, 'Unknown', 'off', 'Vantor Host didn’t report enrollment.'],
    [undefined, 'Unknown', 'off', 'Vantor Host didn’t report enrollment.'],
  ])('enrollment %j', (enrollment, label, tone, detail) => {
    expect(enrollmentLine({ enrollment })).toEqual({ label, tone, detail });
  });

  const soon = SECONDS + 5 * 86400;
  test.each([
    ['fresh', { verdict: 'pass', attested_at: SECONDS, expires_at: soon }, 'Fresh', 'on', `Last proved ${at(SECONDS)}. Next check due by ${at(soon)}.`],
    ['passed, no expiry', { verdict: 'pass', attested_at: SECONDS }, 'Passed', 'on', `Last proved ${at(SECONDS)}.`],
    ['passed, nothing known', { verdict: 'pass', expires_at: 0 }, 'Passed', 'on', 'The last check passed.'],
    ['expired (milliseconds)', { verdict: 'pass', expires_at: SECONDS * 1000 }, 'Expired', 'warn', `It was due again by ${at(SECONDS)}.`],
    ['failed with a reason', { verdict: 'fail', reason_code: 'secure_boot_off', attested_at: SECONDS }, 'Failed', 'warn', `Secure Boot is off. Last proved ${at(SECONDS)}.`],
    ['refused, unknown reason', { verdict: 'refused', reason_code: 'tpm_on_fire' }, 'Failed', 'warn', 'Reason: tpm_on_fire'],
    ['failed, no reason', { verdict: 'fail' }, 'Failed', 'warn', 'The last check didn’t pass.'],
    ['never', {}, 'Not yet', 'off', 'This computer hasn’t proved its identity yet.'],
  ])('identity check: %s', (_name, attestation, label, tone, detail) => {
    expect(attestationLine({ attestation }, NOW)).toEqual({ label, tone, detail });
  });

  test.each([
    [{ state: 'admitted' }, 'In service', 'on', 'Vantor can place Agents on this computer.'],
    [{ state: 'quarantined', reason_code: 'operator_quarantine' }, 'Out of service', 'warn', 'Vantor took this computer out of service. Vantor isn’t placing new Agents here.'],
    [{ state: 'retired' }, 'Retired', 'off', 'Vantor no longer uses this computer for Agents.'],
    [{ state: 'draining_slowly', reason_code: 'nonce_expired' }, 'draining slowly', 'default', 'The attestation challenge expired before the evidence arrived.'],
    [{ state: '' }, 'Unknown', 'off', 'Vantor Host didn’t report admission.'],
    [null, 'Unknown', 'off', 'Vantor Host didn’t report admission.'],
  ])('admission %j', (admission, label, tone, detail) => {
    expect(admissionLine({ admission })).toEqual({ label, tone, detail });
  });

  test('seats only with a capacity; negative counts count as 0', () => {
    expect(seatsOf({ seats: { capacity: 4, used: 3, running: 2, asleep: -1 } })).toEqual({ summary: '3 of 4 in use', detail: '2 running, 0 asleep' });
    expect(seatsOf({ seats: { used: 3 } })).toBeNull();
    expect(seatsOf({})).toBeNull();
  });

  test('safety checks: OK, needs attention with the reported reason, or not reported', () => {
    const lines = safetyLines({
      reports: {
        tenant_isolation: { ok: true },
        sandbox: { ok: false, missing: ['NoNewPrivileges', 'ProtectSystem=strict'] },
        storage_encryption: { ok: false, reason: 'luks_missing' },
      },
    });
    expect(lines.map((l) => [l.title, l.label, l.tone, l.detail])).toEqual([
      [
        'Workspaces kept apart',
        'OK',
        'on',
        'This computer’s network is set up so Agent computers are on isolated ports and blocked from each other and from private network addresses.',
      ],
      ['Vantor Host sandbox', 'Needs attention', 'warn', 'Not in effect: NoNewPrivileges, ProtectSystem=strict.'],
      ['Encrypted storage', 'Needs attention', 'warn', 'luks_missing'],
    ]);
    expect(safetyLines({}).map((l) => [l.label, l.detail])).toEqual([
      ['Not reported', 'The network settings that keep workspaces apart aren’t confirmed.'],
      ['Not reported', 'The platform sandbox settings aren’t confirmed.'],
      ['Not reported', 'Encrypted storage for Agents isn’t confirmed.'],
    ]);
  });

  test('reason codes: known sentences, unknown as the code, none as nothing', () => {
    expect(reasonSentence('ak_in_use')).toBe('Another platform computer already uses this TPM attestation key.');
    expect(reasonSentence('new_code')).toBe('Reason: new_code');
    expect(reasonSentence(undefined)).toBe('');
  });
});

describe('the view', () => {
  test('names the computer, and shows no seat row without seats', () => {
    const report = { enrollment: { state: 'approved' }, admission: { state: 'admitted' } };
    withDashboard(<PlatformView platformStatus={{ ok: true, value: report }} />, { status: enrolledMac({ platformHost: true, computerName: 'fleet-node-12' }) });
    const card = screen.getByRole('region', { name: 'Vantor platform computer' });
    expect(card.textContent).toContain('fleet-node-12 is one of Vantor’s own computers for running Agents. Vantor Fleet Admin manages it');
    expect(within(card).queryByText('Agent seats')).toBeNull();
    expect(within(card).getByText('In service')).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Safety checks' })).toBeTruthy();
  });
});
