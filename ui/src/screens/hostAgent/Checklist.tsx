// The three things a host agent waits for: its software, the desktop approvals and the Agent.
import { AsyncButton } from '../../components/ui';
import { HostPortrait } from '../../components/Portrait';
import { StatusRow } from '../../components/rows';
import { agentRow, approvalsRow, softwareRow } from './hostAgent';
import type { HostAgentState } from './useHostAgent';

export function HostAgentChecklist({ agent, label }: { agent: HostAgentState; label: (name: string | null) => string }) {
  const software = softwareRow(agent.software);
  const approvals = approvalsRow(agent.saved, agent.approvals, agent.linux);
  const creation = agentRow(agent.creation, agent.agentName, label(agent.agentName));
  return (
    <div className="vantor-box vantor-checklist" role="list" aria-label="What this computer needs">
      <div role="listitem">
        <StatusRow
          {...software}
          action={
            software.retry && (
              <AsyncButton variant="outline" size="sm" onClick={agent.prepare}>
                Try again
              </AsyncButton>
            )
          }
        />
      </div>
      <div role="listitem">
        <StatusRow
          {...approvals}
          guide={<HostPortrait size={32} mood={approvals.ok ? 'smile' : 'alert'} />}
          action={
            approvals.action && (
              <AsyncButton variant="outline" size="sm" onClick={agent.requestApprovals}>
                {approvals.action}
              </AsyncButton>
            )
          }
        />
      </div>
      <div role="listitem">
        <StatusRow
          {...creation}
          action={
            creation.retry && (
              <AsyncButton variant="outline" size="sm" onClick={async () => agent.retryCreation()}>
                Try again
              </AsyncButton>
            )
          }
        />
      </div>
    </div>
  );
}
