// The Agents that work on this computer, in the host summary: who each one is, what it is doing,
// whose it is, and a look at its screen.
import { askToConfirm, type Result } from '../../bridge';
import { callCommand } from '../../commands';
import { AgentPortrait } from '../../components/Portrait';
import { toastSuccess } from '../../components/toasts';
import { AsyncButton, StatusDot } from '../../components/ui';
import { isolated, serviceErrorText } from '../../errors';
import type { HostStatus, Vm } from '../../records';
import { agentComputers } from '../../vms';
import { settingsRefused } from '../../hostState/classify';
import { refreshVms, useDashboard } from '../../hostState/data';
import { agentAction, agentDetail, agentRowValues, whoseLine, type RowContext } from './agents';

function AgentRow({ row, label, ctx, noun }: { row: Vm; label: string; ctx: RowContext; noun: 'computer' | 'Mac' }) {
  const values = agentRowValues(row, noun);
  const whose = whoseLine(row);
  const detail = agentDetail(row, ctx);
  const action = agentAction(row, ctx);
  const reEnable = async () => {
    const yes = await askToConfirm(
      `Re-enable screen viewing for ${isolated(label)}?\n\nThis restarts the Agent’s computer and may interrupt work in progress. Chat and screen viewing will return after it finishes starting.`,
      'Re-enable screen',
      'warning',
      'Restart & re-enable',
      'Cancel',
    );
    if (!yes) return;
    await callCommand('vm_rebind_vnc', { name: row.name });
    toastSuccess(`Restarting ${isolated(label)} to re-enable their screen…`);
    await refreshVms();
  };
  return (
    <li className="vantor-row vantor-agent-row">
      <AgentPortrait name={row.agent_name || row.name} label={label} mood={values.mood} size={40} />
      <div className="vantor-row-main">
        <span className="vantor-row-title">
          <bdi>{label}</bdi>
        </span>
        <StatusDot state={values.dot} className="vantor-row-detail">
          {values.sentence}
        </StatusDot>
        {whose && <span className="vantor-row-detail">{whose}</span>}
        {detail && <span className="vantor-row-detail">{detail}</span>}
      </div>
      {action === 'look' && (
        <AsyncButton variant="outline" size="sm" aria-label={`Look at ${isolated(label)}'s screen`} onClick={() => callCommand('vm_open_viewer', { name: row.name })}>
          Look
        </AsyncButton>
      )}
      {action === 're-enable' && (
        <AsyncButton variant="outline" size="sm" onClick={reEnable}>
          {/* Named "Re-enable <label>'s screen"; the visible words stay part of the name. */}
          <span>
            Re-enable <span className="vantor-sr-only">{isolated(label)}'s </span>screen
          </span>
        </AsyncButton>
      )}
    </li>
  );
}

export function AgentsList({ status, vms, platform }: { status: HostStatus; vms: Result<Vm[]> | null; platform: string }) {
  const { derived: d, agentLabel } = useDashboard();
  if (!vms) return <p className="vantor-muted">Loading…</p>;
  // A list that could not be read is not an empty one, even while the host service is away.
  if (!vms.ok) return <p className="vantor-muted">{serviceErrorText(vms.error)}</p>;
  const rows = agentComputers(vms.value);
  const ctx: RowContext = { linux: platform.startsWith('linux-'), otherAccount: status.enrollment === 'foreign' };
  return (
    <div className="vantor-stack">
      {rows.length === 0 ? (
        <p className="vantor-muted">
          No Agents here yet.{' '}
          {/* The page that makes one needs this computer's registration, which a refused settings file hides. */}
          {!settingsRefused(status) && (
            <AsyncButton variant="link" onClick={() => callCommand('open_hire_agent_ui')}>
              Make one for this {d.noun}
            </AsyncButton>
          )}
        </p>
      ) : (
        <ul className="vantor-agent-list" aria-label="Agents on this computer">
          {rows.map((row) => (
            <AgentRow key={row.name} row={row} label={agentLabel(row.agent_name)} ctx={ctx} noun={d.noun} />
          ))}
        </ul>
      )}
      <p className="vantor-muted vantor-note">Start, stop, and move Agents from Vantor Console.</p>
    </div>
  );
}
