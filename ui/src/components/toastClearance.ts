// Where the toasts must not go: over a control at the window's bottom, in the toasts' column. The
// sticky action bars register here while mounted; the other controls (a Save at the end of a
// dialog, the footer's appearance choice and update check) are found when a toast shows. The
// toasts rise by the height this keeps in a CSS variable, measured again whenever a bar appears or
// moves, the page scrolls or its layout changes, or the window resizes. Risen, they keep clear of
// the controls above the bar too (the field just edited above "Save changes"): they climb over
// each one they would cover, up to the window's top half, and stay just above the bar when no gap
// is found below that.

/** The variable the toast presenter adds to its bottom offset. */
export const TOAST_LIFT = '--vantor-toast-lift';
/** How far above the window's bottom a bar or control still lies under the toasts. */
const TOAST_ZONE = 120;
/** Half the toasts' column at the bottom centre, with a margin on each side. */
const TOAST_HALF_WIDTH = 200;
/** A control taller than this is a card or a text area, which a toast never hides whole. */
const CONTROL_MAX_HEIGHT = 64;
const CONTROLS = 'button, a[href], input:not([type="hidden"]), select, textarea, [role="switch"], [role="checkbox"]';
const TOASTS = '#vantor-toasts';
/** The toasts' distance from the window's bottom before they rise, as the presenter places them. */
export const TOAST_OFFSET = 24;
export const TOAST_OFFSET_NARROW = 16;
/** The height of a toast before one shows (one line of text and its padding). */
const TOAST_HEIGHT = 56;
/** The room left between the risen toasts and a control below them. */
const TOAST_GAP = 8;

const bars = new Set<HTMLElement>();
let frame = 0;
let watching = false;

/** Windows this narrow or narrower get the toasts across their width, nearer the bottom. */
const NARROW = 600;

/** The toasts' column: where a toast shows, else where one will. */
function column(): { left: number; right: number } {
  const shown = document.querySelector(`${TOASTS} [data-sonner-toast]`)?.getBoundingClientRect();
  if (shown && shown.width > 0) return { left: shown.left, right: shown.right };
  const width = window.innerWidth;
  if (width <= NARROW) return { left: 16, right: width - 16 };
  return { left: width / 2 - TOAST_HALF_WIDTH, right: width / 2 + TOAST_HALF_WIDTH };
}

const inColumn = (r: DOMRect, c: { left: number; right: number }) => r.right > c.left && r.left < c.right;

/** Whether `r` lies in the window's bottom zone (and, for a control, in the toasts' column). */
function underToasts(r: DOMRect, c: { left: number; right: number } | null): boolean {
  const bottom = window.innerHeight;
  if (r.height === 0 || r.top >= bottom || r.bottom < bottom - TOAST_ZONE) return false;
  return c === null || inColumn(r, c);
}

/** Where the controls that can be pressed now are, in the toasts' column. */
function controlRects(): DOMRect[] {
  const rects: DOMRect[] = [];
  for (const control of document.querySelectorAll<HTMLElement>(CONTROLS)) {
    // Behind an open sheet (inert) nothing can be pressed; the toasts' own buttons are theirs.
    if (control.closest(`${TOASTS}, [inert]`)) continue;
    const r = control.getBoundingClientRect();
    if (r.height > 0 && r.height <= CONTROL_MAX_HEIGHT) rects.push(r);
  }
  return rects;
}

/** The front toast's height, or a toast's usual height before one shows. */
function toastHeight(): number {
  const shown = document.querySelector(`${TOASTS} [data-sonner-toast]`)?.getBoundingClientRect().height ?? 0;
  return shown > 0 ? shown : TOAST_HEIGHT;
}

/** The height the toasts rise by: the top of the highest bar or control under them, then above each control the risen toasts would cover. */
function measure() {
  if (frame !== 0) cancelAnimationFrame(frame);
  frame = 0;
  const bottom = window.innerHeight;
  let lift = 0;
  for (const bar of bars) {
    const r = bar.getBoundingClientRect();
    if (underToasts(r, null)) lift = Math.max(lift, bottom - r.top);
  }
  const toasts = column();
  const controls = controlRects().filter((r) => inColumn(r, toasts));
  for (const r of controls) if (underToasts(r, toasts)) lift = Math.max(lift, bottom - r.top);
  if (lift > 0) lift = climb(lift, controls, bottom);
  document.documentElement.style.setProperty(TOAST_LIFT, `${Math.ceil(lift)}px`);
}

/**
 * From `lift`, the least lift at which the toasts cover none of `controls` (those in their column);
 * `lift` itself when no such place lies in the window's bottom half.
 */
function climb(lift: number, controls: readonly DOMRect[], bottom: number): number {
  const height = toastHeight();
  const offset = window.innerWidth <= NARROW ? TOAST_OFFSET_NARROW : TOAST_OFFSET;
  for (let at = lift; ; ) {
    const lower = bottom - offset - at;
    const upper = lower - height - TOAST_GAP;
    if (upper < bottom / 2) return lift;
    const covered = controls.filter((r) => r.bottom > upper && r.top < lower);
    if (covered.length === 0) return at;
    at = bottom - Math.min(...covered.map((r) => r.top));
  }
}

function remeasure() {
  if (frame === 0) frame = requestAnimationFrame(measure);
}

/** While a toast shows, what moves the page moves the toasts too. */
function remeasureWhileShown() {
  if (document.querySelector(`${TOASTS} [data-sonner-toast]`)) remeasure();
}

function watch() {
  if (watching) return;
  watching = true;
  // Capture: a sheet or the overlay scrolls on its own, not the window.
  window.addEventListener('scroll', remeasureWhileShown, true);
  window.addEventListener('resize', remeasureWhileShown);
  document.addEventListener('animationend', remeasureWhileShown, true);
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(remeasureWhileShown).observe(document.body);
}

/** Measures at once, before a toast shows, so that it appears clear of the controls below it. */
export function clearToastsNow(): void {
  watch();
  measure();
}

/** Keeps the toasts clear of a sticky action bar while it is mounted. */
export function keepToastsClear(bar: HTMLElement): () => void {
  watch();
  bars.add(bar);
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(remeasure);
  observer?.observe(bar);
  remeasure();
  return () => {
    bars.delete(bar);
    observer?.disconnect();
    remeasure();
  };
}
