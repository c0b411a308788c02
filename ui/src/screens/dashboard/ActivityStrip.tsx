// What the Agents are doing on this computer right now, with a way to stop learning at once.
import { useState } from 'react';
import { errorText } from '../../bridge';
import { toastError } from '../../components/toasts';
import { Button } from '../../components/ui';
import { controlsStore, useControls } from '../../controls';
import { POLL_PERIODS } from '../../polling';
import { usePolled, useResource } from '../../resources';
import { activityLine, showsStopLearning, STOP_LEARNING_PATCH, usableActivity } from './activity';

export function ActivityStrip() {
  usePolled('host_activity_status', { periodMs: POLL_PERIODS.activityAfterReply, from: 'reply' });
  const reply = useResource('host_activity_status', usableActivity);
  const controls = useControls();
  const [stopping, setStopping] = useState(false);
  const known = controls?.ok ? controls.value : null;

  const stop = async () => {
    setStopping(true);
    try {
      await controlsStore.updateControls(STOP_LEARNING_PATCH);
    } catch (error) {
      toastError(`Could not stop learning. ${errorText(error)}`);
    } finally {
      setStopping(false);
    }
  };

  return (
    <section className="vantor-activity" aria-label="Current computer activity">
      <div className="vantor-activity-main">
        <p className="vantor-activity-line">{activityLine(reply)}</p>
        {reply?.unavailable.map((line, i) => (
          <p key={i} className="vantor-muted vantor-activity-note">
            {line}
          </p>
        ))}
      </div>
      {showsStopLearning(known, reply) && (
        <Button variant="outline" size="sm" disabled={!known || stopping} onClick={() => void stop()}>
          {stopping ? 'Stopping…' : 'Stop learning'}
        </Button>
      )}
    </section>
  );
}
