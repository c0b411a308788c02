// The colour pairs that must stay readable in both themes, read from the token sheet itself so a
// change of a token cannot quietly break them.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, test } from 'vitest';

const sheet = readFileSync(resolve(__dirname, '../src/styles/tokens.css'), 'utf8');

function themeTokens(selector: string): Record<string, number[]> {
  const block = new RegExp(`${selector.replace('.', '\\.')}\\s*\\{([^}]*)\\}`).exec(sheet)?.[1] ?? '';
  const out: Record<string, number[]> = {};
  for (const m of block.matchAll(/--vantor-([a-z0-9-]+):\s*(\d+) (\d+) (\d+);/g)) out[m[1]] = [m[2], m[3], m[4]].map(Number);
  return out;
}

function luminance([r, g, b]: number[]): number {
  const lin = (v: number) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: number[], b: number[]): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const light = themeTokens(':root');
const dark = { ...light, ...themeTokens(':root.dark') };

describe('token contrast', () => {
  // [foreground, background, minimum]: text needs 4.5:1, a control's shape 3:1.
  const pairs: Array<[string, string, number]> = [
    ['danger-fg', 'danger', 4.5],
    // Error cards: their sentence, their link and the danger colour on the danger tint.
    ['fg', 'danger-tint', 4.5],
    ['danger', 'danger-tint', 4.5],
    ['link', 'danger-tint', 4.5],
    ['fg', 'surface', 4.5],
    ['muted', 'surface', 4.5],
    ['accent-fg', 'accent', 4.5],
    ['switch-off', 'surface', 3],
    ['switch-off', 'surface2', 3],
    ['prism', 'surface', 3],
  ];
  test.each([
    ['light', light],
    ['dark', dark],
  ])('%s theme', (_name, tokens) => {
    for (const [fg, bg, minimum] of pairs) {
      expect(tokens[fg], fg).toBeDefined();
      expect(contrast(tokens[fg], tokens[bg]), `${fg} on ${bg}`).toBeGreaterThanOrEqual(minimum);
    }
  });
});
