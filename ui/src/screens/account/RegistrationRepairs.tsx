// The ways on for a computer whose registration cannot be used as it is: set it up again, forget
// the old registration, or uninstall. One runs at a time, and everything is read again after it.
import { useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { Button, Spinner } from '../../components/ui';
import { isolated } from '../../errors';

/** What a repair left to tell the owner: why it failed, or where the unreadable settings file went. */
export interface RepairNote {
  failed: boolean;
  text: string;
  /** Where a repair set the unreadable settings file aside, this one or one before it. */
  keptAt?: string | null;
}

/** The owner's words for a settings file that a repair set aside. */
export function setAsideNote(path: string): string {
  return `Vantor Host kept the settings file it couldn’t read aside, unchanged, as ${isolated(path)}, for support.`;
}

/** Where a failed repair's words say it set the settings file aside: the back end ends them so. */
export function setAsideIn(failure: string): string | null {
  return /the refused host settings file was kept aside unchanged as (.+)$/.exec(failure)?.[1] ?? null;
}

/**
 * What stays to say after a repair ended with `next`: the back end names where it set the file
 * aside only in the attempt that moved it, so a later failure, or a later repair with nothing to
 * say, keeps the place named before it.
 */
export function laterRepairNote(kept: RepairNote | null, next: RepairNote | null): RepairNote | null {
  const keptAt = next?.keptAt ?? kept?.keptAt ?? null;
  if (!next) return keptAt ? { failed: false, text: setAsideNote(keptAt), keptAt } : null;
  return { ...next, keptAt };
}

export interface RegistrationRepairsProps {
  linux: boolean;
  signedIn: boolean;
  connectLabel: string;
  onUninstall: () => void;
  refreshAll: () => Promise<void>;
  /**
   * Told what a repair left to say: null as it starts (`settled` false), then, once it ended, its
   * failure, where it set the settings file aside, or null when it has nothing to say.
   */
  onOutcome: (note: RepairNote | null, settled: boolean) => void;
}

type Running = 'connect' | 'forget' | null;

export function RegistrationRepairs({ linux, signedIn, connectLabel, onUninstall, refreshAll, onOutcome }: RegistrationRepairsProps) {
  const [running, setRunning] = useState<Running>(null);
  // Each command answers where it set a refused settings file aside, if it did.
  const run = async (which: Exclude<Running, null>, command: () => Promise<string | null | undefined>) => {
    if (running) return;
    setRunning(which);
    onOutcome(null, false);
    try {
      const setAside = await command();
      onOutcome(setAside ? { failed: false, text: setAsideNote(setAside), keptAt: setAside } : null, true);
    } catch (error) {
      const text = errorText(error);
      onOutcome({ failed: true, text, keptAt: setAsideIn(text) }, true);
    } finally {
      setRunning(null);
      void refreshAll();
    }
  };
  return (
    <>
      {linux && (
        <>
          <p>To uninstall Vantor Host, run this in Terminal:</p>
          <pre className="vantor-pre">sudo apt remove vantor-host</pre>
          <p>Agent computers and settings in /var/lib/vantor-host are kept until you delete them.</p>
        </>
      )}
      <div className="vantor-actions">
        {!linux && (
          <Button variant="danger" onClick={onUninstall}>
            Uninstall Vantor Host…
          </Button>
        )}
        {signedIn && (
          <Button
            variant="outline"
            disabled={running !== null}
            aria-busy={running === 'connect' || undefined}
            onClick={() => void run('connect', async () => (await callCommand('enroll_host', {})).settings_set_aside)}
          >
            {running === 'connect' && <Spinner />}
            {connectLabel}
          </Button>
        )}
        <Button
          variant="outline"
          disabled={running !== null}
          aria-busy={running === 'forget' || undefined}
          onClick={() => void run('forget', async () => (await callCommand('forget_enrollment')).settingsSetAside)}
        >
          {running === 'forget' && <Spinner />}
          Forget old registration
        </Button>
      </div>
    </>
  );
}
