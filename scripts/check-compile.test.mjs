// node --test scripts/check-compile.test.mjs
// The compile check on a small tree of its own: a compile_commands.json with one target built as
// one unit, compiled by the machine's C++ compiler.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const check = join(dirname(fileURLToPath(import.meta.url)), 'check-compile.mjs');

// Writes the sources (name -> text) and a unit of the named ones into a tree and runs the check.
const runCheck = (files, unitSources, options = []) => {
  const tree = mkdtempSync(join(tmpdir(), 'check-compile-'));
  try {
    for (const [name, text] of Object.entries(files)) writeFileSync(join(tree, name), text);
    const unitDir = join(tree, 'build/CMakeFiles/sample.dir/Unity');
    mkdirSync(unitDir, { recursive: true });
    const unit = join(unitDir, 'unity_0_cxx.cxx');
    writeFileSync(unit, unitSources.map((s) => `#include "${join(tree, s)}"\n`).join(''));
    const command = `c++ -std=c++20 -Wall -Werror -o CMakeFiles/sample.dir/Unity/unity_0_cxx.cxx.o -c ${unit}`;
    writeFileSync(join(tree, 'build/compile_commands.json'), JSON.stringify([{ directory: join(tree, 'build'), command, file: unit }]));
    return spawnSync(process.execPath, [check, join(tree, 'build'), ...options], { encoding: 'utf8' });
  } finally {
    rmSync(tree, { recursive: true, force: true });
  }
};

const kind = 'namespace shapes {\nstruct Square {};\n}\n';
// A template whose call is looked up again where it is used: in one unit, a later source's
// declaration completes it.
const first = (declared) =>
  `#include "kind.h"\n${declared ? 'namespace shapes {\nint sides(Square);\n}\n' : ''}` +
  'template <class Shape>\nint count(Shape s) { return sides(s); }\nint square_sides() { return count(shapes::Square{}); }\n';
const later = '#include "kind.h"\nnamespace shapes {\nint sides(Square) { return 4; }\n}\n';

test('the first source of a unit is compiled alone too', () => {
  const files = { 'kind.h': `#pragma once\n${kind}`, 'first.cpp': first(false), 'later.cpp': later };
  const result = runCheck(files, ['first.cpp', 'later.cpp']);
  assert.notEqual(result.status, 0, result.stdout);
  assert.match(result.stdout, /first\.cpp alone \(sample\)/);
  assert.doesNotMatch(result.stdout, /later\.cpp alone/);
});

test('a source that includes what it uses passes, wherever it stands in its unit', () => {
  const files = { 'kind.h': `#pragma once\n${kind}`, 'first.cpp': first(true), 'later.cpp': later };
  for (const order of [
    ['first.cpp', 'later.cpp'],
    ['later.cpp', 'first.cpp'],
  ]) {
    const result = runCheck(files, order);
    assert.equal(result.status, 0, result.stdout);
    assert.match(result.stdout, /compile check: 2 sources alone/);
  }
});

test('a later source that leans on an earlier one for an include fails alone', () => {
  const files = {
    'kind.h': `#pragma once\n${kind}`,
    'first.cpp': '#include "kind.h"\n',
    'later.cpp': 'namespace shapes {\nint sides(Square) { return 4; }\n}\n',
  };
  const result = runCheck(files, ['first.cpp', 'later.cpp']);
  assert.notEqual(result.status, 0, result.stdout);
  assert.match(result.stdout, /later\.cpp alone \(sample\)/);
});

test('a precompiled header reaches only the sources that include it themselves', () => {
  const files = {
    'with.cpp': '#include <nlohmann/json.hpp>\nint with_json() { return nlohmann::json(1).get<int>(); }\n',
    'leaning.cpp': 'int leaning_on_json() { return nlohmann::json(2).get<int>(); }\n',
  };
  const result = runCheck(files, ['with.cpp', 'leaning.cpp'], ['--precompile-from=1']);
  assert.notEqual(result.status, 0, result.stdout);
  assert.match(result.stdout, /leaning\.cpp alone \(sample\)/);
  assert.doesNotMatch(result.stdout, /with\.cpp alone/);
  assert.match(result.stdout, /2 sources alone \(1 with one of 1 precompiled header sets\)/);
});
