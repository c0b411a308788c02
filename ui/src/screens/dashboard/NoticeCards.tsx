// Cards that tell the owner something went wrong outside any screen: leftovers of an earlier
// installation, a background-service update that did not finish, a runtime pack that failed, or
// a status that could not be read.
import { RefreshCw } from 'lucide-react';
import { callCommand } from '../../commands';
import { Details } from '../../components/Sheet';
import { toastSuccess } from '../../components/toasts';
import { AsyncButton, Card, CardContent, CardDescription, CardHeader, CardTitle, TextBlock } from '../../components/ui';
import { isolated, serviceErrorText } from '../../errors';
import type { DaemonUpdateFailure, RuntimePackSummary } from '../../records';
import { statusReadFailure } from '../../hostState/classify';
import { refreshAll, refreshStatus, useDashboard } from '../../hostState/data';

export function CleanupWarningCard({ warning }: { warning: string }) {
  return (
    <Card className="vantor-card-needs" aria-labelledby="cleanup-warning-title">
      <CardHeader>
        <CardTitle id="cleanup-warning-title">Temporary files need attention</CardTitle>
        <CardDescription>
          Host could not finish cleaning up an earlier installation. It will try again when you restart Host or retry setup.
        </CardDescription>
      </CardHeader>
      <CardContent>
        <TextBlock label="Cleanup warning">{warning}</TextBlock>
      </CardContent>
    </Card>
  );
}

export function UpdateFailureCard({ failure }: { failure: DaemonUpdateFailure }) {
  const retry = async () => {
    try {
      await callCommand('setup_retry_daemon_update');
      toastSuccess('The Host background service is healthy and current.');
    } finally {
      void refreshAll();
    }
  };
  return (
    <Card className="vantor-card-danger" aria-labelledby="update-failure-title">
      <CardHeader>
        <CardTitle id="update-failure-title">Host update incomplete</CardTitle>
        <CardDescription>
          Vantor Host is installed, but its background service did not finish updating to version{' '}
          <span data-register="operator">{failure.revision.slice(0, 12)}</span>. The previous healthy service was kept when possible.
        </CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
        <div className="vantor-actions">
          <AsyncButton variant="danger" onClick={retry}>
            <RefreshCw aria-hidden="true" />
            Retry Host update
          </AsyncButton>
          <Details summary="Failure details">
            <TextBlock label="Failure details">
              {failure.detail}
              {failure.logPath ? `\n\nStartup log: ${failure.logPath}` : ''}
            </TextBlock>
          </Details>
        </div>
        <p className="vantor-muted">This warning remains until the active components report this exact Host version.</p>
      </CardContent>
    </Card>
  );
}

export function RuntimeFailureCard({ packs }: { packs: readonly RuntimePackSummary[] }) {
  const retry = async () => {
    await callCommand('retry_runtime_packs');
    toastSuccess('Local compute runtimes are verified and ready.');
    void refreshStatus();
  };
  return (
    <Card className="vantor-card-danger" aria-labelledby="runtime-failure-title">
      <CardHeader>
        <CardTitle id="runtime-failure-title">Local compute runtime failed</CardTitle>
        <CardDescription>
          The Host app is current, but one or more separately delivered MLX runtime packs could not be downloaded, verified, or
          installed. Existing healthy runtimes were kept.
        </CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
        <div className="vantor-actions">
          {packs.map((pack, i) => (
            <Details key={`${pack.name}-${i}`} summary={`${isolated(pack.name)} · ${isolated(pack.release)}`}>
              <TextBlock label={`${isolated(pack.name)} failure details`}>{pack.detail || 'No failure detail was recorded.'}</TextBlock>
            </Details>
          ))}
        </div>
        <div className="vantor-actions">
          <AsyncButton variant="danger" onClick={retry}>
            <RefreshCw aria-hidden="true" />
            Retry local compute runtimes
          </AsyncButton>
        </div>
        <p className="vantor-muted">This warning remains until every required pack passes verification.</p>
      </CardContent>
    </Card>
  );
}

/** What a failed read leaves: with an earlier status still shown, the sentence says it is not current. */
const statusReadText = (error: string, kept: boolean) => (kept ? `${STATUS_NOT_READ} ${serviceErrorText(error)}` : serviceErrorText(error));
const STATUS_NOT_READ = 'Vantor Host couldn’t read this computer’s status.';

export function StatusErrorCard({ error, kept = false }: { error: string; kept?: boolean }) {
  return (
    <Card className="vantor-card-danger">
      <CardContent className="vantor-status-error" role="alert">
        {statusReadText(error, kept)}
      </CardContent>
    </Card>
  );
}

/** Inside the setup screens: the last status read failed, and they show the one before it. */
export function StatusReadNote() {
  const { data } = useDashboard();
  const failure = statusReadFailure(data);
  if (failure === null) return null;
  return (
    <p className="vantor-box vantor-box-caution" role="status">
      {statusReadText(failure, true)}
    </p>
  );
}

/** A platform computer whose own status could not be read (yet). */
export function PlatformPlaceholderCard({ error }: { error: string | null }) {
  return (
    <Card aria-labelledby="platform-title">
      <CardHeader>
        <CardTitle id="platform-title">Vantor platform computer</CardTitle>
        <CardDescription>Vantor Fleet Admin manages this computer, so there’s nothing to sign in to or change here.</CardDescription>
      </CardHeader>
      <CardContent>
        <p className="vantor-muted">
          {error ? `Vantor Host couldn’t read this computer’s status. ${serviceErrorText(error)}` : 'Checking this computer’s status…'}
        </p>
      </CardContent>
    </Card>
  );
}
