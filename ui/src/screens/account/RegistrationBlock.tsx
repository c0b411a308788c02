// How this computer is registered, with re-enrolling and removing it from the account.
import { useState } from 'react';
import { callCommand } from '../../commands';
import { toastSuccess } from '../../components/toasts';
import { AsyncButton, Button, StatusPill, TextField } from '../../components/ui';
import { POLL_PERIODS } from '../../polling';
import { usePolled } from '../../resources';
import { settingsRefused } from '../../hostState/classify';
import { useDashboard } from '../../hostState/data';
import { STOP_HOSTING_PHRASE, STOP_HOSTING_REFUSAL, stopHostingConfirmed } from './account';

/** Removing this computer from the account, which runs on in the back end after the window goes. */
export function StopHosting({ refreshAll }: { refreshAll: () => Promise<void> }) {
  const [state, setState] = useState<'idle' | 'form' | 'stopping'>('idle');
  const [deleteVms, setDeleteVms] = useState(false);
  const [typed, setTyped] = useState('');

  usePolled('decommission_status', {
    enabled: state === 'stopping',
    periodMs: POLL_PERIODS.stopHosting,
    readAtOnce: true,
    until: (r) => r.ok && r.value === 'done',
    onResult: (r) => {
      if (!r.ok || r.value !== 'done') return;
      setState('idle');
      toastSuccess('Removed from account — this Mac no longer hosts Agents.');
      void refreshAll();
    },
  });

  const stop = async () => {
    // Checked before anything is sent.
    if (!stopHostingConfirmed(typed)) throw STOP_HOSTING_REFUSAL;
    await callCommand('decommission_start', { deleteVms });
    setState('stopping');
    await refreshAll();
  };

  if (state === 'stopping') {
    return (
      <p className="vantor-actions" role="status">
        <StatusPill tone="warn">stopping hosting…</StatusPill>
        <span>Pausing Agents, saving their memory, stopping their computers.</span>
      </p>
    );
  }
  return (
    <div className="vantor-stack">
      <p>
        Remove this Mac from the account: Agents are paused after memory and files are saved, their computers are stopped, and the registration is
        revoked. Their disks stay here unless you opt in to erasing them below.
      </p>
      <div>
        <Button variant="danger" aria-expanded={state === 'form'} onClick={() => setState(state === 'form' ? 'idle' : 'form')}>
          Remove from account…
        </Button>
      </div>
      {state === 'form' && (
        <div className="vantor-stack">
          <label className="vantor-check">
            <input type="checkbox" checked={deleteVms} onChange={(e) => setDeleteVms(e.target.checked)} />
            <span>Also delete the Agents' computer disks (otherwise they stay on this Mac, recoverable)</span>
          </label>
          <TextField
            aria-label={`Type "${STOP_HOSTING_PHRASE}" to confirm`}
            placeholder={`type "${STOP_HOSTING_PHRASE}" to confirm`}
            autoComplete="off"
            spellCheck={false}
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
          />
          <div>
            <AsyncButton variant="danger" onClick={stop}>
              Stop hosting
            </AsyncButton>
          </div>
        </div>
      )}
    </div>
  );
}

export function RegistrationBlock({ companyComputer = false }: { companyComputer?: boolean }) {
  const { derived: d, refreshAll } = useDashboard();
  const s = d.status;
  if (!s) return <p className="vantor-muted">Loading…</p>;
  if (settingsRefused(s)) return <p>Unknown — this {d.noun}’s settings can’t be read. The dashboard shows how to repair them.</p>;
  if (!s.hostId) return <p>{s.signedIn ? 'Not enrolled — use “Set up this Mac” above.' : 'Not enrolled.'}</p>;
  const revoked = s.authState === 'revoked';
  return (
    <div className="vantor-stack">
      <div className="vantor-actions">
        <span className="vantor-muted">Host ID</span>
        <span data-register="operator">{s.hostId}</span>
        {companyComputer ? (
          <StatusPill tone="off">company computer</StatusPill>
        ) : s.signedIn && s.enrollment === 'foreign' && !revoked ? (
          <StatusPill tone="warn">managed by a different account</StatusPill>
        ) : s.signedIn && !revoked ? (
          <AsyncButton
            variant="outline"
            size="sm"
            onClick={async () => {
              await callCommand('enroll_host', {});
              await refreshAll();
            }}
          >
            Re-enroll
          </AsyncButton>
        ) : null}
      </div>
      {s.signedIn && s.enrollment === 'mine' && !revoked && <StopHosting refreshAll={refreshAll} />}
    </div>
  );
}
