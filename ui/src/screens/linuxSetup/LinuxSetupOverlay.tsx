// The first run on a Linux host: a full-window layer with four steps, one at a time. The Host
// service comes with the system package, so nothing here asks for administrator access.
import { AlertTriangle, Check, ExternalLink } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { HostPortrait } from '../../components/Portrait';
import { toastError } from '../../components/toasts';
import { AsyncButton, Button, Card, Spinner, StickyActions } from '../../components/ui';
import { deferralFromEnrollReply, deferralSentence, isolated, type DeferralState } from '../../errors';
import type { HostStatus, LinuxHostPreflight } from '../../records';
import { POLL_PERIODS } from '../../polling';
import { usePolled } from '../../resources';
import { useSignInWaiting, type Provider } from '../../signIn';
import { readSetupChoices, writeSetupChoices, type SetupChoices } from '../../storage';
import { useDashboard, useServiceWait } from '../../hostState/data';
import { SignInWaiting } from '../account/SignInWaiting';
import { HostAgentChecklist } from '../hostAgent/Checklist';
import { PausePanel } from '../hostAgent/PausePanel';
import { useHostAgent } from '../hostAgent/useHostAgent';
import { StatusReadNote } from '../dashboard/NoticeCards';
import { ChoiceCards } from '../setup/ChoiceCards';
import { SignupLine } from '../setup/Prepare';
import { ProgressBar } from '../setup/ProgressBar';
import { effectiveChoices } from '../setup/rules';
import { useLastStatus } from '../../hostState/useLastStatus';
import { LINUX_STEP_LABELS, NO_CHOICES, linuxDeferred, linuxConnected, linuxDone, linuxProgress, linuxReady, linuxStep, setupWarnings } from './rules';
import './linuxSetup.css';

export interface LinuxSetupOverlayProps {
  companyComputer: boolean;
  onSignIn: (provider: Provider) => Promise<void>;
  onRefresh: () => Promise<void>;
  onDismiss: () => void;
}

const SIGN_IN = [
  { id: 'google', label: 'Sign in with Google', primary: true },
  { id: 'apple', label: 'Sign in with Apple', primary: false },
  { id: 'email', label: 'Sign in with email', primary: false },
] as const;

export function LinuxSetupOverlay(props: LinuxSetupOverlayProps) {
  const s = useLastStatus();
  return s ? <Overlay {...props} s={s} /> : null;
}

