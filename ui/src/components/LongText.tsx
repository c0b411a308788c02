// A text of any length (a procedure's source, an input value of megabytes) shown without freezing
// the window: a long one is laid out a piece at a time, the next piece once the end of the last
// comes into view, so opening it costs the same for 40 KiB as for 4 MiB. All of it stays there to
// be read, by scrolling on.
import { useEffect, useMemo, useRef, useState } from 'react';

/** A text up to this many characters is laid out at once. */
export const WHOLE_TEXT_LIMIT = 32_768;
/** Characters per piece of a longer text. */
export const TEXT_PIECE = 16_384;
/** How far back from a piece's end a line break or space is looked for, to end the piece there. */
const BREAK_SEARCH = 1_024;

/**
 * `text` whole, or when longer than the limit in pieces of at most TEXT_PIECE characters, each
 * ending after a line break (or else a space) when one lies near its end, never inside a
 * surrogate pair.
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

export function LongText({ text }: { text: string }) {
  const pieces = useMemo(() => textPieces(text), [text]);
  // Where IntersectionObserver is missing nothing tells when the end comes into view: all of it.
  const [shown, setShown] = useState(() => (typeof IntersectionObserver === 'undefined' ? Infinity : 1));
  const more = useRef<HTMLSpanElement>(null);
  const count = Math.min(shown, pieces.length);

  useEffect(() => {
    const end = more.current;
    if (!end || count >= pieces.length) return undefined;
    // Observed afresh after each piece: an end still in view at once asks for the next one.
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) setShown(count + 1);
    });
    observer.observe(end);
    return () => observer.disconnect();
  }, [count, pieces.length]);

  if (pieces.length === 1) return <>{text}</>;
  return (
    <>
      {pieces.slice(0, count).map((piece, i) => (
        <span key={i} className="vantor-text-piece">
          {piece}
        </span>
      ))}
      {count < pieces.length && (
        <span ref={more} className="vantor-text-more vantor-muted" aria-hidden="true">
          …
        </span>
      )}
    </>
  );
}
