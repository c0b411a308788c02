// "Computers for Agents": how many private Linux computers Agents get here, the Linux image they
// are copied from and its update, and (on a Mac) the home-network protection given as children.
import { Boxes } from 'lucide-react';
import { useEffect, useId, useState, type ReactNode } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { toastError, toastSuccess } from '../../components/toasts';
import { AsyncButton, Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Spinner, StatusDot, StatusPill, TextField } from '../../components/ui';
import { controlsStore, useControls } from '../../controls';
import { serviceErrorText } from '../../errors';
import { pause, POLL_PERIODS } from '../../polling';
import type { EnvironmentProfile } from '../../records';
import { CompanyNote } from '../company/CompanyNote';
import { isLocked } from '../company/company';
import { refreshEnvironments, refreshImage, useDashboard, useImage } from '../../hostState/data';
import { LINUX_IMAGE_PROFILE } from '../../hostState/classify';
import {
  capacityBadge,
  computerType,
  countForType,
  imageLine,
  initialCount,
  maxAgentComputers,
  parseCount,
  type ComputerType,
} from './capacity';
import './capacity.css';

const TITLE = 'Run a computer inside this computer for Agents';
export interface ComputersForAgentsProps {
  canManage: boolean;
  onSetUp?: () => void;
  inset?: boolean;
  children?: ReactNode;
}

export function ComputersForAgents({ canManage, onSetUp, inset = false, children }: ComputersForAgentsProps) {
  const { derived: d, data } = useDashboard();
  const controls = useControls();
  const saved = controls?.ok ? controls.value : null;
  const badge = capacityBadge(saved);
  const machine = d.linux ? 'computer' : 'Mac';
  const sentence = `Private Linux computers on this ${machine}, one Agent each, kept apart from your own files. Choose how many may run at once.`;
  const profiles = data.environments?.ok ? data.environments.value.profiles : [];
  const profile = profiles.find((p) => p.guest_profile === LINUX_IMAGE_PROFILE) ?? null;

  const body = (
    <>
      {!d.linux && profile && !profile.qualified && (
        <div className="vantor-box vantor-box-caution vantor-image-caution">
          <p>
            {profile.installed
              ? 'The Linux image needs to be reconnected before Agents can get computers here.'
              : 'No Linux image yet. Add one to give Agents their own computers here.'}
          </p>
          {canManage && onSetUp && (
            <Button size="sm" onClick={onSetUp}>
              {profile.installed ? 'Finish setup' : 'Add Linux computers'}
            </Button>
          )}
        </div>
      )}
      {!d.linux && profile?.qualified && <ImageLineBox profile={profile} canManage={canManage} />}
      {children}
      <Limits />
      {d.linux && d.status?.vmProviderReady === false && (
        <p className="vantor-box vantor-box-caution">
          The Linux image is still being prepared. This computer will not take Agents into their own computers until it is ready.
          {d.status.vmProviderDetail ? ` ${d.status.vmProviderDetail}` : ''}
        </p>
      )}
      {d.linux && d.status?.vmProviderReady === true && <StatusDot state="ok">Ready to give Agents their own Linux computers.</StatusDot>}
    </>
  );

  // An unknown capacity shows no pill rather than a wrong one.
  const pill = badge && <StatusPill tone={badge.tone}>{badge.text}</StatusPill>;
  if (inset) {
    return (
      <details className="vantor-box vantor-disclosure">
        <summary>
          {TITLE} {pill}
        </summary>
        <div className="vantor-stack vantor-inset-body">
          <p>{sentence}</p>
          {body}
        </div>
      </details>
    );
  }
  return (
    <Card aria-labelledby="computers-for-agents-title">
      <CardHeader className="vantor-card-header-row">
        <div>
          <CardTitle id="computers-for-agents-title">{TITLE}</CardTitle>
          <CardDescription>{sentence}</CardDescription>
        </div>
        {pill}
      </CardHeader>
      <CardContent className="vantor-stack">{body}</CardContent>
    </Card>
  );
}

