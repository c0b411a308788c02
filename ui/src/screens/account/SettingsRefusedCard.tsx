// The settings file that holds this computer's registration is there but cannot be read: what that
// means, the back end's own words for it, and the repairs. Nothing here takes the computer for a
// new one, since the file may still name a live registration.
import { useState } from 'react';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';
import { RegistrationRepairs, setAsideNote, useSetAsideShown, type RepairNote } from './RegistrationRepairs';

export interface SettingsRefusedCardProps {
  linux: boolean;
  signedIn: boolean;
  /** The back end's refusal, from a read that failed on the file; null when none is at hand. */
  detail: string | null;
  /** Where an earlier repair set a settings file aside, named until the owner dismisses it. */
  keptAt?: string | null;
  onUninstall: () => void;
  refreshAll: () => Promise<void>;
  /** Told what a repair left to say, so that it can stay in view once this card is gone. */
  onNote?: (note: RepairNote | null) => void;
  /** Told each place this card has shown the owner, once it is in view. */
  onShown?: (path: string) => void;
}

export function SettingsRefusedCard({ linux, signedIn, detail, onUninstall, refreshAll, onNote, onShown, keptAt: keptBefore = null }: SettingsRefusedCardProps) {
  const noun = linux ? 'computer' : 'Mac';
  // A repair that failed says why here, beside the repairs, in place of the earlier words.
  const [note, setNote] = useState<RepairNote | null>(null);
  const failure = note?.failed ? note.text : null;
  const words = note?.text ?? detail;
  // Where a repair put a file aside: in its own words when they say it, else in ours.
  const keptAt = note?.keptAt ?? keptBefore;
  useSetAsideShown(keptAt, onShown);
  return (
    <Card className="vantor-card-needs" role="region" aria-labelledby="settings-refused-title">
      <CardHeader>
        <CardTitle id="settings-refused-title">This {noun}’s Host settings can’t be read</CardTitle>
        <CardDescription>
          The settings file that holds this {noun}’s registration is damaged or can’t be opened, so Vantor Host can’t tell whether this {noun} is
          connected to your account. {signedIn ? `Set up this ${noun} again` : `Sign in and set up this ${noun} again`}, forget its old registration,
          or uninstall Vantor Host.
        </CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
        {words && (
          <p className={failure ? 'vantor-error-text' : 'vantor-muted'} role={failure ? 'alert' : undefined}>
            {words}
          </p>
        )}
        {keptAt && !words?.includes(keptAt) && <p className="vantor-muted">{setAsideNote(keptAt)}</p>}
        <RegistrationRepairs
          linux={linux}
          signedIn={signedIn}
          connectLabel={`Set up this ${noun} again`}
          onUninstall={onUninstall}
          refreshAll={refreshAll}
          onOutcome={(next) => {
            setNote(next);
            onNote?.(next);
          }}
        />
      </CardContent>
    </Card>
  );
}
