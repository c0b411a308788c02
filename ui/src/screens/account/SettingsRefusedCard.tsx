// The settings file that holds this computer's registration is there but cannot be read: what that
// means, the back end's own words for it, and the repairs. Nothing here takes the computer for a
// new one, since the file may still name a live registration.
import { useState } from 'react';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';
import { RegistrationRepairs } from './RegistrationRepairs';

export interface SettingsRefusedCardProps {
  linux: boolean;
  signedIn: boolean;
  /** The back end's refusal, from a read that failed on the file; null when none is at hand. */
  detail: string | null;
  onUninstall: () => void;
  refreshAll: () => Promise<void>;
}

export function SettingsRefusedCard({ linux, signedIn, detail, onUninstall, refreshAll }: SettingsRefusedCardProps) {
  const noun = linux ? 'computer' : 'Mac';
  // A repair that failed says why here, beside the repairs, in place of the earlier words.
  const [failure, setFailure] = useState<string | null>(null);
  const words = failure ?? detail;
  return (
    <Card className="vantor-card-needs" role="region" aria-labelledby="settings-refused-title">
      <CardHeader>
        <CardTitle id="settings-refused-title">This {noun}’s Host settings can’t be read</CardTitle>
        <CardDescription>
          The settings file that holds this {noun}’s registration is damaged or can’t be opened, so Vantor Host can’t tell whether this {noun} is
          connected to your account. {signedIn ? `Connect this ${noun} again` : `Sign in and connect this ${noun} again`}, forget its old registration,
          or uninstall Vantor Host.
        </CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
        {words && (
          <p className={failure ? 'vantor-error-text' : 'vantor-muted'} role={failure ? 'alert' : undefined}>
            {words}
          </p>
        )}
        <RegistrationRepairs
          linux={linux}
          signedIn={signedIn}
          connectLabel={`Connect this ${noun} again`}
          onUninstall={onUninstall}
          refreshAll={refreshAll}
          onFailure={setFailure}
        />
      </CardContent>
    </Card>
  );
}
