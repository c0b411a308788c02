// The setup's steps, with the current one marked, announced as "step n of m".
import { Check } from 'lucide-react';

export function ProgressBar({ labels, active, completed }: { labels: readonly string[]; active: number; completed: number }) {
  const total = labels.length;
  return (
    <>
      <ol className="vantor-progress-steps" aria-label={`Setup progress: step ${active} of ${total}`}>
        {labels.map((label, i) => {
          const n = i + 1;
          const state = n <= completed ? 'done' : n === active ? 'active' : 'todo';
          return (
            <li key={label} data-state={state} aria-current={n === active ? 'step' : undefined}>
              <span className="vantor-progress-dot" aria-hidden="true">
                {state === 'done' ? <Check /> : n}
              </span>
              <span>{label}</span>
            </li>
          );
        })}
      </ol>
      <p className="vantor-sr-only" role="status">
        Setup step {active} of {total}.
      </p>
    </>
  );
}
