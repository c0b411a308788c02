// Serves the built page the way the desktop shell does: the same path fallbacks, and with every
// page the exact content-security policy plus the digests of the two scripts.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join, resolve } from 'node:path';
import { listFiles } from '../build/assets';

// The shell's own header file holds the policy it sends; reading it from there keeps the tests
// from passing under a policy wider than the one the real window enforces.
export const SHELL_ASSETS_HEADER = resolve(__dirname, '../../app/shell/assets.h');

/** The policy the shell sends, taken from the adjacent string literals of `kPolicy`. */
export function shellPolicy(header = readFileSync(SHELL_ASSETS_HEADER, 'utf8')): string {
  const declaration = /kPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/.exec(header);
  if (!declaration) throw new Error('no kPolicy string in the shell header');
  const pieces = declaration[1].match(/"(?:[^"\\]|\\.)*"/g) ?? [];
  return pieces.map((piece) => JSON.parse(piece) as string).join('');
}

export const POLICY = shellPolicy();

export const DIST = resolve(__dirname, '../dist');

const TYPES: Record<string, string> = {
  html: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  svg: 'image/svg+xml',
  png: 'image/png',
  woff2: 'font/woff2',
};

function digest(bytes: Buffer): string {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

/** The policy with the appearance script's and the bundle's digests after 'self', in that order. */
export function policyWithDigests(dir = DIST): string {
  const bundle = listFiles(dir).find((f) => /^assets\/index-.*\.js$/.test(f));
  if (!bundle) throw new Error(`no module bundle in ${dir}`);
  const digests = [digest(readFileSync(join(dir, 'vantor-appearance.js'))), digest(readFileSync(join(dir, bundle)))];
  return POLICY.replace("script-src 'self'", `script-src 'self' ${digests.join(' ')}`);
}

/** The asset a request path resolves to, as the shell resolves it. */
export function resolveAsset(url: string, assets: ReadonlySet<string>): string {
  let path = url.split(/[?#]/)[0];
  if (path.endsWith('/')) path = path.slice(0, -1);
  try {
    path = decodeURIComponent(path);
  } catch {
    /* keep it as sent */
  }
  path = path === '' ? 'index.html' : path.replace(/^\//, '');
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, 'index.html']) {
    if (assets.has(candidate)) return candidate;
  }
  return 'index.html';
}

export async function startServer(dir = DIST): Promise<{ url: string; server: Server; close: () => Promise<void> }> {
  if (!existsSync(join(dir, 'index.html'))) throw new Error(`${dir} has no build; run npm run build first`);
  const assets = new Set(listFiles(dir));
  const policy = policyWithDigests(dir);
  const server = createServer((req, res) => {
    const asset = resolveAsset(req.url ?? '/', assets);
    const ext = asset.split('.').pop() ?? '';
    const headers: Record<string, string> = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === 'html') headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(join(dir, asset)));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    server,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}
