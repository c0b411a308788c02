// "Private network is ready": the workspace's private network can be joined now. The dashboard
// shows it while the network waits; the setup shows it while it sets up and when it is done.
import { useEffect, useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { ErrorCard } from '../../components/ErrorCard';
import { AsyncButton, Card, CardContent, CardHeader, CardTitle } from '../../components/ui';
import { deferralFromEnrollReply, setupFailure, type FriendlyError } from '../../errors';
import { POLL_PERIODS } from '../../polling';
import { usePolled } from '../../resources';

/** How long a Linux host leaves the network to connect by itself before it offers the button. */
export const LINUX_BUTTON_AFTER_MS = 600_000;

export interface NetworkReadyCardProps {
  deferred: boolean;
  awaitingApproval?: boolean;
  linux?: boolean;
  refreshAll: () => Promise<void>;
}

export function NetworkReadyCard({ deferred, awaitingApproval = false, linux = false, refreshAll }: NetworkReadyCardProps) {
  const [state, setState] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<FriendlyError | null>(null);
  const [buttonShown, setButtonShown] = useState(!linux);

  usePolled('private_network_state', {
    enabled: deferred && !awaitingApproval,
    periodMs: POLL_PERIODS.workspacePrivateNetwork,
    readAtOnce: true,
    onResult: (r) => {
      if (r.ok && r.value.state) setState(r.value.state);
      void refreshAll();
    },
  });

  const visible = deferred && (awaitingApproval || state === 'ready');
  useEffect(() => {
    if (!visible || !linux) return undefined;
    const timer = setTimeout(() => setButtonShown(true), LINUX_BUTTON_AFTER_MS);
    return () => clearTimeout(timer);
  }, [visible, linux]);
  if (!visible) return null;

  const turnOn = async () => {
    setNote(null);
    setError(null);
    try {
      const reply = await callCommand('enroll_host', { attachNetwork: true });
      if (deferralFromEnrollReply(reply)) setNote('Vantor is still finishing your private network. Try again in a few minutes.');
      await refreshAll();
    } catch (failure) {
      const text = errorText(failure);
      setError(linux ? { friendly: 'This computer couldn’t turn on the private network. The diagnostics show why.', detail: text } : setupFailure('enroll', text));
    }
  };

  const text = !linux
    ? 'Your workspace’s private network lets your Agents reach this Mac privately. Turning it on asks for your Mac password once, in a window titled Vantor Host.'
    : buttonShown
      ? 'Your workspace’s private network is ready, but this computer hasn’t joined it yet. You can turn it on now.'
      : 'Your workspace’s private network is ready, and Vantor is connecting this computer to it. There’s nothing you need to do here.';
  return (
    <Card className="vantor-card-needs" aria-labelledby="private-network-ready-title">
      <CardHeader>
        <CardTitle id="private-network-ready-title">Private network is ready</CardTitle>
      </CardHeader>
      <CardContent className="vantor-stack">
        <p>{text}</p>
        {note && <p className="vantor-muted" role="status">{note}</p>}
        {error ? (
          <ErrorCard error={error} onRetry={turnOn} />
        ) : (
          buttonShown && (
            <p className="vantor-actions">
              <AsyncButton onClick={turnOn}>Turn on</AsyncButton>
            </p>
          )
        )}
      </CardContent>
    </Card>
  );
}
