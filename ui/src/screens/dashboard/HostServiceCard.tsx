// The host service of a computer that was set up is out: not installed, or down for a while. The
// dashboard stays, and this card offers the one step that repairs it; nothing runs until the owner
// presses it, and the card goes once the service answers.
import { useState } from 'react';
import { errorText } from '../../bridge';
import { ErrorCard, LiveLog } from '../../components/ErrorCard';
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';
import { callCommand } from '../../commands';
import { setupFailure, type FriendlyError } from '../../errors';
import { EVENTS, useEvent } from '../../events';

/** The last lines of the install's log, as the setup keeps them. */
const LOG_LINES = 60;

export function HostServiceCard({
  outage,
  linux,
  refreshAll,
}: {
  outage: 'missing' | 'down';
  linux: boolean;
  refreshAll: () => Promise<void>;
}) {
  const noun = linux ? 'computer' : 'Mac';
  const [running, setRunning] = useState(false);
  const [lines, setLines] = useState<string[]>([]);
  const [error, setError] = useState<FriendlyError | null>(null);
  useEvent(EVENTS.setupLog, (payload) => {
    const line = payload && typeof payload === 'object' ? (payload as { line?: unknown }).line : undefined;
    if (running && typeof line === 'string') setLines((kept) => [...kept, line].slice(-LOG_LINES));
  });

  const repair = async () => {
    if (running) return;
    setRunning(true);
    setLines([]);
    setError(null);
    try {
      await callCommand('setup_install_daemon');
    } catch (failure) {
      setError(setupFailure('daemon', errorText(failure)));
    } finally {
      setRunning(false);
      await refreshAll();
    }
  };

  const action = outage === 'missing' ? 'Install the Host service' : 'Start the Host service';
  return (
    <Card className="vantor-card-needs" role="region" aria-labelledby="host-service-title">
      <CardHeader>
        <CardTitle id="host-service-title">{outage === 'missing' ? 'The Host service isn’t installed' : 'The Host service isn’t running'}</CardTitle>
        <CardDescription>
          {outage === 'missing' ? `Agents can’t work on this ${noun} without it.` : `Agents can’t work on this ${noun} until it runs again.`}
        </CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
        {linux ? (
          // The system package installs the service on a Linux host; this window never gets the
          // administrator access that would take.
          <p className="vantor-caution-text">The Host service is not reachable. Install or repair the Vantor Host package.</p>
        ) : running ? (
          <LiveLog lines={lines} />
        ) : error ? (
          <ErrorCard error={error} onRetry={repair} />
        ) : (
          <div className="vantor-actions">
            <Button onClick={() => void repair()}>{action}</Button>
          </div>
        )}
      </CardContent>
    </Card>
  );
}
