// The twelve files the build hands to the desktop shell, which embeds exactly these. A build that
// emits anything else (a split chunk, an inlined or extra font) fails instead of shipping it.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const HASH = '[A-Za-z0-9_-]{8}';

export const EXPECTED_ASSETS: ReadonlyArray<{ what: string; pattern: RegExp }> = [
  { what: 'page', pattern: /^index\.html$/ },
  { what: 'appearance script', pattern: /^vantor-appearance\.js$/ },
  { what: 'module bundle', pattern: new RegExp(`^assets/index-${HASH}\\.js$`) },
  { what: 'style sheet', pattern: new RegExp(`^assets/index-${HASH}\\.css$`) },
  { what: 'page icon', pattern: /^vantor-favicon\.svg$/ },
  { what: 'brand mark', pattern: /^vantor-mark\.svg$/ },
  { what: 'touch icon', pattern: /^vantor-touch-icon\.png$/ },
  { what: 'text face', pattern: new RegExp(`^assets/figtree-latin-var-${HASH}\\.woff2$`) },
  { what: 'text face, italic', pattern: new RegExp(`^assets/figtree-latin-italic-var-${HASH}\\.woff2$`) },
  { what: 'display face', pattern: new RegExp(`^assets/bricolage-latin-var-${HASH}\\.woff2$`) },
  { what: 'monospace face 400', pattern: new RegExp(`^assets/dmmono-latin-400-${HASH}\\.woff2$`) },
  { what: 'monospace face 500', pattern: new RegExp(`^assets/dmmono-latin-500-${HASH}\\.woff2$`) },
];

/** Font files of the packages, by their file name there, and the name each takes in the build. */
export const FONT_NAMES: Readonly<Record<string, string>> = {
  'figtree-latin-wght-normal.woff2': 'figtree-latin-var',
  'figtree-latin-wght-italic.woff2': 'figtree-latin-italic-var',
  'bricolage-grotesque-latin-wght-normal.woff2': 'bricolage-latin-var',
  'dm-mono-latin-400-normal.woff2': 'dmmono-latin-400',
  'dm-mono-latin-500-normal.woff2': 'dmmono-latin-500',
};

export function listFiles(dir: string): string[] {
  const out: string[] = [];
  const walk = (at: string) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path);
      else out.push(relative(dir, path).split('\\').join('/'));
    }
  };
  walk(dir);
  return out.sort();
}

/** Problems with a built folder; empty when it holds exactly the expected assets. */
export function checkDist(dir: string): string[] {
  const files = listFiles(dir);
  const problems: string[] = [];
  for (const { what, pattern } of EXPECTED_ASSETS) {
    const hits = files.filter((f) => pattern.test(f));
    if (hits.length !== 1) problems.push(`expected one ${what} (${pattern}), found ${hits.length}`);
  }
  for (const f of files) {
    if (!EXPECTED_ASSETS.some(({ pattern }) => pattern.test(f))) problems.push(`unexpected file ${f}`);
  }
  if (files.includes('index.html')) {
    const html = readFileSync(join(dir, 'index.html'), 'utf8');
    // The policy allows scripts from the app's own origin only: an inline script would not run.
    for (const tag of html.match(/<script\b[^>]*>/g) ?? []) {
      if (!/\bsrc=/.test(tag)) problems.push(`inline script in index.html: ${tag}`);
    }
    const appearance = html.indexOf('/vantor-appearance.js');
    const bundle = html.search(/\/assets\/index-[^"]+\.js/);
    if (appearance < 0 || bundle < 0 || appearance > bundle) {
      problems.push('index.html must load /vantor-appearance.js before the module bundle');
    }
  }
  return problems;
}
