// Where the workspace's data lives, and the moves between Vantor Cloud and this computer. Every
// operation is one back-end command behind a question; its progress is read from the host status.
// The recovery code is only ever shown: it stays in this card's memory while revealed, and hiding
// it takes it off the page.
import { useEffect, useState } from 'react';
import { askToConfirm, errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { Details } from '../../components/Sheet';
import { toastError, toastSuccess } from '../../components/toasts';
import { Badge, Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Spinner, StatusPill, TextField } from '../../components/ui';
import { isolated } from '../../errors';
import { POLL_PERIODS } from '../../polling';
import type { HostStatus } from '../../records';
import { usePolled } from '../../resources';
import { refreshStatus } from '../../hostState/data';
import { isLinux } from '../../hostState/classify';
import {
  backUp,
  backupLabel,
  canMoveHere,
  canOperate,
  issueDetail,
  moveBack,
  moveHere,
  moveReason,
  pillOf,
  progressText,
  readBackups,
  REFUSED_RECORD,
  removeLocalCopy,
  restore,
  resume,
  REVEAL_QUESTION,
  setupRefusal,
  summaryOf,
  upgrade,
  type HostedBackup,
  type Operations,
  type Tone,
} from './dataHome';

const OPERATIONS: Operations = {
  ask: (text, title) => askToConfirm(text, title, 'warning'),
  start: () => callCommand('cell_hosting_start'),
  returnToManaged: () => callCommand('cell_hosting_return_to_managed'),
  purge: () => callCommand('cell_hosting_purge_managed_source'),
  createBackup: () => callCommand('cell_backup_create_hosted'),
  restore: (backupId, recoveryCode) => callCommand('cell_backup_restore_hosted', { backupId, recoveryCode }),
  toast: toastSuccess,
};

function Pill({ tone, children }: { tone: Tone; children: string }) {
  return tone === 'default' ? <Badge>{children}</Badge> : <StatusPill tone={tone}>{children}</StatusPill>;
}

function Technical({ children }: { children: React.ReactNode }) {
  return (
    <div>
      <Details summary="Technical details">
        <p className="vantor-muted" data-register="operator">
          {children}
        </p>
      </Details>
    </div>
  );
}

function Top({ pill }: { pill: { text: string; tone: Tone } }) {
  return (
    <CardHeader className="vantor-card-header-row">
      <div>
        <CardTitle id="data-home-title">Workspace data home</CardTitle>
        <CardDescription>Move your workspace database, files, and keys from Vantor Cloud onto this computer.</CardDescription>
      </div>
      <Pill tone={pill.tone}>{pill.text}</Pill>
    </CardHeader>
  );
}

/** What went wrong, its technical details, and what it means for the owner. */
function Issue({ id, title, detail, footer }: { id: string; title: string; detail: string; footer: string }) {
  return (
    <div className="vantor-box vantor-box-caution vantor-stack" role="group" aria-labelledby={id}>
      <p id={id} className="vantor-box-title">
        {title}
      </p>
      <Technical>{detail}</Technical>
      <p>{footer}</p>
    </div>
  );
}

/** The setup record is there but refused: what is wrong, and no operation that would act on it. */
function RefusedRecord({ refusal }: { refusal: string }) {
  return (
    <Card aria-labelledby="data-home-title">
      <Top pill={{ text: 'Needs attention', tone: 'warn' }} />
      <CardContent className="vantor-stack">
        <Issue id="data-home-refused" title={REFUSED_RECORD.title} detail={refusal} footer={REFUSED_RECORD.footer} />
      </CardContent>
    </Card>
  );
}

function RecoveryCode({ code, onHide }: { code: string; onHide: () => void }) {
  return (
    <div className="vantor-box vantor-box-caution vantor-stack" role="group" aria-labelledby="recovery-code-title">
      <p id="recovery-code-title" className="vantor-box-title">
        Store this offline, then hide it.
      </p>
      <p className="vantor-recovery-code" data-register="operator">
        {code}
      </p>
      <div>
        <Button variant="outline" size="sm" onClick={onHide}>
          Hide recovery code
        </Button>
      </div>
    </div>
  );
}

function Recover({
  backups,
  chosen,
  onChoose,
  code,
  onCode,
  enabled,
  busy,
  recovering,
  onRecover,
}: {
  backups: HostedBackup[];
  chosen: string | null;
  onChoose: (id: string) => void;
  code: string;
  onCode: (code: string) => void;
  enabled: boolean;
  busy: boolean;
  recovering: boolean;
  onRecover: () => void;
}) {
  return (
    <div className="vantor-box vantor-stack" role="group" aria-labelledby="recover-title">
      <p id="recover-title" className="vantor-box-title">
        Recover an existing workspace data home
      </p>
      <p>Restore customer-key ciphertext directly to this computer. Vantor never receives your recovery code.</p>
      <div className="vantor-stack vantor-field-group">
        <label htmlFor="data-home-backup">Recovery backup</label>
        <select id="data-home-backup" className="vantor-field" value={chosen ?? ''} onChange={(e) => onChoose(e.target.value)}>
          {backups.map((b) => (
            <option key={b.backupId} value={b.backupId}>
              {backupLabel(b)}
            </option>
          ))}
        </select>
      </div>
      <TextField
        type="password"
        autoComplete="off"
        spellCheck={false}
        aria-label="workspace data home recovery code"
        placeholder="VANTOR1-… recovery code"
        value={code}
        onChange={(e) => onCode(e.target.value)}
      />
      <div>
        <Button variant="outline" disabled={!enabled || busy || !chosen || code.trim() === ''} onClick={onRecover}>
          {recovering && <Spinner />}
          {recovering ? 'Recovering…' : 'Recover it here'}
        </Button>
      </div>
    </div>
  );
}

export function DataHomeCard({ status: s }: { status: HostStatus | null }) {
  // The operation that runs, if any: every button waits, the running one says what it does.
  const [running, setRunning] = useState<string | null>(null);
  const busy = running !== null;
  const [revealed, setRevealed] = useState<string | null>(null);
  const [backups, setBackups] = useState<HostedBackup[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [code, setCode] = useState('');

  const hosting = s?.cellHosting ?? null;
  const configured = !!hosting?.configured;
  const phase = hosting?.phase || 'not_configured';
  const signedIn = !!s?.signedIn;
  const refusal = s ? setupRefusal(s) : null;

  usePolled('host_status', { periodMs: POLL_PERIODS.dataHomeOperation, enabled: busy });

  useEffect(() => {
    if (!signedIn || configured || refusal) return undefined;
    let gone = false;
    callCommand('cell_backup_list_hosted').then(
      (reply) => !gone && setBackups(readBackups(reply)),
      () => !gone && setBackups([]),
    );
    return () => {
      gone = true;
    };
  }, [signedIn, configured, refusal]);
  // The first backup is chosen until the owner picks one that is still listed.
  const selected = chosen && backups.some((b) => b.backupId === chosen) ? chosen : (backups[0]?.backupId ?? null);

  // The code is only held while it can be shown.
  const showsCode = configured && phase === 'recovery_hold';
  useEffect(() => {
    if (!showsCode) setRevealed(null);
  }, [showsCode]);

  if (!s) return null;
  if (refusal) return <RefusedRecord refusal={refusal} />;
  const linux = isLinux(s);
  const detail = issueDetail(hosting);
  const summary = summaryOf(phase, !!hosting?.ready, detail);
  const pill = pillOf(hosting, detail, summary.tone);
  const operate = canOperate(s) && !busy;
  const movable = canMoveHere(s) && !busy;
  const reason = moveReason(s);
  const progress = progressText(phase);

  const perform = async (id: string, operation: () => Promise<unknown>) => {
    setRunning(id);
    try {
      await operation();
    } catch (error) {
      toastError(errorText(error));
    } finally {
      setRunning(null);
      void refreshStatus();
    }
  };
  // A button's handler: the operation shows its own failure, so nothing waits on it.
  const run = (id: string, operation: () => Promise<unknown>) => () => void perform(id, operation);
  const label = (id: string, idle: string, working: string) => (running === id ? working : idle);
  const reveal = async () => {
    try {
      if (!(await askToConfirm(REVEAL_QUESTION.text, REVEAL_QUESTION.title, 'warning'))) return;
      setRevealed(await callCommand('cell_backup_recovery_code'));
    } catch (error) {
      toastError(errorText(error));
    }
  };
  const recover = run('recover', async () => {
    if (await restore(OPERATIONS, selected, code)) setCode('');
  });

  return (
    <Card aria-labelledby="data-home-title">
      <Top pill={pill} />
      <CardContent className="vantor-stack">
        {!configured && (
          <div className="vantor-box vantor-stack">
            <p className="vantor-box-title">This applies to the whole workspace, including every Agent.</p>
            <p>
              Connecting Host is enough to give Agents protected computers on your hardware. Workspace storage is included and can stay with
              Vantor. Move it here when you want the saved workspace data on your own computer.
            </p>
          </div>
        )}
        <div className="vantor-box vantor-stack">
          <p className="vantor-box-title">{summary.summary}</p>
          <p>
            Keep this computer on and connected while using the workspace. Vantor checks the copied data and connection before switching to the
            new location.
          </p>
          {hosting?.cellId && (
            <Technical>
              {hosting.cellId} · generation {hosting.generation ?? '—'} · {phase}
            </Technical>
          )}
        </div>
        {detail && <Issue id="data-home-issue" title={summary.issueTitle} detail={detail} footer={summary.footer} />}
        {busy && !detail && (
          <div className="vantor-stack vantor-data-home-progress" role="status">
            <p className="vantor-live">
              <Spinner />
              <span>{progress}</span>
            </p>
            <p className="vantor-muted">Your current data home stays active until the new copy, connection, and recovery path are checked.</p>
          </div>
        )}

        {!configured && (
          <>
            <div>
              <Button disabled={!movable} onClick={run('move', () => moveHere(OPERATIONS, linux))}>
                {running === 'move' && <Spinner />}
                {label('move', 'Host my workspace here', progress)}
              </Button>
            </div>
            {reason && <p className="vantor-muted">{reason}</p>}
            {backups.length > 0 && (
              <Recover
                backups={backups}
                chosen={selected}
                onChoose={setChosen}
                code={code}
                onCode={setCode}
                enabled={canMoveHere(s)}
                busy={busy}
                recovering={running === 'recover'}
                onRecover={recover}
              />
            )}
          </>
        )}

        {configured && !['recovery_hold', 'managed', 'managed_recovery_hold'].includes(phase) && (
          <div>
            {/* A move started here runs on under this button once the status says it began. */}
            <Button disabled={!operate} onClick={run('resume', () => resume(OPERATIONS, phase, linux))}>
              {(running === 'resume' || running === 'move') && <Spinner />}
              {running === 'move' ? progress : label('resume', 'Resume setup', progress)}
            </Button>
          </div>
        )}

        {configured && phase === 'managed' && (
          <div>
            <Button disabled={!movable} onClick={run('move', () => moveHere(OPERATIONS, linux))}>
              {running === 'move' && <Spinner />}
              {label('move', 'Move my workspace to this Host again', 'Preparing workspace data…')}
            </Button>
          </div>
        )}

        {showsCode && (
          <>
            {hosting?.runtimeUpdateAvailable && (
              <div className="vantor-box vantor-box-caution vantor-stack" role="group" aria-labelledby="data-home-update">
                <p id="data-home-update" className="vantor-box-title">
                  An update for the hosting software is available
                </p>
                <p>
                  {hosting.runtimeRelease
                    ? `Your workspace data home runs ${isolated(hosting.runtimeRelease)}.`
                    : 'The installed hosting software could not be verified.'}
                  {' Vantor moves the data to its cloud, upgrades here, and moves it back, so it stays available throughout.'}
                </p>
                <div>
                  <Button disabled={!operate} onClick={run('upgrade', () => upgrade(OPERATIONS))}>
                    {running === 'upgrade' && <Spinner />}
                    {label('upgrade', 'Upgrade the hosting software', 'Upgrading…')}
                  </Button>
                </div>
              </div>
            )}
            <div className="vantor-stack" role="group" aria-labelledby="data-home-recovery">
              <h3 id="data-home-recovery" className="vantor-box-title">
                Encrypted recovery
              </h3>
              <p>
                {s.cellBackup.state === 'verified'
                  ? `Encrypted recovery copy verified${s.cellBackup.verifiedAt ? ` · ${new Date(s.cellBackup.verifiedAt * 1000).toLocaleString()}` : ''}.`
                  : 'No encrypted recovery copy is kept. Your workspace data stays private on this computer.'}
              </p>
              {s.cellBackup.detail && <p className="vantor-caution-text">{s.cellBackup.detail}</p>}
              <div className="vantor-actions">
                <Button disabled={!operate} onClick={run('backup', () => backUp(OPERATIONS))}>
                  {running === 'backup' && <Spinner />}
                  {label('backup', s.cellBackup.state === 'verified' ? 'Back up now' : 'Enable hosted backup', 'Encrypting…')}
                </Button>
                <Button variant="outline" disabled={!operate} onClick={() => void reveal()}>
                  Show recovery code
                </Button>
              </div>
              {revealed !== null && <RecoveryCode code={revealed} onHide={() => setRevealed(null)} />}
            </div>
            <hr className="vantor-rule" />
            <div>
              <Button variant="outline" disabled={!operate} onClick={run('back', () => moveBack(OPERATIONS))}>
                {running === 'back' && <Spinner />}
                {label('back', 'Move back to Vantor-managed', 'Moving…')}
              </Button>
            </div>
          </>
        )}

        {configured && phase === 'managed_recovery_hold' && (
          <div className="vantor-box vantor-box-caution vantor-stack" role="group" aria-labelledby="data-home-retained">
            <p id="data-home-retained" className="vantor-box-title">
              Local recovery copy retained
            </p>
            <p>
              Your workspace data home is running in Vantor Cloud. This computer's old database and files stay encrypted by its local keys and are
              not in use.
            </p>
            <div>
              <Button variant="outline" disabled={!operate} onClick={run('remove', () => removeLocalCopy(OPERATIONS))}>
                {running === 'remove' && <Spinner />}
                {label('remove', 'Permanently remove the local copy', 'Removing…')}
              </Button>
            </div>
          </div>
        )}
      </CardContent>
    </Card>
  );
}
