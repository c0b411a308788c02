// Replies whose members have the wrong type: the reply is refused as a failed read, never read with
// a made-up value in the member's place. A count the page takes as null stays unknown, and the text
// that needs it is left out; an event's payload, which no read repeats, is read member by member.
import { describe, expect, test, vi } from 'vitest';
import type { Result } from '../src/bridge';
import { controls, enrolledMac } from './fixtures';

vi.mock('../src/signals', () => ({ reportSignal: vi.fn() }));

const { checkedReply } = await import('../src/commands');
const { derive } = await import('../src/hostState/classify');
const { statusSentence, summarySentence } = await import('../src/screens/dashboard/rules');
const { progressText } = await import('../src/screens/dashboard/updateCheck');
const { UpdateProgressSchema } = await import('../src/records');

const ok = <T>(value: T): Result<T> => ({ ok: true, value });
const down: Result<never> = { ok: false, error: 'host daemon not reachable' };

describe('a member of the wrong type', () => {
  test.each<[string, () => unknown]>([
    ['a slot capacity sent as text', () => checkedReply('host_controls', { ...controls(), slotCapacity: '2' })],
    ['an observation time sent as a word', () => checkedReply('host_controls', { ...controls(), observationActivity: [{ agent: 'ada', lastObservedAt: 'yesterday' }] })],
    ['an Agent count sent as text', () => checkedReply('host_status', { ...enrolledMac(), hostedAgents: 'two' })],
    ['a Linux image download whose percent is text', () => checkedReply('setup_linux_environment_status', { phase: 'download', operation: 'refresh', percent: '40', receivedBytes: 1, totalBytes: 2, detail: '', release: '', installedRelease: '', availableRelease: '', updateAvailable: false, checkedAt: 0 })],
  ])('%s: the reply is refused', (_name, read) => {
    expect(read).toThrow('Vantor Host sent an unexpected reply to');
  });

  test('an Agent count the back end could not give (null) is unknown: the sentences leave it out while the VM list fails', () => {
    const s = checkedReply('host_status', { ...enrolledMac(), hostedAgents: null });
    const d = derive({ status: ok(s), vms: down, controls: ok(controls({ hostAgentEnabled: true })), environments: null, platformStatus: null }, { signInInstead: false });
    expect([statusSentence(d), summarySentence(d)]).toEqual(['Mac Host service running.', null]);
  });

  test('an update progress event without a size in bytes', () => {
    expect(progressText(UpdateProgressSchema.read({ downloaded: '5 MB', total: 100 }, '', []))).toBe('downloading…');
  });
});
