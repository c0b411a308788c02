// What happens while this computer's Agent is being paused, and the way out when it does not end.
import { AlertTriangle } from 'lucide-react';
import { Button, Spinner } from '../../components/ui';
import { pauseLabel, type Pause } from './hostAgent';

const sentenceStart = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function PausePanel({
  pause,
  label,
  onTurnOffAnyway,
  onKeepOn,
}: {
  pause: Pause;
  label: (name: string) => string;
  onTurnOffAnyway: () => void;
  onKeepOn: () => void;
}) {
  if (pause.kind === 'idle') return null;
  const who = pauseLabel(pause, label);
  if (pause.kind === 'saving') {
    return (
      <div className="vantor-box vantor-pause" role="status">
        <Spinner />
        <div>
          <p>Saving {who}’s memory before turning off…</p>
          <p className="vantor-muted">This can take a few minutes. Remote access ends as soon as it is saved.</p>
        </div>
      </div>
    );
  }
  if (pause.kind === 'retrying') {
    return (
      <p className="vantor-muted" role="status">
        {sentenceStart(who)} is not paused yet. {pause.message}
      </p>
    );
  }
  return (
    <div className="vantor-box vantor-box-caution vantor-pause" role="alert">
      <AlertTriangle aria-hidden="true" />
      <div className="vantor-stack">
        <p className="vantor-box-title">{sentenceStart(who)} is not paused yet</p>
        <p>
          {pause.message} If you turn off now, remote access ends immediately and any memory since the last save stays on this computer until you turn
          the switch back on.
        </p>
        <div className="vantor-actions">
          <Button variant="danger" size="sm" onClick={onTurnOffAnyway}>
            Turn off anyway
          </Button>
          <Button variant="outline" size="sm" onClick={onKeepOn}>
            Keep on
          </Button>
        </div>
      </div>
    </div>
  );
}
