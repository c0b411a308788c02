// node --test scripts/file-locals.test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fileLocalNames, sameNamedFileLocals } from './file-locals.mjs';

const names = (text) => [...fileLocalNames(text)].sort();

test('finds what an unnamed namespace and a namespace-scope static define, by namespace', () => {
  const text = `
#include "x.h"
namespace outer {
namespace {
using json = nlohmann::json;
constexpr char kHex[] = "{";  // a brace in a string: {
struct Row { int a; static int count(); };
int Row::count() { return 1; }
bool is_open(char c) { return c == '{'; }
const auto pick = [](int n) { return n > 1'000; };
template <class T>
T twice(T v) { return v + v; }
TEST(Suite, Case) {}
constexpr const auto& json_table(const Row*) { return kRows; }
}  // namespace
static int counter = 0;
int shared() { static int calls = 0; return ++calls; }
namespace inner {
static const char* raw = R"(}{)";
}  // namespace inner
}  // namespace outer
static_assert(sizeof(int) == 4);
`;
  assert.deepEqual(names(text), [
    'outer::Row',
    'outer::counter',
    'outer::inner::raw',
    'outer::is_open',
    'outer::json = nlohmann::json',
    'outer::kHex',
    'outer::pick',
    'outer::twice',
  ]);
});

test('names the clashes of one target, and only those', () => {
  const sources = {
    'app/a/one.cpp': 'namespace a {\nnamespace {\nint helper() { return 1; }\nusing json = nlohmann::json;\n}\n}',
    'app/a/two.cpp': 'namespace a {\nstatic int helper(int n) { return n; }\nusing json = nlohmann::json;\n}',
    'app/a/three.cpp': 'namespace a::deeper {\nnamespace {\nint helper() { return 3; }\n}\n}',
    'app/a/four.cpp': 'namespace a {\nnamespace {\nusing json = nlohmann::ordered_json;\n}\n}',
    'app/b/one.cpp': 'namespace a {\nnamespace {\nint helper() { return 1; }\n}\n}',
    'app/c/one.cpp': 'namespace {\nint helper() { return 1; }\n}',
  };
  const clashes = sameNamedFileLocals(
    Object.keys(sources),
    (path) => sources[path],
    (path) => (path.startsWith('app/c/') ? null : path.split('/')[1]),
  );
  assert.deepEqual(clashes, [
    'a: the file-local name `a::helper` is defined in app/a/one.cpp, app/a/two.cpp',
    'a: the file-local name `a::json` is defined in app/a/one.cpp, app/a/four.cpp',
  ]);
});

test('counts what a batch sees twice though it is neither static nor unnamed', () => {
  const text = `
namespace outer {
constexpr int kLimit = 3;
constexpr int doubled(int n) { return 2 * n; }
const std::string kName = "x";
const std::string& name_of(int n);
extern const int kShared;
inline const int kInlined = 1;
static const char* DAEMON_LABEL = "a";
static std::mutex SEEN;
[[nodiscard]] static bool checked(int n) { return n > 0; }
[[maybe_unused]] constexpr int kSpare = 1;
template <class T>
[[nodiscard]] static T kept(T v) { return v; }
GTEST_ALLOW_UNINSTANTIATED(Suite);
TEST(Suite, Case) {}
}  // namespace outer
`;
  assert.deepEqual(names(text), [
    'outer::DAEMON_LABEL',
    'outer::SEEN',
    'outer::checked',
    'outer::doubled',
    'outer::kLimit',
    'outer::kName',
    'outer::kSpare',
    'outer::kept',
  ]);
});

test('names a file-local that shadows what another source of the target defines for everyone', () => {
  const sources = {
    'app/a/one.cpp': 'namespace a {\nnamespace {\nint helper(int n) { return n; }\nusing json = nlohmann::json;\n}\n}',
    'app/a/two.cpp': 'namespace a {\nint helper(const std::string& s) { return 1; }\nusing json = nlohmann::json;\n}',
    'app/a/three.cpp': 'namespace a::deeper {\nint helper() { return 3; }\n}',
    'app/a/four.cpp': 'namespace a {\nnamespace {\nint other() { return 4; }\n}\nint other_one() { return other(); }\n}',
  };
  const clashes = sameNamedFileLocals(
    Object.keys(sources),
    (path) => sources[path],
    (path) => path.split('/')[1],
  );
  assert.deepEqual(clashes, [
    'a: the file-local name `a::helper` in app/a/one.cpp shadows the one app/a/two.cpp defines for everyone',
  ]);
});

test('reads the forms a file-local name is written in, and no name where there is none', () => {
  const cases = [
    ['alignas(16) static char kBuffer[64];', ['kBuffer']],
    ['static alignas(8) unsigned char kScratch[8];', ['kScratch']],
    ['int const kLimit = 3;', ['kLimit']],
    ['std::string const kName = "x";', ['kName']],
    ['const char* const kLabel = "x";', ['kLabel']],
    ['static int first = 1, second = 2;', ['first', 'second']],
    ['const int kLow = 1, *kNone = nullptr, &kRef = kLow;', ['kLow', 'kNone', 'kRef']],
    ['std::map<int, int> ranks();', []],
    ['#define VH_TWICE(x) ((x) + (x))', ['macro VH_TWICE']],
    ['#define VH_GONE 1\nint f() { return VH_GONE; }\n#undef VH_GONE', []],
    ['__attribute__((unused)) static int helper() { return 1; }', ['helper']],
    ['static int counted __attribute__((unused)) = 0;', ['counted']],
    ['enum { kA, kB };', []],
    ['enum : int { kC = 1 };', []],
    ['static struct { int a; } grouped;', []],
    ['char const* kMutable = "x";', []],
    ['const std::string& name_of(int n);', []],
  ];
  for (const [text, expected] of cases) {
    assert.deepEqual(names(`namespace x {\n${text}\n}  // namespace x`), expected.map((n) => (n.startsWith('macro ') ? n : `x::${n}`)), text);
  }
});

test('names the clashes that namespace aliases, qualified namespaces and macros make in one target', () => {
  const sources = {
    'app/a/one.cpp': 'namespace outer::inner {\nnamespace {\nint helper() { return 1; }\nnamespace fs = std::filesystem;\n}\n}\n#define VH_LIMIT 4',
    'app/a/two.cpp': 'namespace outer {\nnamespace inner {\nstatic int helper(int n) { return n; }\n}\n}\n#define VH_LIMIT 8',
    'app/a/three.cpp': 'namespace outer::inner {\nnamespace fs = boost::filesystem;\n}',
    'app/a/four.cpp': 'namespace outer::inner {\nnamespace fs = std :: filesystem;\n}',
  };
  const clashes = sameNamedFileLocals(
    Object.keys(sources),
    (path) => sources[path],
    () => 'a',
  );
  assert.deepEqual(clashes, [
    'a: the file-local name `outer::inner::helper` is defined in app/a/one.cpp, app/a/two.cpp',
    'a: the file-local name `macro VH_LIMIT` is defined in app/a/one.cpp, app/a/two.cpp',
    'a: the file-local name `outer::inner::fs` in app/a/one.cpp shadows the one app/a/three.cpp defines for everyone',
  ]);
});
