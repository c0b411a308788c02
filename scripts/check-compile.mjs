// Lets the compiler settle what the build leaves to chance, syntax only (no code is made): every
// source of a target that compiles its sources as one translation unit, once alone, as the `edit`
// preset builds it. A source that compiles only because a unit-mate included what it uses, or
// whose template calls resolve only through a declaration that a later unit-mate makes (the
// compiler looks those up again at the end of the unit), fails here. The command, flags and
// warnings-as-errors are those of the configured tree. That the sources of a target compile as
// one unit, whatever names, macros or `using`s they share, the build itself settles; the targets
// that compile file by file, and a target's only source, need nothing more.
//
//   node scripts/check-compile.mjs [BUILD_DIR]     (default: build, from the top of the tree)
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = resolve(root, process.argv[2] ?? 'build');

let entries;
try {
  entries = JSON.parse(readFileSync(join(build, 'compile_commands.json'), 'utf8'));
} catch (error) {
  console.log(`compile check: no compile commands in ${build} (configure it first): ${error.message}`);
  process.exit(1);
}

// The command without the compiler cache and the object it writes, compiling `source` for its
// syntax alone. CMake quotes the commands for a POSIX shell, so they run through one.
const syntaxOnly = (command, file, source) => {
  const plain = command.replace(/^\S*ccache\s+/, '');
  const cut = plain.indexOf(` -o `);
  const at = plain.lastIndexOf(` -c ${file}`);
  if (cut < 0 || at < 0) throw new Error(`cannot read the compile command of ${file}: ${command}`);
  const tail = plain.slice(plain.indexOf(' ', cut + 4), at);
  return `${plain.slice(0, cut)}${tail} -fsyntax-only ${JSON.stringify(source)}`;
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
    jobs.push({ what: `${target.name} as one unit (${sources.length} sources)`, directory, command: syntaxOnly(command, unit, whole) });
  }
  // The build compiles a target's only source alone already.
  if (sources.length === 1) continue;
  for (const source of sources) {
    if (alone.has(source)) continue;
    alone.add(source);
    jobs.push({ what: `${source.replace(`${root}/`, '')} alone (${target.name})`, directory, command: syntaxOnly(command, unit, source) });
  }
}
if (jobs.length === 0) {
  console.log(`compile check: ${build} compiles no target as one unit`);
  process.exit(1);
}

const run = (job) =>
  new Promise((done) => {
    const child = spawn('sh', ['-c', job.command], { cwd: job.directory, stdio: ['ignore', 'pipe', 'pipe'] });
    let said = '';
    child.stdout.on('data', (d) => (said += d));
    child.stderr.on('data', (d) => (said += d));
    child.on('close', (code) => done({ ...job, code, said }));
  });

const started = Date.now();
const failed = [];
let next = 0;
const worker = async () => {
  while (next < jobs.length) {
    const result = await run(jobs[next++]);
    if (result.code !== 0) {
      failed.push(result);
      console.log(`--- ${result.what} fails:\n${result.said.trimEnd()}\n`);
    }
  }
};
await Promise.all(Array.from({ length: Math.min(availableParallelism(), jobs.length) }, worker));

const seconds = ((Date.now() - started) / 1000).toFixed(0);
const summary = `${alone.size} sources alone, in ${seconds} s`;
if (failed.length > 0) {
  console.log(`compile check: ${failed.length} failed of ${summary}:`);
  for (const f of failed) console.log(`  ${f.what}`);
  process.exit(1);
}
console.log(`compile check: ${summary}`);
