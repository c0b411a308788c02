// "Use this computer as an Agent" on the dashboard: the switch, what the Agent still waits for,
// and the pause that turning it off starts.
import { askToConfirm, errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { AgentPortrait } from '../../components/Portrait';
import { Switch } from '../../components/Switch';
import { toastError, toastSuccess } from '../../components/toasts';
import { AsyncButton, Badge, Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';
import { isolated, serviceErrorText } from '../../errors';
import { CompanyNote } from '../company/CompanyNote';
import { useDashboard } from '../../hostState/data';
import { HostAgentChecklist } from './Checklist';
import { cardLine, companyTurnedOff, hostAgentBadge, turnOffQuestion } from './hostAgent';
import { PausePanel } from './PausePanel';
import { useHostAgent } from './useHostAgent';
import './hostAgent.css';

const COMPANY_NOTE_ID = 'host-agent-company';

function observedAt(seconds: number): string {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
}

export function HostAgentCard() {
  const { derived: d, agentLabel } = useDashboard();
  const s = d.status;
  const agent = useHostAgent({
    platform: s?.platform ?? '',
    hostId: s?.hostId ?? null,
    signedIn: !!s?.signedIn,
    enrollment: s?.enrollment ?? '',
    vmAgent: d.thisComputersAgent,
  });
  const { saved, enabled, agentName } = agent;
  const turnedOff = companyTurnedOff(saved);
  const label = agentLabel(agentName);
  const badge = hostAgentBadge(agent);

  const turnOff = async (force: boolean) => {
    const result = await agent.turnOff(force);
    if (result !== 'off') return;
    toastSuccess(
      force ? 'This computer is no longer an Agent. Vantor will finish pausing it when it can.' : 'This computer is no longer an Agent. All remote access is off.',
    );
  };
  const change = async (on: boolean) => {
    try {
      if (on) {
        if (turnedOff) return;
        await agent.turnOn();
        toastSuccess('This computer can now be an Agent. Preparing it…');
        return;
      }
      if (agentName) {
        const confirmed = await askToConfirm(turnOffQuestion(label), 'Stop using this computer as an Agent?', 'warning', 'Turn off', 'Keep on');
        if (!confirmed) return;
      }
      await turnOff(false);
    } catch (error) {
      toastError(errorText(error));
    }
  };

  const disabled = !saved || agent.saving || !agent.canManage || agent.pause.kind === 'stuck' || (turnedOff && !enabled);
  return (
    <Card id="host-agent" className={agent.canManage ? 'vantor-card-prism' : undefined} aria-labelledby="host-agent-title">
      <CardHeader className="vantor-host-agent-head">
        {agentName && enabled && <AgentPortrait name={agentName} label={label} size={40} mood={agent.ready ? 'calm' : 'think'} />}
        <div>
          <CardTitle id="host-agent-title">Use this computer as an Agent</CardTitle>
          <CardDescription>{cardLine(enabled, agentName, label, agent.linux)}</CardDescription>
        </div>
        <div className="vantor-host-agent-switch">
          <Switch
            checked={enabled}
            disabled={disabled}
            aria-label="Use this computer as an Agent"
            aria-describedby={turnedOff ? COMPANY_NOTE_ID : undefined}
            onCheckedChange={(on) => void change(on)}
          />
          {badge && <Badge variant={badge.variant}>{badge.text}</Badge>}
        </div>
      </CardHeader>
      <CardContent className="vantor-stack">
        {!agent.controls ? (
          <p className="vantor-muted">Loading…</p>
        ) : !agent.controls.ok ? (
          <p className="vantor-error-text">{serviceErrorText(agent.controls.error)}</p>
        ) : (
          <>
            {turnedOff && <CompanyNote id={COMPANY_NOTE_ID} kind="turned-off" />}
            {!agent.canManage && !turnedOff && <p className="vantor-muted">Sign in and connect this computer to your account to change this.</p>}
            {enabled && !agent.ready && <HostAgentChecklist agent={agent} label={agentLabel} />}
            {enabled && agentName && (
              <p className="vantor-actions">
                <AsyncButton variant="outline" size="sm" onClick={() => callCommand('open_agent_settings_ui', { agent: agentName })}>
                  Agent settings
                </AsyncButton>
              </p>
            )}
            <PausePanel
              pause={agent.pause}
              label={agentLabel}
              onTurnOffAnyway={() => void turnOff(true).catch((error) => toastError(errorText(error)))}
              onKeepOn={agent.cancelTurnOff}
            />
            {saved!.observationActivity.map(
              (entry, i) =>
                entry.lastObservedAt !== null && (
                  <p key={i} className="vantor-muted">
                    {isolated(agentLabel(entry.agent))} last observed this computer at {observedAt(entry.lastObservedAt)}.
                  </p>
                ),
            )}
          </>
        )}
      </CardContent>
    </Card>
  );
}
