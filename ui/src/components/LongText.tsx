// A text of any length (a procedure's source, an input value of megabytes) shown whole without
// freezing the window. Laying out megabytes of wrapped text at once takes seconds, so a long text
// is put on the page in blocks that the browser lays out only when they come near the view
// (`content-visibility: auto`); then, one block a frame and in order, each is laid out for good,
// because a browser may leave a block it has not laid out out of what a screen reader reads. All of
// it is on the page from the start: the browser's find sees it, End reaches its last line, and a
// selection copies it as it is: a block ends where a line ends, and stands for that line break.
import { useLayoutEffect, useMemo, useRef } from 'react';

/** A text up to this many characters is laid out at once. */
export const WHOLE_TEXT_LIMIT = 32_768;
/** Characters per piece of a longer text. */
export const TEXT_PIECE = 16_384;
/** How far back from a piece's end a line break or space is looked for, to end the piece there. */
const BREAK_SEARCH = 1_024;
/** What a piece is taken to hold per line, and a line's height, until it has been laid out. */
const CHARACTERS_PER_LINE = 48;
const LINE_HEIGHT = 21;

/** A piece of a long text, and what parts it from the next one. */
export interface Piece {
  text: string;
  /** Where the piece begins in the whole text. */
  start: number;
  /** "line": a line break, which the block's end stands for; "within": nothing, the line goes on. */
  end: 'line' | 'within' | 'last';
  /** The line break a "line" piece ends at, as the text writes it: "\n" or "\r\n". */
  lineBreak?: string;
}

/** How far back from a cut the text is segmented into characters as a reader sees them. */
const GRAPHEME_LOOKBACK = 64;
const graphemes = typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

const isPlain = (code: number) => code >= 0x20 && code <= 0x7e;

/**
 * The last place at or before `end`, and after `at`, where no character as a reader sees it is
 * split (a letter and its marks, an emoji sequence, a flag); `at` is such a place. Where one such
 * character runs from `at` past `end`, the place after it, unless it is longer than a piece again.
 */
export function graphemeEnd(text: string, at: number, end: number): number {
  const avoidSurrogate = (cut: number) => (cut > at && cut < text.length && /[\uDC00-\uDFFF]/.test(text[cut]) ? cut - 1 : cut);
  if (!graphemes || end >= text.length) return avoidSurrogate(end);
  // Segmenting starts where a boundary is certain: between two plain ASCII characters, else `at`.
  let from = Math.max(at, end - GRAPHEME_LOOKBACK);
  while (from > at && !(isPlain(text.charCodeAt(from - 1)) && isPlain(text.charCodeAt(from)))) from -= 1;
  let last = at;
  for (const { index } of graphemes.segment(text.slice(from, end + 8))) {
    const place = from + index;
    if (place > end) break;
    if (place > at) last = place;
  }
  if (last > at) return last;
  // One character from `at` on, longer than the cut allows: end the piece after it.
  const first = graphemes.segment(text.slice(at, at + 2 * TEXT_PIECE))[Symbol.iterator]().next().value;
  const after = first ? at + first.segment.length : end;
  return after < Math.min(text.length, at + 2 * TEXT_PIECE) ? after : avoidSurrogate(end);
}

/** Where the line break that ends at `line` (a "\n") begins: at a "\r" before it, else at itself. */
const breakStart = (text: string, line: number) => (line > 0 && text[line - 1] === '\r' ? line - 1 : line);

/**
 * `text` whole, or when longer than the limit in pieces of about TEXT_PIECE characters. A piece
 * ends at a line break (left out: the block's end stands for it) before a run of them, so that the
 * run's blank lines stay in the next piece; else after a space; else anywhere between two
 * characters as a reader sees them, the line going on in the next piece.
 */
export function textPieces(text: string): Piece[] {
  if (text.length <= WHOLE_TEXT_LIMIT) return [{ text, start: 0, end: 'last' }];
  const pieces: Piece[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(at + TEXT_PIECE, text.length);
    if (end === text.length) {
      pieces.push({ text: text.slice(at), start: at, end: 'last' });
      break;
    }
    const floor = Math.max(at + 1, end - BREAK_SEARCH);
    const line = text.lastIndexOf('\n', end - 1);
    let cut = line === -1 ? -1 : breakStart(text, line);
    while (cut > floor && text[cut - 1] === '\n') cut = breakStart(text, cut - 1);
    if (cut >= floor && text[cut - 1] !== '\n') {
      const lineBreak = text[cut] === '\r' ? '\r\n' : '\n';
      pieces.push({ text: text.slice(at, cut), start: at, end: 'line', lineBreak });
      at = cut + lineBreak.length;
      continue;
    }
    const space = text.lastIndexOf(' ', end - 1);
    if (space >= floor) end = space + 1;
    end = graphemeEnd(text, at, end);
    pieces.push({ text: text.slice(at, end), start: at, end: 'within' });
    at = end;
  }
  return pieces;
}

