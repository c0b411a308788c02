import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { askToConfirm } from '../src/bridge';
import { keepPageTextClean } from '../src/components/pageText';
import { shownText } from '../src/errors';

// Whatever the page shows, a text or a label, added or changed later, reads without control
// characters or direction marks; what the owner types and the values the page keeps are not touched.
describe('the page’s texts', () => {
  let stop: () => void;
  let root: HTMLElement;
  beforeEach(() => {
    root = document.createElement('div');
    document.body.appendChild(root);
    stop = keepPageTextClean(root);
  });
  afterEach(() => {
    stop();
    root.remove();
  });
  const settled = () => new Promise((done) => setTimeout(done, 0));
  // eslint-disable-next-line no-control-regex -- finding control characters is what it is for
  const BAD = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;

  // The page's one rule, whatever it makes of each character; none of them is left.
  test.each([
    ['a direction override', 'Pay \u202Eyadot'],
    ['a file name turned around', 'invoice_\u202Efdp.exe'],
    ['a terminal colour', 'build \u001b[31mfailed'],
    ['isolates and marks', '\u2067a\u2069\u200F b'],
  ])('%s, added, changed and as a label', async (_name, text) => {
    const shown = shownText(text);
    expect(BAD.test(shown)).toBe(false);
    const added = document.createElement('p');
    added.textContent = text;
    const button = document.createElement('button');
    button.setAttribute('aria-label', `Discard ${text}`);
    button.title = text;
    root.append(added, button);
    await settled();
    expect(added.textContent).toBe(shown);
    expect(button.getAttribute('aria-label')).toBe(`Discard ${shown}`);
    expect(button.title).toBe(shown);

    added.firstChild!.nodeValue = `now ${text}`;
    button.setAttribute('aria-label', text);
    await settled();
    expect(added.textContent).toBe(`now ${shown}`);
    expect(button.getAttribute('aria-label')).toBe(shown);
  });

  test('line breaks and tabs of a value stay; what was there before it began is cleaned too', async () => {
    stop();
    const before = document.createElement('pre');
    before.textContent = 'a\tb\nc\u202E';
    root.appendChild(before);
    stop = keepPageTextClean(root);
    expect(before.textContent).toBe(shownText('a\tb\nc\u202E', true));
    expect(before.textContent).toMatch(/^a\tb\nc/);
    const deep = document.createElement('div');
    deep.innerHTML = '<ul><li><span>x\u0007</span></li></ul>';
    root.appendChild(deep);
    await settled();
    expect(deep.textContent).toBe(shownText('x\u0007'));
    expect(BAD.test(deep.textContent)).toBe(false);
  });

  test('what the owner types, and the values a field keeps, stay as they are', async () => {
    const field = document.createElement('input');
    field.value = 'typed \u202E';
    field.setAttribute('value', 'kept \u202E');
    root.appendChild(field);
    await settled();
    expect(field.value).toBe('typed \u202E');
    expect(field.getAttribute('value')).toBe('kept \u202E');
    expect(BAD.test(root.textContent ?? '')).toBe(false);
  });

  test('a native question names a peer’s computer as the page would', async () => {
    const asked: Array<[string, unknown]> = [];
    window.__vantor = {
      invoke: () => Promise.resolve(null),
      listen: () => Promise.resolve(() => undefined),
      message: (text, options) => {
        asked.push([text, options.title]);
        return Promise.resolve('Delete');
      },
      appVersion: () => Promise.resolve('1'),
    };
    expect(await askToConfirm(`Permanently delete ${'leftover\u202E'}?\n\nThis cannot be undone.`, 'Delete \u202Eit', 'warning', 'Delete', 'Cancel')).toBe(true);
    expect(asked).toEqual([[shownText('Permanently delete leftover\u202E?\n\nThis cannot be undone.', true), shownText('Delete \u202Eit')]]);
    expect(BAD.test(asked[0][0])).toBe(false);
    expect(asked[0][0]).toContain('\n\nThis cannot be undone.');
  });
});
