// A text of any length (a procedure's source, an input value of megabytes) shown whole without
// freezing the window. Laying out megabytes of wrapped text at once takes seconds, so a long text
// is put on the page in pieces that the browser lays out only when they come near the view
// (`content-visibility: auto`). All of it is on the page from the start: the browser's find sees
// it, a screen reader reads it, End reaches its last line, and a selection copies it as it is,
// because the pieces are inline blocks, which add no line break of their own where one ends.
import { useMemo } from 'react';

/** A text up to this many characters is laid out at once. */
export const WHOLE_TEXT_LIMIT = 32_768;
/** Characters per piece of a longer text. */
export const TEXT_PIECE = 16_384;
/** How far back from a piece's end a line break or space is looked for, to end the piece there. */
const BREAK_SEARCH = 1_024;
/** What a piece is taken to hold per line, and a line's height, until it has been laid out. */
const CHARACTERS_PER_LINE = 48;
const LINE_HEIGHT = 21;

/**
 * `text` whole, or when longer than the limit in pieces of at most TEXT_PIECE characters, each
 * ending after a line break (or else a space) when one lies near its end, never inside a
 * surrogate pair. The pieces joined are the text.
 */
export function textPieces(text: string): string[] {
  if (text.length <= WHOLE_TEXT_LIMIT) return [text];
  const pieces: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(at + TEXT_PIECE, text.length);
    if (end < text.length) {
      const floor = Math.max(at + 1, end - BREAK_SEARCH);
      const line = text.lastIndexOf('\n', end - 1);
      const space = text.lastIndexOf(' ', end - 1);
      if (line >= floor) end = line + 1;
      else if (space >= floor) end = space + 1;
      else if (/[\uD800-\uDBFF]/.test(text[end - 1])) end -= 1;
    }
    pieces.push(text.slice(at, end));
    at = end;
  }
  return pieces;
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

export function LongText({ text }: { text: string }) {
  const pieces = useMemo(() => textPieces(text), [text]);
  if (pieces.length === 1) return <>{text}</>;
  return (
    <>
      {pieces.map((piece, i) => (
        // Once laid out, a piece keeps the height it really had ("auto").
        <span key={i} className="vantor-text-piece" style={{ containIntrinsicSize: `auto ${pieceHeight(piece)}px` }}>
          {piece}
        </span>
      ))}
    </>
  );
}
