// The modal sheet. While one is open the page behind it is inert and cannot scroll, focus stays
// inside, and closing it puts focus back where it was. Sheets can stack (a Details sheet inside
// another sheet); only the top one answers keys.
import { X } from 'lucide-react';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { focusables, focusNear, trailOf } from './focusKeeper';
import { lockPage } from './sheetLock';
import { Button, cx } from './ui';

export interface SheetProps {
  title: ReactNode;
  description?: ReactNode;
  dismissible?: boolean;
  open: boolean;
  onClose: () => void;
  children?: ReactNode;
  className?: string;
}

const openSheets: HTMLElement[] = [];

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

export function Sheet({ title, description, dismissible = true, open, onClose, children, className }: SheetProps) {
  const sheetRef = useRef<HTMLDivElement>(null);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const closeRef = useRef(onClose);
  const dismissibleRef = useRef(dismissible);
  closeRef.current = onClose;
  dismissibleRef.current = dismissible;
  const titleId = useId();
  const descriptionId = useId();

  useEffect(() => {
    if (!open) return undefined;
    const sheet = sheetRef.current;
    if (!sheet) return undefined;
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // Where the opener sat, for when a poll removes it while the sheet is open.
    const returnTrail = returnTo ? trailOf(returnTo) : [];
    const unlock = lockPage();
    openSheets.push(sheet);
    titleRef.current?.focus();

    const onKey = (event: KeyboardEvent) => {
      if (openSheets[openSheets.length - 1] !== sheet) return;
      if (event.key === 'Escape') {
        if (dismissibleRef.current && !isEditable(event.target)) {
          event.preventDefault();
          closeRef.current();
        }
        return;
      }
      if (event.key !== 'Tab') return;
      const items = focusables(sheet);
      const active = document.activeElement as HTMLElement | null;
      if (items.length === 0) {
        event.preventDefault();
        titleRef.current?.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const at = active ? items.indexOf(active) : -1;
      if (event.shiftKey && (at <= 0)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (at === -1 || active === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);

    return () => {
      document.removeEventListener('keydown', onKey);
      const at = openSheets.indexOf(sheet);
      if (at >= 0) openSheets.splice(at, 1);
      unlock();
      if (returnTo?.isConnected) returnTo.focus();
      else focusNear(returnTrail);
    };
  }, [open]);

  if (!open) return null;
  return createPortal(
    <div className="vantor-sheet-layer">
      <div
        className="vantor-sheet-backdrop vantor-steam"
        aria-hidden="true"
        onMouseDown={() => {
          if (dismissibleRef.current) closeRef.current();
        }}
      />
      <div
        ref={sheetRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        className={cx('vantor-sheet', 'vantor-rise', className)}
      >
        <div className="vantor-sheet-head">
          <div className="vantor-sheet-title">
            <h2 ref={titleRef} id={titleId} tabIndex={-1}>
              {title}
            </h2>
            {description && (
              <p id={descriptionId} className="vantor-sheet-description">
                {description}
              </p>
            )}
          </div>
          {dismissible && (
            <Button variant="ghost" size="icon" aria-label="Close" onClick={() => closeRef.current()}>
              <X aria-hidden="true" />
            </Button>
          )}
        </div>
        {children}
      </div>
    </div>,
    document.body,
  );
}

/** A small outline button that opens the rest of its content in a sheet titled with the summary. */
export function Details({ summary = 'Details', children }: { summary?: string; children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button variant="outline" size="sm" onClick={() => setOpen(true)}>
        {summary}
      </Button>
      <Sheet title={summary} open={open} onClose={() => setOpen(false)}>
        {children}
      </Sheet>
    </>
  );
}
