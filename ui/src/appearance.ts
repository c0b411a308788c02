// Typed access to the appearance store that /vantor-appearance.js publishes. Importing this module
// also installs the store when that script did not run (the bundle carries the same file).
import { useSyncExternalStore } from 'react';
import '../appearance/vantor-appearance.js';

export type AppearancePreference = 'system' | 'light' | 'dark';
export type Theme = 'light' | 'dark';

export interface AppearanceStore {
  getPreference(): AppearancePreference;
  getTheme(): Theme;
  setPreference(value: string): void;
  apply(): void;
  subscribe(listener: (theme: Theme, preference: AppearancePreference) => void): () => void;
  toggle(): Theme;
}

declare global {
  interface Window {
    __vantorAppearance?: AppearanceStore;
  }
}

export function appearance(): AppearanceStore {
  return window.__vantorAppearance as AppearanceStore;
}

function subscribe(listener: () => void): () => void {
  return appearance().subscribe(() => listener());
}

export function useTheme(): Theme {
  return useSyncExternalStore(subscribe, () => appearance().getTheme());
}

export function useAppearancePreference(): AppearancePreference {
  return useSyncExternalStore(subscribe, () => appearance().getPreference());
}
