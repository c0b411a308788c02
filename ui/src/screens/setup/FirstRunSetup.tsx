// The first run on a Mac, as one card of the dashboard: choose what the Mac does, sign in, let the
// Host components install, approve each macOS prompt, set up what was chosen, and finish.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { HostPortrait } from '../../components/Portrait';
import { toastError } from '../../components/toasts';
import { Button, Card, Spinner } from '../../components/ui';
import { deferralFromEnrollReply, setupFailure, type DeferralState, type FriendlyError, type SetupStep } from '../../errors';
import { EVENTS, useEvent } from '../../events';
import { POLL_PERIODS, usePoll } from '../../polling';
import type { HostStatus } from '../../records';
import { useResource } from '../../resources';
import { hasSetupApprovals, markSetupApprovals, readSetupChoices, wasLocalNetworkAsked, writeSetupChoices, type SetupChoices } from '../../storage';
import { refreshEnvironments, refreshImage, refreshPermissions, useDashboard } from '../dashboard/data';
import { ownershipClass, readyToConnect } from '../dashboard/rules';
import { useHostAgent } from '../hostAgent/useHostAgent';
import { ApprovalsStep } from './Approvals';
import { Choose } from './Choose';
import { Done } from './Done';
import { NetworkReadyCard } from './NetworkReadyCard';
import { ForeignSection, PrepareSection, RecoverableSection, SignInSection, type Provider } from './Prepare';
import { ProgressBar } from './ProgressBar';
import {
  STEP_LABELS,
  TASKS,
  deferralState,
  effectiveChoices,
  flowSection,
  imageBusy,
  imageProfileState,
  initialScreen,
  isComplete,
  networkDeferred,
  nextPrepareTask,
  preparation,
  progress,
  retryTask,
  settingUpText,
  type Screen,
  type Task,
  type TaskStates,
} from './rules';
import { HostAgentBox, PodsBox } from './SetUpBoxes';
import { useLastStatus } from './useLastStatus';
import { useSetupImage } from './useSetupImage';
import { Welcome } from './Welcome';
import './setup.css';

export interface FirstRunSetupProps {
  companyComputer: boolean;
  onSignIn: (provider: Provider) => Promise<void>;
  onRefresh: () => Promise<void>;
  onDismiss: () => void;
}

export function FirstRunSetup(props: FirstRunSetupProps) {
  const s = useLastStatus();
  return s ? <SetupCard {...props} s={s} /> : null;
}

type Errors = Partial<Record<SetupStep, FriendlyError>>;
const without = (errors: Errors, step: SetupStep): Errors => {
  if (!errors[step]) return errors;
  const next = { ...errors };
  delete next[step];
  return next;
};
const LOG_LINES = 60;
const NO_TASKS: TaskStates = { enroll: 'todo', lume: 'todo', daemon: 'todo' };

