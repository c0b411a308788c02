// The settings navigation, its two sheets, and the Advanced sheet with the rarely needed cards.
import { ChevronRight } from 'lucide-react';
import { Sheet } from '../../components/Sheet';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';
import { useControls } from '../../controls';
import { AccountCard } from '../account/AccountCard';
import { PrivateNetworkDetails } from '../account/PrivateNetworkDetails';
import { RegistrationBlock } from '../account/RegistrationBlock';
import { ComputersForAgents } from '../capacity/ComputersForAgents';
import { HomeNetworkProtectionBlock } from '../capacity/HomeNetworkProtectionBlock';
import { CompanySettingsCard } from '../company/CompanySettingsCard';
import { FactoryUninstallCard } from '../uninstall/FactoryUninstallCard';
import { readSetupChoices, writeSetupChoices } from '../../storage';
import { ActivityStrip } from './ActivityStrip';
import { StatusReadNote } from './NoticeCards';
import { refreshEnvironments, refreshVms, useDashboard, useNetworkResult } from '../../hostState/data';
import { LINUX_IMAGE_PROFILE, isMacHost } from '../../hostState/classify';
import {
  DataHomeCardSlot,
  LocalAiCardSlot,
  OtherComputersCardSlot,
  RecordingsListSlot,
  SpeechCardSlot,
} from './slots';

export type SettingsDialog = 'capacity' | 'compute';

const ROWS: ReadonlyArray<{ id: SettingsDialog; title: string; line: string }> = [
  { id: 'capacity', title: 'Computers for Agents', line: 'Give Agents their own isolated computers' },
  { id: 'compute', title: 'Local AI', line: 'Use this computer for private models and learning' },
];

export function SettingsNav({ onOpen }: { onOpen: (dialog: SettingsDialog) => void }) {
  return (
    <nav className="vantor-settings-nav" aria-label="This computer’s settings">
      <ul>
        {ROWS.map((row) => (
          <li key={row.id}>
            <button type="button" className="vantor-settings-row" onClick={() => onOpen(row.id)}>
              <span className="vantor-row-main">
                <span className="vantor-row-title">{row.title}</span>
                <span className="vantor-row-detail">{row.line}</span>
              </span>
              <ChevronRight aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

/** The sheet of the open settings row. `onForceSetup` runs after "Computers for Agents" sets up. */
export function SettingsSheets({ open, onClose, onForceSetup }: { open: SettingsDialog | null; onClose: () => void; onForceSetup: () => void }) {
  const { derived: d, data } = useDashboard();
  const s = d.status;
  const profiles = data.environments?.ok ? data.environments.value.profiles : [];
  const linuxImageInstalled = !!profiles.find((p) => p.guest_profile === LINUX_IMAGE_PROFILE)?.installed;
  const setUpAgentComputers = () => {
    // On a company computer the host agent is the company's call, never a leftover choice.
    writeSetupChoices({ pods: true, hostAgent: d.companyComputer ? false : (readSetupChoices()?.hostAgent ?? false) });
    onForceSetup();
  };
  return (
    <>
      <Sheet title={ROWS[0].title} notice={<StatusReadNote />} open={open === 'capacity'} onClose={onClose}>
        <div className="vantor-stack">
          {!d.serviceMissing && <ActivityStrip />}
          <ComputersForAgents canManage={!!s?.signedIn && s.enrollment === 'mine'} onSetUp={setUpAgentComputers}>
            {isMacHost(s) && <HomeNetworkProtectionBlock imageInstalled={linuxImageInstalled} />}
          </ComputersForAgents>
        </div>
      </Sheet>
      <Sheet title={ROWS[1].title} notice={<StatusReadNote />} open={open === 'compute'} onClose={onClose}>
        <div className="vantor-stack">
          {!d.serviceMissing && <ActivityStrip />}
          <LocalAiCardSlot key={`${s?.email ?? ''}|${s?.hostId ?? ''}|${s?.signedIn ?? false}`} />
          <SpeechCardSlot dataHomeLocal={s?.cellEligibility?.activeOnThisHost === true} />
        </div>
      </Sheet>
    </>
  );
}

export function AdvancedRow({ onOpen }: { onOpen: () => void }) {
  return (
    <button type="button" className="vantor-advanced-row" onClick={onOpen}>
      <span className="vantor-row-main">Advanced · private network, workspace data, uninstall</span>
      <span className="vantor-muted">Open</span>
      <ChevronRight aria-hidden="true" />
    </button>
  );
}

function TitledCard({ id, title, description, children }: { id: string; title: string; description: string; children: React.ReactNode }) {
  return (
    <Card aria-labelledby={id}>
      <CardHeader>
        <CardTitle id={id}>{title}</CardTitle>
        <CardDescription>{description}</CardDescription>
      </CardHeader>
      <CardContent>{children}</CardContent>
    </Card>
  );
}

export function AdvancedSheet({ open, onClose, onUninstall }: { open: boolean; onClose: () => void; onUninstall: () => void }) {
  const { derived: d, data } = useDashboard();
  const controls = useControls();
  const network = useNetworkResult();
  const s = d.status;
  // A setup record that is there but refused is shown to whoever looks: it may hold a data home here.
  const dataHome =
    s?.cellHosting?.configured === true ||
    !!s?.cellHostingError ||
    (!!s?.signedIn && s.role === 'owner' && s.enrollment === 'mine' && s.daemonRunning);
  const apprenticeMode = controls?.ok ? controls.value.apprenticeMode || 'off' : 'off';
  return (
    <Sheet
      title="Advanced"
      description="Account, registration, workspace data, the private network, and removal. Most people never need these."
      notice={<StatusReadNote />}
      open={open}
      onClose={onClose}
    >
      <div className="vantor-stack">
        {!d.serviceMissing && <ActivityStrip />}
        <AccountCard managedMode={d.managedMode} />
        <CompanySettingsCard controls={controls?.ok ? controls.value : null} companyComputer={d.companyComputer} />
        {d.hostAgentOn && (
          <TitledCard id="demonstrations-title" title="Demonstrations" description="Lessons you recorded for your Agent. They stay on this computer.">
            <RecordingsListSlot apprenticeMode={apprenticeMode} />
          </TitledCard>
        )}
        <TitledCard id="registration-title" title="Registration" description="How this computer is registered with your Vantor account.">
          <RegistrationBlock companyComputer={d.companyComputer} />
        </TitledCard>
        {dataHome && <DataHomeCardSlot status={s} />}
        {network?.ok && network.value.installed && (
          <TitledCard
            id="private-network-title"
            title="Private network"
            description="The encrypted connection between your Agents, this computer, and your private models."
          >
            <PrivateNetworkDetails />
          </TitledCard>
        )}
        <OtherComputersCardSlot
          status={s}
          vms={data.vms}
          environments={data.environments}
          onRefreshEnvironments={async () => {
            await Promise.all([refreshEnvironments(), refreshVms()]);
          }}
        />
        {isMacHost(s) && <FactoryUninstallCard onOpen={onUninstall} />}
      </div>
    </Sheet>
  );
}
