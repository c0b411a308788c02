// This computer's registration was revoked: what that means, and the ways on from here.
import { toastError } from '../../components/toasts';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';
import { RegistrationRepairs } from './RegistrationRepairs';

export interface RemovedRegistrationCardProps {
  linux: boolean;
  signedIn: boolean;
  onUninstall: () => void;
  refreshAll: () => Promise<void>;
}

export function RemovedRegistrationCard({ linux, signedIn, onUninstall, refreshAll }: RemovedRegistrationCardProps) {
  const noun = linux ? 'computer' : 'Mac';
  return (
    <Card className="vantor-card-needs" role="region" aria-label={`This ${noun} was removed`}>
      <CardHeader>
        <CardTitle>This {noun} was removed from your Vantor account</CardTitle>
        <CardDescription>
          Vantor no longer accepts this {noun}’s registration, so Agents can’t work here. If you didn’t remove it, an administrator may have paused it;
          sign in and check Vantor before uninstalling.
        </CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
        <RegistrationRepairs
          linux={linux}
          signedIn={signedIn}
          connectLabel="Connect to this account"
          onUninstall={onUninstall}
          refreshAll={refreshAll}
          onOutcome={(note) => note?.failed && toastError(note.text)}
        />
      </CardContent>
    </Card>
  );
}
