// The procedure copilot: the run an Agent wants to do on this computer, its steps and inputs, and
// the owner's start, continue and stop. Shown in the demonstration banner and alone in the small
// copilot window.
import { useState, type ReactNode } from 'react';
import { callCommand } from '../../commands';
import { DecisionViewer } from '../../components/DecisionViewer';
import { LongText } from '../../components/LongText';
import { HostPortrait } from '../../components/Portrait';
import { Details } from '../../components/Sheet';
import { AsyncButton, Button } from '../../components/ui';
import { POLL_PERIODS } from '../../polling';
import { resources, usePolled, useResource } from '../../resources';
import {
  alternatives,
  awaitsConsent,
  CHANGED,
  consentLine,
  CONSENT_EXPIRED,
  CONTROLS_UNAVAILABLE,
  currentStep,
  inputRows,
  isTerminal,
  progressLine,
  readRunStatus,
  stateLine,
  stepText,
  withheldReason,
  type RunAction,
  type RunStatus,
} from './apprentice';

/** The run status, read every 1.5 s while a reader is mounted; null while unknown or unreadable. */
export function useRunStatus(): RunStatus | null {
  usePolled('apprentice_run_status', { periodMs: POLL_PERIODS.copilotPanel });
  return useResource('apprentice_run_status', (r) => (r?.ok ? readRunStatus(r.value) : null));
}

/** Where a run stands, as one text: a read that differs in any of it shows the owner something new. */
const statusKey = (status: RunStatus | null) =>
  status ? JSON.stringify([status.state, status.approved, status.next, status.total, status.rows, status.run?.content ?? null]) : '';

function Reviews({ status, notice }: { status: RunStatus; notice: ReactNode }) {
  const rows = inputRows(status);
  return (
    <div className="vantor-actions">
      {rows.length > 0 && (
        <Details summary="Review input values">
          {notice}
          <div className="vantor-stack vantor-copilot-inputs">
            {rows.map((row, i) => (
              <div key={i}>
                <p className="vantor-row-title">Row {i + 1}</p>
                {row.length === 1 && row[0][0] === null ? (
                  // A row sent as one plain value: the value alone, as it came.
                  <div className="vantor-copilot-value-whole">
                    <LongText text={row[0][1]} />
                  </div>
                ) : (
                  <dl>
                    {row.map(([name, value]) => (
                      <div key={name} className="vantor-copilot-value">
                        <dt>{name}</dt>
                        <dd>
                          <LongText text={value} />
                        </dd>
                      </div>
                    ))}
                  </dl>
                )}
              </div>
            ))}
          </div>
        </Details>
      )}
      <Details summary="Review all steps">
        {notice}
        <ol className="vantor-copilot-steps">
          {(status.run?.steps ?? []).map((step, i) => (
            <li key={i}>
              <LongText text={stepText(step)} />
              {step.more && <DecisionViewer value={step.more} />}
            </li>
          ))}
        </ol>
      </Details>
    </div>
  );
}

