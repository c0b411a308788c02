// A company computer that may join its company's workspace without anyone signing in: setting
// itself up, or asking first.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { HostPortrait } from '../../components/Portrait';
import { Button, Card, CardContent, CardHeader, CardTitle, Spinner } from '../../components/ui';
import { EVENTS, useEvent } from '../../events';
import type { CompanySetupStep } from '../../hostState/classify';
import { isolated } from '../../errors';
import { enrollmentDetail } from './company';

export interface CompanySetupCardProps {
  step: CompanySetupStep;
  serviceRunning: boolean;
  detail: string;
  computerName: string;
  onSetUp: (requested: boolean) => Promise<unknown>;
  onAskToJoin: () => Promise<unknown>;
  onSignInInstead: () => void;
}

export function CompanySetupCard({ step, serviceRunning, detail, computerName, onSetUp, onAskToJoin, onSignInInstead }: CompanySetupCardProps) {
  const asking = step === 'ask-first' || step === 'rejoin';
  const name = computerName || 'This Mac';
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [logLine, setLogLine] = useState<string | null>(null);
  const startedByItself = useRef(false);
  const busyRef = useRef(false);

  useEvent(EVENTS.setupLog, (payload) => {
    const line = (payload as { line?: unknown } | null)?.line;
    if (typeof line === 'string') setLogLine(line);
  });

  const setUp = async (join: boolean) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      if (!serviceRunning) await onSetUp(join);
      if (join) await onAskToJoin();
    } catch (e) {
      setError(errorText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  // A computer set up automatically starts by itself, once for the life of this card.
  useEffect(() => {
    if (step !== 'setting-up' || serviceRunning || startedByItself.current) return;
    startedByItself.current = true;
    void setUp(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step, serviceRunning]);

  const shownDetail = enrollmentDetail(detail);
  return (
    <Card role="region" aria-labelledby="company-setup-title">
      <CardHeader className="vantor-card-header-portrait">
        <HostPortrait size={40} mood={error ? 'alert' : 'think'} />
        <div>
          <CardTitle id="company-setup-title">{asking ? 'Join your company’s Vantor workspace?' : 'Setting up this Mac for your company'}</CardTitle>
          <p className="vantor-card-description">
            <strong>{isolated(name)}</strong> is a dedicated Agent computer, and your company’s settings let it join your company’s Vantor workspace without
            anyone signing in.
          </p>
        </div>
      </CardHeader>
      <CardContent className="vantor-stack">
        {asking && (
          <>
            <p>
              {step === 'rejoin'
                ? 'This Mac asked to join before, so Vantor Host doesn’t send the same request again by itself.'
                : 'Someone has signed in to Vantor Host on this Mac before, so it doesn’t ask to join by itself.'}{' '}
              Ask to join sends the request, and an Owner or Admin approves it on the Computers page in Vantor Console.
            </p>
            <div>
              <Button disabled={busy} aria-busy={busy || undefined} onClick={() => void setUp(true)}>
                {busy && <Spinner />}
                Ask to join
              </Button>
            </div>
          </>
        )}
        {!asking && serviceRunning && (
          <>
            <p role="status">
              Vantor Host is ready and is about to ask to join. An Owner or Admin then approves this Mac on the Computers page in Vantor Console.
            </p>
            {shownDetail && <p>{shownDetail}</p>}
            <p>If nothing changes in a minute, check the company settings below, or ask to join yourself.</p>
            <div>
              <Button variant="outline" disabled={busy} onClick={() => void setUp(true)}>
                Ask to join
              </Button>
            </div>
          </>
        )}
        {!asking && !serviceRunning && (
          <p>Vantor Host is setting up its background service, which takes a few minutes. Nobody needs to sign in on this Mac.</p>
        )}
        {busy && logLine && (
          <p className="vantor-live" aria-live="polite">
            <Spinner />
            <span className="vantor-live-line">{logLine}</span>
          </p>
        )}
        {error && (
          <div className="vantor-stack">
            <p className="vantor-error-text" role="alert">
              {error}
            </p>
            {!asking && (
              <div>
                <Button variant="secondary" size="sm" disabled={busy} onClick={() => void setUp(false)}>
                  Try again
                </Button>
              </div>
            )}
          </div>
        )}
        <div className="vantor-actions">
          <Button variant="ghost" disabled={busy} onClick={onSignInInstead}>
            Sign in instead
          </Button>
        </div>
        <p className="vantor-muted">
          Sign in instead if you want to use this Mac with your own Vantor account. It then becomes your computer and doesn’t join your company’s
          workspace.
        </p>
      </CardContent>
    </Card>
  );
}
