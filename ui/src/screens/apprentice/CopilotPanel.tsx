// The procedure copilot: the run an Agent wants to do on this computer, its steps and inputs, and
// the owner's start, continue and stop. Shown in the demonstration banner and alone in the small
// copilot window.
import { useLayoutEffect, useMemo, useState, type ReactNode } from 'react';
import { callCommand } from '../../commands';
import { counted, DecisionPlan, DecisionViewer, Lines, lineText, planItems, planValue, reviewBudget } from '../../components/DecisionViewer';
import { LongText } from '../../components/LongText';
import { HostPortrait } from '../../components/Portrait';
import { Details } from '../../components/Sheet';
import { AsyncButton, Badge, Button } from '../../components/ui';
import { humanizeKey } from '../../format';
import { POLL_PERIODS } from '../../polling';
import { resources, useObserved, usePolled, useResource } from '../../resources';
import {
  alternatives,
  awaitsConsent,
  CHANGED,
  CHANGED_CONTINUE,
  consentLine,
  CONSENT_EXPIRED,
  CONTROLS_UNAVAILABLE,
  currentStep,
  inputRows,
  isTerminal,
  progressLine,
  readRunStatus,
  sameStatus,
  stateLine,
  stepText,
  withheldReason,
  type RunAction,
  type RunStatus,
  type Step,
} from './apprentice';
import { MARK_WORDS, runChanges, shownRun, summaryLines, valueKey, type Changes, type Mark } from './changes';
import { consentActing, consentChecked, consentRead, consentRefused, consentShown, refusalShown, useConsent } from './consent';

/** The run status, read every 1.5 s while a reader is mounted; null while unknown or unreadable. */
export function useRunStatus(): RunStatus | null {
  usePolled('apprentice_run_status', { periodMs: POLL_PERIODS.copilotPanel });
  useObserved('apprentice_run_status', (r) => consentRead(r.ok ? readRunStatus(r.value) : null));
  return useResource('apprentice_run_status', (r) => (r?.ok ? readRunStatus(r.value) : null), { equal: sameStatus });
}

function ChangeMark({ mark }: { mark: Mark | undefined }) {
  return mark ? (
    <>
      {' '}
      <Badge variant="warn" className="vantor-change-mark">
        {MARK_WORDS[mark]}
      </Badge>
    </>
  ) : null;
}

