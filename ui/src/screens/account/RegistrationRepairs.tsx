// The ways on for a computer whose registration cannot be used as it is: connect it again, forget
// the old registration, or uninstall. One runs at a time, and everything is read again after it.
import { useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { Button, Spinner } from '../../components/ui';

export interface RegistrationRepairsProps {
  linux: boolean;
  signedIn: boolean;
  connectLabel: string;
  onUninstall: () => void;
  refreshAll: () => Promise<void>;
  /** Told why a repair failed; a repair that starts clears it with null. */
  onFailure: (text: string | null) => void;
}

type Running = 'connect' | 'forget' | null;

export function RegistrationRepairs({ linux, signedIn, connectLabel, onUninstall, refreshAll, onFailure }: RegistrationRepairsProps) {
  const [running, setRunning] = useState<Running>(null);
  const run = async (which: Exclude<Running, null>, command: () => Promise<unknown>) => {
    if (running) return;
    setRunning(which);
    onFailure(null);
    try {
      await command();
    } catch (error) {
      onFailure(errorText(error));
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
            onClick={() => void run('connect', () => callCommand('enroll_host', {}))}
          >
            {running === 'connect' && <Spinner />}
            {connectLabel}
          </Button>
        )}
        <Button
          variant="outline"
          disabled={running !== null}
          aria-busy={running === 'forget' || undefined}
          onClick={() => void run('forget', () => callCommand('forget_enrollment'))}
        >
          {running === 'forget' && <Spinner />}
          Forget old registration
        </Button>
      </div>
    </>
  );
}
