// Where the toasts must not go: the sticky action bars at the window's bottom. Each bar registers
// here while mounted, and the toasts rise by the height this keeps in a CSS variable.

/** The variable the toast presenter adds to its bottom offset. */
export const TOAST_LIFT = '--vantor-toast-lift';
/** How far above the window's bottom a bar still lies under the toasts. */
const TOAST_ZONE = 120;

const bars = new Set<HTMLElement>();
let frame = 0;

/** The height the toasts rise by: the top of the highest bar that sits at the window's bottom. */
function measure() {
  frame = 0;
  const bottom = window.innerHeight;
  let lift = 0;
  for (const bar of bars) {
    const r = bar.getBoundingClientRect();
    if (r.height === 0 || r.top >= bottom || r.bottom < bottom - TOAST_ZONE) continue;
    lift = Math.max(lift, bottom - r.top);
  }
  document.documentElement.style.setProperty(TOAST_LIFT, `${Math.ceil(lift)}px`);
}

function remeasure() {
  if (frame === 0) frame = requestAnimationFrame(measure);
}

/** Keeps the toasts clear of a sticky action bar while it is mounted. */
export function keepToastsClear(bar: HTMLElement): () => void {
  bars.add(bar);
  if (bars.size === 1) {
    // Capture: a sheet or the overlay scrolls on its own, not the window.
    window.addEventListener('scroll', remeasure, true);
    window.addEventListener('resize', remeasure);
    document.addEventListener('animationend', remeasure, true);
  }
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(remeasure);
  observer?.observe(bar);
  remeasure();
  return () => {
    bars.delete(bar);
    observer?.disconnect();
    if (bars.size === 0) {
      window.removeEventListener('scroll', remeasure, true);
      window.removeEventListener('resize', remeasure);
      document.removeEventListener('animationend', remeasure, true);
    }
    remeasure();
  };
}