/** The notice of a changed run: what it asks, and each difference in a line. */
function ChangeNotice({ changes, sentence, id }: { changes: Changes; sentence: string; id?: string }) {
  return (
    <div className="vantor-stack">
      <p id={id} className="vantor-caution-text" role="alert">
        {sentence}
      </p>
      <ul className="vantor-change-list" aria-label="What changed">
        {summaryLines(changes).map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
    </div>
  );
}

/** A row's values: its name and value texts; a row sent as a plain value has no name. */
type Row = Array<[string | null, string]>;

function InputValues({ rows, notice, changes }: { rows: Row[]; notice: ReactNode; changes: Changes | null }) {
  const removedRows = changes?.removedRows ?? [];
  const removedValues = changes?.removedValues ?? [];
  const { planned, rest } = useMemo(
    () =>
      planItems(
        rows,
        reviewBudget(),
        (row, i) => ({ row, i }),
        (row, i) => row.map(([name, value]) => `Row ${i + 1}${name === null ? '' : ` · ${name}`}: ${lineText(value)}`).join('\n') || `Row ${i + 1}`,
        (row) => 1 + row.length,
      ),
    [rows],
  );
  return (
    <Details summary="Review input values">
      {notice}
      <div className="vantor-stack vantor-copilot-inputs">
        {planned.map(({ row, i }) => (
          <div key={i}>
            <p className="vantor-row-title">
              Row {i + 1}
              <ChangeMark mark={changes?.rows.get(i)} />
            </p>
            {row.length === 1 && row[0][0] === null ? (
              // A row sent as one plain value: the value alone, as it came.
              <div className="vantor-copilot-value-whole">
                <ChangeMark mark={changes?.values.get(valueKey(i, null))} />
                <LongText text={row[0][1]} />
              </div>
            ) : (
              <dl>
                {row.map(([name, value]) => (
                  <div key={name} className="vantor-copilot-value">
                    <dt>
                      {name}
                      <ChangeMark mark={changes?.values.get(valueKey(i, name))} />
                    </dt>
                    <dd>
                      <LongText text={value} />
                    </dd>
                  </div>
                ))}
              </dl>
            )}
            {removedValues
              .filter((v) => v.row === i)
              .map((v) => (
                <p key={v.name ?? ''} className="vantor-muted">
                  {v.name === null ? 'Its value was removed' : `${v.name} was removed`}
                </p>
              ))}
          </div>
        ))}
        {rest && <Lines caption={`Rows ${counted(rest.from + 1)} to ${counted(rows.length)}, one value a line`} text={rest.text} />}
        {removedRows.map((r) => (
          <p key={r} className="vantor-muted">
            Row {r + 1} was removed
          </p>
        ))}
      </div>
    </Details>
  );
}

function AllSteps({ steps, notice, changes }: { steps: Step[]; notice: ReactNode; changes: Changes | null }) {
  const { planned, rest, removed } = useMemo(() => {
    const budget = reviewBudget();
    const mark = (i: number) => changes?.steps.get(i);
    const items = planItems(
      steps,
      budget,
      (step, i) => ({ step, i, more: step.more ? planValue(step.more, budget) : null }),
      (step, i) => {
        const m = mark(i);
        return `${i + 1}. ${lineText(stepText(step))}${step.more ? ` · ${JSON.stringify(step.more)}` : ''}${m ? ` · ${MARK_WORDS[m]}` : ''}`;
      },
    );
    const gone = planItems(
      changes?.removedSteps ?? [],
      budget,
      (s) => s,
      (s) => `Step ${s.number}: ${lineText(s.line)}`,
    );
    return { ...items, removed: gone };
  }, [steps, changes]);
  return (
    <Details summary="Review all steps">
      {notice}
      <ol className="vantor-copilot-steps">
        {planned.map(({ step, i, more }) => (
          <li key={i}>
            <LongText text={stepText(step)} />
            <ChangeMark mark={changes?.steps.get(i)} />
            {more && <DecisionViewer plan={more} />}
          </li>
        ))}
      </ol>
      {rest && <Lines caption={`Steps ${counted(rest.from + 1)} to ${counted(steps.length)}, one a line`} text={rest.text} />}
      {(removed.planned.length > 0 || removed.rest) && (
        <div className="vantor-stack">
          <p className="vantor-row-title">Removed steps</p>
          <ul className="vantor-copilot-removed">
            {removed.planned.map((s) => (
              <li key={s.number}>
                Step {s.number}: <LongText text={s.line} />
              </li>
            ))}
          </ul>
          {removed.rest && <Lines caption="More removed steps, one a line" text={removed.rest.text} />}
        </div>
      )}
    </Details>
  );
}

function Reviews({ status, notice, changes }: { status: RunStatus; notice: ReactNode; changes: Changes | null }) {
  const rows = useMemo(() => inputRows(status), [status]);
  return (
    <div className="vantor-actions">
      {(rows.length > 0 || (changes?.removedRows.length ?? 0) > 0) && <InputValues rows={rows} notice={notice} changes={changes} />}
      <AllSteps steps={status.run?.steps ?? []} notice={notice} changes={changes} />
    </div>
  );
}

/** What the panel lays out for review: the alternatives, and what else the run carries, on one budget. */
function planPanel(status: RunStatus) {
  const budget = reviewBudget();
  const alts = planItems(
    alternatives(status),
    budget,
    (alt) => ({ ...alt, plan: planValue(alt.implementations, budget) }),
    (alt) => `Step ${alt.number}: ${lineText(alt.implementations)}`,
  );
  const more = planItems(
    status.run?.more ?? [],
    budget,
    ([key, value], i) => ({ key, i, plan: planValue(value, budget) }),
    ([key, value]) => `${humanizeKey(key)}: ${lineText(value)}`,
  );
  return { alts, more };
}

/** What the record and the run carry beyond what the panel reads, for the owner to review. */
function MoreInRun({
  more,
  count,
  changes,
  verb,
}: {
  more: ReturnType<typeof planPanel>['more'];
  count: number;
  changes: Changes | null;
  verb: string;
}) {
  const removed = changes?.removedMore ?? [];
  if (count === 0 && removed.length === 0) return null;
  return (
    <div className="vantor-box vantor-stack">
      <p>This procedure carries more than its steps. {verb} allows it too: review it first.</p>
      <div className="vantor-copilot-scroll vantor-decision" tabIndex={0} role="group" aria-label="More in this procedure">
        <dl>
          {more.planned.map(({ key, i, plan }) => (
            <div key={i} style={{ display: 'contents' }}>
              <dt>
                {humanizeKey(key)}
                <ChangeMark mark={changes?.more.get(i)} />
              </dt>
              <dd>
                <DecisionPlan plan={plan} depth={1} />
              </dd>
            </div>
          ))}
        </dl>
        {more.rest && <Lines caption="More entries, one a line" text={more.rest.text} />}
        {removed.map((key, i) => (
          <p key={i} className="vantor-muted">
            {humanizeKey(key)} was removed
          </p>
        ))}
      </div>
    </div>
  );
}

export function CopilotPanel({ form }: { form: 'window' | 'banner' }) {
  const status = useRunStatus();
  const unavailable = useResource('apprentice_run_status', (r) => !!r && !r.ok);
  const consent = useConsent();
  const [acting, setActing] = useState(false);
  const refused = refusalShown(consent, status);

  // The first showing of a run that waits for the owner is what they saw, before it is painted.
  useLayoutEffect(() => {
    if (status) consentShown(status);
  }, [status, consent.seen]);
  // A run waiting for the owner that differs from what they saw: Start and Continue wait until
  // they have checked what changed.
  const waiting = status !== null && awaitsConsent(status) ? shownRun(status) : null;
  const changes = useMemo(() => (waiting && consent.seen ? runChanges(consent.seen, waiting) : null), [waiting, consent.seen]);
  const changed = changes !== null;
  // What the panel lays out for review, while the run is not over and not approved.
  const plans = useMemo(() => (status?.run && !isTerminal(status) && !status.approved ? planPanel(status) : null), [status]);

  const act = async (action: RunAction) => {
    const run = status?.run;
    if (!run || (changed && action !== 'cancel')) return;
    consentActing();
    setActing(true);
    try {
      await callCommand('apprentice_run_action', { run: run.id, revision: run.revision, action });
    } catch {
      // Read at once, so that the sentence stands beside the run as it now is.
      const now = await resources.refresh('apprentice_run_status');
      consentRefused(now.ok ? readRunStatus(now.value) : null);
      setActing(false);
      return;
    }
    try {
      await resources.refresh('apprentice_run_status');
    } finally {
      setActing(false);
    }
  };

  const messages = [...(unavailable ? [CONTROLS_UNAVAILABLE] : []), ...(refused ? [CONSENT_EXPIRED] : [])];
  const title = status?.run?.name || 'Procedure copilot';
  let body;
  if (!status?.run) {
    body = status ? <p>Ask your Agent to run an accepted lesson. Its steps will appear here for you to start.</p> : null;
  } else {
    const terminal = isTerminal(status);
    const awaiting = awaitsConsent(status);
    const starting = status.next === 0;
    const withheld = withheldReason(status);
    const sentence = starting ? CHANGED : CHANGED_CONTINUE;
    const notice = changes ? <ChangeNotice changes={changes} sentence={sentence} /> : null;
    body = (
      <>
        <p className="vantor-muted">{progressLine(status)}</p>
        <p>{stateLine(status)}</p>
        {awaiting && <p>{consentLine(status)}</p>}
        {plans && (plans.alts.planned.length > 0 || plans.alts.rest) && (
          <div className="vantor-box vantor-stack">
            <p>
              This procedure includes the alternatives below. Starting allows the first available reviewed method: a connected service, an
              isolated input transformation, browser controls, accessibility, or an exact-image click. Review the requests and source before
              starting.
            </p>
            <div className="vantor-copilot-scroll vantor-stack" tabIndex={0} role="group" aria-label="Alternatives to review">
              {plans.alts.planned.map((alt) => (
                <div key={alt.number} role="group" aria-label={`Step ${alt.number} alternatives`}>
                  <p className="vantor-row-title">
                    Step {alt.number}
                    <ChangeMark mark={changes?.alternatives.has(alt.number - 1) ? 'changed' : undefined} />
                  </p>
                  <DecisionViewer plan={alt.plan} />
                </div>
              ))}
              {plans.alts.rest && <Lines caption="More steps with alternatives, one a line" text={plans.alts.rest.text} />}
            </div>
          </div>
        )}
        {plans && <MoreInRun more={plans.more} count={status.run.more.length} changes={changes} verb={starting ? 'Starting' : 'Continuing'} />}
        <div className="vantor-actions">
          {awaiting && currentStep(status) && (
            <Button
              size="sm"
              disabled={acting || withheld !== null || changed}
              aria-describedby={withheld ? 'copilot-withheld' : changed ? `copilot-changed-${form}` : undefined}
              onClick={() => void act(starting ? 'approve' : 'continue')}
            >
              {starting ? 'Start procedure' : 'Continue'}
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
        {awaiting && withheld && (
          <p id="copilot-withheld" className="vantor-caution-text">
            {withheld}
          </p>
        )}
        {changes && (
          <div className="vantor-box vantor-stack">
            <ChangeNotice changes={changes} sentence={sentence} id={`copilot-changed-${form}`} />
            <div className="vantor-actions">
              <Button size="sm" variant="outline" onClick={() => consentChecked(status)}>
                I’ve checked the changes
              </Button>
            </div>
          </div>
        )}
        {!status.approved && (starting || changed) && <Reviews status={status} notice={notice} changes={changes} />}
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
        {messages.map((message) => (
          <p key={message} className="vantor-error-text" role="alert">
            {message}
          </p>
        ))}
      </div>
    </section>
  );
}
