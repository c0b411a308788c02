// Lets the compiler settle what the build leaves to chance, syntax only (no code is made): every
// source of a target that compiles its sources as one translation unit, once alone, as the `edit`
// preset builds it. A source that compiles only because a unit-mate included what it uses, or
// whose template calls resolve only through a declaration that a later unit-mate makes (the
// compiler looks those up again at the end of the unit), fails here. The command, flags and
// warnings-as-errors are those of the configured tree. That the sources of a target compile as
// one unit, whatever names, macros or `using`s they share, the build itself settles; the targets
// that compile file by file, and a target's only source, need nothing more.
//
// Most of a source's time alone went on parsing the same GoogleTest, JSON and fmt headers again,
// so those are precompiled once for each set of flags, and a source is given them only when its
// own includes reach every one of them: the compiler then sees no name that the source alone
// would not.
//
//   node scripts/check-compile.mjs [BUILD_DIR] [--precompile-from=N]
//     BUILD_DIR: default build, from the top of the tree
//     N: the fewest sources that make a set of headers worth precompiling (default 6; 0: never)
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const options = process.argv.slice(2).filter((a) => a.startsWith('--'));
const build = resolve(root, process.argv.slice(2).find((a) => !a.startsWith('--')) ?? 'build');
const precompileFrom = Number(options.find((o) => o.startsWith('--precompile-from='))?.split('=')[1] ?? 6);

let entries;
try {
  entries = JSON.parse(readFileSync(join(build, 'compile_commands.json'), 'utf8'));
} catch (error) {
  console.log(`compile check: no compile commands in ${build} (configure it first): ${error.message}`);
  process.exit(1);
}

// The command without the compiler cache and the object it writes, up to where the source goes.
// CMake quotes the commands for a POSIX shell, so they run through one.
const commandFor = (command, file) => {
  const plain = command.replace(/^\S*ccache\s+/, '');
  const cut = plain.indexOf(` -o `);
  const at = plain.lastIndexOf(` -c ${file}`);
  if (cut < 0 || at < 0) throw new Error(`cannot read the compile command of ${file}: ${command}`);
  const tail = plain.slice(plain.indexOf(' ', cut + 4), at);
  return `${plain.slice(0, cut)}${tail}`;
};

// Each target that compiles its sources in a unit: the sources of its units and the command they
// compile with.
const targets = new Map(); // target folder -> { name, units: [[file, command, directory]] }
for (const entry of entries) {
  const m = entry.file.match(/^(.*\/CMakeFiles\/([^/]+)\.dir)\/Unity\/unity_(\d+)_cxx\.cxx$/);
  if (!m) continue;
  const target = targets.get(m[1]) ?? { name: m[2], units: [] };
  target.units.push([entry.file, entry.command, entry.directory]);
  targets.set(m[1], target);
}

