// The procedure copilot: the run an Agent wants to do on this computer, its steps and inputs, and
// the owner's start, continue and stop. Shown in the demonstration banner and alone in the small
// copilot window.
import { useState } from 'react';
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

function Reviews({ status }: { status: RunStatus }) {
  const rows = inputRows(status);
  return (
    <div className="vantor-actions">
      {rows.length > 0 && (
        <Details summary="Review input values">
          <div className="vantor-stack vantor-copilot-inputs">
            {rows.map((row, i) => (
              <div key={i}>
                <p className="vantor-row-title">Row {i + 1}</p>
                {row.length === 1 && row[0][0] === null ? (
                  // A row sent as one plain value: the value alone, as it came.
                  <p className="vantor-copilot-value-whole">
                    <LongText text={row[0][1]} />
                  </p>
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
        <ol className="vantor-copilot-steps">
          {(status.run?.steps ?? []).map((step, i) => (
            <li key={i}>
              <LongText text={stepText(step)} />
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
  // A refused action stays explained until the owner acts again: the reads every 1.5 s show the
  // run as it is now, which would take the sentence away before it could be read.
  const [refused, setRefused] = useState(false);
  const [acting, setActing] = useState(false);
  const message = unavailable ? CONTROLS_UNAVAILABLE : refused ? CONSENT_EXPIRED : null;

  const act = async (action: RunAction) => {
    const run = status?.run;
    if (!run) return;
    setRefused(false);
    setActing(true);
    try {
      await callCommand('apprentice_run_action', { run: run.id, revision: run.revision, action });
    } catch {
      setActing(false);
      setRefused(true);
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
              disabled={acting || withheld !== null}
              aria-describedby={withheld ? 'copilot-withheld' : undefined}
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
        {!status.approved && status.next === 0 && <Reviews status={status} />}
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
