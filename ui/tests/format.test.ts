import { expect, test } from 'vitest';
import { buildAgentLabels } from '../src/agentLabels';
import { humanize, humanizeKey, plural, wordFor } from '../src/format';

test.each([
  ['maxRetries', 'Max Retries'],
  ['source_url', 'Source url'],
  ['allow--lan__now', 'Allow lan now'],
  ['HTTPProxy', 'HTTPProxy'],
  ['a', 'A'],
  ['', ''],
])('key %j reads as %j', (key, label) => {
  expect(humanizeKey(key)).toBe(label);
});

test('unknown states fall back to the readable value; known ones use the table', () => {
  const table = { waiting_for_approval: 'Waiting for approval' };
  expect(wordFor(table, 'waiting_for_approval')).toBe('Waiting for approval');
  expect(wordFor(table, 'needs_new-request')).toBe('Needs new request');
  expect(wordFor(table, 'constructor')).toBe('Constructor');
  expect(humanize('_x_')).toBe('X');
  expect([plural(0, 'Agent'), plural(1, 'Agent'), plural(2, 'Agent')]).toEqual(['0 Agents', '1 Agent', '2 Agents']);
});

test('Agent labels: display names by name in any case, "Agent" otherwise', () => {
  const label = buildAgentLabels([
    { agent_name: 'Ada-7', agent_display_name: '  Ada  ' },
    { agent_name: 'blank', agent_display_name: '   ' },
    { agent_name: 'nodisplay' },
    { agent_display_name: 'orphan' },
    { agent_name: 42, agent_display_name: 'number' },
  ]);
  expect(label('ada-7')).toBe('Ada');
  expect(label('ADA-7')).toBe('Ada');
  expect(label('blank')).toBe('Agent');
  expect(label('nodisplay')).toBe('Agent');
  expect(label(undefined)).toBe('Agent');
  expect(label('unknown')).toBe('Agent');
  expect(buildAgentLabels(null)('x')).toBe('Agent');
});