function SetupCard({ s, companyComputer, onSignIn, onRefresh, onDismiss }: FirstRunSetupProps & { s: HostStatus }) {
  const { derived: d, agentLabel } = useDashboard();
  const [choices, setChoices] = useState<SetupChoices | null>(() => effectiveChoices(readSetupChoices(), companyComputer));
  const [screen, setScreen] = useState<Screen>(() => initialScreen(s, choices));
  const [edited, setEdited] = useState<SetupChoices>(() => choices ?? { hostAgent: false, pods: true });
  const [imageBytes, setImageBytes] = useState<number | null>(null);
  const [tasks, setTasks] = useState<TaskStates>(NO_TASKS);
  const [errors, setErrors] = useState<Errors>({});
  const [signingIn, setSigningIn] = useState<Provider | null>(null);
  const lastProvider = useRef<Provider>('google');
  const [log, setLog] = useState<string[]>([]);
  const [enrollDeferral, setEnrollDeferral] = useState<DeferralState | null>(null);
  const [approvalsDone, setApprovalsDone] = useState(() => hasSetupApprovals(s.hostId));
  const [approvalsThisRun, setApprovalsThisRun] = useState(false);
  const [hostAgentChosenThisRun, setHostAgentChosenThisRun] = useState(false);
  const [localNetworkBlocked, setLocalNetworkBlocked] = useState(false);
  // Single-flight marks: what runs is never started twice by a second press or a re-render.
  const running = useRef<Task | 'signin' | null>(null);
  const installing = useRef(false);
  // A status read that left before the install began says "idle": the install stays busy until its
  // command answers, whatever such a read says.
  const [installRunning, setInstallRunning] = useState(false);
  const imageInstallStarted = useRef(false);
  const turnOnStarted = useRef(false);

  useEffect(() => setApprovalsDone(hasSetupApprovals(s.hostId)), [s.hostId]);

  const img = useSetupImage(s.daemonRunning);
  const permissions = useResource('glassport_status', (r) => (r?.ok ? r.value : null));
  const agent = useHostAgent({ platform: 'macos-arm64', hostId: s.hostId, signedIn: s.signedIn, enrollment: s.enrollment, vmAgent: d.thisComputersAgent });

  const p = preparation(s, tasks, enrollDeferral);
  const approved = p.prepared && approvalsDone;
  const profile = imageProfileState(img.environments);
  const checking = !img.environmentsLoaded || !img.imageLoaded || profile === 'loading';
  const busy = installRunning || imageBusy(img.image);
  const complete = isComplete({
    signedIn: s.signedIn,
    approved,
    choices,
    hostAgentReady: agent.ready,
    environmentsLoaded: img.environmentsLoaded,
    profile,
  });
  const step = progress(s.signedIn, p.prepared, approved, complete);
  const deferred = networkDeferred(s, enrollDeferral);
  const deferral = deferralState(s, enrollDeferral);
  const owner = ownershipClass(s);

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
    if (typeof line === 'string') setLog((lines) => [...lines, line].slice(-LOG_LINES));
  });

  useEffect(() => {
    const image = img.image;
    if (image.operation === 'refresh') return;
    if (image.phase === 'error' && image.detail) setErrors((e) => ({ ...e, vm: setupFailure('vm', image.detail) }));
    else if (imageBusy(image)) setErrors((e) => without(e, 'vm'));
    else if (image.phase === 'done') void refreshEnvironments().then(onRefresh);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [img.image]);

  usePoll(img.image.phase === 'preparing' && wasLocalNetworkAsked(), {
    run: () => callCommand('local_network_access'),
    periodMs: POLL_PERIODS.localNetworkDuringImage,
    onResult: (o) => o.ok && setLocalNetworkBlocked(o.value === 'blocked'),
  });

  // ---- Operations --------------------------------------------------------------------------------
  const runTask = async (task: Task) => {
    if (running.current) return;
    running.current = task;
    setLog([]);
    setErrors((e) => without(e, task));
    setTasks((t) => ({ ...t, [task]: 'running' }));
    let failure: string | null = null;
    try {
      if (task === 'enroll') {
        const reply = await callCommand('enroll_host', { attachNetwork: false, deferNetworkForApproval: true });
        setEnrollDeferral(deferralFromEnrollReply(reply));
      } else {
        await callCommand(task === 'lume' ? 'setup_install_lume' : 'setup_install_daemon');
      }
    } catch (error) {
      failure = errorText(error);
    }
    await onRefresh().catch(() => undefined);
    setTasks((t) => ({ ...t, [task]: failure === null ? 'done' : 'error' }));
    if (failure !== null) setErrors((e) => ({ ...e, [task]: setupFailure(task, failure) }));
    running.current = null;
  };

  const signIn = async (provider: Provider) => {
    if (running.current) return;
    running.current = 'signin';
    setErrors((e) => without(e, 'signin'));
    lastProvider.current = provider;
    setSigningIn(provider);
    try {
      await onSignIn(provider);
    } catch (error) {
      setErrors((e) => ({ ...e, signin: setupFailure('signin', errorText(error)) }));
    } finally {
      running.current = null;
      setSigningIn(null);
    }
  };

  const install = async () => {
    if (installing.current) return;
    installing.current = true;
    setInstallRunning(true);
    img.setImage((image) => ({ ...image, phase: 'checking', receivedBytes: 0, totalBytes: 0, percent: 0, detail: '' }));
    setErrors((e) => without(e, 'vm'));
    try {
      await callCommand('setup_install_linux_environment');
      await onRefresh();
    } catch (error) {
      setErrors((e) => ({ ...e, vm: setupFailure('vm', errorText(error)) }));
    } finally {
      await Promise.all([refreshImage(), refreshEnvironments()]);
      installing.current = false;
      setInstallRunning(false);
    }
  };

  const turnOnHostAgent = async () => {
    turnOnStarted.current = true;
    try {
      await agent.turnOn();
    } catch (error) {
      // The error first: the mark alone would let the automatic turn-on try again at once.
      setErrors((e) => ({ ...e, vm: setupFailure('vm', errorText(error)) }));
      turnOnStarted.current = false;
    }
  };

  // ---- What runs by itself -----------------------------------------------------------------------
  useEffect(() => {
    if (screen === 'flow' && !choices) setScreen('choose');
  }, [screen, choices]);

  const next = nextPrepareTask(screen, s, p);
  useEffect(() => {
    if (next) void runTask(next);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [next]);

  const connected = readyToConnect(s);
  useEffect(() => {
    if (connected || owner === 'recoverable') setErrors((e) => without(e, 'enroll'));
    if (owner === 'recoverable') setTasks((t) => (t.enroll === 'running' ? t : { ...t, enroll: 'todo' }));
  }, [connected, owner]);

  useEffect(() => {
    if (imageInstallStarted.current) return;
    if (
      screen === 'flow' &&
      approved &&
      approvalsThisRun &&
      choices?.pods &&
      profile !== 'ready' &&
      !checking &&
      !busy &&
      !errors.vm &&
      img.image.phase !== 'error'
    ) {
      imageInstallStarted.current = true;
      void install();
    }
  });

  useEffect(() => {
    if (turnOnStarted.current || errors.vm) return;
    if (screen === 'flow' && approved && hostAgentChosenThisRun && agent.saved && !agent.enabled && !agent.saving && agent.canManage) {
      void turnOnHostAgent();
    }
  });

  useEffect(() => {
    if (screen === 'flow' && complete) setScreen('done');
    else if (screen === 'done' && !complete) setScreen('flow');
  }, [screen, complete]);

  // Each new step or screen starts with its heading, for the keyboard and for screen readers.
  const root = useRef<HTMLDivElement>(null);
  const place = `${screen}:${step.active}`;
  const firstPlace = useRef(place);
  useEffect(() => {
    if (place === firstPlace.current) return;
    firstPlace.current = '';
    root.current?.querySelector<HTMLElement>('h2, h3')?.focus();
  }, [place]);

  // ---- Screens -------------------------------------------------------------------------------------
  const chooseAgain = () => {
    setEdited(choices ?? { hostAgent: false, pods: true });
    setScreen('choose');
  };
  const networkCard = (
    <NetworkReadyCard deferred={deferred} awaitingApproval={deferral === 'approval'} refreshAll={onRefresh} />
  );

  let body: React.ReactNode;
  if (screen === 'welcome') {
    body = (
      <Welcome
        companyComputer={companyComputer}
        onPick={(picked) => {
          setEdited(picked);
          setScreen('choose');
        }}
        onStart={() => setScreen('choose')}
        onDismiss={onDismiss}
      />
    );
  } else if (screen === 'choose') {
    body = (
      <Choose
        companyComputer={companyComputer}
        edited={edited}
        imageBytes={imageBytes}
        onEdit={setEdited}
        onDismiss={onDismiss}
        onContinue={() => {
          writeSetupChoices(edited);
          setChoices(edited);
          setHostAgentChosenThisRun(edited.hostAgent);
          turnOnStarted.current = false;
          setScreen('flow');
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
            signingIn={signingIn}
            error={errors.signin ?? null}
            onSignIn={(provider) => void signIn(provider)}
            onRetry={() => signIn(lastProvider.current)}
          />
        )}
        {section === 'foreign' && <ForeignSection onCheckAgain={onRefresh} />}
        {section === 'recoverable' && <RecoverableSection running={tasks.enroll === 'running'} error={errors.enroll ?? null} onConnect={() => runTask('enroll')} />}
        {section === 'prepare' && (
          <PrepareSection
            p={p}
            lumeVersion={s.lumeVersion}
            deferral={deferred ? deferral : null}
            log={log}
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
            onDeferral={setEnrollDeferral}
            onContinue={() => {
              markSetupApprovals(s.hostId);
              setApprovalsDone(true);
              setApprovalsThisRun(true);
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
                chosenThisRun={hostAgentChosenThisRun}
                error={choices.pods ? null : (errors.vm ?? null)}
                onTurnOn={async () => {
                  setHostAgentChosenThisRun(true);
                  setErrors((e) => without(e, 'vm'));
                  await turnOnHostAgent();
                }}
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
                onInstall={install}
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
        {body}
      </div>
    </Card>
  );
}
