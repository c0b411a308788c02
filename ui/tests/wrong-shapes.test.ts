// Replies whose members have the wrong type, read the way the page reads them: the member is
// unknown, and a text that needs it leaves it out rather than showing a made-up zero.
import { describe, expect, test, vi } from 'vitest';
import type { Result } from '../src/bridge';
import { controls, enrolledMac } from './fixtures';

vi.mock('../src/signals', () => ({ reportSignal: vi.fn() }));

const { checkedReply } = await import('../src/commands');
const { derive } = await import('../src/hostState/classify');
const { capacityLine, statusSentence, summarySentence } = await import('../src/screens/dashboard/rules');
const { progressText } = await import('../src/screens/dashboard/updateCheck');
const { installLabel } = await import('../src/screens/setup/rules');
const { capacityBadge, imageLine } = await import('../src/screens/capacity/capacity');
const { UpdateProgressSchema } = await import('../src/records');

const ok = <T>(value: T): Result<T> => ({ ok: true, value });
const down: Result<never> = { ok: false, error: 'host daemon not reachable' };

describe('a member of the wrong type reads as unknown, and the text that needs it is left out', () => {
  test.each<[string, () => unknown, unknown]>([
    [
      'a slot capacity sent as text: no capacity line, no capacity pill',
      () => {
        const c = checkedReply('host_controls', { ...controls(), slotCapacity: '2' });
        return [c.slotCapacity, capacityLine(c, false, false), capacityBadge(c)];
      },
      [null, null, null],
    ],
    [
      'an observation time sent as a word',
      () => checkedReply('host_controls', { ...controls(), observationActivity: [{ agent: 'ada', lastObservedAt: 'yesterday' }] }).observationActivity,
      [{ agent: 'ada', lastObservedAt: null }],
    ],
    [
      'an Agent count sent as text: the status sentence without a count, no summary sentence while the VM list fails',
      () => {
        const s = checkedReply('host_status', { ...enrolledMac(), hostedAgents: 'two' });
        const d = derive({ status: ok(s), vms: down, controls: ok(controls({ hostAgentEnabled: true })), environments: null, platformStatus: null }, { signInInstead: false });
        return [statusSentence(d), summarySentence(d)];
      },
      ['Mac Host service running.', null],
    ],
    [
      'an update progress without a size in bytes',
      () => progressText(UpdateProgressSchema.read({ downloaded: '5 MB', total: 100 }, '', [])),
      'downloading…',
    ],
    [
      'a Linux image download whose percent and sizes are text',
      () => {
        const image = checkedReply('setup_linux_environment_status', { phase: 'download', operation: 'refresh', percent: '40', receivedBytes: 'a', totalBytes: 'b' });
        return [
          installLabel({ checking: false, busy: true, image, profile: 'install' }),
          imageLine(image, { guest_profile: 'ubuntu-26.04-arm64', installed: true, qualified: true, release: 'r1', removable: false }).label,
        ];
      },
      ['Downloading…', 'Downloading the Linux image'],
    ],
  ])('%s', (_name, read, expected) => {
    expect(read()).toEqual(expected);
  });
});
