// Reads what each part of scripts/test left in the results folder and prints one summary: a line
// per part, every skipped test with its reason, what each failing test said of its failure, every
// failure, and the closing count over all parts. Exits 1 when anything failed, including a part
// that ended badly without a failing test.
//
//   node scripts/test-summary.mjs RESULTS
//
// A part is "<name>.status" (its exit code) with "<name>.xml" (ctest's JUnit), "<name>.json"
// (Vitest's JSON) or "<name>.eslint.json" (ESLint's JSON) beside it (alone, it is one check), or
// "<name>.skip" with the reason it could not run; a sub-folder holds the parts of another run,
// such as the one as a normal user, and its name heads their lines.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const xmlText = (s) =>
  s
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&amp;/g, '&');

const attribute = (tag, name) => {
  const m = tag.match(new RegExp(`\\s${name}="([^"]*)"`));
  return m ? xmlText(m[1]) : '';
};

// GoogleTest prints "<file>:<line>: Skipped" and then the reason, up to "[  SKIPPED ]".
function skipReason(output) {
  const m = output.match(/: Skipped\n([\s\S]*?)\n?\[ {2}SKIPPED \]/);
  const reason = m ? m[1].trim() : '';
  return reason || 'no reason given';
}

// What a failing test said of its failure, short enough to read at the end of a long log (where a
// CI run's record may keep only the tail): GoogleTest's failure blocks, else the output's last lines.
function failureExcerpt(output) {
  const lines = output.split('\n').map((l) => (l.length > 300 ? `${l.slice(0, 300)}…` : l));
  const picked = [];
  lines.forEach((line, i) => {
    if (/: Failure$/.test(line)) picked.push(...lines.slice(i, i + 8).filter((l) => l.trim() !== ''));
  });
  const excerpt = picked.length > 0 ? picked : lines.filter((l) => l.trim() !== '').slice(-12);
  return excerpt.slice(0, 40);
}

function readJUnit(file) {
  const out = { passed: 0, failed: [], skipped: [], said: [] };
  const xml = readFileSync(file, 'utf8');
  for (const m of xml.matchAll(/<testcase\b([^>]*?)(\/>|>([\s\S]*?)<\/testcase>)/g)) {
    const name = attribute(m[1], 'name');
    const status = attribute(m[1], 'status');
    const body = m[3] ?? '';
    const systemOut = body.match(/<system-out>([\s\S]*?)<\/system-out>/);
    const output = systemOut ? xmlText(systemOut[1]) : '';
    if (status === 'run') out.passed += 1;
    else if (status === 'notrun' || status === 'disabled' || /<skipped\b/.test(body))
      out.skipped.push({ name, reason: status === 'disabled' ? 'disabled' : skipReason(output) });
    else {
      out.failed.push(name);
      out.said.push({ name, lines: failureExcerpt(output) });
    }
  }
  return out;
}

function readVitest(file) {
  const out = { passed: 0, failed: [], skipped: [], said: [] };
  const report = JSON.parse(readFileSync(file, 'utf8'));
  for (const suite of report.testResults ?? []) {
    let failedHere = 0;
    for (const test of suite.assertionResults ?? []) {
      const name = test.fullName || test.title;
      if (test.status === 'passed') out.passed += 1;
      else if (test.status === 'failed') {
        out.failed.push(name);
        out.said.push({ name, lines: failureExcerpt((test.failureMessages ?? []).join('\n')) });
        failedHere += 1;
      } else out.skipped.push({ name, reason: test.status === 'todo' ? 'still to be written' : 'marked skip in its file' });
    }
    // A file that fails to load has no failing test of its own: count the file.
    if (suite.status === 'failed' && failedHere === 0) out.failed.push(`${suite.name}: ${(suite.message || 'failed').split('\n')[0]}`);
  }
  return out;
}