function ImageLineBox({ profile, canManage }: { profile: EnvironmentProfile; canManage: boolean }) {
  const op = useImage();
  if (!op) return null;
  const line = imageLine(op, profile);
  const tone = line.kind === 'error' ? ' vantor-box-danger' : line.kind === 'available' ? ' vantor-box-caution' : '';
  const update = async () => {
    callCommand('setup_refresh_linux_environment').catch((error) => toastError(errorText(error)));
    // The update runs on; its progress shows once the status is read again.
    await pause(POLL_PERIODS.imageUpdateSettle);
    await Promise.all([refreshImage(), refreshEnvironments()]);
  };
  return (
    <div className={`vantor-box vantor-image-line${tone}`}>
      <div className="vantor-image-line-head">
        {line.kind === 'updating' ? <Spinner /> : <Boxes aria-hidden="true" />}
        <p className="vantor-row-title">{line.label}</p>
        {(line.kind === 'available' || line.kind === 'error') && canManage && (
          <AsyncButton size="sm" variant="outline" onClick={update}>
            {line.kind === 'error' ? 'Try again' : 'Update now'}
          </AsyncButton>
        )}
      </div>
      {line.kind === 'updating' && line.percent !== null && (
        <progress className="vantor-progress" max={100} value={line.percent} aria-label="Linux image download" />
      )}
      {line.detail && <p className="vantor-muted">{line.detail}</p>}
      {line.kind === 'available' && (
        <p className="vantor-muted">
          New Agent computers are copied from this image. Updating it downloads the newer release, prepares it, and switches over once no Agent computer is
          being created. Agents already running keep their own computers.
        </p>
      )}
    </div>
  );
}

function Limits() {
  const { derived: d } = useDashboard();
  const controls = useControls();
  const saved = controls?.ok ? controls.value : null;
  const fieldId = useId();
  const typeId = useId();
  const noteId = useId();
  const [type, setType] = useState<ComputerType>('personal');
  const [count, setCount] = useState<string | null>(null);
  // The fields start from the controls as first read; later reads do not overwrite what is typed.
  useEffect(() => {
    if (!saved || count !== null) return;
    setType(computerType(d.linux, saved));
    setCount(initialCount(d.linux, saved));
  }, [saved, count, d.linux]);

  if (!controls) return <p className="vantor-muted">Loading capacity…</p>;
  if (!controls.ok) return <p className="vantor-error-text">{serviceErrorText(controls.error)}</p>;
  const max = maxAgentComputers(d.linux, type, saved);
  const locked = isLocked(saved, 'slotCapacity');
  const cap = saved!.managed ? saved!.managedSlotCapacity : null;

  const save = async () => {
    const parsed = parseCount(count ?? '', max);
    if (!parsed.ok) throw parsed.error;
    await controlsStore.updateControls({ hostProfile: type, slotCapacity: parsed.value });
    toastSuccess("This Host's local settings were updated.");
  };

  return (
    <div className="vantor-box vantor-stack vantor-limits">
      {d.linux && (
        <div className="vantor-field-group vantor-stack">
          <label htmlFor={typeId}>Computer type</label>
          <select
            id={typeId}
            className="vantor-field"
            value={type}
            onChange={(e) => {
              const next = e.target.value as ComputerType;
              setType(next);
              setCount((c) => countForType(next, c ?? ''));
            }}
          >
            <option value="personal">Personal · up to 2 Agent computers</option>
            <option value="dedicated">Dedicated · up to 64 Agent computers</option>
          </select>
        </div>
      )}
      <div className="vantor-field-group vantor-stack">
        <label htmlFor={fieldId}>Agent computers on this {d.noun}</label>
        <TextField
          id={fieldId}
          type="number"
          inputMode="numeric"
          min={0}
          max={max}
          step={1}
          value={count ?? ''}
          readOnly={locked}
          aria-describedby={locked || cap !== null ? noteId : undefined}
          onChange={(e) => setCount(e.target.value)}
        />
        {locked ? (
          <CompanyNote id={noteId} kind="locked" />
        ) : (
          cap !== null && (
            <p id={noteId} className="vantor-muted">
              Your company allows at most {cap} here.
            </p>
          )
        )}
      </div>
      <p className="vantor-muted">
        Vantor keeps enough memory and disk free for this computer to stay responsive. Choose 0 to stop taking new Agents; Agents already here are left alone.
      </p>
      <p className="vantor-actions">
        <AsyncButton onClick={save}>Save</AsyncButton>
      </p>
    </div>
  );
}

