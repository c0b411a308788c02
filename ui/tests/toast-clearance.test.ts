import { afterEach, describe, expect, test } from 'vitest';
import { keepToastsClear, TOAST_LIFT } from '../src/components/toastClearance';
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

afterEach(() => {
  document.body.innerHTML = '';
  document.documentElement.style.removeProperty(TOAST_LIFT);
});

describe('the toasts keep clear of what lies at the window’s bottom', () => {
  // The window of jsdom is 1024 × 768.
  test('a bar that moved to the bottom since it was measured', () => {
    const bar = placed('div', { top: 300, height: 60 });
    const stop = keepToastsClear(bar);
    // Content loaded above it: it now sits on the bottom edge, with nothing resized or scrolled.
    move(bar, 708);
    toastError('could not open the browser');
    expect(lift()).toBe('60px');
    stop();
  });

  test.each<[string, string, { top: number; height: number; left?: number; width?: number }, string]>([
    ['a Save at the end of a dialog', '<button>Save</button>', { top: 700, height: 36, left: 440, width: 80 }, '68px'],
    ['a footer link beside the toasts', '<a href="#">Check for updates</a>', { top: 740, height: 20, left: 380, width: 140 }, '28px'],
    ['a button out of the toasts’ column', '<button>Uninstall…</button>', { top: 740, height: 20, left: 0, width: 80 }, '0px'],
    ['a button above the bottom zone', '<button>Save</button>', { top: 500, height: 36, left: 440, width: 80 }, '0px'],
    ['a card that is a checkbox, taller than a control', '<div role="checkbox">Make this Mac an Agent</div>', { top: 640, height: 140 }, '0px'],
  ])('%s', (_name, html, rect, expected) => {
    const holder = placed('div', { top: 0, height: 0 });
    holder.innerHTML = html;
    const control = holder.firstElementChild as HTMLElement;
    control.getBoundingClientRect = () => DOMRect.fromRect({ x: rect.left ?? 0, y: rect.top, width: rect.width ?? 520, height: rect.height });
    toastError('refused');
    expect(lift()).toBe(expected);
  });

  // Risen over a bar, the toasts would cover what lies just above it: they climb over it too, and
  // stay above the bar alone when the window's bottom half holds no gap for them.
  test.each<[string, Array<{ top: number; height: number }>, string]>([
    ['a field just above the bar', [{ top: 640, height: 36 }], '128px'],
    ['a field, then a switch above it', [{ top: 640, height: 36 }, { top: 590, height: 24 }], '178px'],
    ['a control with room for the toasts below it', [{ top: 500, height: 36 }], '60px'],
    ['controls too close for a toast up to the window’s middle', Array.from({ length: 8 }, (_, i) => ({ top: 600 - i * 40, height: 30 })), '60px'],
  ])('%s', (_name, above, expected) => {
    const bar = placed('div', { top: 708, height: 60 });
    const stop = keepToastsClear(bar);
    try {
      for (const rect of above) placed('input', { ...rect, left: 200, width: 300 });
      toastError('refused');
      expect(lift()).toBe(expected);
    } finally {
      stop();
    }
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
