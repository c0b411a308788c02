import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  clearHostAgentChoice,
  hostKey,
  isSetupCompleted,
  markSetupCompleted,
  readKey,
  readSetupChoices,
  rememberHostAgentName,
  readHostAgentName,
  writeKey,
} from '../src/storage';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('setup choices', () => {
  test.each([
    [null, null],
    ['not json', null],
    ['null', null],
    ['[true]', null],
    ['{"hostAgent":false,"pods":false}', null],
    ['{"hostAgent":"true","pods":1}', null],
    ['{"hostAgent":true}', { hostAgent: true, pods: false }],
    ['{"pods":true,"extra":1}', { hostAgent: false, pods: true }],
  ])('%j reads as %j', (stored, choices) => {
    if (stored !== null) localStorage.setItem('setupChoices', stored);
    expect(readSetupChoices()).toEqual(choices);
  });

  test('clearing the host-agent choice keeps the Agent-computers one', () => {
    localStorage.setItem('setupChoices', '{"hostAgent":true,"pods":true}');
    clearHostAgentChoice();
    expect(JSON.parse(localStorage.getItem('setupChoices')!)).toEqual({ hostAgent: false, pods: true });
    localStorage.clear();
    clearHostAgentChoice();
    expect(JSON.parse(localStorage.getItem('setupChoices')!)).toEqual({ hostAgent: false, pods: false });
  });
});

test('host keys use the host id, or "pending" before there is one', () => {
  expect(hostKey('setupCompleted', 'h-1')).toBe('setupCompleted:h-1');
  expect(hostKey('setupCompleted', null)).toBe('setupCompleted:pending');
  expect(hostKey('setupCompleted', '')).toBe('setupCompleted:pending');
  markSetupCompleted('h-1');
  expect(localStorage.getItem('setupCompleted:h-1')).toBe('1');
  expect(isSetupCompleted('h-1')).toBe(true);
  expect(isSetupCompleted('h-2')).toBe(false);
  rememberHostAgentName(null, 'ada');
  rememberHostAgentName(null, '');
  expect(readHostAgentName(null)).toBe('ada');
});

test('storage that throws reads as absent and drops writes', () => {
  vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
    throw new DOMException('denied', 'SecurityError');
  });
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
    throw new DOMException('full', 'QuotaExceededError');
  });
  expect(readKey('setupChoices')).toBeNull();
  expect(() => writeKey('setupChoices', '{}')).not.toThrow();
  expect(readSetupChoices()).toBeNull();
  expect(() => clearHostAgentChoice()).not.toThrow();
});
