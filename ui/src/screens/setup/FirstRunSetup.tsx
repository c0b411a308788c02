// The first run on a Mac, as one card of the dashboard: choose what the Mac does, sign in, let the
// Host components install, approve each macOS prompt, set up what was chosen, and finish.
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { HostPortrait } from '../../components/Portrait';
import { toastError } from '../../components/toasts';
import { Button, Card, Spinner } from '../../components/ui';
import { deferralFromEnrollReply, setupFailure, type DeferralState, type FriendlyError } from '../../errors';
import { EVENTS, useEvent } from '../../events';
import { ownershipClass, readyToConnect } from '../../hostState/classify';
import { refreshEnvironments, refreshImage, refreshPermissions, useDashboard } from '../../hostState/data';
import { useLastStatus } from '../../hostState/useLastStatus';
import { pause, POLL_PERIODS } from '../../polling';
import type { HostStatus } from '../../records';
import { resources, usePolled, useResource } from '../../resources';
import { hasSetupApprovals, markSetupApprovals, readSetupChoices, wasLocalNetworkAsked, writeSetupChoices } from '../../storage';
import { useHostAgent } from '../hostAgent/useHostAgent';
import { ApprovalsStep } from './Approvals';
import { Choose } from './Choose';
import { Done } from './Done';
import { NetworkReadyCard } from './NetworkReadyCard';
import { ForeignSection, PrepareSection, RecoverableSection, SignInSection } from './Prepare';
import { ProgressBar } from './ProgressBar';
import {
  STEP_LABELS,
  TASKS,
  deferralState,
  effectiveChoices,
  flowSection,
  imageBusy,
  imageProfileState,
  isComplete,
  networkDeferred,
  preparation,
  progress,
  retryTask,
  settingUpText,
  taskConfirmed,
  unconfirmedDetail,
  type Task,
} from './rules';
import { StatusReadNote } from '../dashboard/NoticeCards';
import { HostAgentBox, PodsBox } from './SetUpBoxes';
import { initialSetupState, nextStart, offersTurnOn, setupReducer, type Provider, type SetupAction, type SetupState } from './setupState';
import { useSetupImage } from './useSetupImage';
import { Welcome } from './Welcome';
import './setup.css';

export interface FirstRunSetupProps {
  companyComputer: boolean;
  onSignIn: (provider: Provider) => Promise<void>;
  onRefresh: () => Promise<void>;
  onDismiss: () => void;
}

/** How many setup cards this page has shown. */
let setupCardsShown = 0;

export function FirstRunSetup(props: FirstRunSetupProps) {
  const s = useLastStatus();
  return s ? <SetupCard {...props} s={s} /> : null;
}

