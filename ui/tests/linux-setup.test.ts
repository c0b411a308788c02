import { describe, expect, test } from 'vitest';
import type { HostStatus, LinuxHostPreflight } from '../src/records';
import { linuxConnected, linuxDone, linuxProgress, linuxReady, linuxStep, setupWarnings } from '../src/screens/linuxSetup/rules';
import { hostStatus } from './fixtures';

const preflight = (patch: Partial<LinuxHostPreflight> = {}): LinuxHostPreflight => ({
  supported: true,
  platform: 'linux',
  arch: 'x86_64',
  profile: 'personal',
  checks: [],
  blockers: [],
  warnings: [],
  ...patch,
});
const linux = (patch: Partial<HostStatus> = {}) => hostStatus({ platform: 'linux-amd64', ...patch });
const enrolled = { signedIn: true, hostId: 'host_1', enrollment: 'mine', networkConfigured: true };

describe('Linux host setup', () => {
  test.each<[string, Partial<HostStatus>, string | null, LinuxHostPreflight | null, number, { active: number; completed: number }]>([
    ['signed out', {}, null, preflight(), 2, { active: 1, completed: 0 }],
    ['signed in on a computer that cannot host', { signedIn: true }, null, preflight({ supported: false }), 1, { active: 2, completed: 1 }],
    ['signed in before the preflight answered', { signedIn: true }, null, null, 1, { active: 2, completed: 1 }],
    ['the service is not running', { ...enrolled, daemonRunning: false }, null, preflight(), 3, { active: 2, completed: 1 }],
    ['signed in, supported and running, not connected', { signedIn: true }, null, preflight(), 2, { active: 1, completed: 0 }],
    ['connected', enrolled, null, preflight(), 4, { active: 3, completed: 2 }],
    ['connected with the network put off', { ...enrolled, networkConfigured: false }, 'provisioning', preflight(), 4, { active: 3, completed: 2 }],
    ['connected with the network waiting in the status', { ...enrolled, networkConfigured: false, networkDeferred: true, networkState: 'unavailable' }, null, preflight(), 4, { active: 3, completed: 2 }],
  ])('%s', (_name, patch, kept, pf, step, bar) => {
    const s = linux(patch);
    expect(linuxStep(s, kept, pf)).toBe(step);
    expect(linuxProgress(linuxStep(s, kept, pf), false)).toEqual(bar);
  });

  test('a registration without a network is not connected', () => {
    expect(linuxConnected(linux({ ...enrolled, networkConfigured: false }), null)).toBe(false);
    expect(linuxReady(linux(enrolled), null, preflight())).toBe(true);
    expect(linuxReady(linux(enrolled), null, preflight({ supported: false }))).toBe(false);
  });

  test.each([
    ['pods on ready computers', { hostAgent: false, pods: true }, false, true, true],
    ['pods while the image is prepared', { hostAgent: false, pods: true }, false, false, false],
    ['an Agent that is ready', { hostAgent: true, pods: false }, true, false, true],
    ['nothing chosen', { hostAgent: false, pods: false }, true, true, false],
  ])('done: %s', (_name, choices, hostAgentReady, computersReady, done) => {
    expect(linuxDone({ ready: true, choices, hostAgentReady, computersReady })).toBe(done);
    expect(linuxDone({ ready: false, choices, hostAgentReady, computersReady })).toBe(false);
  });

  test('the sandbox warning matters only to an Agent on this computer; failed required checks are no warnings', () => {
    const pf = preflight({
      checks: [
        { id: 'agent-sandbox', ok: false, required: false, detail: 'No sandbox for the desktop Agent.' },
        { id: 'kvm', ok: false, required: true, detail: 'Virtualization is off.' },
        { id: 'disk', ok: false, required: false, detail: 'Less than 64 GB free.' },
        { id: 'memory', ok: true, required: false, detail: '32 GB' },
      ],
    });
    expect(setupWarnings(pf, false).map((c) => c.id)).toEqual(['disk']);
    expect(setupWarnings(pf, true).map((c) => c.id)).toEqual(['agent-sandbox', 'disk']);
  });
});
