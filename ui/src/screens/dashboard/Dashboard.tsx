// The root of the main window: it reads the host's state through the data layer and decides what
// the window shows, from the platform view to the everyday cards, in one fixed order.
import { Fragment, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { callCommand } from '../../commands';
import { controlsStore, useControls } from '../../controls';
import { isMacHost, type Flags } from '../../hostState/classify';
import { signIn } from '../../signIn';
import { isSetupCompleted, markSetupCompleted } from '../../storage';
import { AccountCard } from '../account/AccountCard';
import { RemovedRegistrationCard } from '../account/RemovedRegistrationCard';
import { laterRepairNote, type RepairNote } from '../account/RegistrationRepairs';
import { RepairNoteCard } from '../account/RepairNoteCard';
import { SettingsRefusedCard } from '../account/SettingsRefusedCard';
import { CompanyAccessCard } from '../company/CompanyAccessCard';
import { CompanyEnrollmentCard } from '../company/CompanyEnrollmentCard';
import { CompanySettingsCard } from '../company/CompanySettingsCard';
import { CompanySetupCard } from '../company/CompanySetupCard';
import { HostAgentCard } from '../hostAgent/HostAgentCard';
import { LinuxSetupOverlay } from '../linuxSetup/LinuxSetupOverlay';
import { FirstRunSetup } from '../setup/FirstRunSetup';
import { NetworkReadyCard } from '../setup/NetworkReadyCard';
import { UninstallDialog } from '../uninstall/UninstallDialog';
import { ActivityStrip } from './ActivityStrip';
import {
  DashboardContext,
  refreshAll,
  refreshEnvironments,
  refreshImage,
  refreshPermissions,
  refreshStatus,
  refreshVms,
  useDashboardData,
  type DashboardContextValue,
} from '../../hostState/data';
import { Footer } from './Footer';
import { Header } from './Header';
import { HostServiceCard } from './HostServiceCard';
import { HostSummaryCard } from './HostSummaryCard';
import { CleanupWarningCard, PlatformPlaceholderCard, RuntimeFailureCard, StatusErrorCard, UpdateFailureCard } from './NoticeCards';
import { accountLine, firstRunLatches, mainCards, needsAttention, setupShows, shouldMarkCompleted, statusSentence, type MainCard } from './rules';
import { AdvancedRow, AdvancedSheet, SettingsNav, SettingsSheets, type SettingsDialog } from './Settings';
import { PlatformViewSlot, ProcedureBannerSlot } from './slots';

/** A new screen (the setup put aside, or brought back) starts at its top, not where the last one was. */
function useTopOfNewScreen(screen: unknown) {
  const shown = useRef(screen);
  useLayoutEffect(() => {
    if (Object.is(shown.current, screen)) return;
    shown.current = screen;
    if (document.scrollingElement) document.scrollingElement.scrollTop = 0;
  }, [screen]);
}

export function Dashboard() {
  const [signInInstead, setSignInInstead] = useState(false);
  const [setupLatched, setSetupLatched] = useState(false);
  const [setupDismissed, setSetupDismissed] = useState(false);
  const [setupForced, setSetupForced] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [uninstallOpen, setUninstallOpen] = useState(false);
  const [uninstallActive, setUninstallActive] = useState(false);
  const [settingsDialog, setSettingsDialog] = useState<SettingsDialog | null>(null);
  const dashboard = useDashboardData({ signInInstead });
  const { data, derived: d, version } = dashboard;
  const s = d.status;
  const controls = useControls();
  const knownControls = controls?.ok ? controls.value : null;

  // What a registration repair left to say, kept here so that it outlives the card it ran from;
  // where it set the settings file aside stays with every later word until it is dismissed.
  const [repairNote, setRepairNote] = useState<RepairNote | null>(null);
  const [repaired, setRepaired] = useState(false);
  const noteRepair = (next: RepairNote | null) => {
    setRepaired(true);
    setRepairNote((kept) => laterRepairNote(kept, next));
  };
  const noteFlag = repairNote ? (repairNote.failed ? 'failed' : 'kept') : undefined;
  // The setup takes over in the same render as the reply that completes the reads: a render of the
  // dashboard in between would be a screen of its own, seen (and taken for the first) under load.
  const latchesNow = !setupLatched && firstRunLatches(data, d, isSetupCompleted, { repairNote: noteFlag, repaired });
  useEffect(() => {
    if (latchesNow) setSetupLatched(true);
  }, [latchesNow]);
  const flags: Flags = {
    signInInstead,
    setupLatched: setupLatched || latchesNow,
    setupDismissed,
    setupForced,
    uninstallActive,
    repairNote: noteFlag,
    repaired,
  };
  // The account everything below the header belongs to. A signed-in status without an e-mail (the
  // coordinator did not answer who is signed in) is still the same account.
  const account = useRef('');
  if (s && !(s.signedIn && s.email === null)) account.current = s.email ?? '';
  const completedNow = shouldMarkCompleted(d);
  useEffect(() => {
    if (completedNow && s?.hostId) markSetupCompleted(s.hostId);
  }, [completedNow, s?.hostId]);

  useTopOfNewScreen(setupShows(d, flags));

  const openUninstall = () => setUninstallOpen(true);
  const context: DashboardContextValue = {
    ...dashboard,
    flags,
    refreshAll,
    refreshStatus,
    refreshVms,
    refreshPermissions,
    refreshEnvironments,
    refreshImage,
    openUninstall,
    setSignInInstead: () => setSignInInstead(true),
  };

  const forceSetup = () => {
    setSettingsDialog(null);
    setSetupForced(true);
    setSetupDismissed(false);
    setSetupLatched(true);
  };

  const cards: Record<MainCard, () => ReactNode> = {
    'platform-view': () => <PlatformViewSlot platformStatus={data.platformStatus} />,
    'platform-placeholder': () => (
      <PlatformPlaceholderCard
        error={data.platformStatus && data.platformStatus !== 'unsupported' && !data.platformStatus.ok ? data.platformStatus.error : null}
      />
    ),
    'removed-registration': () => (
      <RemovedRegistrationCard linux={d.linux} signedIn={!!s?.signedIn} onUninstall={openUninstall} refreshAll={refreshAll} />
    ),
    'settings-refused': () => (
      <SettingsRefusedCard
        linux={d.linux}
        signedIn={!!s?.signedIn}
        detail={controls && !controls.ok ? controls.error : null}
        onUninstall={openUninstall}
        refreshAll={refreshAll}
        onNote={noteRepair}
      />
    ),
    'repair-note': () =>
      repairNote && (
        <RepairNoteCard
          note={repairNote}
          linux={d.linux}
          signedIn={!!s?.signedIn}
          onNote={noteRepair}
          onDismiss={() => setRepairNote(null)}
          onUninstall={openUninstall}
          refreshAll={refreshAll}
        />
      ),
    'cleanup-warning': () => s?.cleanupWarning && <CleanupWarningCard warning={s.cleanupWarning} />,
    'update-failure': () => s?.daemonUpdateFailure && <UpdateFailureCard failure={s.daemonUpdateFailure} />,
    'runtime-failure': () => <RuntimeFailureCard packs={d.failedPacks} />,
    'company-enrollment': () =>
      s?.companyEnrollment &&
      d.enrollmentStep && (
        <CompanyEnrollmentCard
          step={d.enrollmentStep}
          enrollment={s.companyEnrollment}
          computerName={s.computerName}
          linux={d.linux}
          onCheck={refreshAll}
          onAskAgain={() => callCommand('company_enrollment_again')}
          onSignInInstead={() => setSignInInstead(true)}
        />
      ),
    'company-setup': () =>
      s &&
      d.setupStep && (
        <CompanySetupCard
          step={d.setupStep}
          serviceRunning={s.daemonRunning}
          detail={s.companyEnrollment?.detail ?? ''}
          computerName={s.computerName}
          onSetUp={async (requested) => {
            try {
              await callCommand('setup_company_computer', { requested });
            } finally {
              await refreshAll();
            }
          }}
          onAskToJoin={async () => {
            await callCommand('company_enrollment_again');
            await refreshAll();
          }}
          onSignInInstead={() => setSignInInstead(true)}
        />
      ),
    'company-settings': () => <CompanySettingsCard controls={knownControls} companyComputer={d.companyComputer} />,
    setup: () => {
      const Setup = d.linux ? LinuxSetupOverlay : FirstRunSetup;
      return (
        <Setup
          companyComputer={d.companyComputer}
          onSignIn={async (provider) => {
            await signIn(provider);
            await refreshAll();
          }}
          onRefresh={refreshAll}
          onDismiss={() => setSetupDismissed(true)}
        />
      );
    },
    'status-error': () => data.status && !data.status.ok && <StatusErrorCard error={data.status.error} kept={!!data.keptStatus} />,
    'host-service': () => data.serviceOutage && <HostServiceCard outage={data.serviceOutage} linux={d.linux} refreshAll={refreshAll} />,
    account: () => <AccountCard managedMode={d.managedMode} />,
    'network-ready': () => <NetworkReadyCard deferred linux={d.linux} awaitingApproval={s?.networkState === 'approval'} refreshAll={refreshAll} />,
    'procedure-banner': () => <ProcedureBannerSlot />,
    'host-summary': () => <HostSummaryCard />,
    activity: () => <ActivityStrip />,
    'company-access': () => <CompanyAccessCard controls={knownControls} updateControls={controlsStore.updateControls} />,
    'host-agent': () => s && <HostAgentCard />,
    'settings-nav': () => <SettingsNav onOpen={setSettingsDialog} />,
    'advanced-row': () => <AdvancedRow onOpen={() => setAdvancedOpen(true)} />,
  };

  // Footer "Uninstall…": a Mac with something installed, outside the platform view and a removal.
  const uninstallOffered =
    isMacHost(s) && !d.platformView && !uninstallActive && !(d.serviceMissing && !s?.hostId && !s?.lumeVersion);

  return (
    <DashboardContext.Provider value={context}>
      <UninstallDialog open={uninstallOpen} onClose={() => setUninstallOpen(false)} onActiveChange={setUninstallActive} />
      <div className="vantor-shell" data-setup={setupShows(d, flags) || undefined}>
        <Header line={accountLine(d)} version={version} alert={needsAttention(d)} linux={d.linux} />
        {/* A different account or registration starts everything below the header afresh. */}
        <Fragment key={`${account.current}|${s?.hostId ?? ''}`}>
          <main className="vantor-main" aria-labelledby="host-app-title">
            <p className="vantor-sr-only" role="status">
              {statusSentence(d)}
            </p>
            {mainCards(data, d, flags).map((card) => (
              <Fragment key={card}>{cards[card]()}</Fragment>
            ))}
          </main>
          <AdvancedSheet
            open={advancedOpen}
            onClose={() => setAdvancedOpen(false)}
            onUninstall={() => {
              setAdvancedOpen(false);
              openUninstall();
            }}
          />
          <SettingsSheets open={settingsDialog} onClose={() => setSettingsDialog(null)} onForceSetup={forceSetup} />
        </Fragment>
        <Footer version={version} onUninstall={uninstallOffered ? openUninstall : null} />
      </div>
    </DashboardContext.Provider>
  );
}