const jobs = [];
const alone = new Set();
for (const target of targets.values()) {
  const [unit, command, directory] = target.units[0];
  const sources = target.units.flatMap(([file]) =>
    [...readFileSync(file, 'utf8').matchAll(/^#include "([^"]+)"/gm)].map((m) => m[1]),
  );
  // A tree configured with a batch size compiles a target in several units: their sources once in
  // one, as the default tree does.
  if (target.units.length > 1) {
    const whole = join(build, `check-compile-${target.name}.cxx`);
    writeFileSync(whole, `${sources.map((s) => `#include "${s}"`).join('\n')}\n`);
    jobs.push({ what: `${target.name} as one unit (${sources.length} sources)`, directory, command: commandFor(command, unit), source: whole });
  }
  // The build compiles a target's only source alone already.
  if (sources.length === 1) continue;
  for (const source of sources) {
    if (alone.has(source)) continue;
    alone.add(source);
    jobs.push({ what: `${source.replace(`${root}/`, '')} alone (${target.name})`, directory, command: commandFor(command, unit), source });
  }
}
if (jobs.length === 0) {
  console.log(`compile check: ${build} compiles no target as one unit`);
  process.exit(1);
}

const run = (directory, command) =>
  new Promise((done) => {
    const child = spawn('sh', ['-c', command], { cwd: directory, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let said = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (said += d));
    child.on('close', (code) => done({ code, out, said: out + said }));
  });
const quote = (path) => JSON.stringify(path);

// Runs `work` on every item, as many at once as the machine has processors.
const eachAtOnce = async (items, work) => {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await work(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(availableParallelism(), items.length) }, worker));
};

// The files a compile reads, as the preprocessor lists them (one "target: deps" rule).
const dependencies = async (directory, command, source) => {
  const listed = await run(directory, `${command} -M ${quote(source)}`);
  if (listed.code !== 0) return null;
  return new Set(
    listed.out
      .replace(/\\\n/g, ' ')
      .split(/\s+/)
      .slice(1)
      .filter((path) => path !== '')
      .map((path) => resolve(directory, path)),
  );
};

const started = Date.now();

// ---- Headers precompiled once, given to the sources that reach them ------------------------------
// Largest first: a source takes the first set whose every header it reaches itself.
const SETS = [
  ['gtest/gtest.h', 'gmock/gmock.h', 'nlohmann/json.hpp', 'fmt/format.h'],
  ['gtest/gtest.h', 'nlohmann/json.hpp', 'fmt/format.h'],
  ['gtest/gtest.h', 'fmt/format.h'],
  ['nlohmann/json.hpp', 'fmt/format.h'],
  ['nlohmann/json.hpp'],
  ['fmt/format.h'],
];
const out = join(build, 'check-compile');
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
let precompiled = 0;
const alones = jobs.filter((job) => job.source !== undefined && !job.what.includes(' as one unit'));
if (precompileFrom > 0) {
  await eachAtOnce(alones, async (job) => {
    job.reads = await dependencies(job.directory, job.command, job.source);
  });
  // Flags that can change what the headers say; the program's own definitions (paths of its test
  // tools) and the include folders, where none of these headers lives, do not.
  const keyOf = (command) =>
    command
      .split(/\s+/)
      .filter((word, i, words) => !/^-DVH_/.test(word) && !/^-I/.test(word) && word !== '-isystem' && words[i - 1] !== '-isystem')
      .join(' ');
  const byKey = new Map();
  for (const job of alones) {
    if (!job.reads) continue;
    const key = keyOf(job.command);
    byKey.set(key, [...(byKey.get(key) ?? []), job]);
  }
  let n = 0;
  for (const [, group] of byKey) {
    const { directory, command } = group[0];
    // Where each header of the sets is, as this group's flags find it.
    const where = new Map();
    for (const header of new Set(SETS.flat())) {
      const probe = join(out, `probe-${n}-${header.replace(/\W/g, '_')}.h`);
      writeFileSync(probe, `#include <${header}>\n`);
      const reads = await dependencies(directory, `${command} -x c++-header`, probe);
      const found = reads && [...reads].find((path) => path !== probe && path.endsWith(`/${header}`));
      if (found) where.set(header, found);
    }
    const taken = new Map();
    for (const job of group) {
      const set = SETS.findIndex((headers) => headers.every((h) => where.has(h) && job.reads.has(where.get(h))));
      if (set >= 0) taken.set(set, [...(taken.get(set) ?? []), job]);
    }
    for (const [set, users] of taken) {
      if (users.length < precompileFrom) continue;
      const folder = join(out, `set-${n++}`);
      mkdirSync(folder);
      const header = join(folder, 'headers.h');
      writeFileSync(header, SETS[set].map((h) => `#include <${h}>\n`).join(''));
      const made = await run(directory, `${command} -x c++-header ${quote(header)} -o ${quote(`${header}.gch`)}`);
      if (made.code !== 0) continue; // the sources compile as they would without it
      precompiled += 1;
      for (const job of users) job.precompiled = header;
    }
    n += 1;
  }
}

const failed = [];
let unused = 0;
await eachAtOnce(jobs, async (job) => {
  // A precompiled set the compiler cannot take for these flags is read as the header it is: the
  // check still holds, only slower, and says so.
  const given = job.precompiled ? ` -include ${quote(job.precompiled)} -Winvalid-pch -Wno-error=invalid-pch` : '';
  const result = await run(job.directory, `${job.command}${given} -fsyntax-only ${quote(job.source)}`);
  if (job.precompiled && result.said.includes('[-Winvalid-pch]')) unused += 1;
  if (result.code !== 0) {
    failed.push(job);
    console.log(`--- ${job.what} fails:\n${result.said.trimEnd()}\n`);
  }
});

const seconds = ((Date.now() - started) / 1000).toFixed(0);
const given = jobs.filter((job) => job.precompiled).length;
const summary =
  `${alone.size} sources alone (${given} with one of ${precompiled} precompiled header sets` +
  `${unused > 0 ? `, which ${unused} could not take` : ''}), in ${seconds} s`;
if (failed.length > 0) {
  console.log(`compile check: ${failed.length} failed of ${summary}:`);
  for (const f of failed) console.log(`  ${f.what}`);
  process.exit(1);
}
console.log(`compile check: ${summary}`);
