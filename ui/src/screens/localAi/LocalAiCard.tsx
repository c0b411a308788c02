// Whether this computer may train and serve the owner's private models, within which limits, and
// the state of the runtime packs that do that work. Nothing is written until "Save changes".
import { BrainCircuit, Cpu } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { Details } from '../../components/Sheet';
import { ToggleRow } from '../../components/Switch';
import { toastError, toastSuccess } from '../../components/toasts';
import { AsyncButton, Badge, Button, Card, CardContent, CardDescription, CardHeader, CardTitle, StatusPill, StickyActions, TextField } from '../../components/ui';
import { controlsStore, useControls } from '../../controls';
import { serviceErrorText } from '../../errors';
import type { HostControls } from '../../records';
import { useDashboard } from '../../hostState/data';
import { isDirty, packPills, savePatch, textsFor, type SwitchKey, type SwitchPatch, type TextKey, type Texts } from './localAi';

const SWITCHES: ReadonlyArray<{ key: SwitchKey; icon: ReactNode; title: string; description: string }> = [
  {
    key: 'localTrainingEnabled',
    icon: <BrainCircuit />,
    title: 'Train models here',
    description:
      'Allow your Agents to run model-learning Missions on this computer within the data, compute, and release boundaries you approved.',
  },
  {
    key: 'privateInferenceEnabled',
    icon: <Cpu />,
    title: 'Run local models here',
    description: 'Allow your Agents to serve approved local deployments on this computer. Turning it off never silently switches to a public model.',
  },
];

const FIELDS: ReadonlyArray<{ key: TextKey; label: string; placeholder: string }> = [
  { key: 'trainingMemoryLimitBytes', label: 'Training memory (GB)', placeholder: 'Automatic' },
  { key: 'trainingDiskLimitBytes', label: 'Training disk (GB)', placeholder: 'Automatic' },
  { key: 'trainingWindow', label: 'Training hours', placeholder: '22:00-07:00' },
  { key: 'modelCacheLimitBytes', label: 'Model cache limit (GB)', placeholder: 'Unlimited' },
  { key: 'modelCacheMinFreeBytes', label: 'Keep disk free (GB)', placeholder: 'No minimum' },
];

