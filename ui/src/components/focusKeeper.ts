// Where focus goes when the element that held it leaves the page (a row a list read dropped, a
// button whose operation ended by removing it, a sheet's opener that a poll removed): to the
// nearest neighbour that is left, the next row, else the previous one, else the heading of the
// list or section it was in. Never to a control: the next Enter must not act on something the
// owner never chose (a "Sign out" at the top of the sheet). Inside an open sheet the search ends
// at the sheet, whose title is the last resort.

export const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** What acts when Enter or Space reaches it: never a place to put focus down on the owner's behalf. */
const CONTROL = [
  'a[href]',
  'button',
  'input',
  'select',
  'textarea',
  'summary',
  '[contenteditable]',
  '[role="button"]',
  '[role="link"]',
  '[role="switch"]',
  '[role="checkbox"]',
  '[role="radio"]',
  '[role="menuitem"]',
  '[role="option"]',
  '[role="tab"]',
].join(',');

/** Holders whose children are rows: a removed row's neighbours are the rows beside it. */
const LIST = 'ul, ol, tbody, [role="list"], [role="listbox"], [role="grid"], [role="rowgroup"]';

function shown(el: Element): boolean {
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('[inert]');
}

/** The controls inside `holder` that a press of Tab can reach now. */
export function focusables(holder: Element): HTMLElement[] {
  return Array.from(holder.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(shown);
}

/** Where an element left the page: the parent it left and its neighbours at that moment. */
interface Place {
  parent: Node;
  previous: Node | null;
  next: Node | null;
}

/** An element followed for where it was, once it is gone. */
export interface Followed {
  element: Element;
  /** Its ancestors when it was followed, the nearest first. */
  trail: Element[];
  place: Place | null;
  /** It lost the focus by being disabled or hidden, not by the owner's choice. */
  setAside?: boolean;
}

const followed = new Set<Followed>();
/** The element that holds the focus (or held it until it was disabled), followed. */
let current: Followed | null = null;
let observer: MutationObserver | null = null;

function ancestors(element: Element): Element[] {
  const trail: Element[] = [];
  for (let at = element.parentElement; at; at = at.parentElement) trail.push(at);
  return trail;
}

/** Notes where each followed element left the page, from the observer's records. */
function notePlaces(records: readonly MutationRecord[]) {
  for (const record of records) {
    if (record.type !== 'childList' || record.removedNodes.length === 0) continue;
    for (const item of followed) {
      if (item.place) continue;
      for (const removed of record.removedNodes) {
        if (removed === item.element || removed.contains(item.element)) {
          item.place = { parent: record.target, previous: record.previousSibling, next: record.nextSibling };
          break;
        }
      }
    }
  }
}

function nobodyHoldsFocus(): boolean {
  const active = document.activeElement;
  return !active || active === document.body;
}

function disabled(el: Element): boolean {
  return el.matches(':disabled') || !shown(el);
}

/** A row or other neighbour focus may rest on: shown, and not a control. */
function restingPlace(node: Node | null): node is HTMLElement {
  return node instanceof HTMLElement && node.isConnected && !node.matches(CONTROL) && shown(node);
}

/** The first resting place from `from` onwards (or backwards), among the element siblings. */
function rowFrom(from: Node | null, forwards: boolean): HTMLElement | null {
  for (let at = from; at; at = forwards ? at.nextSibling : at.previousSibling) if (restingPlace(at)) return at;
  return null;
}

/**
 * The nearest place around `start` to rest on: the row it lies in, else the heading of its section
 * or list, else the sheet itself; the page's title outside any.
 */
function placeAround(start: Element): HTMLElement | null {
  for (let at: Element | null = start; at && at !== document.body; at = at.parentElement) {
    if (at.parentElement?.matches(LIST) && restingPlace(at)) return at;
    for (const id of (at.getAttribute('aria-labelledby') ?? '').split(/\s+/).filter(Boolean)) {
      const label = document.getElementById(id);
      if (restingPlace(label)) return label;
    }
    if (at.getAttribute('role') === 'dialog' && at instanceof HTMLElement) return at;
  }
  const title = document.querySelector('h1');
  return restingPlace(title) ? title : null;
}

/** Where focus goes for an element that is gone: the row beside it or around it, else the heading around it. */
function landingFor(item: Followed): HTMLElement | null {
  const place = item.place;
  const parent = place?.parent;
  if (place && parent instanceof Element && parent.isConnected) {
    if (parent.matches(LIST)) {
      const next = place.next?.parentNode === parent ? place.next : place.previous?.parentNode === parent ? place.previous.nextSibling : null;
      const previous = place.previous?.parentNode === parent ? place.previous : null;
      const row = rowFrom(next, true) ?? rowFrom(previous, false);
      if (row) return row;
    }
    return placeAround(parent);
  }
  const left = item.trail.find((el) => el.isConnected);
  return left ? placeAround(left) : null;
}

/** Elements the keeper made focusable, to be put back once focus leaves them. */
const lent = new WeakSet<Element>();

function land(target: HTMLElement) {
  if (!target.hasAttribute('tabindex') && !target.matches(FOCUSABLE)) {
    target.setAttribute('tabindex', '-1');
    lent.add(target);
  }
  target.focus({ preventScroll: true });
  target.scrollIntoView?.({ block: 'nearest' });
}

/** Starts following `element`, so that focus can later go where it was. */
export function follow(element: Element): Followed {
  watch();
  const item: Followed = { element, trail: ancestors(element), place: null };
  followed.add(item);
  return item;
}

export function unfollow(item: Followed): void {
  followed.delete(item);
}

/**
 * Focuses a followed element again, or, when it is gone or cannot take focus, the neighbour it
 * left. A sheet calls it on closing, for its opener.
 */
export function focusAgain(item: Followed): void {
  // What changed since the observer last reported, the opener's removal included.
  const pending = observer?.takeRecords() ?? [];
  notePlaces(pending);
  const { element } = item;
  if (element.isConnected && element instanceof HTMLElement && !disabled(element)) element.focus({ preventScroll: true });
  else {
    const target = landingFor(item);
    if (target) land(target);
  }
  // Taken from the observer, these records are answered here.
  onMutations(pending);
}

function setCurrent(element: Element | null) {
  if (current) unfollow(current);
  current = element ? follow(element) : null;
}

function onFocusIn(event: FocusEvent) {
  if (event.target instanceof Element) setCurrent(event.target);
}

function onFocusOut(event: FocusEvent) {
  const left = event.target;
  if (left instanceof Element && lent.has(left)) {
    left.removeAttribute('tabindex');
    lent.delete(left);
  }
  // Focus put down on purpose (a press on empty space) is left alone. A control disabled while its
  // operation runs lost focus without the owner's say: it is still followed, to take focus back
  // when it is enabled again, or for its neighbour when it goes.
  queueMicrotask(() => {
    if (current?.element !== left || !(left instanceof Element) || !left.isConnected || !nobodyHoldsFocus()) return;
    if (disabled(left)) current.setAside = true;
    else setCurrent(null);
  });
}

function onPointerDown() {
  // A press elsewhere while a control waits disabled: the owner has moved on from it.
  if (current?.setAside && nobodyHoldsFocus()) setCurrent(null);
}

function onMutations(records: readonly MutationRecord[]) {
  notePlaces(records);
  const item = current;
  if (!item || !nobodyHoldsFocus()) return;
  if (!item.element.isConnected) {
    setCurrent(null);
    const target = landingFor(item);
    if (target) land(target);
  } else if (item.setAside && item.element instanceof HTMLElement && !disabled(item.element) && item.element.matches(FOCUSABLE)) {
    item.element.focus({ preventScroll: true });
  }
}

function watch() {
  if (observer) return;
  observer = new MutationObserver(onMutations);
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert'] });
  document.addEventListener('focusin', onFocusIn);
  document.addEventListener('focusout', onFocusOut);
  document.addEventListener('pointerdown', onPointerDown, true);
}

/**
 * Watches the page: when the focused element leaves it and nothing else took focus, focus moves to
 * the nearest neighbour that is left. Returns the operation that stops watching.
 */
export function keepFocusOnRemoval(): () => void {
  watch();
  return () => {
    observer?.disconnect();
    observer = null;
    setCurrent(null);
    document.removeEventListener('focusin', onFocusIn);
    document.removeEventListener('focusout', onFocusOut);
    document.removeEventListener('pointerdown', onPointerDown, true);
  };
}
