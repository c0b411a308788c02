// "Setup complete": what this Mac is ready for, and where to go from here.
import { AgentPortrait, HostPortrait } from '../../components/Portrait';
import { AsyncButton, Button } from '../../components/ui';
import { callCommand } from '../../commands';
import type { SetupChoices } from '../../storage';
import { isolated } from '../../errors';
import { doneText } from './rules';

export function Done({
  choices,
  agentName,
  label,
  network,
  onDismiss,
}: {
  choices: SetupChoices;
  /** This Mac's Agent, when the host agent was chosen and has one. */
  agentName: string | null;
  label: string;
  /** The private-network ready card, while the network waits. */
  network: React.ReactNode;
  onDismiss: () => void;
}) {
  const withAgent = choices.hostAgent && !!agentName;
  return (
    <div className="vantor-hero">
      {withAgent ? <AgentPortrait name={agentName} label={label} size={88} mood="smile" /> : <HostPortrait size={88} mood="smile" />}
      <span className="vantor-pill vantor-pill-prism">Setup complete</span>
      <h2 className="vantor-hero-title" tabIndex={-1}>
        {withAgent ? `${isolated(label)} works on this Mac` : 'Your Mac is ready'}
      </h2>
      <p>{doneText(withAgent, choices.pods)}</p>
      {network}
      <p className="vantor-actions vantor-hero-actions">
        {withAgent ? (
          <AsyncButton size="lg" onClick={() => callCommand('open_agent_chat_ui', { agent: agentName })}>
            Say hi to {isolated(label)}
          </AsyncButton>
        ) : choices.pods ? (
          <AsyncButton size="lg" onClick={() => callCommand('open_hire_agent_ui')}>
            Make an Agent
          </AsyncButton>
        ) : (
          <AsyncButton size="lg" onClick={() => callCommand('open_coordinator_ui')}>
            Open Vantor
          </AsyncButton>
        )}
        {withAgent && choices.pods && (
          <AsyncButton variant="outline" onClick={() => callCommand('open_hire_agent_ui')}>
            Make another Agent
          </AsyncButton>
        )}
        <Button variant="ghost" onClick={onDismiss}>
          Open Host dashboard
        </Button>
      </p>
      <AsyncButton variant="link" onClick={() => callCommand('open_download_page')}>
        Get the Vantor app for your Mac or phone
      </AsyncButton>
    </div>
  );
}
