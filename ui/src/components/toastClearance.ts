// Where the toasts go: at the bottom centre, but never over a control, the label that names one or
// a sticky action bar, so that a toast neither takes a press meant for one nor hides its value. The
// toasts rise by the height this keeps in a CSS variable, to the lowest place where the whole stack
// fits between what lies in their column: every toast that shows, each at its own height and
// spread out as the pointer on them spreads them. Where the window has no such room, the stack
// stays gathered behind the front toast even under the pointer ("cramped"), and takes the room of
// that alone. It is measured again whenever a toast comes, goes or changes, a bar appears or
// moves, the page scrolls or its layout changes, the window resizes, or what can be pressed
// changes (a sheet that closes gives the page behind it back by removing `inert`; controls come,
// go, or are enabled). A toast fades in and out where it stands (the stylesheet), and takes no
// press while it does.

/** The variable the toast presenter adds to its bottom offset. */
export const TOAST_LIFT = '--vantor-toast-lift';
/** The toasts' distance from the window's bottom before they rise, as the presenter places them. */
export const TOAST_OFFSET = 24;
export const TOAST_OFFSET_NARROW = 16;
/** Windows this narrow or narrower get the toasts across their width, nearer the bottom. */
const NARROW = 600;
/** Half the toasts' column at the bottom centre, with a margin on each side. */
const TOAST_HALF_WIDTH = 200;
/** The height of a toast before one shows (one line of text and its padding). */
const TOAST_HEIGHT = 56;
/** The space between toasts spread out, and above the top one while the pointer is on them. */
const TOAST_SPACING = 14;
/** The room left between the toasts and what lies above or below them, and the window's top. */
const TOAST_GAP = 8;
const CONTROLS = 'button, a[href], input:not([type="hidden"]), select, textarea, label, [role="switch"], [role="checkbox"]';
const TOASTS = '#vantor-toasts';
const TOAST = '[data-sonner-toast]';

const bars = new Set<HTMLElement>();
let frame = 0;
let watching = false;

/** The toasts that show or are coming in, not those fading out or held back. */
function standingToasts(): HTMLElement[] {
  return Array.from(document.querySelectorAll<HTMLElement>(`${TOASTS} ${TOAST}`)).filter(
    (t) => t.dataset.removed !== 'true' && t.dataset.visible !== 'false',
  );
}

/** The toasts' column: where a toast shows, else where one will. */
function column(toasts: readonly HTMLElement[]): { left: number; right: number } {
  const shown = toasts.map((t) => t.getBoundingClientRect()).find((r) => r.width > 0);
  if (shown) return { left: shown.left, right: shown.right };
  const width = window.innerWidth;
  if (width <= NARROW) return { left: 16, right: width - 16 };
  return { left: width / 2 - TOAST_HALF_WIDTH, right: width / 2 + TOAST_HALF_WIDTH };
}

/**
 * The height of the stack, spread out or gathered: spread, each toast at its own height (a toast
 * behind the front one is drawn at the front one's until spread) with the space between them;
 * gathered, the front toast and the edges of those behind it. Either way with the room above the
 * top that still counts as on the toasts. One toast's usual height before any shows.
 */
function stackHeights(toasts: readonly HTMLElement[]): { spread: number; gathered: number } {
  if (toasts.length === 0) return { spread: TOAST_HEIGHT, gathered: TOAST_HEIGHT };
  const heights = toasts.map((t) => parseFloat(t.style.getPropertyValue('--initial-height')) || t.getBoundingClientRect().height || TOAST_HEIGHT);
  const front = toasts.findIndex((t) => t.dataset.front === 'true');
  return {
    spread: heights.reduce((sum, h) => sum + h, 0) + TOAST_SPACING * toasts.length,
    gathered: heights[Math.max(front, 0)] + TOAST_SPACING * toasts.length,
  };
}

/** The part of `el` that shows: its box cut by every ancestor that clips what overflows it. */
function visiblePart(el: Element): DOMRect | null {
  const r = el.getBoundingClientRect();
  let { top, bottom, left, right } = r;
  for (let at = el.parentElement; at && at !== document.body; at = at.parentElement) {
    const style = getComputedStyle(at);
    const clips = (overflow: string) => overflow !== '' && overflow !== 'visible';
    if (!clips(style.overflowX) && !clips(style.overflowY)) continue;
    const clip = at.getBoundingClientRect();
    top = Math.max(top, clip.top);
    bottom = Math.min(bottom, clip.bottom);
    left = Math.max(left, clip.left);
    right = Math.min(right, clip.right);
  }
  top = Math.max(top, 0);
  bottom = Math.min(bottom, window.innerHeight);
  return bottom > top && right > left ? new DOMRect(left, top, right - left, bottom - top) : null;
}

