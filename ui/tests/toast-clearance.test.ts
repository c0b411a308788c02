import { afterEach, describe, expect, test } from 'vitest';
import { clearLift, keepToastsClear, TOAST_LIFT } from '../src/components/toastClearance';
import { toastError } from '../src/components/toasts';

// jsdom lays nothing out: each element says where it is through a rectangle the test sets.
function placed(tag: string, rect: { top: number; height: number; left?: number; width?: number }, html = ''): HTMLElement {
  const el = document.createElement(tag);
  el.innerHTML = html;
  const at = { left: 0, width: 520, ...rect };
  el.getBoundingClientRect = () => DOMRect.fromRect({ x: at.left, y: at.top, width: at.width, height: at.height });
  document.body.appendChild(el);
  return el;
}
const move = (el: HTMLElement, top: number) => {
  const r = el.getBoundingClientRect();
  el.getBoundingClientRect = () => DOMRect.fromRect({ x: r.x, y: top, width: r.width, height: r.height });
};
const lift = () => document.documentElement.style.getPropertyValue(TOAST_LIFT);
const box = (top: number, height: number) => DOMRect.fromRect({ x: 0, y: top, width: 100, height });

afterEach(() => {
  document.body.innerHTML = '';
  document.documentElement.style.removeProperty(TOAST_LIFT);
});

describe('where the stack of toasts goes', () => {
  // A window 768 high, the stack's bottom 24 above the window's: the lowest place with 8 px of
  // room above and below everything in the way, else the one over the fewest.
  test.each<[string, number, DOMRect[], { lift: number; clear: boolean }]>([
    ['nothing in the way', 56, [], { lift: 0, clear: true }],
    ['a Save under the toasts', 56, [box(700, 36)], { lift: 52, clear: true }],
    ['a Save, and a field just above it', 56, [box(700, 36), box(640, 36)], { lift: 112, clear: true }],
    ['room between the Save and a field far above', 56, [box(700, 36), box(500, 36)], { lift: 52, clear: true }],
    ['a stack of three two-line toasts needs more room than that', 330, [box(700, 36), box(500, 36)], { lift: 252, clear: true }],
    ['controls all the way up: over the fewest, the lowest of those', 200, Array.from({ length: 12 }, (_, i) => box(700 - i * 60, 36)), { lift: 532, clear: false }],
    ['a control above the window’s top does not count', 56, [box(-100, 36), box(700, 36)], { lift: 52, clear: true }],
  ])('%s', (_name, height, around, expected) => {
    expect(clearLift(height, 24, around, 768)).toEqual(expected);
  });
});

describe('the toasts keep clear of what the page holds', () => {
  // The window of jsdom is 1024 × 768.
  test('a bar that moved to the bottom since it was measured', () => {
    const bar = placed('div', { top: 300, height: 60 });
    const stop = keepToastsClear(bar);
    // Content loaded above it: it now sits on the bottom edge, with nothing resized or scrolled.
    move(bar, 708);
    toastError('could not open the browser');
    expect(lift()).toBe('44px');
    stop();
  });

  test.each<[string, string, { top: number; height: number; left?: number; width?: number }, string]>([
    ['a Save at the end of a dialog', '<button>Save</button>', { top: 700, height: 36, left: 440, width: 80 }, '52px'],
    ['a footer link beside the toasts', '<a href="#">Check for updates</a>', { top: 740, height: 20, left: 380, width: 140 }, '12px'],
    ['the label of a field', '<label>Agent computers on this Mac</label>', { top: 700, height: 20, left: 400, width: 200 }, '52px'],
    ['a card that is a checkbox', '<div role="checkbox">Make this Mac an Agent</div>', { top: 640, height: 140 }, '112px'],
    ['a button out of the toasts’ column', '<button>Uninstall…</button>', { top: 740, height: 20, left: 0, width: 80 }, '0px'],
    ['a button high above', '<button>Save</button>', { top: 500, height: 36, left: 440, width: 80 }, '0px'],
  ])('%s', (_name, html, rect, expected) => {
    const holder = placed('div', { top: 0, height: 0 });
    holder.innerHTML = html;
    const control = holder.firstElementChild as HTMLElement;
    control.getBoundingClientRect = () => DOMRect.fromRect({ x: rect.left ?? 0, y: rect.top, width: rect.width ?? 520, height: rect.height });
    toastError('refused');
    expect(lift()).toBe(expected);
  });

  test('a control scrolled out of its sheet is not in the way', () => {
    const sheet = placed('div', { top: 100, height: 500 });
    sheet.style.overflowY = 'auto';
    sheet.innerHTML = '<button>Save</button>';
    (sheet.firstElementChild as HTMLElement).getBoundingClientRect = () => DOMRect.fromRect({ x: 440, y: 700, width: 80, height: 36 });
    toastError('refused');
    expect(lift()).toBe('0px');
  });

  test('controls behind an open sheet are not lifted for', () => {
    const root = placed('div', { top: 0, height: 0 });
    root.setAttribute('inert', '');
    root.innerHTML = '<button>Save</button>';
    (root.firstElementChild as HTMLElement).getBoundingClientRect = () => DOMRect.fromRect({ x: 440, y: 700, width: 80, height: 36 });
    toastError('refused');
    expect(lift()).toBe('0px');
  });
});
