// The factory uninstall: a preview of exactly what goes, a typed confirmation, an Admin's approval
// on company computers, and the removal's progress until the application quits.
import { CheckCircle2, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { Sheet } from '../../components/Sheet';
import { AsyncButton, Button, Spinner, TextField } from '../../components/ui';
import { EVENTS, useEvent } from '../../events';
import type { FactoryUninstallPreview } from '../../records';
import { dangerLine, isActive, maySubmit, needsUnsavedConfirmation, unsavedCheckboxLabel, unsavedCount, viewFromPayload, type UninstallView } from './uninstall';

function MacKeeps() {
  return (
    <details className="vantor-disclosure">
      <summary>What macOS keeps afterwards</summary>
      <ul>
        <li>
          System Settings › General › Login Items &amp; Extensions may still list Vantor Host, “lume”, “python”, or the private network service under Allow
          in the Background. Those entries no longer start anything. macOS offers no way to remove just one of them; running <code>sfltool resetbtm</code> in
          Terminal and restarting clears the whole list, so every app will ask again.
        </li>
        <li>
          macOS keeps a one-line record that the “lume” background service (the engine that ran Agent computers) was allowed to run. It is harmless and
          does nothing on its own.
        </li>
        <li>
          Old copies of Vantor Host in the Trash are removed too when macOS lets Vantor Host look there; otherwise they stay until you empty the Trash.
        </li>
      </ul>
    </details>
  );
}

type Preview = { ok: true; value: FactoryUninstallPreview } | { ok: false; error: string } | null;

export interface UninstallDialogProps {
  open: boolean;
  onClose: () => void;
  onActiveChange: (active: boolean) => void;
}

export function UninstallDialog({ open, onClose, onActiveChange }: UninstallDialogProps) {
  const [preview, setPreview] = useState<Preview>(null);
  const [confirmation, setConfirmation] = useState('');
  const [resetPrivacy, setResetPrivacy] = useState(false);
  const [deleteUnsaved, setDeleteUnsaved] = useState(false);
  const [reason, setReason] = useState('');
  const [notice, setNotice] = useState<string | null>(null);
  const [view, setView] = useState<UninstallView>({ kind: 'form' });
  const [starting, setStarting] = useState(false);
  const loads = useRef(0);
  const confirmRef = useRef<HTMLInputElement>(null);
  const ids = { confirm: 'factory-uninstall-confirm', reason: 'factory-uninstall-reason' };

  const loadPreview = useCallback(() => {
    const mine = ++loads.current;
    setPreview(null);
    callCommand('factory_uninstall_preview').then(
      (value) => mine === loads.current && setPreview({ ok: true, value }),
      (error) => mine === loads.current && setPreview({ ok: false, error: errorText(error) }),
    );
  }, []);

  const backToForm = useCallback(() => {
    setConfirmation('');
    setView({ kind: 'form' });
    loadPreview();
  }, [loadPreview]);

  // Opening starts afresh.
  useEffect(() => {
    if (!open) return;
    setConfirmation('');
    setResetPrivacy(false);
    setDeleteUnsaved(false);
    setReason('');
    setNotice(null);
    setView({ kind: 'form' });
    loadPreview();
  }, [open, loadPreview]);

  const active = isActive(view);
  useEffect(() => {
    onActiveChange(active);
  }, [active, onActiveChange]);

  useEvent(EVENTS.factoryUninstallProgress, (payload) => {
    const next = viewFromPayload(payload);
    if (next) setView(next);
  });

  const p = preview?.ok ? preview.value : null;
  const ready = !!p?.ready;
  useEffect(() => {
    if (view.kind !== 'form' || !ready) return;
    confirmRef.current?.scrollIntoView({ block: 'nearest' });
    confirmRef.current?.focus();
  }, [view.kind, ready]);

  const company = p?.companyComputer === true;
  // A preview that is loading and a removal already asked for both hold the button.
  const canStart = !starting && preview !== null && maySubmit(p, confirmation, deleteUnsaved);

  const submit = async () => {
    if (!canStart || !p) return;
    setStarting(true);
    setNotice(null);
    setView(company ? { kind: 'waiting' } : { kind: 'running', detail: 'Starting…' });
    try {
      const reply = await callCommand('factory_uninstall_start', {
        confirmation,
        resetPrivacyHistory: resetPrivacy,
        deleteUnsavedComputers: deleteUnsaved,
        ...(company ? { reason: reason.trim() } : {}),
      });
      if (reply.outcome === 'declined') setView({ kind: 'declined' });
      else if (reply.outcome === 'stopped_waiting') {
        setNotice(reply.detail);
        backToForm();
      }
    } catch (error) {
      setView({ kind: 'failed', detail: errorText(error) });
    } finally {
      setStarting(false);
    }
  };

  const quit = () => callCommand('factory_uninstall_quit');
  // After a decline or a failure: leave, or start over from a fresh preview.
  const closeOrAgain = (again: string) => (
    <div className="vantor-actions">
      <Button variant="outline" onClick={onClose}>
        Close
      </Button>
      <Button onClick={backToForm}>{again}</Button>
    </div>
  );

  let body;
  if (view.kind === 'removed') {
    body = (
      <div className="vantor-stack">
        <h3 className="vantor-uninstall-heading">
          <CheckCircle2 aria-hidden="true" /> Vantor Host was removed
        </h3>
        <p>
          The Agent computers, the engine that runs them, the background services, settings, and saved sign-ins are gone from this Mac. The app removes
          itself when this window closes.
        </p>
        {view.detail && <p className="vantor-muted">{view.detail}</p>}
        <MacKeeps />
        <div>
          <AsyncButton onClick={quit}>Done</AsyncButton>
        </div>
      </div>
    );
  } else if (view.kind === 'stalled') {
    body = (
      <div className="vantor-stack">
        <div className="vantor-box vantor-box-caution" role="status">
          <p>{view.detail}</p>
        </div>
        <div>
          <AsyncButton variant="outline" onClick={quit}>
            Quit Vantor Host
          </AsyncButton>
        </div>
      </div>
    );
  } else if (view.kind === 'waiting') {
    body = (
      <div className="vantor-stack" role="status">
        <h3 className="vantor-uninstall-heading">
          <Spinner /> Waiting for an Admin to approve removing Vantor Host
        </h3>
        <p>
          Nothing has been removed yet. An Owner or Admin in your workspace approves or declines the request in Vantor Console. Once they approve, Vantor
          saves the Agents’ memory and pauses them, and removal continues here.
        </p>
        <p>Keep this window open while you wait.</p>
        <div>
          <AsyncButton
            variant="outline"
            onClick={async () => {
              await callCommand('factory_uninstall_stop_waiting');
              backToForm();
            }}
          >
            Stop waiting
          </AsyncButton>
        </div>
      </div>
    );
  } else if (view.kind === 'declined') {
    body = (
      <div className="vantor-stack">
        <p>An Admin kept this computer in the workspace.</p>
        <p>Vantor Host is still installed and nothing was removed. If you still need it gone, talk to an Owner or Admin in your workspace.</p>
        {closeOrAgain('Ask again')}
      </div>
    );
  } else if (view.kind === 'running') {
    body = (
      <div className="vantor-stack" role="status">
        <h3 className="vantor-uninstall-heading">
          <Spinner /> Removing Vantor Host…
        </h3>
        {view.detail && <p>{view.detail}</p>}
        <p>Keep this window open until it finishes.</p>
      </div>
    );
  } else if (view.kind === 'failed') {
    body = (
      <div className="vantor-stack">
        <div className="vantor-box vantor-box-danger" role="alert">
          <p>{view.detail}</p>
        </div>
        {closeOrAgain('Try again')}
      </div>
    );
  } else if (preview && !preview.ok) {
    body = (
      <p className="vantor-error-text" role="alert">
        {preview.error}
      </p>
    );
  } else if (p && p.uninstallAllowed === false) {
    body = (
      <div className="vantor-stack">
        <div className="vantor-box vantor-box-caution">
          <p>{p.detail}</p>
          <p>Your IT team sets this in your company’s settings for Vantor Host. Nothing was removed.</p>
        </div>
        <div>
          <Button variant="outline" onClick={onClose}>
            Close
          </Button>
        </div>
      </div>
    );
  } else if (!p) {
    body = (
      <p className="vantor-live" role="status">
        <Spinner /> Checking this Mac…
      </p>
    );
  } else {
    const unsaved = unsavedCount(p);
    body = (
      <form
        className="vantor-stack"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        {notice && (
          <p className="vantor-box" role="status">
            {notice}
          </p>
        )}
        {company && p.ready && (
          <div className="vantor-box vantor-stack">
            <h3 className="vantor-box-title">An Admin approves this first</h3>
            <p>
              This is a company computer, so Vantor Host asks an Owner or Admin in your workspace before it removes anything. Once they approve, Vantor saves
              the Agents’ memory and pauses them, then everything below is removed.
            </p>
            {p.uninstallRequest === 'pending' && <p>You already asked. Your request is waiting for an Admin.</p>}
            {p.uninstallRequest === 'declined' && <p>An Admin declined the last request. You can ask again.</p>}
          </div>
        )}
        <div className="vantor-box vantor-box-danger vantor-stack">
          <p>
            <strong>This removes Vantor Host and everything it keeps on this Mac. It can’t be undone.</strong>
          </p>
          <p>{dangerLine(p, resetPrivacy)}</p>
        </div>
        {!p.ready && (
          <p className="vantor-box vantor-box-caution" role="status">
            {p.detail}
          </p>
        )}
        {p.ready && p.registrationRejected && (
          <p className="vantor-box vantor-box-caution">
            {p.detail} Nobody is signed in to save its Agents first, and Vantor will keep listing its private network registration until someone removes it
            there.
          </p>
        )}
        {p.ready && needsUnsavedConfirmation(p) && (
          <div className="vantor-stack">
            <label className="vantor-check">
              <input type="checkbox" checked={deleteUnsaved} onChange={(e) => setDeleteUnsaved(e.target.checked)} />
              <span>{unsavedCheckboxLabel(unsaved)}</span>
            </label>
            <p className="vantor-muted">If this Mac was only paused, sign in instead so Vantor can save each Agent’s memory and files before they are removed.</p>
          </div>
        )}
        {company && p.ready && (
          <div className="vantor-stack vantor-field-group">
            <label htmlFor={ids.reason}>Note for your Admin (optional)</label>
            <TextField
              id={ids.reason}
              maxLength={500}
              placeholder="For example, this computer is being replaced"
              value={reason}
              onChange={(e) => setReason(e.target.value)}
            />
          </div>
        )}
        <div className="vantor-stack">
          <label className="vantor-check">
            <input type="checkbox" checked={resetPrivacy} onChange={(e) => setResetPrivacy(e.target.checked)} />
            <span>Also remove old Vantor entries from macOS privacy lists</span>
          </label>
          <p className="vantor-muted">
            Older releases appeared as path-based Python entries. macOS can only remove those by resetting Screen Recording and Accessibility for every
            app, so other apps will need approval again. Leave this off to preserve their permissions.
          </p>
        </div>
        <div className="vantor-stack vantor-field-group">
          <label htmlFor={ids.confirm}>
            Type <code data-register="operator">{p.confirmationPhrase}</code> to confirm
          </label>
          <TextField
            ref={confirmRef}
            id={ids.confirm}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            placeholder={p.confirmationPhrase}
            disabled={!p.ready}
            value={confirmation}
            onChange={(e) => setConfirmation(e.target.value)}
          />
          <div>
            <Button type="submit" variant="danger" disabled={!canStart}>
              <Trash2 aria-hidden="true" />
              {company ? 'Ask an Admin to uninstall' : 'Uninstall everything'}
            </Button>
          </div>
        </div>
        <MacKeeps />
      </form>
    );
  }

  return (
    <Sheet
      title="Uninstall Vantor Host"
      description="Return this Mac to the way it was before Vantor Host was installed."
      open={open || active}
      dismissible={!active}
      onClose={onClose}
    >
      {body}
    </Sheet>
  );
}