/** What the toasts must keep clear of in their column: the controls that can be pressed now, and the bars. */
function obstacles(c: { left: number; right: number }): DOMRect[] {
  const found: DOMRect[] = [];
  const add = (el: Element) => {
    const r = visiblePart(el);
    if (r && r.right > c.left && r.left < c.right) found.push(r);
  };
  for (const control of document.querySelectorAll(CONTROLS)) {
    // Behind an open sheet (inert) nothing can be pressed; the toasts' own buttons are theirs.
    if (!control.closest(`${TOASTS}, [inert]`)) add(control);
  }
  for (const bar of bars) if (bar.isConnected && !bar.closest('[inert]')) add(bar);
  return found;
}

/**
 * The least lift at which a stack `height` high, its bottom `offset` above the window's bottom,
 * lies clear of every one of `around` with room to spare: at the bottom, or just above one of them.
 * Where no such place is left in the window (`clear` false), the one that leaves the fewest of them
 * under it, the lowest of those.
 */
export function clearLift(height: number, offset: number, around: readonly DOMRect[], windowHeight: number): { lift: number; clear: boolean } {
  const candidates = [0, ...around.map((r) => windowHeight - offset - (r.top - TOAST_GAP))]
    .filter((lift) => lift >= 0 && windowHeight - offset - lift - height >= TOAST_GAP)
    .sort((a, b) => a - b);
  let best = 0;
  let fewest = Infinity;
  for (const lift of candidates) {
    const lower = windowHeight - offset - lift;
    const upper = lower - height;
    const under = around.filter((r) => r.bottom > upper - TOAST_GAP && r.top < lower + TOAST_GAP).length;
    if (under === 0) return { lift, clear: true };
    if (under < fewest) {
      fewest = under;
      best = lift;
    }
  }
  return { lift: best, clear: false };
}

/** The mark on the presenter's holder that keeps the stack gathered under the pointer. */
export const CRAMPED = 'data-cramped';

function measure() {
  if (frame !== 0) cancelAnimationFrame(frame);
  frame = 0;
  const toasts = standingToasts();
  const offset = window.innerWidth <= NARROW ? TOAST_OFFSET_NARROW : TOAST_OFFSET;
  const around = obstacles(column(toasts));
  const heights = stackHeights(toasts);
  let place = clearLift(heights.spread, offset, around, window.innerHeight);
  const cramped = !place.clear && toasts.length > 1;
  if (cramped) place = clearLift(heights.gathered, offset, around, window.innerHeight);
  document.documentElement.style.setProperty(TOAST_LIFT, `${Math.ceil(place.lift)}px`);
  document.querySelector(TOASTS)?.toggleAttribute(CRAMPED, cramped);
}

function remeasure() {
  if (frame === 0) frame = requestAnimationFrame(measure);
}

/** While a toast shows, what moves the page moves the toasts too. */
function remeasureWhileShown() {
  if (document.querySelector(`${TOASTS} ${TOAST}`)) remeasure();
}

/** The attributes whose change makes a control pressable or not, or shows or hides it. */
const PRESSABLE = ['inert', 'disabled', 'hidden', 'open', 'class', 'style'];

/** Changes of the page outside the toasts: what can be pressed, or where, may have changed. */
function onPageChange(records: readonly MutationRecord[]) {
  const holder = document.querySelector(TOASTS);
  if (records.some((r) => !holder?.contains(r.target))) remeasureWhileShown();
}

function watch() {
  if (watching) return;
  watching = true;
  // Capture: a sheet or the overlay scrolls on its own, not the window.
  window.addEventListener('scroll', remeasureWhileShown, true);
  window.addEventListener('resize', remeasureWhileShown);
  document.addEventListener('animationend', remeasureWhileShown, true);
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(remeasureWhileShown).observe(document.body);
  // Measured in the frame of the change (the next animation frame comes before the next paint).
  new MutationObserver(onPageChange).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: PRESSABLE });
}

/** Measures at once, before a toast shows, so that it appears clear of the controls below it. */
export function clearToastsNow(): void {
  watch();
  measure();
}

/**
 * Places the toasts again the moment one comes, goes, spreads out or changes height in `holder`
 * (the presenter's), before the window is drawn. Returns the operation that stops.
 */
export function followToasts(holder: HTMLElement): () => void {
  watch();
  const observer = new MutationObserver(measure);
  observer.observe(holder, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-removed', 'data-visible', 'data-expanded', 'style'] });
  return () => observer.disconnect();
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
