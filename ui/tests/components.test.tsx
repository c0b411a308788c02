import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';

const toasts: Array<[string, string]> = [];
vi.mock('../src/components/toasts', () => ({
  toastSuccess: (text: string) => toasts.push(['success', text]),
  toastError: (text: string) => toasts.push(['error', text]),
  ToastPresenter: () => null,
}));

const { Sheet, Details } = await import('../src/components/Sheet');
const { AsyncButton } = await import('../src/components/ui');
const { DecisionViewer, INDENTED_LEVELS, LAID_OUT_ENTRIES, lineText } = await import('../src/components/DecisionViewer');
const { joinPieces, LAID_OUT, LongText, PASS_DELAY_MS, pieceHeight, placeInText, textPieces, TEXT_PIECE, WHOLE_TEXT_LIMIT } = await import('../src/components/LongText');
const { ErrorCard, LiveLog } = await import('../src/components/ErrorCard');
const { Portrait, HostPortrait } = await import('../src/components/Portrait');
const { BrandMark } = await import('../src/components/BrandMark');
const { StatusRow, TaskRow } = await import('../src/components/rows');
const { copyText } = await import('../src/clipboard');
await import('../src/appearance');

beforeAll(() => {
  // jsdom has no layout: count an element as shown unless it or an ancestor is hidden.
  HTMLElement.prototype.getClientRects = function (this: HTMLElement) {
    return (this.closest('[hidden]') ? [] : [{}]) as unknown as DOMRectList;
  };
});
beforeEach(() => {
  toasts.length = 0;
  document.body.innerHTML = '<div id="root"></div>';
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function renderInRoot(ui: React.ReactElement) {
  return render(ui, { container: document.getElementById('root')! });
}

function SheetHarness({ dismissible = true, children }: { dismissible?: boolean; children?: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <Sheet title="Advanced" description="Most people never need these." open={open} dismissible={dismissible} onClose={() => setOpen(false)}>
        {children ?? (
          <>
            <input aria-label="Name" />
            <button>First action</button>
            <button disabled>Disabled</button>
            <button hidden>Hidden</button>
            <a href="#x">Last link</a>
          </>
        )}
      </Sheet>
    </>
  );
}

const root = () => document.getElementById('root')!;

describe('sheet', () => {
  test('while open the page is inert and cannot scroll; closing restores both and the focus', () => {
    document.body.style.overflow = 'auto';
    renderInRoot(<SheetHarness />);
    const opener = screen.getByText('Open');
    opener.focus();
    fireEvent.click(opener);
    expect(root().hasAttribute('inert')).toBe(true);
    expect(document.body.style.overflow).toBe('hidden');
    expect(document.activeElement).toBe(screen.getByRole('heading', { name: 'Advanced' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(root().hasAttribute('inert')).toBe(false);
    expect(document.body.style.overflow).toBe('auto');
    expect(document.activeElement).toBe(opener);
  });

  test('Tab and Shift+Tab cycle within the sheet over enabled, shown elements', () => {
    renderInRoot(<SheetHarness />);
    fireEvent.click(screen.getByText('Open'));
    const close = screen.getByRole('button', { name: 'Close' });
    const link = screen.getByText('Last link');
    link.focus();
    fireEvent.keyDown(link, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(link);
    screen.getByRole('heading', { name: 'Advanced' }).focus();
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(link);
  });

  test('Escape closes it, except from a text field', () => {
    renderInRoot(<SheetHarness />);
    fireEvent.click(screen.getByText('Open'));
    fireEvent.keyDown(screen.getByLabelText('Name'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).not.toBeNull();
    fireEvent.keyDown(screen.getByText('First action'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  test('a sheet that cannot be dismissed ignores Escape and the backdrop and has no close button', () => {
    renderInRoot(<SheetHarness dismissible={false} />);
    fireEvent.click(screen.getByText('Open'));
    fireEvent.keyDown(screen.getByText('First action'), { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.vantor-sheet-backdrop')!);
    expect(screen.queryByRole('dialog')).not.toBeNull();
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
  });

  test('a press on the backdrop closes a dismissible sheet', () => {
    renderInRoot(<SheetHarness />);
    fireEvent.click(screen.getByText('Open'));
    fireEvent.mouseDown(document.querySelector('.vantor-sheet-backdrop')!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  test('a stacked sheet answers Escape alone and leaves the inert mark to the one that set it', () => {
    renderInRoot(
      <SheetHarness>
        <Details summary="Failure details">
          <p>exit 3</p>
        </Details>
      </SheetHarness>,
    );
    fireEvent.click(screen.getByText('Open'));
    fireEvent.click(screen.getByRole('button', { name: 'Failure details' }));
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    expect(screen.getByRole('heading', { name: 'Failure details' })).toBe(document.activeElement);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(root().hasAttribute('inert')).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(root().hasAttribute('inert')).toBe(false);
  });
});

function TwoSheets() {
  const [a, setA] = useState(false);
  const [b, setB] = useState(false);
  return (
    <>
      <button onClick={() => setA(true)}>Open A</button>
      <button onClick={() => setB(true)}>Open B</button>
      <button onClick={() => setA(false)}>Close A</button>
      <Sheet title="A" open={a} onClose={() => setA(false)} />
      <Sheet title="B" open={b} onClose={() => setB(false)} />
    </>
  );
}

describe('sheet lock', () => {
  test('two sheets closed out of order keep the page locked until the last one goes', () => {
    document.body.style.overflow = 'auto';
    renderInRoot(<TwoSheets />);
    fireEvent.click(screen.getByText('Open A'));
    fireEvent.click(screen.getByText('Open B'));
    // The first sheet closes under the second (its opener closed it), not the top one.
    act(() => screen.getByText('Close A').click());
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(root().hasAttribute('inert')).toBe(true);
    expect(document.body.style.overflow).toBe('hidden');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(root().hasAttribute('inert')).toBe(false);
    expect(document.body.style.overflow).toBe('auto');
  });

  test('a root that was inert before any sheet stays inert after the last one closes', () => {
    root().setAttribute('inert', '');
    renderInRoot(<SheetHarness />);
    fireEvent.click(screen.getByText('Open'));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(root().hasAttribute('inert')).toBe(true);
    root().removeAttribute('inert');
  });
});

describe('rows', () => {
  test('carry their state as text, not only as a glyph', () => {
    const statusCases: Array<[{ ok: boolean; busy?: boolean; error?: boolean }, string]> = [
      [{ ok: true, busy: true, error: true }, 'Done'],
      [{ ok: false, busy: true, error: true }, 'In progress'],
      [{ ok: false, error: true }, 'Needs attention'],
      [{ ok: false }, 'Waiting'],
    ];
    for (const [props, word] of statusCases) {
      const { container } = render(<StatusRow {...props} title="Host service" />);
      expect(container.textContent).toBe(`${word}Host service`);
    }
    const taskCases: Array<[string, string]> = [
      ['done', 'Done'],
      ['error', 'Failed'],
      ['running', 'In progress'],
      ['queued', 'Not started'],
    ];
    for (const [status, word] of taskCases) {
      const { container } = render(<TaskRow icon={null} title="Linux image" detail="4 GB" status={status} />);
      expect(container.textContent).toBe(`Linux image4 GB${word}`);
    }
  });
});

describe('async button', () => {
  test('is disabled while its action runs, ignores a second click, and toasts a rejection', async () => {
    let reject!: (reason: unknown) => void;
    const action = vi.fn(() => new Promise((_, r) => (reject = r)));
    renderInRoot(<AsyncButton onClick={action}>Retry Host update</AsyncButton>);
    const button = screen.getByRole('button', { name: 'Retry Host update' });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(action).toHaveBeenCalledTimes(1);
    expect(button).toHaveProperty('disabled', true);
    expect(button.querySelector('.vantor-spinner')).not.toBeNull();
    await act(async () => reject('host daemon not reachable'));
    expect(button).toHaveProperty('disabled', false);
    expect(toasts).toEqual([['error', 'host daemon not reachable']]);
  });
});

describe('decision viewer', () => {
  test('shows any JSON value in words', () => {
    renderInRoot(
      <DecisionViewer
        value={{ maxRetries: 3, source_url: '', allowLan: true, blocked: false, hosts: [], people: ['ada', null], limits: {}, note: null }}
      />,
    );
    const terms = Array.from(root().querySelectorAll('dt')).map((d) => d.textContent);
    const values = Array.from(root().querySelectorAll(':scope .vantor-decision > dl > div > dd')).map((d) => d.textContent);
    expect(terms).toEqual(['Max Retries', 'Source url', 'Allow Lan', 'Blocked', 'Hosts', 'People', 'Limits', 'Note']);
    expect(values).toEqual(['3', 'Empty', 'Yes', 'No', 'None listed', 'adaNot specified', 'None specified', 'Not specified']);
  });

  test('indents the first levels only, however deep a value lies', () => {
    let value: unknown = 'the innermost value';
    for (let i = 0; i < 50; i += 1) value = i % 2 ? { [`level${i}`]: value } : [value];
    renderInRoot(<DecisionViewer value={value} />);
    const levels = Array.from(root().querySelectorAll('.vantor-decision ul, .vantor-decision dl'));
    expect(levels).toHaveLength(50);
    expect(levels.map((el) => el.classList.contains('vantor-decision-flat'))).toEqual(levels.map((_, depth) => depth >= INDENTED_LEVELS));
    expect(root().textContent).toContain('the innermost value');
  });
});

describe('a review of any size', () => {
  const values = (n: number) => Array.from({ length: n }, (_, i) => `GB00 9999 4242 ${String(i).padStart(6, '0')}`);
  const shownText = () => Array.from(root().querySelectorAll('.vantor-text-piece')).map((p) => p.textContent).join('\n');

  // What a review lays out as items is bounded; the rest comes as lines in blocks, all of it there.
  test.each([
    ['a list of 100,000 short values', values(100_000), '100,000 items, one a line', values(100_000).join('\n')],
    ['a record of 100,000 members', Object.fromEntries(values(100_000).map((v, i) => [`account_${i}`, v])), '100,000 entries, one a line', values(100_000).map((v, i) => `Account ${i}: ${v}`).join('\n')],
  ])('%s opens as lines in blocks', (_name, value, caption, lines) => {
    renderInRoot(<DecisionViewer value={value} />);
    expect(root().querySelectorAll('li, dt').length).toBe(0);
    expect(root().querySelector('.vantor-decision-lines p')!.textContent).toBe(caption);
    expect(root().querySelectorAll('.vantor-text-piece').length).toBeGreaterThan(100);
    expect(shownText()).toBe(lines);
  });

  test('lists inside lists share what is laid out: past it, each comes as lines, and nothing is lost', () => {
    const value = Array.from({ length: 500 }, (_, i) => values(500).map((v) => `${i}:${v}`));
    renderInRoot(<DecisionViewer value={value} />);
    expect(root().querySelectorAll('li').length).toBe(LAID_OUT_ENTRIES);
    expect(root().querySelectorAll('.vantor-decision-lines').length).toBe(499);
    expect(root().textContent).toContain('499:GB00 9999 4242 000499');
  });

  test.each([
    [null, 'Not specified'],
    [true, 'Yes'],
    ['', 'Empty'],
    ['Acme Ltd', 'Acme Ltd'],
    ['Acme\r\nLtd', '"Acme\\r\\nLtd"'],
    [[], 'None listed'],
    [{}, 'None specified'],
    [{ iban: 'GB00' }, '{"iban":"GB00"}'],
    [42, '42'],
  ])('one item of a list shown as lines: %j is %s', (value, line) => {
    expect(lineText(value)).toBe(line);
  });
});

describe('a long text', () => {
  const lines = (count: number) => Array.from({ length: count }, (_, i) => `row ${i}: ${'value '.repeat(8)}`).join('\n');

  test('of 4 MiB is on the page whole from the start, sized before it is laid out, then, once it has opened, laid out a piece a frame', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    try {
      const text = `${lines(80_000).slice(0, 4 * 1024 * 1024 - 4)}tail`;
      expect(text).toHaveLength(4 * 1024 * 1024);
      renderInRoot(
        <pre>
          <LongText text={text} />
        </pre>,
      );
      const pieces = Array.from(root().querySelectorAll<HTMLElement>('.vantor-text-piece'));
      // Each block stands for the line break it ends at.
      expect(pieces.map((p) => p.textContent).join('\n')).toBe(text);
      // About 50 characters a line: the guessed heights add up to about the text's lines.
      const guessed = pieces.reduce((sum, p) => sum + Number(/auto (\d+)px/.exec(p.style.containIntrinsicSize)![1]), 0);
      expect(guessed / 21).toBeGreaterThan(80_000 * 0.9);
      expect(guessed / 21).toBeLessThan(80_000 * 2.5);
      const laid = () => pieces.filter((p) => p.classList.contains(LAID_OUT)).length;
      expect(laid()).toBe(0);
      // The pass leaves the opening alone: nothing is laid out in its first frames.
      act(() => {
        vi.advanceTimersByTime(PASS_DELAY_MS - 20);
      });
      expect(laid()).toBe(0);
      act(() => {
        vi.advanceTimersByTime(20);
        vi.advanceTimersToNextFrame();
      });
      expect(laid()).toBe(1);
      act(() => {
        vi.advanceTimersByTime(16 * 10);
      });
      expect(laid()).toBe(11);
      // A narrower window would lay every block out again at once: they start over.
      act(() => {
        window.innerWidth -= 100;
        window.dispatchEvent(new Event('resize'));
      });
      expect(laid()).toBe(0);
      act(() => {
        vi.advanceTimersByTime(PASS_DELAY_MS + 16 * pieces.length + 100);
      });
      expect(laid()).toBe(pieces.length);
    } finally {
      vi.useRealTimers();
    }
  });

  test.each([
    ['one line', 'abc', 21],
    ['three lines, the last ended', 'a\nb\nc\n', 63],
    ['a line of two widths', 'x'.repeat(60), 42],
    ['an empty line between', 'a\n\nb', 63],
  ])('is guessed %s high', (_name, piece, height) => {
    expect(pieceHeight(piece)).toBe(height);
  });

  test.each([
    ['up to the limit, whole', 'x'.repeat(WHOLE_TEXT_LIMIT), ['last']],
    ['lines: each piece ends at a line break, which it leaves out', lines(2_000), ['line', 'line', 'line', 'line', 'line', 'line', 'line', 'last']],
    ['blank lines at a cut stay with the next piece', `${'x'.repeat(16_000)}\n\n\n${'y'.repeat(20_000)}`, ['line', 'within', 'last']],
    ['one long line: cut after a space', 'word '.repeat(8_000), ['within', 'within', 'last']],
    ['one word: cut by length, never inside a character', '𝄞'.repeat(40_000), ['within', 'within', 'within', 'within', 'last']],
    ['lines written CR LF: each piece ends before the CR LF, which it leaves out', lines(2_000).replaceAll('\n', '\r\n'), ['line', 'line', 'line', 'line', 'line', 'line', 'line', 'last']],
    ['blank CR LF lines at a cut stay with the next piece', `${'x'.repeat(16_000)}\r\n\r\n\r\n${'y'.repeat(20_000)}`, ['line', 'within', 'last']],
    ['letters with their marks', 'e\u0301\u0323'.repeat(13_000), ['within', 'within', 'last']],
    ['emoji sequences', '👩‍👩‍👧‍👦'.repeat(4_000), ['within', 'within', 'last']],
    ['flags', `x${'🇩🇪🇫🇷'.repeat(5_000)}`, ['within', 'within', 'last']],
    ['words of Hindi', 'क्षत्रिय '.repeat(5_000), ['within', 'within', 'last']],
    ['a space before a mark', ' \u0301'.repeat(20_000), ['within', 'within', 'last']],
  ])('in pieces: %s', (_name, text, ends) => {
    const pieces = textPieces(text);
    expect(pieces.map((p) => p.end)).toEqual(ends);
    expect(joinPieces(pieces)).toBe(text);
    // Every block begins where a character as a reader sees it begins.
    const starts = new Set(Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text), (g) => g.index));
    for (const piece of pieces) {
      expect(text.startsWith(piece.text, piece.start)).toBe(true);
      expect(starts.has(piece.start)).toBe(true);
    }
    for (const piece of pieces.slice(0, -1)) {
      expect(piece.text.length).toBeLessThanOrEqual(TEXT_PIECE);
      // A block that ended in a line break would hide the blank line it stands for.
      if (piece.end === 'line') expect(piece.text).not.toMatch(/[\r\n]$/);
      expect(/[\uD800-\uDBFF]$/.test(piece.text)).toBe(false);
    }
  });

  test('one character longer than a piece is cut all the same, within its bound', () => {
    const text = `a${'\u0301'.repeat(4 * 1024 * 1024)}`;
    const pieces = textPieces(text);
    expect(joinPieces(pieces)).toBe(text);
    for (const piece of pieces) expect(piece.text.length).toBeLessThanOrEqual(2 * TEXT_PIECE);
  });

  // The page shows a block's text cleaned: a place in it is found again in the text it stands for.
  test.each([
    ['the same text', 'abc', 'abc', [0, 1, 3], [0, 1, 3]],
    ['CR LF shown as LF', 'a\r\nb\r\n', 'a\nb\n', [1, 2, 4], [1, 3, 6]],
    ['marks and controls shown as one character each', 'a\u202Eb\u001b[31mc', 'a\uFFFDb\uFFFD[31mc', [2, 4, 9], [2, 4, 9]],
    ['after a character of two units', '𝄞\r\nx', '𝄞\nx', [2, 3, 4], [2, 4, 5]],
  ])('a place in a block shown cleaned: %s', (_name, text, shown, places, inText) => {
    expect(places.map((p) => placeInText(text, shown, p))).toEqual(inText);
  });
});

describe('error card and log', () => {
  const error = { friendly: 'Vantor couldn’t reach the internet. Check the connection, then try again.', detail: 'curl: (6) Could not resolve host' };

  test('copies the sentence and the detail, and says so', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    renderInRoot(<ErrorCard error={error} onRetry={async () => undefined} />);
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'View diagnostics' }));
    expect(screen.getByRole('heading', { name: 'Setup diagnostics' })).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy details' })));
    expect(writeText).toHaveBeenCalledWith(`${error.friendly}\n\n${error.detail}`);
    expect(toasts).toEqual([['success', 'Details copied']]);
  });

  test('a refused copy says how to copy by hand', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true });
    document.execCommand = vi.fn(() => false);
    renderInRoot(<ErrorCard error={error} onRetry={async () => undefined} retryLabel="Retry" />);
    fireEvent.click(screen.getByRole('button', { name: 'View diagnostics' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy details' })));
    expect(toasts).toEqual([['error', 'Couldn’t copy. Select the text above and copy it instead.']]);
  });

  test('the log shows its last line, and the whole log only when there is more than one', () => {
    const { rerender } = renderInRoot(<LiveLog lines={[]} />);
    expect(screen.getByText('Working…')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'View log' })).toBeNull();
    rerender(<LiveLog lines={['fetching image', 'verifying signature']} />);
    expect(screen.getByText('verifying signature').getAttribute('aria-live')).toBe('polite');
    fireEvent.click(screen.getByRole('button', { name: 'View log' }));
    expect(screen.getByRole('heading', { name: 'Setup log' })).toBeTruthy();
  });
});

describe('clipboard', () => {
  test('falls back to the copy command and removes its text area', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    const exec = vi.fn(() => true);
    document.execCommand = exec;
    await copyText('abc');
    expect(exec).toHaveBeenCalledWith('copy');
    expect(document.querySelector('textarea')).toBeNull();
    document.execCommand = vi.fn(() => false);
    await expect(copyText('abc')).rejects.toThrow('copy failed');
  });
});

describe('portraits and mark', () => {
  test('a portrait is a titled span around its picture; the host has its fixed face', () => {
    renderInRoot(
      <>
        <Portrait id="ada" name="Ada" mood="think" size={40} />
        <Portrait />
        <HostPortrait />
      </>,
    );
    const [ada, anonymous, host] = Array.from(root().querySelectorAll<HTMLElement>('span.vantor-cast'));
    expect(ada.getAttribute('title')).toBe('Ada');
    expect(ada.dataset.mood).toBe('think');
    expect(ada.style.width).toBe('40px');
    expect(ada.querySelector('svg')!.getAttribute('aria-label')).toBe('Ada, working');
    expect(anonymous.querySelector('svg')!.getAttribute('aria-label')).toBe('Agent, free');
    expect(anonymous.style.width).toBe('32px');
    expect(host.getAttribute('title')).toBe('Vantor Host');
    expect(host.style.width).toBe('28px');
    expect(host.innerHTML).toContain('#a3c9b6');
    expect(host.innerHTML).toContain('fill="#6b6b6b"');
  });

  test('two marks never share gradient ids', () => {
    renderInRoot(
      <>
        <BrandMark />
        <BrandMark />
      </>,
    );
    const ids = Array.from(root().querySelectorAll('linearGradient')).map((g) => g.id);
    expect(ids).toHaveLength(4);
    expect(new Set(ids).size).toBe(4);
  });
});