// The lint is one check that passes when nothing is found; each finding (an error or a warning)
// is a failure of its own, named by its place and rule. Paths are shown from the top of the tree.
function readEslint(file) {
  const failed = [];
  for (const result of JSON.parse(readFileSync(file, 'utf8'))) {
    const path = relative(process.cwd(), result.filePath);
    for (const m of result.messages) {
      failed.push(`${path}:${m.line ?? 0}:${m.column ?? 0}: ${m.message.split('\n')[0]} (${m.ruleId ?? 'fatal'})`);
    }
  }
  return { passed: failed.length === 0 ? 1 : 0, failed, skipped: [] };
}

function readRun(folder, heading, parts) {
  const entries = readdirSync(folder).sort();
  for (const entry of entries) {
    const path = join(folder, entry);
    if (statSync(path).isDirectory()) {
      readRun(path, `${heading ? `${heading} ` : ''}${entry.replace(/-/g, ' ')}`, parts);
      continue;
    }
    const base = entry.replace(/\.(status|skip)$/, '');
    if (base === entry) continue;
    const label = `${heading ? `${heading}: ` : ''}${base.replace(/^\d+-/, '').replace(/-/g, ' ')}`;
    // A part that could not run here at all: one skip, with the reason it left.
    if (entry.endsWith('.skip')) {
      const reason = readFileSync(path, 'utf8').trim() || 'no reason given';
      parts.push({ label, passed: 0, failed: [], skipped: [{ name: '(the whole part)', reason }] });
      continue;
    }
    const code = Number(readFileSync(path, 'utf8').trim() || '1');
    let result = { passed: 0, failed: [], skipped: [] };
    if (existsSync(join(folder, `${base}.xml`))) result = readJUnit(join(folder, `${base}.xml`));
    else if (existsSync(join(folder, `${base}.json`))) result = readVitest(join(folder, `${base}.json`));
    else if (existsSync(join(folder, `${base}.eslint.json`))) result = readEslint(join(folder, `${base}.eslint.json`));
    // A check that leaves no report of its own is one check: its exit code says how it went.
    else if (code === 0) result.passed = 1;
    if (code !== 0 && result.failed.length === 0) result.failed.push(`(the part itself ended with exit code ${code})`);
    const seconds = join(folder, `${base}.seconds`);
    const took = existsSync(seconds) ? Number(readFileSync(seconds, 'utf8').trim()) : undefined;
    parts.push({ label, ...result, took });
  }
  return parts;
}

const results = process.argv[2];
if (!results) {
  console.error('usage: node scripts/test-summary.mjs RESULTS');
  process.exit(2);
}
const parts = readRun(results, '', []);
const counts = (p) => `${p.passed} passed, ${p.failed.length} failed, ${p.skipped.length} skipped`;
console.log('\n=== Summary');
for (const p of parts) console.log(`${p.label}: ${counts(p)}${p.took === undefined ? '' : `, in ${p.took} s`}`);
const skipped = parts.flatMap((p) => p.skipped.map((s) => `  ${p.label}: ${s.name}: ${s.reason}`));
if (skipped.length > 0) console.log(`Skipped:\n${skipped.join('\n')}`);
const said = parts.flatMap((p) =>
  (p.said ?? []).map((s) => `  ${p.label}: ${s.name}\n${s.lines.map((l) => `    ${l}`).join('\n')}`),
);
// A run that failed wholesale says enough in its first few.
const shown = 10;
if (said.length > 0) {
  const more = said.length > shown ? `\n  (and ${said.length - shown} more)` : '';
  console.log(`What the failing tests said:\n${said.slice(0, shown).join('\n')}${more}`);
}
const failed = parts.flatMap((p) => p.failed.map((f) => `  ${p.label}: ${f}`));
if (failed.length > 0) console.log(`Failed:\n${failed.join('\n')}`);
const total = parts.reduce(
  (t, p) => ({ passed: t.passed + p.passed, failed: t.failed.concat(p.failed), skipped: t.skipped.concat(p.skipped) }),
  { passed: 0, failed: [], skipped: [] },
);
if (parts.length === 0) total.failed.push('no part left any result');
console.log(counts(total));
process.exit(total.failed.length > 0 ? 1 : 0);
