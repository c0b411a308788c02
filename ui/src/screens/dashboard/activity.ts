// What the activity strip says about the Agents' work on this computer right now.
import type { Result } from '../../bridge';
import type { ActivityStatus, HostControls } from '../../records';

type Usable = ActivityStatus & { activities: NonNullable<ActivityStatus['activities']>; unavailable: string[] };

/** A reply counts only when it carries both lists. */
export function usableActivity(result: Result<ActivityStatus> | null): Usable | null {
  if (!result?.ok) return null;
  const r = result.value;
  return r.activities && r.unavailable ? (r as Usable) : null;
}

export function activityLine(reply: Usable | null): string {
  if (!reply || reply.state === 'unknown') return 'Activity status unavailable';
  if (reply.activities.length > 0) return reply.activities.map((a) => a.label).join(' · ');
  if (reply.paused) return 'Learning from your work is paused';
  return 'No Agent activity right now';
}

const LEARNING = /learning|lesson|apprentice|watch/i;

/** "Stop learning" shows while the Agent learns by watching, by the controls or by what it does. */
export function showsStopLearning(controls: HostControls | null, reply: Usable | null): boolean {
  if (controls?.hostAgentEnabled && controls.apprenticeMode !== 'off') return true;
  return !!reply?.activities.some((a) => LEARNING.test(a.kind));
}

export const STOP_LEARNING_PATCH = { apprenticeMode: 'off', apprenticeUntil: 0, apprenticePausedUntil: 0 } as const;
