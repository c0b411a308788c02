// What an open sheet does to the page behind it: the root is inert and the body does not scroll.
// Sheets open and close in any order (a Details sheet inside Advanced, a dialog closed by its
// opener), so the page is locked once, by the first sheet, and released by the last one only.
let holders = 0;
let savedOverflow = '';
let markedRoot: HTMLElement | null = null;

/** Locks the page for one more sheet; returns the operation that releases this hold, once. */
export function lockPage(): () => void {
  if (holders === 0) {
    savedOverflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    const root = document.getElementById('root');
    // A root made inert by someone else stays theirs to clear.
    markedRoot = root && !root.hasAttribute('inert') ? root : null;
    markedRoot?.setAttribute('inert', '');
  }
  holders += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holders -= 1;
    if (holders > 0) return;
    document.body.style.overflow = savedOverflow;
    markedRoot?.removeAttribute('inert');
    markedRoot = null;
  };
}
