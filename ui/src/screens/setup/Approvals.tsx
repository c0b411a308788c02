// The approvals step: each macOS prompt explained and opened one at a time, only when the owner
// presses its button.
import { Accessibility, Check, KeyRound, MonitorUp, Network, ShieldCheck } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { ErrorCard } from '../../components/ErrorCard';
import { AsyncButton, Button, Spinner, StickyActions } from '../../components/ui';
import { approvalErrorText, deferralFromEnrollReply, deferralSentence, setupFailure, type DeferralState, type FriendlyError } from '../../errors';
import { POLL_PERIODS } from '../../polling';
import type { GlassportStatus } from '../../records';
import { resources, usePolled } from '../../resources';
import { markLocalNetworkAsked, wasLocalNetworkAsked, type SetupChoices } from '../../storage';
import { useHomeNetworkProtection } from '../capacity/homeNetwork';
import {
  GLYPH_WORDS,
  answerAfterAsk,
  answerAfterFocus,
  answerAfterRepeat,
  approvalsModel,
  identityNote,
  localNetworkRow,
  permissionRow,
  privateNetworkRow,
  protectionRow,
  type LocalNetworkAnswer,
  type RowId,
  type RowState,
} from './approvals';

/** How long macOS's own question is waited for before the settings help shows. */
export const LOCAL_NETWORK_WAIT_MS = 60_000;

export interface ApprovalsStepProps {
  choices: SetupChoices;
  imageReady: boolean;
  networkConfigured: boolean;
  /** The deferral this card knows of, else the status's `networkState`. */
  networkState: string | null;
  desktopApprovals: boolean;
  permissions: GlassportStatus | null;
  refreshPermissions: () => Promise<unknown>;
  refreshAll: () => Promise<void>;
  onDeferral: (state: DeferralState) => void;
  onContinue: () => void;
  onChangeChoices: () => void;
}

// Through the store, so that the repeated asks below count from the last ask of any kind.
async function askLocalNetwork(): Promise<string | null> {
  markLocalNetworkAsked();
  const read = await resources.refresh('local_network_access');
  return read.ok ? read.value : null;
}

// The two screen-relay permissions: what each is for, and where System Settings keeps it.
const PERMISSIONS = {
  screen: {
    icon: <MonitorUp />,
    title: 'Screen Recording',
    why: 'So the Agent on this Mac can see the screen. macOS asks to allow screen recording; if it opens System Settings instead, turn on the switch there.',
    settings: 'Screen & System Audio Recording',
    pane: 'screen_recording',
  },
  input: {
    icon: <Accessibility />,
    title: 'Accessibility',
    why: 'So the Agent on this Mac can use the mouse and keyboard. macOS opens System Settings; turn on the switch there.',
    settings: 'Accessibility',
    pane: 'accessibility',
  },
} as const;

