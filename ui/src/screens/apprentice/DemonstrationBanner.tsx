// The dashboard's banner while the host agent is on: a procedure waiting for the owner or running,
// or a lesson being recorded, with the copilot or the narration underneath.
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';
import { POLL_PERIODS } from '../../polling';
import { usePolled, useResource } from '../../resources';
import { BANNER_TEXTS, bannerState, readLessons } from './apprentice';
import { CopilotPanel, useRunStatus } from './CopilotPanel';
import { NarrationBlock } from './NarrationBlock';

export function DemonstrationBanner() {
  const run = useRunStatus();
  usePolled('apprentice_lessons', { periodMs: POLL_PERIODS.demonstrationBanner });
  const lessons = useResource('apprentice_lessons', (r) => (r?.ok ? readLessons(r.value) : null));
  const state = bannerState(run, lessons);
  return (
    <div aria-live="polite" className="vantor-live-slot">
      {state && (
        <Card className={state === 'approval' ? 'vantor-card-needs' : undefined} aria-label="Demonstration">
          <CardHeader>
            <CardTitle>{BANNER_TEXTS[state].title}</CardTitle>
            <CardDescription>{BANNER_TEXTS[state].description}</CardDescription>
          </CardHeader>
          <CardContent>
            <hr className="vantor-rule" />
            {state === 'recording' ? <NarrationBlock /> : <CopilotPanel form="banner" />}
          </CardContent>
        </Card>
      )}
    </div>
  );
}
