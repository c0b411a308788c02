// node --test scripts/structure-scan.test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { declaresGlobally, includedPaths, mutexBesideValues, startUpCalls } from './structure-scan.mjs';

test('reads every form of a product include, from the top of the tree', () => {
  const cases = [
    ['#include "app/cell/cell_runtime.h"', ['app/cell/cell_runtime.h']],
    ['#include <app/cell/cell_runtime.h>', ['app/cell/cell_runtime.h']],
    ['#include "../cell/cell_runtime.h"', ['app/cell/cell_runtime.h']],
    ['#  include "voice_internal.h"', ['app/voice/voice_internal.h']],
    ['#include "common/../app/cell/cell_runtime.h"', ['app/cell/cell_runtime.h']],
    ['#include <nlohmann/json.hpp>', []],
    ['#include <string>', []],
    ['#include "gtest/gtest.h"', []],
    ['#include "supervisor/port.h"', []],
  ];
  for (const [line, paths] of cases) assert.deepEqual(includedPaths('app/voice/voice_runtime.cpp', `${line}\n`), paths, line);
  const there = (path) => path === 'app/voice/supervisor/port.h';
  assert.deepEqual(includedPaths('app/voice/voice_runtime.cpp', '#include "supervisor/port.h"\n', there), [
    'app/voice/supervisor/port.h',
  ]);
});

test('counts what a header declares outside every namespace, and only that', () => {
  const cases = [
    ['struct Row { int a; };', true],
    ['struct Row final { int a; };', true],
    ['class Row {\n public:\n  int a;\n};', true],
    ['enum class Kind { a, b };', true],
    ['int answer();', true],
    ['struct _GtkWidget;', false],
    ['struct Row;\nnamespace x {\nstruct Row { int a; };\n}', false],
    ['template <>\nstruct std::hash<x::Row> {\n  size_t operator()(const x::Row&) const;\n};', false],
    ['namespace x {\nint answer();\n}  // namespace x', false],
    ['extern "C" {\nint c_call();\n}', false],
    ['using x::Row;', false],
  ];
  for (const [text, global] of cases) assert.equal(declaresGlobally(text), global, text);
});

test('follows start-up from the entries into every install it calls', () => {
  const sources = new Map([
    ['app/main.cpp', 'int main() {\n  cell_wiring::install();\n  return 0;\n}'],
    ['app/shell/gtk/desktop.cpp', 'namespace quorl_host_lib {\nint run() {\n  signals::install_panic_hook(false);\n}\n}'],
    [
      'app/shell/cell_wiring.cpp',
      'namespace cell_wiring {\nvoid install() {\n  supervisor_port::install(std::make_shared<Live>());\n  std::set_terminate(f);\n}\n}',
    ],
    ['app/shell/entry.cpp', 'namespace quorl_host_lib {\nvoid install_services(Shell& app) {\n  pages::install_emitter(app);\n}\n}'],
    [
      'app/shell/pages.cpp',
      'namespace app::pages {\nvoid install_emitter(Shell& app) {\n  vm_events::set_emitter([&app] {});\n  // other::set_commented(1);\n}\n}',
    ],
    ['app/vm/vm_events.cpp', 'namespace vm_events {\nvoid unrelated() { lume::set_unrelated(1); }\n}'],
  ]);
  assert.deepEqual(
    [...startUpCalls(sources)].sort(),
    [
      ['cell_wiring::install', 'app/main.cpp'],
      ['pages::install_emitter', 'app/shell/entry.cpp'],
      ['signals::install_panic_hook', 'app/shell/gtk/desktop.cpp'],
      ['supervisor_port::install', 'app/shell/cell_wiring.cpp'],
      ['vm_events::set_emitter', 'app/shell/pages.cpp'],
    ],
  );
});

test('takes every call of a function that fills a slot for a start-up fill, in whatever helper it is made', () => {
  const sources = new Map([
    ['app/shell/entry.cpp', 'namespace quorl_host_lib {\nvoid install_services(Shell& app) {\n  startup::setup(app);\n}\n}'],
    [
      'app/shell/startup.cpp',
      'namespace startup {\nvoid setup(Shell& app) {\n  voice_ports::set_ports(Ports{});\n  voice_ports::set_volume(3);\n}\n}',
    ],
    [
      'app/voice/voice_ports.cpp',
      [
        'namespace voice_ports {',
        'namespace {',
        'seam::Slot<std::function<void()>>& ports_slot() {',
        '  static auto& slot = *new seam::Slot<std::function<void()>>();',
        '  return slot;',
        '}',
        'std::atomic<int> volume;',
        '}  // namespace',
        'Ports set_ports(Ports ports) { return ports_slot().exchange(std::move(ports)); }',
        'void set_volume(int v) { volume.exchange(v); }',
        '}  // namespace voice_ports',
      ].join('\n'),
    ],
    ['app/cell/cell_supervisor_run.cpp', 'namespace cell_supervisor {\nseam::Slot<F> voice;\nvoid install_voice(F f) {\n  voice.exchange(f);\n}\n}'],
    ['app/voice/voice_wiring.cpp', 'namespace voice_wiring {\nvoid later() {\n  cell_supervisor::install_voice(f);\n}\n}'],
  ]);
  const calls = startUpCalls(sources);
  assert.equal(calls.get('voice_ports::set_ports'), 'app/shell/startup.cpp');
  assert.equal(calls.get('cell_supervisor::install_voice'), 'app/voice/voice_wiring.cpp');
  assert.equal(calls.has('voice_ports::set_volume'), false, 'a setter of no slot is no fill');
});

test('finds a type that is only a mutex beside the values it guards', () => {
  const cases = [
    ['struct Resets {\n  std::mutex mutex;\n  std::vector<void (*)()> all;\n};', ['Resets']],
    ['class Tasks {\n public:\n  mutable std::mutex mutex;\n  std::map<int, int> running{};\n};', ['Tasks']],
    ['struct Waiting {\n  std::mutex mutex;\n  std::condition_variable released;\n  bool done = false;\n};', []],
    ['class Pool {\n public:\n  explicit Pool(int n);\n private:\n  std::mutex mutex_;\n  int n_ = 0;\n};', []],
    ['struct Alone {\n  std::mutex mutex;\n};', []],
    ['struct Plain {\n  int a = 0;\n  std::string b;\n};', []],
    ['// struct Old { std::mutex m; int v; };\nstruct Row { int v; };', []],
  ];
  for (const [text, types] of cases) assert.deepEqual(mutexBesideValues(text), types, text);
});
