// The Linux image as the setup follows it: the environments and the image operation, read often
// while the setup shows, with progress events laid over the last status read.
import { useState } from 'react';
import { EVENTS, useEvent } from '../../events';
import { POLL_PERIODS } from '../../polling';
import type { EnvironmentInstallStatus, Environments } from '../../records';
import { resources, useObserved, usePolled, useResource } from '../../resources';
import { IDLE_IMAGE, mergeProgress } from './rules';

export interface SetupImage {
  environments: Environments | null;
  /** The environments were asked for at least once, with or without an answer. */
  environmentsLoaded: boolean;
  image: EnvironmentInstallStatus;
  imageLoaded: boolean;
  setImage: (update: (image: EnvironmentInstallStatus) => EnvironmentInstallStatus) => void;
}

const same = (a: EnvironmentInstallStatus, b: EnvironmentInstallStatus) => JSON.stringify(a) === JSON.stringify(b);

export function useSetupImage(serviceRunning: boolean): SetupImage {
  usePolled('setup_environments', { periodMs: POLL_PERIODS.setupEnvironments, enabled: serviceRunning });
  usePolled('setup_linux_environment_status', { periodMs: POLL_PERIODS.setupImageStatus, enabled: serviceRunning });
  const environmentsResult = useResource('setup_environments');
  const [image, setImageState] = useState<EnvironmentInstallStatus>(() => {
    const read = resources.get('setup_linux_environment_status');
    return read?.ok ? (read.value) : IDLE_IMAGE;
  });
  const [imageLoaded, setImageLoaded] = useState(() => resources.get('setup_linux_environment_status') !== null);
  // Keep the same object for an equal status, so that what follows a change runs once per change.
  const setImage = (update: (image: EnvironmentInstallStatus) => EnvironmentInstallStatus) =>
    setImageState((current) => {
      const next = update(current);
      return same(current, next) ? current : next;
    });

  useObserved('setup_linux_environment_status', (read) => {
    setImageLoaded(true);
    if (read.ok) setImage(() => read.value);
  });
  useEvent(EVENTS.environmentProgress, (payload) => setImage((current) => mergeProgress(current, payload)));

  return {
    environments: environmentsResult?.ok ? environmentsResult.value : null,
    environmentsLoaded: environmentsResult !== null,
    image,
    imageLoaded,
    setImage,
  };
}
