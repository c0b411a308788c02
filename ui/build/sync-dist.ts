// Moves a finished build into the folder the desktop shell embeds, writing only the files whose
// bytes changed and removing those the build no longer makes. Unchanged files keep their time
// stamps, so the C++ build that embeds them has nothing to redo.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { listFiles } from './assets';

/** Makes `to` hold exactly the files of `from`; returns the paths it wrote or removed. */
export function syncDist(from: string, to: string): string[] {
  const wanted = listFiles(from);
  const touched: string[] = [];
  for (const file of wanted) {
    const bytes = readFileSync(join(from, file));
    const target = join(to, file);
    if (existsSync(target) && readFileSync(target).equals(bytes)) continue;
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, bytes);
    touched.push(file);
  }
  const kept = new Set(wanted);
  for (const file of existsSync(to) ? listFiles(to) : []) {
    if (kept.has(file)) continue;
    rmSync(join(to, file));
    touched.push(file);
  }
  return touched;
}