function LimitField({
  field,
  value,
  locked,
  saving,
  onChange,
}: {
  field: (typeof FIELDS)[number];
  value: string;
  locked: boolean;
  saving: boolean;
  onChange: (text: string) => void;
}) {
  const id = `local-ai-${field.key}`;
  const described = [locked ? `company-${field.key}` : null, field.key === 'trainingWindow' ? 'training-hours-description' : null]
    .filter(Boolean)
    .join(' ');
  return (
    <div className="vantor-stack vantor-field-group">
      <label htmlFor={id}>{field.label}</label>
      <TextField
        id={id}
        value={value}
        placeholder={field.placeholder}
        inputMode={field.key === 'trainingWindow' ? 'text' : 'decimal'}
        autoComplete="off"
        spellCheck={false}
        readOnly={locked}
        disabled={!locked && saving}
        aria-describedby={described || undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {locked && (
        <p id={`company-${field.key}`} className="vantor-muted vantor-note">
          Set by your company
        </p>
      )}
    </div>
  );
}

function UnsavedBar({ saving, onDiscard, onSave }: { saving: boolean; onDiscard: () => void; onSave: () => Promise<void> }) {
  return (
    <StickyActions>
      <span className="vantor-sticky-note">Unsaved changes for local AI.</span>
      <Button variant="ghost" size="sm" disabled={saving} onClick={onDiscard}>
        Discard
      </Button>
      <AsyncButton size="sm" onClick={onSave}>
        Save changes
      </AsyncButton>
    </StickyActions>
  );
}

function Settings({ controls }: { controls: HostControls }) {
  const { derived: d } = useDashboard();
  const [patch, setPatch] = useState<SwitchPatch>({});
  const [texts, setTexts] = useState<Texts>(() => textsFor(controls));
  const [saving, setSaving] = useState(false);
  const locked = new Set(controls.lockedKeys);
  const dirty = isDirty(controls, patch, texts);
  const value = (key: SwitchKey) => patch[key] ?? controls[key];

  // Fields the owner has not touched follow the saved controls when another screen changes them.
  const shownFor = useRef(controls);
  useEffect(() => {
    const before = textsFor(shownFor.current);
    shownFor.current = controls;
    setTexts((t) => (JSON.stringify(t) === JSON.stringify(before) ? textsFor(controls) : t));
  }, [controls]);

  const discard = () => {
    setPatch({});
    setTexts(textsFor(controls));
  };
  const save = async () => {
    setSaving(true);
    try {
      // A field that does not convert stops the save here, before anything is written.
      const saved = await controlsStore.updateControls(savePatch(controls, patch, texts));
      toastSuccess("This Host's local settings were updated.");
      setPatch({});
      shownFor.current = saved;
      setTexts(textsFor(saved));
    } catch (error) {
      toastError(errorText(error));
    } finally {
      setSaving(false);
    }
  };
  const bar = dirty && <UnsavedBar saving={saving} onDiscard={discard} onSave={save} />;
  const pills = packPills(d.status?.runtimePacks ?? []);

  return (
    <>
      {SWITCHES.map(({ key, icon, title, description }) => (
        <ToggleRow
          key={key}
          icon={icon}
          title={title}
          description={description}
          checked={value(key)}
          disabled={saving}
          onCheckedChange={(on) => setPatch((p) => ({ ...p, [key]: on }))}
        />
      ))}
      <div>
        <Details summary="Advanced limits and runtime details">
          <div className="vantor-stack">
            {FIELDS.map((field) => (
              <LimitField
                key={field.key}
                field={field}
                value={texts[field.key]}
                locked={locked.has(field.key)}
                saving={saving}
                onChange={(text) => setTexts((t) => ({ ...t, [field.key]: text }))}
              />
            ))}
            <p id="training-hours-description" className="vantor-muted vantor-note">
              Training hours use this computer’s local time. Training stops when the window closes; a new scheduled assignment is needed to run
              again. Leave blank to use this computer’s default schedule.
            </p>
            {pills.length > 0 && (
              <div className="vantor-actions">
                {pills.map((pill) =>
                  pill.tone === 'default' ? (
                    <Badge key={pill.text}>{pill.text}</Badge>
                  ) : (
                    <StatusPill key={pill.text} tone={pill.tone}>
                      {pill.text}
                    </StatusPill>
                  ),
                )}
              </div>
            )}
            {bar}
          </div>
        </Details>
      </div>
      {bar}
    </>
  );
}

export function LocalAiCard() {
  const { derived: d } = useDashboard();
  const controls = useControls();
  const signedIn = !!d.status?.signedIn;
  let body;
  if (!signedIn) body = <p className="vantor-muted">Sign in to manage private models.</p>;
  else if (!controls) body = <p className="vantor-muted">Loading private AI settings…</p>;
  else if (!controls.ok) body = <p className="vantor-error-text">{serviceErrorText(controls.error)}</p>;
  else body = <Settings controls={controls.value} />;

  return (
    <Card aria-labelledby="local-ai-title">
      <CardHeader className="vantor-card-header-row">
        <div>
          <CardTitle id="local-ai-title">Local AI on this {d.noun === 'Mac' ? 'Mac' : 'computer'}</CardTitle>
          <CardDescription>Choose how this computer can help train and run your private models.</CardDescription>
        </div>
        <AsyncButton variant="outline" size="sm" onClick={() => callCommand('open_models_ui')}>
          Open Models
        </AsyncButton>
      </CardHeader>
      <CardContent className="vantor-stack">{body}</CardContent>
    </Card>
  );
}
