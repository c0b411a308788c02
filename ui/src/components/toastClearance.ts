// Where the toasts must not go: over a control at the window's bottom, in the toasts' column. The
// sticky action bars register here while mounted; the other controls (a Save at the end of a
// dialog, the footer's appearance choice and update check) are found when a toast shows. The
// toasts rise by the height this keeps in a CSS variable, measured again whenever a bar appears or
// moves, the page scrolls or its layout changes, or the window resizes.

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

const bars = new Set<HTMLElement>();
let frame = 0;
let watching = false;

/** Whether `r` lies in the window's bottom zone (and, for a control, in the toasts' column). */
function underToasts(r: DOMRect, column: boolean): boolean {
  const bottom = window.innerHeight;
  if (r.height === 0 || r.top >= bottom || r.bottom < bottom - TOAST_ZONE) return false;
  const centre = window.innerWidth / 2;
  return !column || (r.right > centre - TOAST_HALF_WIDTH && r.left < centre + TOAST_HALF_WIDTH);
}

/** The height the toasts rise by: the top of the highest bar or control under them. */
function measure() {
  if (frame !== 0) cancelAnimationFrame(frame);
  frame = 0;
  const bottom = window.innerHeight;
  let lift = 0;
  for (const bar of bars) {
    const r = bar.getBoundingClientRect();
    if (underToasts(r, false)) lift = Math.max(lift, bottom - r.top);
  }
  for (const control of document.querySelectorAll<HTMLElement>(CONTROLS)) {
    // Behind an open sheet (inert) nothing can be pressed; the toasts' own buttons are theirs.
    if (control.closest(`${TOASTS}, [inert]`)) continue;
    const r = control.getBoundingClientRect();
    if (r.height <= CONTROL_MAX_HEIGHT && underToasts(r, true)) lift = Math.max(lift, bottom - r.top);
  }
  document.documentElement.style.setProperty(TOAST_LIFT, `${Math.ceil(lift)}px`);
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
