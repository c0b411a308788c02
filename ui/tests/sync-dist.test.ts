// @vitest-environment node
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, expect, test } from 'vitest';
import { listFiles } from '../build/assets';
import { syncDist } from '../build/sync-dist';

const made: string[] = [];
afterEach(() => {
  for (const dir of made.splice(0)) rmSync(dir, { recursive: true, force: true });
});

function folder(files: Record<string, string>): string {
  const dir = mkdtempSync(join(tmpdir(), 'sync-dist-'));
  made.push(dir);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  return dir;
}

test('only changed, new and stale files are touched; an unchanged file keeps its time stamp', () => {
  const dist = folder({ 'index.html': 'page', 'assets/index-old.js': 'old', 'assets/font.woff2': 'font' });
  const long_ago = new Date('2020-01-01T00:00:00Z');
  for (const file of listFiles(dist)) utimesSync(join(dist, file), long_ago, long_ago);
  const build = folder({ 'index.html': 'page 2', 'assets/index-new.js': 'new', 'assets/font.woff2': 'font' });

  expect(syncDist(build, dist).sort()).toEqual(['assets/index-new.js', 'assets/index-old.js', 'index.html']);
  expect(listFiles(dist)).toEqual(['assets/font.woff2', 'assets/index-new.js', 'index.html']);
  expect(readFileSync(join(dist, 'index.html'), 'utf8')).toBe('page 2');
  expect(statSync(join(dist, 'assets/font.woff2')).mtime).toEqual(long_ago);
  // A second run over the same build has nothing to do.
  expect(syncDist(build, dist)).toEqual([]);
});

test('a missing destination is created', () => {
  const build = folder({ 'index.html': 'page', 'assets/a.css': 'css' });
  const dist = join(folder({}), 'dist');
  expect(syncDist(build, dist).sort()).toEqual(['assets/a.css', 'index.html']);
  expect(listFiles(dist)).toEqual(['assets/a.css', 'index.html']);
});
