// The brand mark: a gold and a cyan half of one "V". The interface, the favicon, the mark file
// and the touch icon are all drawn from these shapes so they never drift apart.

export const MARK_GOLD = '#ffca28';
export const MARK_CYAN = '#19c9db';

export interface MarkPart {
  key: 'g' | 'c';
  /** Corners of the half, in a 32 × 32 box. */
  points: ReadonlyArray<readonly [number, number]>;
  /** Vertical gradient, top colour first. */
  from: string;
  to: string;
}

export const MARK_PARTS: readonly MarkPart[] = [
  { key: 'g', points: [[4, 5], [10.5, 5], [16, 20], [16, 28]], from: MARK_GOLD, to: '#e8a70c' },
  { key: 'c', points: [[28, 5], [21.5, 5], [16, 20], [16, 28]], from: MARK_CYAN, to: '#0e8fa0' },
];

export const MARK_TOP = 5;
export const MARK_BOTTOM = 28;

export function markPath(part: MarkPart): string {
  return 'M' + part.points.map(([x, y]) => `${x} ${y}`).join(' L') + ' Z';
}

/** The mark as a standalone SVG document, with a dark rounded tile behind it when asked. */
export function markSvgDocument(withTile: boolean): string {
  const defs = MARK_PARTS.map(
    (p) =>
      `<linearGradient id="vm-${p.key}" x1="0" y1="${MARK_TOP}" x2="0" y2="${MARK_BOTTOM}" gradientUnits="userSpaceOnUse">` +
      `<stop offset="0" stop-color="${p.from}"/><stop offset="1" stop-color="${p.to}"/></linearGradient>`,
  ).join('');
  const tile = withTile ? '<rect width="32" height="32" rx="7" fill="#191c1a"/>' : '';
  const parts = MARK_PARTS.map((p) => `<path d="${markPath(p)}" fill="url(#vm-${p.key})"/>`).join('');
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">' +
    `<title>Vantor</title><defs>${defs}</defs>${tile}${parts}</svg>\n`
  );
}
