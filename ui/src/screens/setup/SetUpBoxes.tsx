// "Setting up this Mac": this Mac as an Agent, and the Linux image its Agent computers copy.
import { Boxes, Check, Monitor } from 'lucide-react';
import type { ReactNode } from 'react';
import { callCommand } from '../../commands';
import { ErrorCard } from '../../components/ErrorCard';
import { AgentPortrait } from '../../components/Portrait';
import { AsyncButton, Button, Spinner } from '../../components/ui';
import { isLocalNetworkBlock, isolated, type FriendlyError } from '../../errors';
import { gigabytes } from '../../format';
import type { EnvironmentInstallStatus } from '../../records';
import { HostAgentChecklist } from '../hostAgent/Checklist';
import { PausePanel } from '../hostAgent/PausePanel';
import type { HostAgentState } from '../hostAgent/useHostAgent';
import { PODS_TITLE } from './ChoiceCards';
import { installLabel, podsLine, type ProfileState } from './rules';

const openLocalNetworkSettings = () => callCommand('open_privacy_settings', { pane: 'local_network' });

export function HostAgentBox({
  agent,
  label,
  turningOn,
  offersTurnOn,
  error,
  onTurnOn,
  onTurnOffAnyway,
}: {
  agent: HostAgentState;
  label: (name: string | null) => string;
  /** Chosen in this run and started by itself, not failed. */
  turningOn: boolean;
  /** Nothing turns it on by itself: the owner's press does. */
  offersTurnOn: boolean;
  /** A failed turn-on, shown here when no Linux image box shows it. */
  error: FriendlyError | null;
  onTurnOn: () => Promise<void>;
  onTurnOffAnyway: () => void;
}) {
  const name = agent.agentName;
  const line = agent.ready
    ? `${isolated(label(name))} is ready to work here.`
    : agent.enabled
      ? 'Preparing the software, approvals, and the Agent.'
      : agent.saving || turningOn
        ? 'Turning on the switch…'
        : 'Turn the switch on in Host settings, or choose again.';
  return (
    <section className="vantor-box vantor-stack" aria-labelledby="setup-host-agent-title">
      <div className="vantor-setup-box-head">
        {name ? (
          <AgentPortrait name={name} label={label(name)} size={40} mood={agent.ready ? 'smile' : 'think'} />
        ) : (
          <span className="vantor-tile" aria-hidden="true">
            <Monitor />
          </span>
        )}
        <div className="vantor-row-main">
          <h3 id="setup-host-agent-title" className="vantor-row-title">
            This Mac as an Agent
          </h3>
          <p className="vantor-row-detail">{line}</p>
        </div>
        {agent.ready && <Check className="vantor-setup-check" aria-label="Ready" />}
      </div>
      {agent.enabled && !agent.ready && <HostAgentChecklist agent={agent} label={label} />}
      <PausePanel pause={agent.pause} label={label} onTurnOffAnyway={onTurnOffAnyway} onKeepOn={agent.cancelTurnOff} />
      {!agent.canManage && <p className="vantor-muted">Connect this Mac to your account first; the switch turns on automatically afterwards.</p>}
      {error ? (
        <ErrorCard error={error} onRetry={onTurnOn} />
      ) : (
        offersTurnOn && (
          <p className="vantor-actions">
            <AsyncButton onClick={onTurnOn}>Turn on “Use this Mac as an Agent”</AsyncButton>
          </p>
        )
      )}
    </section>
  );
}

export function PodsBox({
  profile,
  checking,
  busy,
  image,
  imageBytes,
  localNetworkBlocked,
  error,
  onInstall,
}: {
  profile: ProfileState;
  checking: boolean;
  busy: boolean;
  image: EnvironmentInstallStatus;
  imageBytes: number | null;
  localNetworkBlocked: boolean;
  error: FriendlyError | null;
  onInstall: () => Promise<void>;
}) {
  const ready = profile === 'ready';
  const showsProgress = busy && (image.phase === 'download' || image.phase === 'preparing');
  const percent = image.percent === null ? null : Math.round(image.percent);
  return (
    <section className="vantor-box vantor-stack" aria-labelledby="setup-pods-title">
      <div className="vantor-setup-box-head">
        <span className="vantor-tile" aria-hidden="true">
          {busy || checking ? <Spinner /> : <Boxes />}
        </span>
        <div className="vantor-row-main">
          <h3 id="setup-pods-title" className="vantor-row-title">
            {PODS_TITLE}
          </h3>
          <p className="vantor-row-detail">{podsLine({ profile, checking, busy, image, imageBytes })}</p>
        </div>
        {ready && <Check className="vantor-setup-check" aria-label="Ready" />}
      </div>
      {showsProgress && (
        <div className="vantor-box vantor-stack">
          <p className="vantor-row-title">
            {image.phase === 'download' ? 'Downloading the signed Ubuntu image' : 'Download complete · preparing the Linux image'}
            {percent !== null && ` · ${percent}%`}
          </p>
          <progress
            className="vantor-progress"
            max={100}
            value={percent === null ? undefined : Math.min(100, Math.max(0, percent))}
            aria-label="Ubuntu image download"
          />
          {image.receivedBytes !== null && image.totalBytes !== null && (
            <p className="vantor-muted">
              {gigabytes(image.receivedBytes)} of {gigabytes(image.totalBytes)}
            </p>
          )}
          {image.phase === 'download' && image.detail && <p className="vantor-warn-text">{image.detail}</p>}
          {image.phase === 'preparing' && localNetworkBlocked && (
            <LocalNetworkHint>
              macOS is blocking Vantor Host from reaching the Linux computer. Choose Allow if macOS is asking, or turn on Vantor Host in System Settings ›
              Privacy &amp; Security › Local Network.
            </LocalNetworkHint>
          )}
        </div>
      )}
      {error ? (
        <ErrorCard
          error={error}
          onRetry={onInstall}
          retryLabel={profile === 'reconnect' ? 'Try reconnecting again' : 'Try again'}
          extra={
            isLocalNetworkBlock(error) && (
              <AsyncButton variant="outline" size="sm" onClick={openLocalNetworkSettings}>
                Open Local Network settings
              </AsyncButton>
            )
          }
        />
      ) : (
        !ready && (
          <p className="vantor-actions">
            <Button size="lg" disabled={busy || checking} onClick={() => void onInstall()}>
              {installLabel({ checking, busy, image, profile })}
            </Button>
          </p>
        )
      )}
    </section>
  );
}

function LocalNetworkHint({ children }: { children: ReactNode }) {
  return (
    <div className="vantor-box vantor-box-caution vantor-stack">
      <p>{children}</p>
      <p className="vantor-actions">
        <AsyncButton variant="outline" size="sm" onClick={openLocalNetworkSettings}>
          Open Local Network settings
        </AsyncButton>
      </p>
    </div>
  );
}
