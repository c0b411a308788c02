// The procedure-copilot window. Its panel is built on top of this frame; until then the window
// shows who it belongs to and nothing of the dashboard.
import { HostPortrait } from '../components/Portrait';

export function ApprenticeWindow() {
  return (
    <main className="vantor-apprentice" aria-labelledby="apprentice-title">
      <header className="vantor-apprentice-head">
        <HostPortrait size={28} />
        <h1 id="apprentice-title">Procedure copilot</h1>
      </header>
    </main>
  );
}
