// Where focus goes when the control that held it disappears (a Cancel that ends its own wait, the
// opener of a sheet that a poll removed): to the nearest control still on the page, rather than to
// the body, from where the next Tab would start again at the top.

export const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** The controls inside `holder` that a press of Tab can reach now. */
export function focusables(holder: Element): HTMLElement[] {
  return Array.from(holder.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('[inert]'),
  );
}

/** The element and its ancestors, the element first: where it was, for after it is gone. */
export function trailOf(element: Element): Element[] {
  const trail: Element[] = [];
  for (let at: Element | null = element; at; at = at.parentElement) trail.push(at);
  return trail;
}

/** Focuses the first control of the closest element of `trail` still on the page; false if none. */
export function focusNear(trail: readonly Element[]): boolean {
  for (const holder of trail) {
    if (!holder.isConnected) continue;
    const target = focusables(holder)[0];
    if (!target) continue;
    target.focus({ preventScroll: true });
    return true;
  }
  return false;
}

/**
 * Watches the page: when the focused element leaves it and nothing else took focus, focus moves to
 * the nearest control that is left. Returns the operation that stops watching.
 */
export function keepFocusOnRemoval(): () => void {
  let trail: Element[] = [];
  const onFocusIn = (event: FocusEvent) => {
    if (event.target instanceof Element) trail = trailOf(event.target);
  };
  const onFocusOut = (event: FocusEvent) => {
    const left = event.target;
    // Focus put down on purpose (a press on empty space) is left alone; a removal is not.
    queueMicrotask(() => {
      if (trail[0] === left && left instanceof Element && left.isConnected && document.activeElement === document.body) trail = [];
    });
  };
  const observer = new MutationObserver(() => {
    const lost = trail[0];
    if (!lost || lost.isConnected) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    const kept = trail;
    trail = [];
    focusNear(kept);
  });
  document.addEventListener('focusin', onFocusIn);
  document.addEventListener('focusout', onFocusOut);
  observer.observe(document.body, { childList: true, subtree: true });
  return () => {
    document.removeEventListener('focusin', onFocusIn);
    document.removeEventListener('focusout', onFocusOut);
    observer.disconnect();
  };
}
