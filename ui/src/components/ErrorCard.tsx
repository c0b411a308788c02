import { AlertTriangle, RefreshCw } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { copyText } from '../clipboard';
import type { FriendlyError } from '../errors';
import { Sheet } from './Sheet';
import { toastError, toastSuccess } from './toasts';
import { AsyncButton, Button, Spinner, TextBlock } from './ui';

export interface ErrorCardProps {
  error: FriendlyError;
  onRetry: () => Promise<unknown>;
  retryLabel?: string;
  extra?: ReactNode;
}

/** A failure in words the owner can act on, with the back end's own text one step away. */
export function ErrorCard({ error, onRetry, retryLabel = 'Try again', extra }: ErrorCardProps) {
  const [open, setOpen] = useState(false);
  const copy = () =>
    copyText(`${error.friendly}\n\n${error.detail}`).then(
      () => toastSuccess('Details copied'),
      () => toastError('Couldn’t copy. Select the text above and copy it instead.'),
    );
  return (
    <div className="vantor-error-card" role="alert">
      <p className="vantor-error-card-sentence">
        <AlertTriangle aria-hidden="true" />
        <span>{error.friendly}</span>
      </p>
      <div className="vantor-actions">
        <AsyncButton variant="secondary" size="sm" onClick={onRetry}>
          <RefreshCw aria-hidden="true" />
          {retryLabel}
        </AsyncButton>
        {extra}
        <Button variant="link" onClick={() => setOpen(true)}>
          View diagnostics
        </Button>
      </div>
      <Sheet title="Setup diagnostics" open={open} onClose={() => setOpen(false)}>
        <TextBlock label="Diagnostics">{error.detail}</TextBlock>
        <div className="vantor-actions" style={{ marginTop: 12 }}>
          <Button variant="secondary" size="sm" onClick={() => void copy()}>
            Copy details
          </Button>
        </div>
      </Sheet>
    </div>
  );
}

/** The last line of a running step's log, with the whole log on request. */
export function LiveLog({ lines }: { lines: readonly string[] }) {
  const [open, setOpen] = useState(false);
  const last = lines.length > 0 ? lines[lines.length - 1] : 'Working…';
  return (
    <div className="vantor-live">
      <Spinner />
      <span className="vantor-live-line" aria-live="polite">
        {last}
      </span>
      {lines.length > 1 && (
        <>
          <Button variant="link" onClick={() => setOpen(true)}>
            View log
          </Button>
          <Sheet title="Setup log" open={open} onClose={() => setOpen(false)}>
            <TextBlock label="Log lines">{lines.join('\n')}</TextBlock>
          </Sheet>
        </>
      )}
    </div>
  );
}
