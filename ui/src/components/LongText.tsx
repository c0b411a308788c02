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
  /** "line": a line break, which the block's end stands for; "within": nothing, the line goes on. */
  end: 'line' | 'within' | 'last';
}

/**
 * `text` whole, or when longer than the limit in pieces of at most TEXT_PIECE characters. A piece
 * ends at a line break (left out: the block's end stands for it) before a run of them, so that the
 * run's blank lines stay in the next piece; else after a space; else anywhere but inside a
 * surrogate pair, the line going on in the next piece.
 */
export function textPieces(text: string): Piece[] {
  if (text.length <= WHOLE_TEXT_LIMIT) return [{ text, end: 'last' }];
  const pieces: Piece[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(at + TEXT_PIECE, text.length);
    if (end === text.length) {
      pieces.push({ text: text.slice(at), end: 'last' });
      break;
    }
    const floor = Math.max(at + 1, end - BREAK_SEARCH);
    let line = text.lastIndexOf('\n', end - 1);
    while (line > floor && text[line - 1] === '\n') line -= 1;
    if (line >= floor && text[line - 1] !== '\n') {
      pieces.push({ text: text.slice(at, line), end: 'line' });
      at = line + 1;
      continue;
    }
    const space = text.lastIndexOf(' ', end - 1);
    if (space >= floor) end = space + 1;
    else if (/[\uD800-\uDBFF]/.test(text[end - 1])) end -= 1;
    pieces.push({ text: text.slice(at, end), end: 'within' });
    at = end;
  }
  return pieces;
}

/** The text the pieces stand for. */
export function joinPieces(pieces: readonly Piece[]): string {
  return pieces.map((p) => (p.end === 'line' ? `${p.text}\n` : p.text)).join('');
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

  if (pieces.length === 1) return <>{text}</>;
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
 * What a selection copies: the browser puts a line break where any block ends, so where a long
 * line goes on in the next piece, the break it put there is taken out again.
 */
function copyWhole(event: ClipboardEvent): void {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0 || !event.clipboardData) return;
  const range = selection.getRangeAt(0);
  const cuts = Array.from(document.querySelectorAll<HTMLElement>('.vantor-text-piece[data-line-goes-on]')).filter((piece) => {
    const next = piece.nextElementSibling;
    return next !== null && range.intersectsNode(piece) && range.intersectsNode(next);
  });
  if (cuts.length === 0) return;
  // The part of each piece the selection holds, as the browser wrote them: one break between two,
  // found in order from where the last was mended.
  let whole = selection.toString();
  let from = 0;
  for (const piece of cuts) {
    const before = selectedText(range, piece);
    const after = selectedText(range, piece.nextElementSibling!);
    const at = whole.indexOf(`${before}\n${after}`, from);
    if (at === -1) return;
    whole = `${whole.slice(0, at + before.length)}${whole.slice(at + before.length + 1)}`;
    from = at + before.length;
  }
  event.clipboardData.setData('text/plain', whole);
  event.preventDefault();
}

/** The text of `node` that lies inside `range`. */
function selectedText(range: Range, node: Node): string {
  const part = document.createRange();
  part.selectNodeContents(node);
  if (range.compareBoundaryPoints(Range.START_TO_START, part) > 0) part.setStart(range.startContainer, range.startOffset);
  if (range.compareBoundaryPoints(Range.END_TO_END, part) < 0) part.setEnd(range.endContainer, range.endOffset);
  return part.toString();
}

if (typeof document !== 'undefined') document.addEventListener('copy', copyWhole);
