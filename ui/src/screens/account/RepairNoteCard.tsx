// What a registration repair left to say once the card it ran from is gone: why it failed, and
// where the unreadable settings file was kept (said by the attempt that moved it, and kept beside
// every later failure). It stays until the owner dismisses it, which starts nothing, and offers
// the same ways on while it says a failure.
import { Button, Card, CardContent, CardHeader, CardTitle } from '../../components/ui';
import { RegistrationRepairs, setAsideNote, type RepairNote } from './RegistrationRepairs';

export interface RepairNoteCardProps {
  note: RepairNote;
  linux: boolean;
  signedIn: boolean;
  /** Told what a later repair left to say. */
  onNote: (note: RepairNote | null) => void;
  onDismiss: () => void;
  onUninstall: () => void;
  refreshAll: () => Promise<void>;
}

export function RepairNoteCard({ note, linux, signedIn, onNote, onDismiss, onUninstall, refreshAll }: RepairNoteCardProps) {
  const noun = linux ? 'computer' : 'Mac';
  return (
    <Card className={note.failed ? 'vantor-card-needs' : undefined} role="region" aria-labelledby="repair-note-title">
      <CardHeader>
        <CardTitle id="repair-note-title">{note.failed ? `Setting up this ${noun} again didn’t finish` : 'The old settings file was kept'}</CardTitle>
      </CardHeader>
      <CardContent className="vantor-stack">
        <p className={note.failed ? 'vantor-error-text' : 'vantor-muted'} role={note.failed ? 'alert' : undefined}>
          {note.text}
        </p>
        {note.failed && note.keptAt && !note.text.includes(note.keptAt) && <p className="vantor-muted">{setAsideNote(note.keptAt)}</p>}
        {note.failed && (
          <RegistrationRepairs
            linux={linux}
            signedIn={signedIn}
            connectLabel={`Set up this ${noun} again`}
            onUninstall={onUninstall}
            refreshAll={refreshAll}
            onOutcome={(next, settled) => settled && onNote(next)}
          />
        )}
        <div className="vantor-actions">
          <Button variant="outline" onClick={onDismiss}>
            Dismiss
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}
