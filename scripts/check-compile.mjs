// Lets the compiler settle what a batched build leaves to chance, syntax only (no code is made):
//   - every target that compiles its sources in batches, once with all of them in one translation
//     unit, in the order of its batches: a file-local name, a macro or a `using` of one source
//     that meets another's fails here, whichever batch the two fall into after a file is added;
//   - every source of such a target once alone, as the `edit` preset builds it: a source that
//     compiles only because a batch-mate included what it uses fails here.
// Both with the compile commands, flags and warnings-as-errors of the configured tree. What the
// build already compiles so is left to it: the targets that compile file by file, a target of one
// batch as a unit, and alone the source of a one-source target and the first source of each batch,
// which nothing precedes in its unit.
//
//   node scripts/check-compile.mjs [BUILD_DIR]     (default: build, from the top of the tree)
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = resolve(root, process.argv[2] ?? 'build');
const out = join(build, 'check-compile');
mkdirSync(out, { recursive: true });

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

// Each batched target: its batches in build order, their sources, and the command of its batches.
const targets = new Map(); // target folder -> { name, batches: [[n, file, command]] }
for (const entry of entries) {
  const m = entry.file.match(/^(.*\/CMakeFiles\/([^/]+)\.dir)\/Unity\/unity_(\d+)_cxx\.cxx$/);
  if (!m) continue;
  const target = targets.get(m[1]) ?? { name: m[2], batches: [] };
  target.batches.push([Number(m[3]), entry.file, entry.command, entry.directory]);
  targets.set(m[1], target);
}

const jobs = [];
const alone = new Set();
let units = 0;
for (const target of targets.values()) {
  target.batches.sort((a, b) => a[0] - b[0]);
  const [, , command, directory] = target.batches[0];
  const batches = target.batches.map(([, file]) =>
    [...readFileSync(file, 'utf8').matchAll(/^#include "([^"]+)"/gm)].map((m) => m[1]),
  );
  const sources = batches.flat();
  const firsts = new Set(batches.map((batch) => batch[0]));
  // The build itself compiles a target of one batch as one unit, and a target's only source alone.
  if (target.batches.length > 1) {
    const unit = join(out, `${target.name}.cxx`);
    writeFileSync(unit, `${sources.map((s) => `#include "${s}"`).join('\n')}\n`);
    jobs.push({ what: `${target.name} as one unit (${sources.length} sources)`, directory, command: syntaxOnly(command, target.batches[0][1], unit) });
    units += 1;
  }
  if (sources.length === 1) continue;
  for (const source of sources) {
    if (alone.has(source) || firsts.has(source)) continue;
    alone.add(source);
    jobs.push({ what: `${source.replace(`${root}/`, '')} alone (${target.name})`, directory, command: syntaxOnly(command, target.batches[0][1], source) });
  }
}
if (jobs.length === 0) {
  console.log(`compile check: ${build} compiles no target in batches`);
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
const summary =
  `${units} batched targets as one unit each and ${alone.size} sources alone ` +
  `(the first of each batch the build compiles so), in ${seconds} s`;
if (failed.length > 0) {
  console.log(`compile check: ${failed.length} failed of ${summary}:`);
  for (const f of failed) console.log(`  ${f.what}`);
  process.exit(1);
}
console.log(`compile check: ${summary}`);
