import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { askToConfirm } from '../src/bridge';
import { keepPageTextClean } from '../src/components/pageText';
import { isolated, shownText } from '../src/errors';

// Whatever the page shows, a text or a label, added or changed later, reads without control
// characters or anything that turns the text around it, and keeps the marks and closed isolates of
// right-to-left writing; what the owner types and the values the page keeps are not touched.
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
  const BAD = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u202a-\u202e]/;

  // The page's one rule: each character that turns text around, or that a terminal acts on, marked
  // where it was; the rest as sent.
  test.each([
    ['a direction override', 'Pay \u202Eyadot', 'Pay \uFFFDyadot'],
    ['a file name turned around', 'invoice_\u202Efdp.exe', 'invoice_\uFFFDfdp.exe'],
    ['an embedding and its end', 'a\u202Bb\u202Cc', 'a\uFFFDb\uFFFDc'],
    ['a terminal colour', 'build \u001b[31mfailed', 'build \uFFFD[31mfailed'],
    ['a closed isolate and a mark', '\u2067a\u2069\u200F b', '\u2067a\u2069\u200F b'],
    ['an isolate left open', 'Team \u2067فريق Blue', 'Team \uFFFDفريق Blue'],
    ['a close with nothing open', 'b\u2069 \u2066x\u2069', 'b\uFFFD \u2066x\u2069'],
    ['nested isolates, one left open', '\u2066a\u2067b\u2069', '\uFFFDa\u2067b\u2069'],
  ])('%s, added, changed and as a label', async (_name, text, shown) => {
    expect(shownText(text)).toBe(shown);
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

  // Names as their owners write them: right-to-left scripts with their marks, a Persian name with
  // its zero-width non-joiner, emoji joined into one; set into the page's own words, each in an
  // isolate of its own when it holds right-to-left writing.
  test.each([
    ['Hebrew with a mark', 'דנה\u200F (Dana) 2', true],
    ['Hebrew with points', 'שָׁלוֹם כהן', true],
    ['Arabic with its letter mark', 'سارة \u061C-3', true],
    ['Arabic in a closed isolate', 'Team \u2067فريق\u2069 Blue', true],
    ['Persian with a zero-width non-joiner', 'علی\u200Cرضا', true],
    ['a left-to-right mark after a name', 'Ada\u200E (אדה)', true],
    ['emoji joined', '\u{1F469}\u200D\u{1F4BB} Ada \u{1F3F3}\u{FE0F}\u200D\u{1F308} \u{1F44B}\u{1F3FD}', false],
    ['a family of emoji', 'The \u{1F468}\u200D\u{1F469}\u200D\u{1F467} team', false],
  ])('%s shows as written', async (_name, name, rightToLeft) => {
    expect(shownText(name)).toBe(name);
    expect(isolated(name)).toBe(rightToLeft ? `\u2068${name}\u2069` : name);
    const row = document.createElement('p');
    row.textContent = name;
    const button = document.createElement('button');
    button.setAttribute('aria-label', `Look at ${isolated(name)}'s screen`);
    root.append(row, button);
    await settled();
    expect(row.textContent).toBe(name);
    expect(button.getAttribute('aria-label')).toBe(`Look at ${isolated(name)}'s screen`);
  });

  test('a name set into the page’s words is cleaned before it is isolated', () => {
    // An isolate the name left open would otherwise be closed by the page's own.
    expect(isolated('\u2067فريق')).toBe('\u2068\uFFFDفريق\u2069');
    expect(isolated('Ada\u202E\u0007')).toBe('Ada\uFFFD\uFFFD');
  });

  test('line breaks and tabs of a value stay; what was there before it began is cleaned too', async () => {
    stop();
    const before = document.createElement('pre');
    before.textContent = 'a\tb\nc\u202E';
    root.appendChild(before);
    stop = keepPageTextClean(root);
    expect(before.textContent).toBe(shownText('a\tb\nc\u202E', true));
    expect(before.textContent).toMatch(/^a\tb\nc/);
    // An isolate closes within its line: past a line break it is open, on one line closed.
    expect(shownText('a\u2068b\nc\u2069', true)).toBe('a\uFFFDb\nc\uFFFD');
    expect(shownText('a\u2068b\nc\u2069')).toBe('a\u2068b c\u2069');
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
