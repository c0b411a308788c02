// The procedure-copilot window: the copilot panel alone, and nothing of the dashboard.
import { CopilotPanel } from './CopilotPanel';

export function ApprenticeWindow() {
  return (
    <main className="vantor-apprentice">
      <CopilotPanel form="window" />
    </main>
  );
}
