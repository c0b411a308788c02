// The modal sheet. While one is open the page behind it is inert and cannot scroll, focus stays
// inside, and closing it puts focus back where it was (or, when a poll removed the opener, beside
// where it was). Sheets can stack (a Details sheet inside another sheet); only the top one answers
// keys.
import { X } from 'lucide-react';
import { useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { focusAgain, focusables, follow, unfollow } from './focusKeeper';
import { lockPage } from './sheetLock';
import { Button, cx } from './ui';

export interface SheetProps {
  title: ReactNode;
  description?: ReactNode;
  /** What the owner must know about all the sheet shows (that it could not be read again), kept in view as the sheet scrolls. */
  notice?: ReactNode;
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

export function Sheet({ title, description, notice, dismissible = true, open, onClose, children, className }: SheetProps) {
  const sheetRef = useRef<HTMLDivElement>(null);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const closeRef = useRef(onClose);
  const dismissibleRef = useRef(dismissible);
  closeRef.current = onClose;
  dismissibleRef.current = dismissible;
  const titleId = useId();
  const descriptionId = useId();

  // Before paint, and before the focus keeper looks at a closed sheet's focus: closing puts focus
  // back in the same commit that takes the sheet away.
  useLayoutEffect(() => {
    if (!open) return undefined;
    const sheet = sheetRef.current;
    if (!sheet) return undefined;
    const active = document.activeElement;
    // The opener is followed for where it sat, for when a poll removes it while the sheet is open.
    const returnTo = active && active !== document.body ? follow(active) : null;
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
      if (at === -1 && active && sheet.contains(active)) {
        // Focus rests on something that is not a stop of its own (the title, a row the focus
        // keeper put it on): Tab goes on from there, to the next stop in either direction.
        event.preventDefault();
        const follows = (el: HTMLElement) => (active.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
        const next = event.shiftKey ? items.filter((el) => !follows(el)).pop() : items.find(follows);
        (next ?? (event.shiftKey ? last : first)).focus();
      } else if (event.shiftKey && at <= 0) {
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
      if (returnTo) {
        focusAgain(returnTo);
        unfollow(returnTo);
      }
    };
  }, [open]);

  if (!open) return null;
  return createPortal(
    <div className="vantor-sheet-layer">
      <div
        className="vantor-sheet-backdrop vantor-steam"
        aria-hidden="true"
        onMouseDown={(event) => {
          // The press would put focus down on the page after the sheet gave it back to its opener.
          event.preventDefault();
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
        {notice && <div className="vantor-sheet-notice">{notice}</div>}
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