/** The text the pieces stand for. */
export function joinPieces(pieces: readonly Piece[]): string {
  return pieces.map((p) => (p.end === 'line' ? `${p.text}${p.lineBreak ?? '\n'}` : p.text)).join('');
}

/** The height a piece is given before it is laid out, so that the scroll bar is about right. */
export function pieceHeight(piece: string): number {
  let lines = 0;
  for (let at = 0; at < piece.length; ) {
    const end = piece.indexOf('\n', at);
    const stop = end === -1 ? piece.length : end;
    lines += Math.max(1, Math.ceil((stop - at) / CHARACTERS_PER_LINE));
    if (end === -1) break;
    at = end + 1;
  }
  return lines * LINE_HEIGHT;
}

/** The class that has a piece laid out wherever it is. */
export const LAID_OUT = 'vantor-text-laid';

/**
 * Lays a piece out for good. Its text goes in anew too: a browser that left the piece out of what a
 * screen reader reads takes it in only when what the piece holds changes.
 */
function layOut(piece: HTMLElement): void {
  piece.classList.add(LAID_OUT);
  const text = piece.firstChild;
  if (text instanceof Text) piece.replaceChild(document.createTextNode(text.data), text);
}

/**
 * How long after a text opens its pass begins: the pass takes a block's layout each frame for
 * seconds, and begun at once it held back the sheet's own first paint and answers.
 */
export const PASS_DELAY_MS = 300;