function Overlay({ s, companyComputer, onSignIn, onRefresh, onDismiss }: LinuxSetupOverlayProps & { s: HostStatus }) {
  const { derived: d, agentLabel } = useDashboard();
  const [preflight, setPreflight] = useState<LinuxHostPreflight | null>(null);
  const [busy, setBusy] = useState<'preflight' | 'enroll' | null>(null);
  const busyRef = useRef<'preflight' | 'enroll' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [kept, setKept] = useState<DeferralState | null>(null);
  const [choices, setChoices] = useState<SetupChoices>(() => effectiveChoices(readSetupChoices(), companyComputer) ?? NO_CHOICES);
  const [chosenHere, setChosenHere] = useState(false);
  const turnOnStarted = useRef(false);
  // A failed turn-on is not tried again by itself; its button stays for the owner instead.
  const [turnOnFailed, setTurnOnFailed] = useState(false);
  const agent = useHostAgent({ platform: 'linux-amd64', hostId: s.hostId, signedIn: s.signedIn, enrollment: s.enrollment, vmAgent: d.thisComputersAgent });

  const run = async (what: 'preflight' | 'enroll', operation: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = what;
    setBusy(what);
    setError(null);
    try {
      await operation();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      busyRef.current = null;
      setBusy(null);
    }
  };
  const recheck = () => run('preflight', async () => setPreflight(await callCommand('linux_host_preflight')));
  const connect = () =>
    run('enroll', async () => {
      try {
        setKept(deferralFromEnrollReply(await callCommand('enroll_host', { attachNetwork: false })));
      } finally {
        await onRefresh();
      }
    });
  useEffect(() => {
    void recheck();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const deferred = linuxDeferred(s, kept);
  const connected = linuxConnected(s, kept);
  const ready = linuxReady(s, kept, preflight);
  const computersReady = s.vmProviderReady === true;
  const done = linuxDone({ ready, choices, hostAgentReady: agent.ready, computersReady });
  const step = linuxStep(s, kept, preflight);
  const bar = linuxProgress(step, done);
  const blocked = (preflight?.blockers.length ?? 0) > 0;
  // Only the status says when the Linux image is ready: it is read again while the last step waits.
  const waitingForImage = step === 4 && choices.pods && ready && !computersReady;
  usePolled('host_status', { enabled: waitingForImage, periodMs: POLL_PERIODS.linuxImageWait });
  // The package starts the service outside this window: the status is read again while step 3 waits.
  useServiceWait(step === 3);
  const warnings = setupWarnings(preflight, choices.hostAgent);

  const turnOn = async () => {
    turnOnStarted.current = true;
    setTurnOnFailed(false);
    try {
      await agent.turnOn();
    } catch (failure) {
      setError(errorText(failure));
      setTurnOnFailed(true);
      turnOnStarted.current = false;
    }
  };
  useEffect(() => {
    if (turnOnStarted.current || turnOnFailed) return;
    if (ready && chosenHere && agent.saved && !agent.enabled && !agent.saving && agent.canManage) void turnOn();
  });

  const change = (next: SetupChoices) => {
    writeSetupChoices(next);
    if (next.hostAgent !== choices.hostAgent) {
      setChosenHere(next.hostAgent);
      setTurnOnFailed(false);
    }
    setChoices(next);
  };

  // Each new step starts with its heading.
  const list = useRef<HTMLOListElement>(null);
  const firstStep = useRef<number | null>(step);
  useEffect(() => {
    if (firstStep.current === step) return;
    firstStep.current = null;
    list.current?.querySelector<HTMLElement>(`[data-setup-step="${step}"]`)?.focus();
  }, [step]);

  const mood = error || blocked ? 'alert' : done ? 'smile' : 'calm';
  const heading = (n: number, text: string) => (
    <h3 className="vantor-setup-subheading" data-setup-step={n} tabIndex={-1}>
      {text}
    </h3>
  );
  const stepItem = (n: number, content: React.ReactNode) => (
    <li hidden={step !== n} aria-current={step === n ? 'step' : undefined} className="vantor-stack">
      {content}
    </li>
  );
  const providers = SIGN_IN.filter((p) => s.providers[p.id]);
  const signInWaiting = useSignInWaiting();
  const label = agentLabel(agent.agentName);

  return (
    <section className="vantor-linux-overlay" aria-labelledby="linux-setup-title">
      <Card className="vantor-linux-card">
        <div className="vantor-setup-body">
          <div className="vantor-setup-head">
            <HostPortrait size={44} mood={mood} />
            <div className="vantor-row-main">
              <h2 id="linux-setup-title" className="vantor-setup-heading">
                Set up Vantor Host
              </h2>
              <p className="vantor-muted">
                We’ll keep this clear and tell you exactly when you’re needed. This computer can be an Agent itself, give Agents their own Linux computers,
                or both.
              </p>
            </div>
          </div>
          <ProgressBar labels={LINUX_STEP_LABELS} active={bar.active} completed={bar.completed} />
          <StatusReadNote />
          <ol ref={list} className="vantor-linux-steps" aria-label="Linux Host setup steps">
            {stepItem(
              1,
              <>
                {heading(1, 'Prepare this computer')}
                <p>Ubuntu 24.04 or 26.04 LTS on an x86-64 computer with virtualization, 16 GB of memory, and 64 GB free for each Agent computer.</p>
                <p className="vantor-actions">
                  <Button variant="outline" size="sm" disabled={busy !== null} aria-busy={busy === 'preflight' || undefined} onClick={() => void recheck()}>
                    {busy === 'preflight' && <Spinner />}
                    Recheck
                  </Button>
                </p>
                {!preflight && busy === 'preflight' && (
                  <p className="vantor-muted" role="status">
                    <Spinner /> Checking this computer…
                  </p>
                )}
                <ul className="vantor-checks" aria-live="polite">
                  {(preflight?.checks ?? []).map((c) => (
                    <li key={c.id} data-ok={c.ok} data-required={c.required}>
                      {c.ok ? <Check aria-label="Passed" /> : <AlertTriangle aria-label={c.required ? 'Required' : 'Optional'} />}
                      <span>{c.detail}</span>
                    </li>
                  ))}
                </ul>
                {blocked && <p className="vantor-error-text">Fix the required checks before Agents can work on this computer.</p>}
              </>,
            )}
            {stepItem(
              2,
              <>
                {heading(2, 'Connect your account')}
                {s.signedIn && connected && (
                  <p className="vantor-ok-line">
                    <Check aria-hidden="true" /> This computer is connected to your workspace
                  </p>
                )}
                {s.signedIn && !connected && (
                  <p className="vantor-actions">
                    <Button disabled={busy !== null} aria-busy={busy === 'enroll' || undefined} onClick={() => void connect()}>
                      {busy === 'enroll' && <Spinner />}
                      Connect this computer
                    </Button>
                  </p>
                )}
                {!s.signedIn && (
                  <>
                    <div className="vantor-stack vantor-providers">
                      {providers.map((p) => (
                        <AsyncButton key={p.id} variant={p.primary ? 'default' : 'outline'} onClick={() => onSignIn(p.id)}>
                          {p.label}
                        </AsyncButton>
                      ))}
                    </div>
                    {signInWaiting && <SignInWaiting />}
                    <SignupLine />
                  </>
                )}
              </>,
            )}
            {stepItem(
              3,
              <>
                {heading(3, 'Prepare the Host service')}
                <p>The signed package installs the Host service that runs Agents here. This window never gets administrator access to it.</p>
                <p className={s.daemonRunning ? 'vantor-ok-line' : 'vantor-warn-text'} role="status">
                  {s.daemonRunning ? 'The Host service is running.' : 'The Host service is not reachable. Install or repair the Vantor Host package.'}
                </p>
                {!s.daemonRunning && (
                  <p className="vantor-actions">
                    <AsyncButton variant="outline" size="sm" onClick={onRefresh}>
                      Check again
                    </AsyncButton>
                  </p>
                )}
              </>,
            )}
            {stepItem(
              4,
              <>
                {heading(4, 'What should this computer do?')}
                <p>
                  {companyComputer
                    ? 'As a company computer, it can run private Linux computers for Agents. You can change this later in Host settings.'
                    : 'Choose one or both. You can change this later in Host settings.'}
                </p>
                {deferred && <p className="vantor-muted">{deferralSentence(kept ?? s.networkState ?? 'provisioning', 'computer')}</p>}
                <ChoiceCards machine="computer" companyComputer={companyComputer} choices={choices} onChange={change} />
                {warnings.length > 0 && (
                  <ul className="vantor-checks" aria-label="Setup warnings">
                    {warnings.map((c) => (
                      <li key={c.id} data-ok="false" data-required="false">
                        <AlertTriangle aria-hidden="true" />
                        <span>{c.detail}</span>
                      </li>
                    ))}
                  </ul>
                )}
                {choices.hostAgent && ready && agent.enabled && !agent.ready && <HostAgentChecklist agent={agent} label={agentLabel} />}
                {choices.hostAgent && ready && agent.canManage && !agent.enabled && !agent.saving && (!chosenHere || turnOnFailed) && (
                  <p className="vantor-actions">
                    <Button
                      onClick={() => {
                        setChosenHere(true);
                        setError(null);
                        void turnOn();
                      }}
                    >
                      Turn on “Use this computer as an Agent”
                    </Button>
                  </p>
                )}
                {choices.hostAgent && agent.ready && (
                  <p className="vantor-ok-line">
                    <Check aria-hidden="true" /> {isolated(label)} works on this computer.
                  </p>
                )}
                <PausePanel
                  pause={agent.pause}
                  label={agentLabel}
                  onTurnOffAnyway={() => void agent.turnOff(true).catch((failure) => toastError(errorText(failure)))}
                  onKeepOn={agent.cancelTurnOff}
                />
                {choices.pods && ready && (
                  <p className={computersReady ? 'vantor-ok-line' : 'vantor-muted'} role="status">
                    {computersReady
                      ? 'Linux computers are ready. Make an Agent in Vantor Console and give them one.'
                      : 'The Host service is still preparing the Linux image.'}
                  </p>
                )}
                {waitingForImage && (
                  <p className="vantor-actions">
                    <AsyncButton variant="outline" size="sm" onClick={onRefresh}>
                      Check again
                    </AsyncButton>
                  </p>
                )}
              </>,
            )}
          </ol>
          {error && (
            <div className="vantor-box vantor-box-danger" role="alert">
              <p className="vantor-error-text">{error}</p>
            </div>
          )}
        </div>
        <StickyActions>
          {choices.pods && (
            <AsyncButton variant="outline" onClick={() => callCommand('open_hire_agent_ui')}>
              Make an Agent
              <ExternalLink aria-hidden="true" />
            </AsyncButton>
          )}
          {done ? (
            <Button onClick={onDismiss}>Done</Button>
          ) : (
            <Button disabled>{!choices.hostAgent && !choices.pods ? 'Choose at least one' : 'Finish the steps above'}</Button>
          )}
        </StickyActions>
      </Card>
    </section>
  );
}
