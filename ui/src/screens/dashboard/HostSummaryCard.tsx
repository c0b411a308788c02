// The everyday card of this computer: its name, whether all is well, its Agents and its capacity.
import { callCommand } from '../../commands';
import { AsyncButton, Badge, Card, CardContent, CardHeader, CardTitle, StatusDot } from '../../components/ui';
import { useControls } from '../../controls';
import { useDashboard } from '../../hostState/data';
import { capacityLine, summaryDot, summarySentence } from './rules';
import { isolated } from '../../errors';
import { AgentsListSlot, SharingSwitchSlot } from './slots';

export function HostSummaryCard() {
  const { derived: d, data } = useDashboard();
  const controls = useControls();
  const s = d.status;
  const capacity = capacityLine(controls?.ok ? controls.value : null, d.hostAgentOn, d.serviceMissing);
  const title = s?.voice.hostName || `This ${d.noun}`;
  const sentence = summarySentence(d);
  return (
    <Card aria-labelledby="host-summary-title">
      <CardHeader className="vantor-card-header-row">
        <CardTitle id="host-summary-title">
          {isolated(title)} {d.companyComputer && <Badge variant="muted">Company computer</Badge>}
        </CardTitle>
        {s?.signedIn && (
          <AsyncButton variant="link" onClick={() => callCommand('open_coordinator_ui')}>
            Open Vantor
          </AsyncButton>
        )}
      </CardHeader>
      <CardContent className="vantor-stack">
        {sentence !== null && <StatusDot state={summaryDot(d)}>{sentence}</StatusDot>}
        {s && <AgentsListSlot status={s} vms={data.vms} platform={s.platform} />}
        {capacity && <p className="vantor-muted">{capacity}</p>}
        {s?.signedIn && s.enrollment === 'mine' && !d.companyComputer && (
          <SharingSwitchSlot sharingScope={s.sharingScope} canChange={s.canChangeSharing} />
        )}
      </CardContent>
    </Card>
  );
}