const nextFrame = (run: () => void): (() => void) => {
  if (typeof requestAnimationFrame === 'undefined') {
    const timer = setTimeout(run, 16);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(run);
  return () => cancelAnimationFrame(frame);
};

/** What a block of a long text shows, as the text has it: the copy takes it from here. */
interface Held {
  /** The whole text the block is part of. */
  whole: string;
  start: number;
  /** Where the block's text ends in the whole text, and where the next block's begins. */
  end: number;
  next: number;
}

const held = new WeakMap<Element, Held>();

export function LongText({ text }: { text: string }) {
  const pieces = useMemo(() => textPieces(text), [text]);
  const shown = useRef<Array<HTMLDivElement | null>>([]);

  // Before the browser lays out a new text, its pieces start unlaid (those kept from the last text
  // too), and so again when the window's width changes, which would lay out every block anew. While
  // the owner holds a selection the pass waits: each step would have the browser draw it anew.
  useLayoutEffect(() => {
    if (pieces.length === 1) return undefined;
    let at = 0;
    let cancel = () => {};
    let waiting = false;
    const selecting = () => document.getSelection()?.isCollapsed === false;
    const layOutNext = () => {
      const piece = shown.current[at];
      if (!piece) return;
      if (selecting()) {
        waiting = true;
        return;
      }
      layOut(piece);
      at += 1;
      cancel = nextFrame(layOutNext);
    };
    const start = () => {
      cancel();
      waiting = false;
      for (const piece of shown.current) piece?.classList.remove(LAID_OUT);
      at = 0;
      const timer = setTimeout(() => {
        cancel = nextFrame(layOutNext);
      }, PASS_DELAY_MS);
      cancel = () => clearTimeout(timer);
    };
    let width = window.innerWidth;
    const resized = () => {
      if (window.innerWidth === width) return;
      width = window.innerWidth;
      start();
    };
    const selected = () => {
      if (!waiting || selecting()) return;
      waiting = false;
      cancel = nextFrame(layOutNext);
    };
    start();
    window.addEventListener('resize', resized);
    document.addEventListener('selectionchange', selected);
    return () => {
      cancel();
      window.removeEventListener('resize', resized);
      document.removeEventListener('selectionchange', selected);
    };
  }, [pieces]);

  if (pieces.length === 1)
    return (
      <span
        className="vantor-text-whole"
        ref={(el) => {
          if (el) held.set(el, { whole: text, start: 0, end: text.length, next: text.length });
        }}
      >
        {text}
      </span>
    );
  shown.current.length = pieces.length;
  return (
    <>
      {pieces.map((piece, i) => (
        // Until it is laid out, a piece is guessed this high; then it keeps its real height ("auto").
        // A block of its own kind: a browser may leave text in a span laid out as a block unread.
        <div
          key={i}
          ref={(el) => {
            shown.current[i] = el;
            const end = piece.start + piece.text.length;
            if (el) held.set(el, { whole: text, start: piece.start, end, next: end + (piece.lineBreak?.length ?? 0) });
          }}
          className="vantor-text-piece"
          style={{ containIntrinsicSize: `auto ${pieceHeight(piece.text)}px` }}
          data-line-goes-on={piece.end === 'within' ? '' : undefined}
        >
          {piece.text}
        </div>
      ))}
    </>
  );
}

/**
 * Where the place `shown` characters into a block's text (as the page shows it: line breaks as
 * "\n", the characters the page never shows each replaced by one) lies in the text it stands for.
 */
export function placeInText(text: string, shownText: string, shown: number): number {
  let at = 0;
  for (let i = 0; i < shown && at < text.length; i += 1) {
    const was = text.charCodeAt(at);
    const now = shownText.charCodeAt(i);
    if (was === now) at += 1;
    else if (was === 0x0d && text.charCodeAt(at + 1) === 0x0a && now === 0x0a) at += 2;
    else at += was >= 0xd800 && was <= 0xdbff && text.length > at + 1 ? 2 : 1;
  }
  return at;
}

/** Where a point of the selection lies in a block's text as the page shows it. */
function shownPlace(block: Element, node: Node, offset: number): number {
  const length = block.textContent?.length ?? 0;
  if (block.contains(node)) {
    if (node instanceof Text) return offset;
    return offset === 0 ? 0 : length;
  }
  const inside = document.createRange();
  inside.selectNodeContents(block);
  return inside.comparePoint(node, offset) < 0 ? 0 : length;
}

/** The part of `whole` that the selection holds of consecutive blocks of one long text. */
function heldPart(range: Range, blocks: readonly Element[]): { whole: string; from: number; to: number; shown: string } {
  const first = blocks[0];
  const last = blocks[blocks.length - 1];
  const h0 = held.get(first)!;
  const h1 = held.get(last)!;
  const shownOf = (block: Element) => block.textContent ?? '';
  const place = (block: Element, h: Held, node: Node, offset: number) =>
    h.start + placeInText(h.whole.slice(h.start, h.end), shownOf(block), shownPlace(block, node, offset));
  const from = place(first, h0, range.startContainer, range.startOffset);
  let to = place(last, h1, range.endContainer, range.endOffset);
  // A selection to the last character of a text takes its final line breaks, which draw nothing
  // a selection could reach (selecting everything ends before them).
  if (h1.end === h1.whole.length && /^[\r\n]*$/.test(h1.whole.slice(to))) to = h1.whole.length;
  // What the browser writes for these blocks: their shown texts, a line break between two.
  const parts = blocks.map((block, i) => {
    const text = shownOf(block);
    const a = i === 0 ? shownPlace(block, range.startContainer, range.startOffset) : 0;
    const b = i === blocks.length - 1 ? shownPlace(block, range.endContainer, range.endOffset) : text.length;
    return text.slice(a, b);
  });
  return { whole: h0.whole, from, to, shown: parts.join('\n') };
}

/**
 * What a selection copies: the texts of long texts as they came, not as the page shows them (line
 * breaks written as CR LF stay so, a final line break stays, and the characters the page never
 * shows are copied as they are), and a line that goes on in the next block without the line break
 * the browser puts where any block ends.
 */
function copyWhole(event: ClipboardEvent): void {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0 || !event.clipboardData) return;
  const range = selection.getRangeAt(0);
  const blocks = Array.from(document.querySelectorAll('.vantor-text-piece, .vantor-text-whole')).filter(
    (block) => held.has(block) && range.intersectsNode(block),
  );
  if (blocks.length === 0) return;
  // Consecutive blocks of the same text, in order.
  const groups: Element[][] = [];
  for (const block of blocks) {
    const group = groups[groups.length - 1];
    const last = group?.[group.length - 1];
    if (last && held.get(last)!.whole === held.get(block)!.whole && held.get(last)!.next === held.get(block)!.start) group.push(block);
    else groups.push([block]);
  }
  const parts = groups.map((group) => heldPart(range, group));
  const original = (part: (typeof parts)[number]) => part.whole.slice(part.from, part.to);
  // The browser's text of the whole selection; where that is one long text's part alone (give or
  // take the line break the browser writes at a block's end), the part as it came.
  let copied = selection.toString();
  const lastBreak = /\n$/;
  if (parts.length === 1 && copied.replace(lastBreak, '') === parts[0].shown.replace(lastBreak, '')) copied = original(parts[0]);
  else {
    // Else each long text's part in it is put back as it came.
    let from = 0;
    for (const part of parts) {
      let at = copied.indexOf(part.shown, from);
      let length = part.shown.length;
      if (at === -1 && part.shown.endsWith('\n')) {
        length -= 1;
        at = copied.indexOf(part.shown.slice(0, -1), from);
      }
      if (at === -1) continue;
      const text = original(part);
      copied = `${copied.slice(0, at)}${text}${copied.slice(at + length)}`;
      from = at + text.length;
    }
  }
  event.clipboardData.setData('text/plain', copied);
  event.preventDefault();
}

if (typeof document !== 'undefined') document.addEventListener('copy', copyWhole);