const reducedMotion = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export function ApprovalsStep(props: ApprovalsStepProps) {
  const { choices, imageReady, desktopApprovals, permissions, refreshPermissions } = props;
  const pods = choices.pods;
  const [touched, setTouched] = useState(false);
  const touch = () => setTouched(true);

  // ---- Local Network --------------------------------------------------------------------------
  const [answer, setAnswer] = useState<LocalNetworkAnswer>(imageReady ? 'allowed' : 'unasked');
  const [asking, setAsking] = useState(false);
  const [deadline, setDeadline] = useState(0);
  useEffect(() => {
    if (imageReady) setAnswer('allowed');
  }, [imageReady]);
  const ask = async (prompting: boolean) => {
    setAsking(true);
    const reply = await askLocalNetwork();
    setAsking(false);
    if (reply === 'blocked') setDeadline(Date.now() + POLL_PERIODS.localNetworkAnswerLimit);
    setAnswer((current) => answerAfterAsk(current, reply, prompting));
  };
  useEffect(() => {
    if (pods && !imageReady && wasLocalNetworkAsked()) void ask(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // A refusal may still change: ask again every 3 s for a while after the last one.
  const repeating = answer === 'blocked' || answer === 'waiting';
  usePolled('local_network_access', {
    enabled: repeating && deadline > 0,
    periodMs: POLL_PERIODS.localNetworkAnswer,
    // Each "blocked" from an ask sets a new deadline and starts the 180 s over.
    maxDurationMs: POLL_PERIODS.localNetworkAnswerLimit,
    restartKey: deadline,
    onResult: (r) => {
      const reply = r.ok ? r.value : null;
      setAnswer((current) => (current === 'blocked' || current === 'waiting' ? answerAfterRepeat(current, reply) : current));
    },
  });
  useEffect(() => {
    if (answer !== 'waiting') return undefined;
    const timer = setTimeout(() => setAnswer((current) => (current === 'waiting' ? 'blocked' : current)), LOCAL_NETWORK_WAIT_MS);
    const onFocus = () =>
      void askLocalNetwork().then((reply) => setAnswer((current) => (current === 'waiting' ? answerAfterFocus(reply) : current)));
    window.addEventListener('focus', onFocus);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [answer]);

  // ---- Private network and its home-network protection -----------------------------------------
  const protection = useHomeNetworkProtection();
  const [enrolling, setEnrolling] = useState(false);
  const [enrollError, setEnrollError] = useState<FriendlyError | null>(null);
  const [ownDeferral, setOwnDeferral] = useState<DeferralState | null>(null);
  const [protectTogether, setProtectTogether] = useState(true);
  const [notNow, setNotNow] = useState(false);
  const [withNetwork, setWithNetwork] = useState(false);
  const enrollingRef = useRef(false);

  // ---- Screen Recording and Accessibility ----------------------------------------------------------
  const [requesting, setRequesting] = useState<'screen' | 'input' | null>(null);
  const [asked, setAsked] = useState({ screen: false, input: false });
  useEffect(() => {
    if (!desktopApprovals) return undefined;
    const onFocus = () => void refreshPermissions();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [desktopApprovals, refreshPermissions]);
  const request = async (kind: 'screen' | 'input') => {
    touch();
    setRequesting(kind);
    await callCommand(kind === 'screen' ? 'glassport_request_permission' : 'glassport_request_input_permission').catch(() => undefined);
    await props.refreshPermissions();
    setAsked((a) => ({ ...a, [kind]: true }));
    setRequesting(null);
  };

  const offered = pods && protection.status?.supported === true;
  const states = {
    localNetwork: localNetworkRow(answer, asking),
    privateNetwork: privateNetworkRow({
      networkConfigured: props.networkConfigured,
      enrolling,
      ownDeferral,
      networkState: props.networkState,
      error: enrollError !== null,
    }),
    protection: protectionRow({ status: protection.status, applying: protection.busy, notNow, error: protection.error !== null }),
    screen: permissionRow(!!permissions?.granted, requesting === 'screen', asked.screen),
    accessibility: permissionRow(!!permissions?.inputGranted, requesting === 'input', asked.input),
  };
  const model = approvalsModel({
    pods,
    desktopApprovals,
    localNetwork: states.localNetwork,
    privateNetwork: states.privateNetwork,
    protectionOffered: offered,
    protection: states.protection,
    protectionWithNetwork: withNetwork,
    protectionLoaded: protection.loaded,
    permissions,
    screen: states.screen,
    accessibility: states.accessibility,
  });

  const continueWithPassword = async () => {
    if (enrollingRef.current) return;
    touch();
    const protect = model.protectionInline && protectTogether;
    if (model.protectionInline && !protectTogether) setNotNow(true);
    enrollingRef.current = true;
    setEnrolling(true);
    setEnrollError(null);
    try {
      const reply = await callCommand('enroll_host', protect ? { attachNetwork: true, protectHomeNetwork: true } : { attachNetwork: true });
      const deferral = deferralFromEnrollReply(reply);
      if (deferral) {
        setOwnDeferral(deferral);
        props.onDeferral(deferral);
      }
      if (protect) {
        if (reply.home_network_protection === 'failed') {
          protection.setError(approvalErrorText(reply.home_network_protection_error || 'Home network protection didn’t finish setting up.'));
        } else if (reply.home_network_protection === 'installed') {
          setWithNetwork(true);
        }
        await protection.refresh();
      }
      await props.refreshAll();
    } catch (failure) {
      setEnrollError(setupFailure('enroll', errorText(failure)));
    } finally {
      enrollingRef.current = false;
      setEnrolling(false);
    }
  };

  // Nothing to approve and nothing pressed: the step is done before the owner needs to look.
  const continued = useRef(false);
  useEffect(() => {
    if (model.allDone && !touched && !continued.current) {
      continued.current = true;
      props.onContinue();
    }
  });

  const rowRefs = useRef<Partial<Record<RowId, HTMLLIElement | null>>>({});
  useEffect(() => {
    if (model.active) rowRefs.current[model.active]?.scrollIntoView?.({ block: 'nearest', behavior: reducedMotion() ? 'auto' : 'smooth' });
  }, [model.active]);

  const identity = identityNote(permissions?.identity);
  const permission = (kind: 'screen' | 'input') => {
    const p = PERMISSIONS[kind];
    const state = kind === 'screen' ? states.screen : states.accessibility;
    return (
      <ApprovalRow icon={p.icon} title={p.title} state={state} why={p.why}>
        {state === 'todo' && (
          <p className="vantor-actions">
            <Button size="sm" onClick={() => void request(kind)}>
              Ask macOS
            </Button>
          </p>
        )}
        {state === 'attention' && (
          <SettingsHelp
            text={`Turn on Vantor Host’s background service in System Settings › Privacy & Security › ${p.settings}${identity}.`}
            pane={p.pane}
            onCheckAgain={props.refreshPermissions}
          />
        )}
      </ApprovalRow>
    );
  };
  const rows: Record<RowId, () => ReactNode> = {
    'local-network': () => (
      <ApprovalRow
        icon={<Network />}
        title="Local Network"
        state={states.localNetwork}
        why="macOS asks “Allow ‘Vantor Host’ to find devices on local networks?” Choose Allow. Vantor Host uses it only to reach the private Linux computers it runs on this Mac."
        note={
          answer === 'waiting'
            ? 'Waiting for your answer in the macOS message…'
            : answer === 'unknown'
              ? 'macOS didn’t report an answer. If it asks later, choose Allow.'
              : answer === 'skipped'
                ? 'Skipped for now. Setting up the Linux image needs it.'
                : null
        }
      >
        {states.localNetwork === 'todo' && (
          <p className="vantor-actions">
            <AsyncButton
              size="sm"
              onClick={async () => {
                touch();
                await ask(true);
              }}
            >
              Ask macOS
            </AsyncButton>
          </p>
        )}
        {states.localNetwork === 'attention' && (
          <SettingsHelp
            text="Choose Allow in the macOS message. If you chose Don’t Allow, turn on Vantor Host in System Settings › Privacy & Security › Local Network."
            pane="local_network"
            onCheckAgain={() => ask(false)}
            onSkip={() => {
              touch();
              setAnswer('skipped');
            }}
          />
        )}
      </ApprovalRow>
    ),
    'private-network': () => {
      const done = states.privateNetwork === 'done';
      const skippedFor = ownDeferral ?? props.networkState;
      return (
        <ApprovalRow
          icon={<KeyRound />}
          title="Your Mac password for the private network"
          state={states.privateNetwork}
          why={
            done
              ? 'The service that privately connects this Mac to your Agents is installed.'
              : 'A window titled Vantor Host asks for your Mac password or Touch ID. It installs the service that privately connects this Mac to your Agents.'
          }
          note={
            states.privateNetwork === 'skipped' && skippedFor
              ? deferralSentence(skippedFor)
              : done && withNetwork
                ? 'Agents are also kept off your home network.'
                : null
          }
        >
          {states.privateNetwork === 'todo' && (
            <>
              {model.protectionInline && (
                <label className="vantor-check">
                  <input type="checkbox" checked={protectTogether} onChange={(e) => setProtectTogether(e.target.checked)} />
                  <span>
                    <span className="vantor-row-title">Also keep Agents off your home network</span>
                    <span className="vantor-row-detail">
                      {' '}
                      Agent computers on this Mac then can’t reach your router, printers, shared drives or this Mac’s own services. They still reach the
                      internet.
                    </span>
                  </span>
                </label>
              )}
              <p className="vantor-actions">
                <Button size="sm" onClick={() => void continueWithPassword()}>
                  Continue with password
                </Button>
              </p>
            </>
          )}
          {states.privateNetwork === 'busy' && <Spinner label="Waiting for your Mac password" />}
          {states.privateNetwork === 'attention' && enrollError && <ErrorCard error={enrollError} onRetry={continueWithPassword} />}
        </ApprovalRow>
      );
    },
    'home-network': () => (
      <ApprovalRow
        icon={<ShieldCheck />}
        title="Keep Agents off your home network"
        state={states.protection}
        why={
          states.protection === 'done'
            ? 'Agent computers on this Mac can’t reach your router, printers, shared drives or this Mac’s own services. They still reach the internet.'
            : 'A window titled Vantor Host asks for your Mac password or Touch ID. Agent computers on this Mac then can’t reach your router, printers, shared drives or this Mac’s own services. They still reach the internet.'
        }
        note={states.protection === 'skipped' ? 'Skipped for now. You can turn it on in Computers for Agents.' : protection.error}
      >
        {(states.protection === 'todo' || states.protection === 'attention') && (
          <p className="vantor-actions">
            <Button
              size="sm"
              onClick={() => {
                touch();
                protection.setError(null);
                void protection.apply(false);
              }}
            >
              {states.protection === 'attention' ? 'Try again' : 'Continue with password'}
            </Button>
            <Button
              size="sm"
              variant="ghost"
              onClick={() => {
                touch();
                setNotNow(true);
              }}
            >
              Not now
            </Button>
          </p>
        )}
      </ApprovalRow>
    ),
    screen: () => permission('screen'),
    accessibility: () => permission('input'),
  };

  return (
    <section className="vantor-stack" aria-labelledby="setup-approvals-title">
      <h3 id="setup-approvals-title" className="vantor-setup-subheading">
        Approvals
      </h3>
      <p>
        Each macOS prompt opens only when you press its button.{' '}
        {offered
          ? 'macOS may also say Vantor Host added items that run in the background. Those are the Host service, the private network and home network protection, which start with your Mac. There’s nothing to approve there.'
          : 'macOS may also say Vantor Host added items that run in the background. Those are the Host service and the private network, which start with your Mac. There’s nothing to approve there.'}{' '}
        <Button variant="link" onClick={props.onChangeChoices}>
          Change what this Mac does
        </Button>
      </p>
      <ul className="vantor-approvals" aria-label="macOS approvals">
        {model.rows.map((row) => (
          <li key={row.id} ref={(el) => void (rowRefs.current[row.id] = el)} data-active={model.active === row.id || undefined} data-state={row.state}>
            {rows[row.id]()}
          </li>
        ))}
      </ul>
      <StickyActions>
        {model.allDone ? (
          <Button size="lg" onClick={props.onContinue}>
            Continue
          </Button>
        ) : (
          <Button size="lg" disabled>
            Approve each item to continue
          </Button>
        )}
      </StickyActions>
    </section>
  );
}

function ApprovalRow({ icon, title, state, why, note, children }: { icon: ReactNode; title: string; state: RowState; why: string; note?: string | null; children?: ReactNode }) {
  const settled = state === 'done' || state === 'skipped';
  return (
    <div className="vantor-approval">
      <span className={settled ? 'vantor-tile vantor-tile-ok' : 'vantor-tile'} aria-hidden="true">
        {icon}
      </span>
      <div className="vantor-row-main vantor-stack">
        <span className="vantor-row-title">{title}</span>
        <span className="vantor-row-detail">{why}</span>
        {note && <span className="vantor-row-detail vantor-approval-note">{note}</span>}
        {children}
      </div>
      <ApprovalGlyph state={state} />
    </div>
  );
}

function ApprovalGlyph({ state }: { state: RowState }) {
  const word = GLYPH_WORDS[state];
  return (
    <span className={`vantor-glyph vantor-approval-glyph`} data-state={state} role="img" aria-label={word} title={word}>
      {state === 'busy' ? <Spinner /> : state === 'done' ? <Check aria-hidden="true" /> : <span className="vantor-approval-ring" aria-hidden="true" />}
    </span>
  );
}

/** What to do in System Settings when macOS said no, with a way to look again. */
function SettingsHelp({ text, pane, onCheckAgain, onSkip }: { text: string; pane: string; onCheckAgain: () => Promise<unknown>; onSkip?: () => void }) {
  return (
    <div className="vantor-box vantor-box-caution vantor-stack">
      <p>{text}</p>
      <p className="vantor-actions">
        <AsyncButton size="sm" variant="outline" onClick={() => callCommand('open_privacy_settings', { pane })}>
          Open System Settings
        </AsyncButton>
        <AsyncButton size="sm" variant="outline" onClick={onCheckAgain}>
          Check again
        </AsyncButton>
        {onSkip && (
          <Button size="sm" variant="ghost" onClick={onSkip}>
            Continue without it
          </Button>
        )}
      </p>
    </div>
  );
}
