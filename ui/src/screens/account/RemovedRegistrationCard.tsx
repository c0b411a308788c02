// This computer's registration was revoked: what that means, and the ways on from here.
import { useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { toastError } from '../../components/toasts';
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Spinner } from '../../components/ui';

export interface RemovedRegistrationCardProps {
  linux: boolean;
  signedIn: boolean;
  onUninstall: () => void;
  refreshAll: () => Promise<void>;
}

type Running = 'connect' | 'forget' | null;

export function RemovedRegistrationCard({ linux, signedIn, onUninstall, refreshAll }: RemovedRegistrationCardProps) {
  const noun = linux ? 'computer' : 'Mac';
  const [running, setRunning] = useState<Running>(null);
  const run = async (which: Exclude<Running, null>, command: () => Promise<unknown>) => {
    if (running) return;
    setRunning(which);
    try {
      await command();
    } catch (error) {
      toastError(errorText(error));
    } finally {
      setRunning(null);
      void refreshAll();
    }
  };
  return (
    <Card className="vantor-card-needs" role="region" aria-label={`This ${noun} was removed`}>
      <CardHeader>
        <CardTitle>This {noun} was removed from your Vantor account</CardTitle>
        <CardDescription>
          Vantor no longer accepts this {noun}’s registration, so Agents can’t work here. If you didn’t remove it, an administrator may have paused it;
          sign in and check Vantor before uninstalling.
        </CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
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
              Connect to this account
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
      </CardContent>
    </Card>
  );
}