function SetupCard({ s, companyComputer, onSignIn, onRefresh, onDismiss }: FirstRunSetupProps & { s: HostStatus }) {
  const { derived: d, agentLabel } = useDashboard();
  const [state, rawDispatch] = useReducer(setupReducer, null, () =>
    initialSetupState(s, effectiveChoices(readSetupChoices(), companyComputer), hasSetupApprovals(s.hostId)),
  );
  // The state as the last dispatch left it, so that a start knows at once whether it was taken.
  const current = useRef(state);
  current.current = state;
  /** Dispatches; false when the state ignored the action (a second start of what runs). */
  const dispatch = (action: SetupAction): boolean => {
    const next = setupReducer(current.current, action);
    if (next === current.current) return false;
    current.current = next;
    rawDispatch(action);
    return true;
  };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const [imageBytes, setImageBytes] = useState<number | null>(null);
  const [localNetworkBlocked, setLocalNetworkBlocked] = useState(false);
  const { choices, screen, errors } = state;

  useEffect(() => {
    dispatch({ type: 'approvals-read', done: hasSetupApprovals(s.hostId) });
  }, [s.hostId]);

  const img = useSetupImage(s.daemonRunning);
  const permissions = useResource('glassport_status', (r) => (r?.ok ? r.value : null));
  const agent = useHostAgent({ platform: 'macos-arm64', hostId: s.hostId, signedIn: s.signedIn, enrollment: s.enrollment, vmAgent: d.thisComputersAgent });

  const p = preparation(s, state.tasks, state.enrollDeferral);
  const approved = p.prepared && state.approvalsDone;
  const profile = imageProfileState(img.environments);
  const checking = !img.environmentsLoaded || !img.imageLoaded || profile === 'loading';
  const busy = state.installRunning || imageBusy(img.image);
  const complete = isComplete({
    signedIn: s.signedIn,
    approved,
    choices,
    hostAgentReady: agent.ready,
    environmentsLoaded: img.environmentsLoaded,
    profile,
  });
  const step = progress(s.signedIn, p.prepared, approved, complete);
  const deferred = networkDeferred(s, state.enrollDeferral);
  const deferral = deferralState(s, state.enrollDeferral);
  const owner = ownershipClass(s);
  const hostAgent = { known: !!agent.saved, enabled: agent.enabled, saving: agent.saving, canManage: agent.canManage };

  // ---- Reads and events -------------------------------------------------------------------------
  useEffect(() => {
    if (!s.signedIn || imageBytes !== null) return undefined;
    let gone = false;
    callCommand('linux_image_download_bytes').then(
      (bytes) => !gone && typeof bytes === 'number' && bytes > 0 && setImageBytes(bytes),
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [s.signedIn, imageBytes]);

  useEvent(EVENTS.setupLog, (payload) => {
    const line = payload && typeof payload === 'object' ? (payload as { line?: unknown }).line : undefined;
    if (typeof line === 'string') dispatch({ type: 'log', line });
  });

  useEffect(() => {
    const image = img.image;
    const failed = image.operation !== 'refresh' && image.phase === 'error' && !!image.detail;
    dispatch({ type: 'image', image, vmError: failed ? setupFailure('vm', image.detail) : null });
    if (image.operation !== 'refresh' && image.phase === 'done') void refreshEnvironments().then(onRefresh);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [img.image]);

  usePolled('local_network_access', {
    enabled: img.image.phase === 'preparing' && wasLocalNetworkAsked(),
    periodMs: POLL_PERIODS.localNetworkDuringImage,
    readAtOnce: true,
    onResult: (r) => r.ok && setLocalNetworkBlocked(r.value === 'blocked'),
  });

  // ---- Operations --------------------------------------------------------------------------------
  const runTask = async (task: Task) => {
    if (!dispatch({ type: 'task-started', task })) return;
    let failure: string | null = null;
    let deferralSeen: DeferralState | null | undefined;
    try {
      if (task === 'enroll') {
        deferralSeen = deferralFromEnrollReply(await callCommand('enroll_host', { attachNetwork: false, deferNetworkForApproval: true }));
      } else {
        await callCommand(task === 'lume' ? 'setup_install_lume' : 'setup_install_daemon');
      }
    } catch (error) {
      failure = errorText(error);
    }
    await onRefresh().catch(() => undefined);
    if (failure === null) failure = await unconfirmed(task, deferralSeen === undefined ? current.current.enrollDeferral : deferralSeen);
    dispatch({ type: 'task-settled', task, error: failure === null ? null : setupFailure(task, failure), deferral: deferralSeen });
  };

  /**
   * Waits for a status that confirms what a task did, reading it again a few times with growing
   * waits; the task stays running meanwhile. Null once confirmed, else the diagnostics: a task the
   * status never confirms shows its error and waits for its retry instead of starting again.
   */
  const unconfirmed = async (task: Task, deferral: DeferralState | null): Promise<string | null> => {
    let read = resources.get('host_status');
    for (const wait of [0, ...POLL_PERIODS.taskConfirmWaits]) {
      if (wait > 0) {
        await pause(wait);
        if (!mounted.current) return null;
        read = await resources.refresh('host_status');
      }
      if (read?.ok && taskConfirmed(task, read.value, deferral)) return null;
    }
    return unconfirmedDetail(task, read?.ok ? read.value : null);
  };

  const signIn = async (provider: Provider) => {
    if (!dispatch({ type: 'signin-started', provider })) return;
    let failure: FriendlyError | null = null;
    try {
      await onSignIn(provider);
    } catch (error) {
      failure = setupFailure('signin', errorText(error));
    }
    dispatch({ type: 'signin-settled', error: failure });
  };

  const install = async (automatic = false) => {
    if (!dispatch({ type: 'install-started', automatic })) return;
    img.setImage((image) => ({ ...image, phase: 'checking', receivedBytes: 0, totalBytes: 0, percent: 0, detail: '' }));
    let failure: FriendlyError | null = null;
    try {
      await callCommand('setup_install_linux_environment');
      await onRefresh();
    } catch (error) {
      failure = setupFailure('vm', errorText(error));
    }
    await Promise.all([refreshImage(), refreshEnvironments()]);
    dispatch({ type: 'install-settled', error: failure });
  };

  const turnOnHostAgent = async (pressed: boolean) => {
    dispatch({ type: 'turn-on-started', pressed });
    let failure: FriendlyError | null = null;
    try {
      await agent.turnOn();
    } catch (error) {
      failure = setupFailure('vm', errorText(error));
    }
    dispatch({ type: 'turn-on-settled', error: failure });
  };

  // ---- What runs by itself -----------------------------------------------------------------------
  useEffect(() => {
    dispatch({ type: 'screen-check', complete });
  }, [screen, choices, complete]);

  const connected = readyToConnect(s);
  useEffect(() => {
    dispatch({ type: 'registration', connected, recoverable: owner === 'recoverable' });
  }, [connected, owner]);

  // Decided again after every change, a settled task included; each start changes the state, so
  // the same state never starts anything twice.
  const start = nextStart(state, { s, p, approved, profile, checking, busy, image: img.image, hostAgent });
  const launchedAt = useRef<SetupState | null>(null);
  useEffect(() => {
    if (!start || launchedAt.current === state) return;
    launchedAt.current = state;
    if (start.kind === 'task') void runTask(start.task);
    else if (start.kind === 'install-image') void install(true);
    else void turnOnHostAgent(false);
  });

  // Each new step or screen starts with its heading, for the keyboard and for screen readers.
  const root = useRef<HTMLDivElement>(null);
  const focusHeading = () => root.current?.querySelector<HTMLElement>('h2, h3')?.focus();
  const place = `${screen}:${step.active}`;
  const firstPlace = useRef(place);
  useEffect(() => {
    if (place === firstPlace.current) return;
    firstPlace.current = '';
    focusHeading();
  }, [place]);
  // So does a card that takes an earlier one's place (a sign-in starts the dashboard afresh) when
  // the focus went with the earlier card; the page's first card leaves the focus where it is.
  useLayoutEffect(() => {
    const replaces = setupCardsShown > 0;
    setupCardsShown += 1;
    const active = document.activeElement;
    if (replaces && (!active || active === document.body)) focusHeading();
  }, []);

  // ---- Screens -------------------------------------------------------------------------------------
  const chooseAgain = () => dispatch({ type: 'choose-again' });
  const networkCard = (
    <NetworkReadyCard deferred={deferred} awaitingApproval={deferral === 'approval'} refreshAll={onRefresh} />
  );

  let body: React.ReactNode;
  if (screen === 'welcome') {
    body = (
      <Welcome
        companyComputer={companyComputer}
        onPick={(picked) => dispatch({ type: 'pick', edited: picked })}
        onStart={() => dispatch({ type: 'start' })}
        onDismiss={onDismiss}
      />
    );
  } else if (screen === 'choose') {
    body = (
      <Choose
        companyComputer={companyComputer}
        edited={state.edited}
        imageBytes={imageBytes}
        onEdit={(edited) => dispatch({ type: 'edit', edited })}
        onDismiss={onDismiss}
        onContinue={() => {
          writeSetupChoices(state.edited);
          dispatch({ type: 'continue' });
        }}
      />
    );
  } else if (screen === 'done' && choices) {
    body = (
      <Done
        choices={choices}
        agentName={choices.hostAgent ? agent.agentName : null}
        label={agentLabel(agent.agentName)}
        network={deferred && networkCard}
        onDismiss={onDismiss}
      />
    );
  } else {
    const anyTaskError = TASKS.some((t) => errors[t]);
    const mood = complete
      ? 'smile'
      : !s.signedIn || anyTaskError || errors.vm || (choices?.hostAgent && agent.enabled && !agent.approvalsReady)
        ? 'alert'
        : 'calm';
    const section = flowSection({ s, prepared: p.prepared, approved, choices, checkingImage: checking });
    const firstTaskError = TASKS.map((t) => errors[t]).find(Boolean) ?? null;
    body = (
      <div className="vantor-stack">
        <div className="vantor-setup-head">
          <HostPortrait size={44} mood={mood} />
          <div className="vantor-row-main">
            <h2 className="vantor-setup-heading" tabIndex={-1}>
              Set up Vantor Host
            </h2>
            <p className="vantor-muted">We’ll keep this clear and tell you exactly when you’re needed.</p>
          </div>
          <Button variant="ghost" size="sm" disabled={busy} onClick={onDismiss}>
            {busy ? 'Setup in progress' : 'Host settings'}
          </Button>
        </div>
        <ProgressBar labels={STEP_LABELS} active={step.active} completed={step.completed} />
        {section === 'sign-in' && (
          <SignInSection
            providers={s.providers}
            signingIn={state.signingIn}
            error={errors.signin ?? null}
            unconfirmed={s.sessionUnconfirmed}
            onSignIn={(provider) => void signIn(provider)}
            onRetry={() => signIn(state.lastProvider)}
          />
        )}
        {section === 'foreign' && <ForeignSection onCheckAgain={onRefresh} />}
        {section === 'recoverable' && <RecoverableSection running={state.tasks.enroll === 'running'} error={errors.enroll ?? null} onConnect={() => runTask('enroll')} />}
        {section === 'prepare' && (
          <PrepareSection
            p={p}
            lumeVersion={s.lumeVersion}
            deferral={deferred ? deferral : null}
            log={state.log}
            error={firstTaskError}
            onRetry={async () => {
              const task = retryTask(p);
              if (task) await runTask(task);
            }}
          />
        )}
        {section === 'approvals' && choices && (
          <ApprovalsStep
            choices={choices}
            imageReady={profile === 'ready'}
            networkConfigured={s.networkConfigured}
            networkState={deferral}
            desktopApprovals={choices.hostAgent && agent.saved?.hostAgentAccess !== 'coding'}
            permissions={permissions}
            refreshPermissions={refreshPermissions}
            refreshAll={onRefresh}
            onDeferral={(deferralState) => dispatch({ type: 'deferral', state: deferralState })}
            onContinue={() => {
              markSetupApprovals(s.hostId);
              dispatch({ type: 'approvals-finished' });
            }}
            onChangeChoices={chooseAgain}
          />
        )}
        {section === 'checking' && (
          <p className="vantor-live" role="status">
            <Spinner /> Checking this Mac…
          </p>
        )}
        {section === 'set-up' && choices && (
          <section className="vantor-stack" aria-labelledby="setup-section-title">
            <h3 id="setup-section-title" className="vantor-setup-subheading">
              Setting up this Mac
            </h3>
            <p>
              {settingUpText(choices)}{' '}
              <Button variant="link" onClick={chooseAgain}>
                Change
              </Button>
            </p>
            {deferred && networkCard}
            {choices.hostAgent && (
              <HostAgentBox
                agent={agent}
                label={agentLabel}
                turningOn={state.hostAgentChosenThisRun && state.turnOn !== 'failed'}
                offersTurnOn={offersTurnOn(state, hostAgent)}
                error={choices.pods ? null : (errors.vm ?? null)}
                onTurnOn={() => turnOnHostAgent(true)}
                onTurnOffAnyway={() => void agent.turnOff(true).catch((error) => toastError(errorText(error)))}
              />
            )}
            {choices.pods && (
              <PodsBox
                profile={profile}
                checking={checking}
                busy={busy}
                image={img.image}
                imageBytes={imageBytes}
                localNetworkBlocked={localNetworkBlocked}
                error={errors.vm ?? null}
                onInstall={() => install()}
              />
            )}
          </section>
        )}
      </div>
    );
  }

  return (
    <Card className="vantor-setup" aria-label="Set up Vantor Host">
      <div ref={root} className="vantor-setup-body" data-screen={screen}>
        <StatusReadNote />
        {body}
      </div>
    </Card>
  );
}
