// Who is signed in on this computer, how to sign in, and what needs the owner's account.
import { Apple, Globe, Mail } from 'lucide-react';
import type { ReactNode } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { toastError } from '../../components/toasts';
import { AsyncButton, Button, Card, CardContent, CardHeader, CardTitle, Spinner, StatusPill } from '../../components/ui';
import { signIn, useSignInWaiting } from '../../signIn';
import { settingsRefused } from '../../hostState/classify';
import { useDashboard } from '../../hostState/data';
import { stillHostingPill } from './account';
import { SignInWaiting } from './SignInWaiting';

const PROVIDERS = [
  { id: 'google', label: 'Google', Icon: Globe, variant: 'default' },
  { id: 'apple', label: 'Apple', Icon: Apple, variant: 'outline' },
  { id: 'email', label: 'Email', Icon: Mail, variant: 'outline' },
] as const;

function Block({ children }: { children: ReactNode }) {
  return <div className="vantor-stack vantor-account-block">{children}</div>;
}

export function AccountCard({ setupShows = false, managedMode = false }: { setupShows?: boolean; managedMode?: boolean }) {
  const { derived: d, refreshAll, refreshStatus } = useDashboard();
  const waiting = useSignInWaiting();
  const s = d.status;
  // A command button runs its command, then everything is read again.
  const run = (command: () => Promise<unknown>) => async () => {
    await command();
    await refreshAll();
  };

  let body: ReactNode;
  if (!s) {
    body = <p className="vantor-muted">Loading…</p>;
  } else {
    const revoked = s.authState === 'revoked';
    const enabled = PROVIDERS.filter((p) => s.providers[p.id]);
    body = (
      <>
        {s.signedIn ? (
          <Block>
            <div className="vantor-actions">
              <StatusPill tone="on">Signed in</StatusPill>
              <bdi>{s.email}</bdi>
            </div>
            <div>
              <AsyncButton variant="danger" onClick={run(() => callCommand('sign_out'))}>
                Sign out
              </AsyncButton>
            </div>
          </Block>
        ) : setupShows ? (
          <p>
            {s.sessionExpired
              ? 'Your sign-in expired — use the setup steps below to sign in again.'
              : 'Not signed in — use the setup steps below.'}
          </p>
        ) : (
          <Block>
            {s.sessionExpired ? (
              <p className="vantor-actions">
                <StatusPill tone="warn">Sign-in expired</StatusPill>
                <span>Sign in again to keep managing this Host.</span>
              </p>
            ) : (
              <p>
                {managedMode
                  ? 'This is a company computer, so it runs without anyone signed in. Sign in only to manage its Agents from here.'
                  : 'Sign in to set up this Mac and manage its Agents.'}
              </p>
            )}
            {enabled.length > 0 ? (
              <div className="vantor-actions">
                {enabled.map(({ id, label, Icon, variant }) => (
                  // The window's one attempt, so both Account cards show the same wait.
                  <Button
                    key={id}
                    variant={variant}
                    disabled={waiting !== null}
                    aria-busy={waiting === id || undefined}
                    onClick={() => void run(() => signIn(id))().catch((error) => toastError(errorText(error)))}
                  >
                    {waiting === id ? <Spinner /> : <Icon aria-hidden="true" />} {label}
                  </Button>
                ))}
              </div>
            ) : (
              <p>Sign-in is temporarily unavailable. Try again shortly.</p>
            )}
            {waiting && <SignInWaiting />}
          </Block>
        )}
        {!s.signedIn && !managedMode && s.hostId && (s.hostedAgents ?? 0) > 0 && (
          <p className="vantor-actions">
            <StatusPill tone="warn">{stillHostingPill(s.hostedAgents ?? 0)}</StatusPill>
            <span>Signing out doesn't stop them — use Stop hosting (signed in, under Advanced) to wind down.</span>
          </p>
        )}
        {s.signedIn && s.enrollment === 'foreign' && !managedMode && !revoked && (
          <Block>
            <div>
              <StatusPill tone="warn">managed by a different account</StatusPill>
            </div>
            <p>
              Remove this Mac from the owning account in Vantor Console. Leave this app open; it will notice the change and offer to connect this account
              automatically. If that account no longer exists, forget the old registration.
            </p>
            <div className="vantor-actions">
              <AsyncButton variant="outline" onClick={refreshStatus}>
                Check again
              </AsyncButton>
              <AsyncButton variant="outline" onClick={run(() => callCommand('forget_enrollment'))}>
                Forget old registration
              </AsyncButton>
            </div>
          </Block>
        )}
        {s.signedIn && !s.hostId && !settingsRefused(s) && !setupShows && (
          <Block>
            <p>This Mac isn't hosting Agents yet.</p>
            <div>
              <AsyncButton onClick={run(() => callCommand('enroll_host', {}))}>Set up this Mac</AsyncButton>
            </div>
          </Block>
        )}
        {!s.daemonRunning && !setupShows && !d.serviceMissing && (
          <p className="vantor-actions">
            <StatusPill tone="warn">host service not running</StatusPill>
            <span>Agents can't be managed until the Host service is back.</span>
          </p>
        )}
        {s.signedIn && (
          <div>
            <AsyncButton
              variant="link"
              onClick={async () => {
                await callCommand('open_coordinator_ui');
                await refreshStatus();
              }}
            >
              Open Vantor
            </AsyncButton>
          </div>
        )}
      </>
    );
  }

  return (
    <Card aria-labelledby="account-title">
      <CardHeader>
        <CardTitle id="account-title">Account</CardTitle>
      </CardHeader>
      <CardContent className="vantor-stack">{body}</CardContent>
    </Card>
  );
}
