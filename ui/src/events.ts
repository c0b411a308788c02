// Events the back end pushes to the interface, and a hook that follows one for a screen's life.
import { useEffect, useRef } from 'react';
import { subscribeEvent } from './bridge';

export const EVENTS = {
  setupLog: 'setup://log',
  environmentProgress: 'setup://environment-progress',
  factoryUninstallProgress: 'factory-uninstall://progress',
  daemonUpdateFailed: 'daemon-update://failed',
  runtimePackChanged: 'runtime-pack://changed',
  runtimePackFailed: 'runtime-pack://failed',
  updateProgress: 'update://progress',
  trayCheckUpdate: 'tray://check-update',
} as const;

/**
 * Follows an event while the calling screen is mounted. A listener that cannot be registered is
 * ignored (the screen's polls still bring the data); `onRegistered` runs once it is in place.
 */
export function useEvent(event: string, handler: (payload: unknown) => void, onRegistered?: () => void): void {
  const handlerRef = useRef(handler);
  const registeredRef = useRef(onRegistered);
  handlerRef.current = handler;
  registeredRef.current = onRegistered;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    subscribeEvent(event, (payload) => handlerRef.current(payload)).then(
      (unsubscribe) => {
        if (gone) {
          unsubscribe();
          return;
        }
        stop = unsubscribe;
        registeredRef.current?.();
      },
      () => undefined,
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [event]);
}
