// The sections of the setup before the approvals: sign-in, a registration another account holds
// or that was removed, and the preparation that runs without asking anything.
import { Cable, Cpu, Power } from 'lucide-react';
import { callCommand } from '../../commands';
import { ErrorCard, LiveLog } from '../../components/ErrorCard';
import { HostPortrait } from '../../components/Portrait';
import { TaskRow } from '../../components/rows';
import { AsyncButton, Button, Spinner } from '../../components/ui';
import { deferralSentence, isolated, type DeferralState, type FriendlyError } from '../../errors';
import type { AuthProviders } from '../../records';
import type { Provider } from '../../signIn';
import { SignInWaiting } from '../account/SignInWaiting';
import type { Preparation } from './rules';

const PROVIDERS: ReadonlyArray<{ id: Provider; label: string; primary: boolean }> = [
  { id: 'google', label: 'Continue with Google', primary: true },
  { id: 'apple', label: 'Continue with Apple', primary: false },
  { id: 'email', label: 'Continue with email', primary: false },
];

/** "New to Vantor? Create a free workspace, then come back here and sign in." */
export function SignupLine() {
  return (
    <p className="vantor-muted">
      New to Vantor?{' '}
      <AsyncButton variant="link" onClick={() => callCommand('open_signup_ui')}>
        Create a free workspace
      </AsyncButton>
      , then come back here and sign in.
    </p>
  );
}

export function SignInSection({
  providers,
  signingIn,
  error,
  onSignIn,
  onRetry,
}: {
  providers: AuthProviders;
  signingIn: Provider | null;
  error: FriendlyError | null;
  onSignIn: (provider: Provider) => void;
  onRetry: () => Promise<void>;
}) {
  const enabled = PROVIDERS.filter((p) => providers[p.id]);
  return (
    <section className="vantor-stack" aria-labelledby="setup-section-title">
      <h3 id="setup-section-title" className="vantor-setup-subheading">
        First, connect your account
      </h3>
      <p>Sign in to connect this Mac to your Vantor workspace. Your browser handles sign-in; Vantor Host never sees your password.</p>
      {error ? (
        <ErrorCard error={error} onRetry={onRetry} retryLabel="Sign in again" />
      ) : (
        <>
          {enabled.length > 0 ? (
            <div className="vantor-stack vantor-providers">
              {enabled.map((p) => (
                <Button
                  key={p.id}
                  size={p.primary ? 'lg' : 'md'}
                  variant={p.primary ? 'default' : 'outline'}
                  disabled={signingIn !== null}
                  aria-busy={signingIn === p.id || undefined}
                  onClick={() => onSignIn(p.id)}
                >
                  {signingIn === p.id && <Spinner />}
                  {p.label}
                </Button>
              ))}
            </div>
          ) : (
            <p className="vantor-box vantor-box-caution">Sign-in is temporarily unavailable. Try again shortly.</p>
          )}
          {signingIn && <SignInWaiting />}
          <SignupLine />
        </>
      )}
    </section>
  );
}

export function ForeignSection({ onCheckAgain }: { onCheckAgain: () => Promise<void> }) {
  return (
    <section className="vantor-stack" aria-labelledby="setup-section-title">
      <div className="vantor-setup-box-head">
        <HostPortrait size={44} mood="alert" />
        <h3 id="setup-section-title" className="vantor-setup-subheading">
          This Mac is still registered to another account
        </h3>
      </div>
      <p>Remove it from that account’s Computers page. Keep this window open; Vantor checks automatically and will show the safe transfer step here.</p>
      <p className="vantor-actions">
        <AsyncButton variant="outline" onClick={onCheckAgain}>
          Check again
        </AsyncButton>
      </p>
    </section>
  );
}

export function RecoverableSection({ running, error, onConnect }: { running: boolean; error: FriendlyError | null; onConnect: () => Promise<void> }) {
  return (
    <section className="vantor-stack" aria-labelledby="setup-section-title">
      <h3 id="setup-section-title" className="vantor-setup-subheading">
        Ready to connect this Mac
      </h3>
      <p>
        The previous registration has been removed. Connect this Mac to the account you’re signed into now; existing Agent computers will be preserved.
      </p>
      {error ? (
        <ErrorCard error={error} onRetry={onConnect} />
      ) : (
        <p className="vantor-actions">
          <Button size="lg" disabled={running} aria-busy={running || undefined} onClick={() => void onConnect()}>
            {running && <Spinner />}
            Connect to this account
          </Button>
        </p>
      )}
    </section>
  );
}

export function PrepareSection({
  p,
  lumeVersion,
  deferral,
  log,
  error,
  onRetry,
}: {
  p: Preparation;
  lumeVersion: string | null;
  /** The private network's deferral, when it waits. */
  deferral: DeferralState | null;
  log: readonly string[];
  error: FriendlyError | null;
  onRetry: () => Promise<void>;
}) {
  const engineStatus = p.enroll === 'done' ? p.engine : 'todo';
  const serviceStatus = p.engine === 'done' ? p.service : 'todo';
  return (
    <section className="vantor-stack" aria-labelledby="setup-section-title">
      <h3 id="setup-section-title" className="vantor-setup-subheading">
        Preparing this Mac
      </h3>
      <p>
        Vantor is installing and checking the private Host components. Nothing here needs you. macOS may show a notice that Vantor Host added items that
        run in the background; that’s these. The approvals macOS asks for come next.
      </p>
      {/* A failed task says so beside its mark: the sentence of a running one would claim it still runs. */}
      <div className="vantor-box vantor-tasks">
        <TaskRow
          icon={<Cable />}
          title="Connect to your workspace"
          detail={p.enroll === 'done' ? 'This Mac is securely registered' : p.enroll === 'error' ? 'Registration didn’t finish' : 'Registering this Mac…'}
          note={p.enroll === 'done' && deferral ? deferralSentence(deferral) : undefined}
          status={p.enroll}
        />
        <TaskRow
          icon={<Cpu />}
          title="Install the engine for Agent computers"
          detail={
            p.engine === 'done'
              ? `Engine ${isolated(lumeVersion ?? '')} ready`
              : engineStatus === 'error'
                ? 'Engine install didn’t finish'
                : lumeVersion
                ? `Updating engine ${isolated(lumeVersion)}…`
                : 'Installing the engine that runs Agents here…'
          }
          status={engineStatus}
        />
        <TaskRow
          icon={<Power />}
          title="Start Vantor Host"
          detail={
            p.service === 'done' ? 'Background service healthy' : serviceStatus === 'error' ? 'Host service install didn’t finish' : 'Installing the Host service…'
          }
          status={serviceStatus}
        />
      </div>
      {error ? <ErrorCard error={error} onRetry={onRetry} /> : <LiveLog lines={log} />}
    </section>
  );
}