export function CopilotPanel({ form }: { form: 'window' | 'banner' }) {
  const status = useRunStatus();
  const unavailable = useResource('apprentice_run_status', (r) => !!r && !r.ok);
  // A refused action stays explained while the run stands as it was read after the refusal (the
  // reads every 1.5 s would otherwise take the sentence away before it could be read); once the
  // run, its revision or its state moves on, the sentence is about a run no longer shown.
  const [refusedAt, setRefusedAt] = useState<string | null>(null);
  const [acting, setActing] = useState(false);
  const refused = refusedAt !== null && refusedAt === statusKey(status);
  const message = unavailable ? CONTROLS_UNAVAILABLE : refused ? CONSENT_EXPIRED : null;

  // The run the owner has had in front of them while it waits for their start: the first one
  // shown, until they say they have checked a changed one. Start approves only that one.
  const waiting = status !== null && awaitsConsent(status) ? (status.run?.content ?? null) : null;
  const [seen, setSeen] = useState<string | null>(null);
  if (waiting === null ? seen !== null : seen === null) setSeen(waiting);
  const changed = waiting !== null && seen !== null && seen !== waiting;

  const act = async (action: RunAction) => {
    const run = status?.run;
    if (!run || (changed && action !== 'cancel')) return;
    setRefusedAt(null);
    setActing(true);
    try {
      await callCommand('apprentice_run_action', { run: run.id, revision: run.revision, action });
    } catch {
      // Read at once, so that the sentence stands beside the run as it now is.
      const now = await resources.refresh('apprentice_run_status');
      setRefusedAt(statusKey(now.ok ? readRunStatus(now.value) : null));
      setActing(false);
      return;
    }
    try {
      await resources.refresh('apprentice_run_status');
    } finally {
      setActing(false);
    }
  };

  const title = status?.run?.name || 'Procedure copilot';
  let body;
  if (!status?.run) {
    body = status ? <p>Ask your Agent to run an accepted lesson. Its steps will appear here for you to start.</p> : null;
  } else {
    const terminal = isTerminal(status);
    const consent = awaitsConsent(status);
    const alts = alternatives(status);
    const withheld = withheldReason(status);
    const notice = changed ? (
      <p className="vantor-caution-text" role="alert">
        {CHANGED}
      </p>
    ) : null;
    body = (
      <>
        <p className="vantor-muted">{progressLine(status)}</p>
        <p>{stateLine(status)}</p>
        {consent && <p>{consentLine(status)}</p>}
        {alts.length > 0 && (
          <div className="vantor-box vantor-stack">
            <p>
              This procedure includes the alternatives below. Starting allows the first available reviewed method: a connected service, an
              isolated input transformation, browser controls, accessibility, or an exact-image click. Review the requests and source before
              starting.
            </p>
            <div className="vantor-copilot-scroll vantor-stack" tabIndex={0} role="group" aria-label="Alternatives to review">
              {alts.map((alt) => (
                <div key={alt.number} role="group" aria-label={`Step ${alt.number} alternatives`}>
                  <p className="vantor-row-title">Step {alt.number}</p>
                  <DecisionViewer value={alt.implementations} />
                </div>
              ))}
            </div>
          </div>
        )}
        <div className="vantor-actions">
          {consent && currentStep(status) && (
            <Button
              size="sm"
              disabled={acting || withheld !== null || changed}
              aria-describedby={withheld ? 'copilot-withheld' : changed ? `copilot-changed-${form}` : undefined}
              onClick={() => void act(status.next === 0 ? 'approve' : 'continue')}
            >
              {status.next === 0 ? 'Start procedure' : 'Continue'}
            </Button>
          )}
          <Button size="sm" variant="outline" disabled={acting || terminal} onClick={() => void act('cancel')}>
            Stop
          </Button>
          {form === 'banner' && (
            <AsyncButton size="sm" variant="ghost" disabled={acting} onClick={() => callCommand('apprentice_open_overlay')}>
              Show overlay
            </AsyncButton>
          )}
        </div>
        {consent && withheld && (
          <p id="copilot-withheld" className="vantor-caution-text">
            {withheld}
          </p>
        )}
        {changed && (
          <div className="vantor-box vantor-stack">
            <p id={`copilot-changed-${form}`} className="vantor-caution-text" role="alert">
              {CHANGED}
            </p>
            <div className="vantor-actions">
              <Button size="sm" variant="outline" onClick={() => setSeen(waiting)}>
                I’ve checked the changes
              </Button>
            </div>
          </div>
        )}
        {!status.approved && status.next === 0 && <Reviews status={status} notice={notice} />}
      </>
    );
  }

  return (
    <section className={form === 'window' ? 'vantor-copilot vantor-copilot-window' : 'vantor-copilot'} aria-labelledby={`copilot-title-${form}`}>
      {form === 'window' ? (
        <div className="vantor-apprentice-head">
          <HostPortrait size={28} />
          <h1 id="copilot-title-window">{title}</h1>
        </div>
      ) : (
        <h3 id="copilot-title-banner" className="vantor-box-title">
          {title}
        </h3>
      )}
      <div className="vantor-stack">
        {body}
        {message && (
          <p className="vantor-error-text" role="alert">
            {message}
          </p>
        )}
      </div>
    </section>
  );
}
