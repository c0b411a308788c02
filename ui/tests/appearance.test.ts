import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { AppearanceStore } from '../src/appearance';

const SOURCE = readFileSync(resolve(__dirname, '../appearance/vantor-appearance.js'), 'utf8');

let systemDark = false;
let mediaListeners: Array<() => void> = [];

function setSystemDark(dark: boolean) {
  systemDark = dark;
  mediaListeners.forEach((l) => l());
}

/** Runs the appearance script as a fresh page would. */
function start(): AppearanceStore {
  delete window.__vantorAppearance;
  (new Function(SOURCE) as () => void)();
  return window.__vantorAppearance!;
}

beforeEach(() => {
  systemDark = false;
  mediaListeners = [];
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query === '(prefers-color-scheme: dark)' && systemDark;
    },
    addEventListener: (_: string, l: () => void) => mediaListeners.push(l),
  })) as unknown as typeof window.matchMedia;
  document.documentElement.className = 'vantor-app';
  document.documentElement.setAttribute('data-vantor-theme-legacy', 'quorl-host-theme');
  document.head.innerHTML = '<meta name="theme-color" content="#f8f5ee">';
  localStorage.clear();
});
afterEach(() => {
  vi.restoreAllMocks();
});

const root = () => document.documentElement;
const themeColor = () => document.querySelector('meta[name="theme-color"]')!.getAttribute('content');

describe('start', () => {
  test.each([
    [{}, false, 'system', 'light'],
    [{}, true, 'system', 'dark'],
    [{ 'vantor-appearance': 'light' }, true, 'light', 'light'],
    [{ 'quorl-host-theme': 'dark' }, false, 'dark', 'dark'],
    [{ 'vantor-appearance': 'dark', 'quorl-host-theme': 'light' }, false, 'dark', 'dark'],
    [{ 'vantor-appearance': 'sepia', 'quorl-host-theme': 'light' }, true, 'light', 'light'],
    [{ 'vantor-appearance': 'sepia', 'quorl-host-theme': 'blue' }, true, 'system', 'dark'],
  ])('stored %j, system dark %s: %s, %s', (stored, dark, preference, theme) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    systemDark = dark;
    const store = start();
    expect(store.getPreference()).toBe(preference);
    expect(store.getTheme()).toBe(theme);
    expect(root().classList.contains(theme)).toBe(true);
    expect(root().classList.contains(theme === 'dark' ? 'light' : 'dark')).toBe(false);
    expect(root().style.colorScheme).toBe(theme);
    expect(themeColor()).toBe(theme === 'dark' ? '#191c1a' : '#f8f5ee');
  });

  test('a legacy choice is adopted into the new key', () => {
    localStorage.setItem('quorl-host-theme', 'dark');
    start();
    expect(localStorage.getItem('vantor-appearance')).toBe('dark');
  });

  test('storage that throws keeps the in-memory preference', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const store = start();
    store.setPreference('dark');
    expect(store.getPreference()).toBe('dark');
    expect(root().classList.contains('dark')).toBe(true);
  });

  test('the bundle copy does not replace a store that already runs', () => {
    const store = start();
    (new Function(SOURCE) as () => void)();
    expect(window.__vantorAppearance).toBe(store);
  });
});

describe('changes', () => {
  test('setPreference ignores invalid values, stores and notifies; toggle flips the resolved theme', () => {
    const store = start();
    const seen: unknown[] = [];
    const stop = store.subscribe((theme, preference) => seen.push([theme, preference]));
    store.setPreference('purple');
    store.setPreference('dark');
    expect(localStorage.getItem('vantor-appearance')).toBe('dark');
    expect(store.toggle()).toBe('light');
    stop();
    store.setPreference('system');
    expect(seen).toEqual([
      ['dark', 'dark'],
      ['light', 'light'],
    ]);
  });

  test('a system change notifies only while following the system', () => {
    const store = start();
    const seen: string[] = [];
    store.subscribe((theme) => seen.push(theme));
    setSystemDark(true);
    expect(root().classList.contains('dark')).toBe(true);
    store.setPreference('light');
    setSystemDark(false);
    setSystemDark(true);
    expect(seen).toEqual(['dark', 'light']);
    expect(root().classList.contains('light')).toBe(true);
  });

  test.each([
    [{ key: 'vantor-appearance', newValue: 'dark' }, 'dark'],
    [{ key: 'vantor-appearance', newValue: 'bogus' }, 'system'],
    [{ key: null, newValue: null }, 'system'],
    [{ key: 'setupChoices', newValue: 'dark' }, 'light'],
  ])('another window writes %j: preference %s', (change, preference) => {
    localStorage.setItem('vantor-appearance', 'light');
    const store = start();
    const seen: string[] = [];
    store.subscribe((_t, p) => seen.push(p));
    window.dispatchEvent(new StorageEvent('storage', { ...change, storageArea: localStorage }));
    expect(store.getPreference()).toBe(preference);
    expect(seen).toEqual(preference === 'light' ? [] : [preference]);
  });
});
