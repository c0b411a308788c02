// The readings of C++ text that scripts/check-structure.mjs bases its rules on, apart so that
// scripts/structure-scan.test.mjs can hold each to its cases: what a file includes, whether a
// header declares in the global namespace, which set_…/install… calls start-up makes, and which
// types hold a mutex by hand beside the value it guards.
import { posix } from 'node:path';

const productRoots = ['common', 'app', 'helper'];

// Where start-up begins: the program's entry, the GTK entry, and the wirings they run.
export const startFiles = [
  'app/main.cpp',
  'app/shell/gtk/application_main.h',
  'app/shell/gtk/desktop.cpp',
  'app/shell/entry.cpp',
  'app/shell/cell_wiring.cpp',
];

// The product headers a file includes, as paths from the top of the tree: `"app/…"` and
// `<app/…>` alike, and a path relative to the file's folder (`"../…"`, `"x_internal.h"`, or one
// that `exists` there) resolved.
export function includedPaths(file, text, exists = () => false) {
  const out = [];
  for (const m of text.matchAll(/^\s*#\s*include\s*([<"])([^">]+)[">]/gm)) {
    const [, quote, name] = m;
    const fromTop = posix.normalize(name);
    if (productRoots.some((r) => fromTop.startsWith(`${r}/`))) out.push(fromTop);
    else if (quote === '"') {
      const beside = posix.normalize(posix.join(posix.dirname(file), name));
      const relative = name.startsWith('.') || !name.includes('/') || exists(beside);
      if (relative && productRoots.some((r) => beside.startsWith(`${r}/`))) out.push(beside);
    }
  }
  return out;
}

// Whether a header declares anything outside every namespace block. Forward declarations of the C
// libraries' types (`struct X;`) and specialisations of std templates are not counted; a type
// defined there (`struct X { … };`) is.
export function declaresGlobally(text) {
  const code = text
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/\/\/[^\n]*/g, '')
    .replace(/"(?:[^"\\\n]|\\.)*"/g, '""')
    .replace(/'(?:[^'\\\n]|\\.)*'/g, "''")
    .replace(/^\s*#[^\n]*/gm, '');
  const blocks = []; // true for a namespace block
  let statement = '';
  const counts = (text, declaredOnly) => {
    const s = text.trim();
    if (s === '' || /^(?:(?:using|namespace)\b|template\s*<>|extern\s*"")/.test(s) || /^struct\s+std::/.test(s)) return false;
    return !(declaredOnly && /^struct\s+\w+$/.test(s));
  };
  for (const ch of code) {
    if (ch === '{') {
      const isNamespace = /\bnamespace\b[\w:\s]*$/.test(statement) || /extern\s*""\s*$/.test(statement);
      if (!blocks.length && !isNamespace && counts(statement, false)) return true;
      blocks.push(isNamespace);
      statement = '';
    } else if (ch === '}') {
      blocks.pop();
      statement = '';
    } else if (ch === ';') {
      if (!blocks.length && counts(statement, true)) return true;
      statement = '';
    } else statement += ch;
  }
  return false;
}

const bodyAt = (code, open) => {
  let depth = 0;
  for (let i = open; i < code.length; i++) {
    if (code[i] === '{') depth++;
    else if (code[i] === '}' && --depth === 0) return code.slice(open, i + 1);
  }
  return code.slice(open);
};

// The innermost named namespace open at `index` of the code, '' outside every one.
function namespaceAt(code, index) {
  const open = [];
  let statement = '';
  for (let i = 0; i < index; i++) {
    const ch = code[i];
    if (ch === '{') {
      const m = statement.match(/\bnamespace\s+([\w:]*)\s*$/);
      open.push(m ? m[1].split('::').pop() || null : null);
      statement = '';
    } else if (ch === '}') {
      open.pop();
      statement = '';
    } else if (ch === ';') statement = '';
    else statement += ch;
  }
  return open.filter(Boolean).pop() ?? '';
}

// The set_…/install… functions that fill a module's seam::Slot (`space::name`): they change what a
// lower layer calls, which the shipped program does only at start-up, so every call of one is a
// start-up fill wherever it is made.
export function slotFills(sources) {
  const fills = new Set();
  for (const text of sources.values()) {
    const code = text.replace(/\/\/[^\n]*/g, '');
    const slots = [...code.matchAll(/\bseam::Slot<[^;{]*?>\s*&?\s*(\w+)\s*[({;]/g)].map((m) => m[1]);
    if (slots.length === 0) continue;
    const exchanges = new RegExp(`\\b(?:${slots.join('|')})\\s*(?:\\(\\s*\\))?\\s*\\.\\s*exchange\\s*\\(`);
    for (const m of code.matchAll(/\b((?:set|install)(?:_\w+)?)\s*\([^;{}]*\)\s*(?:const\s*)?\{/g)) {
      if (!exchanges.test(bodyAt(code, m.index + m[0].length - 1))) continue;
      const space = namespaceAt(code, m.index);
      if (space) fills.add(`${space}::${m[1]}`);
    }
  }
  return fills;
}

// The set_…/install… calls start-up makes, `space::name` -> the file that makes it: those of
// `startFiles`, and those in the body of every install… they call (wherever it is defined, whatever
// its parameters), followed on; and every call of a function that fills a module's slot (see
// slotFills), wherever it is made. `sources` maps each product source to its text.
export function startUpCalls(sources) {
  const code = new Map([...sources].map(([file, text]) => [file, text.replace(/\/\/[^\n]*/g, '')]));
  const definitionOf = (space, name) => {
    for (const [file, text] of code) {
      if (!new RegExp(`\\bnamespace\\s+(?:\\w+::)*${space}\\b`).test(text)) continue;
      const m = text.match(new RegExp(`\\b${name}\\s*\\([^;{]*\\)\\s*\\{`));
      if (m) return [file, bodyAt(text, m.index + m[0].length - 1)];
    }
    return null;
  };
  const calls = new Map();
  const followed = new Set();
  const callsIn = (file, text) => {
    for (const m of text.matchAll(/\b(\w+)::((?:set|install)(?:_\w+)?)\s*\(/g)) {
      if (m[1] === 'std') continue;
      const call = `${m[1]}::${m[2]}`;
      if (!calls.has(call)) calls.set(call, file);
      if (!m[2].startsWith('install') || followed.has(call)) continue;
      followed.add(call);
      const definition = definitionOf(m[1], m[2]);
      if (definition && !startFiles.includes(definition[0])) callsIn(...definition);
    }
  };
  for (const file of startFiles) callsIn(file, code.get(file) ?? '');
  const fills = slotFills(sources);
  for (const [file, text] of code) {
    for (const m of text.matchAll(/\b(\w+)::((?:set|install)(?:_\w+)?)\s*\(/g)) {
      const call = `${m[1]}::${m[2]}`;
      if (fills.has(call) && !calls.has(call)) calls.set(call, file);
    }
  }
  return calls;
}

// The types that are nothing but a std::mutex beside the values it guards: a struct or class whose
// body declares a mutex and other members, and no functions or condition variables. Such a pair is
// a threads::Guarded<T>, which no reader can reach without the lock; a type that waits on a
// condition variable, or has functions that keep the lock's rules, keeps its own mutex.
export function mutexBesideValues(text) {
  const code = text
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/\/\/[^\n]*/g, '')
    .replace(/^\s*#[^\n]*/gm, '');
  const out = [];
  for (const m of code.matchAll(/\b(?:struct|class)\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{/g)) {
    const body = bodyAt(code, m.index + m[0].length - 1).slice(1, -1);
    // A function's parameters follow its name; a pointer to a function's type, `void (*)()`, is a value.
    if (/\b\w+\s*\((?!\s*\*)/.test(body) || /condition_variable/.test(body)) continue;
    const members = body
      .replace(/\{[^{}]*\}/g, '')
      .split(';')
      .map((s) => s.replace(/^\s*(?:public|private|protected)\s*:/, '').trim())
      .filter(Boolean);
    const mutexes = members.filter((s) => /^(?:mutable\s+)?std::mutex\s+\w+$/.test(s));
    if (mutexes.length === 1 && members.length > 1) out.push(m[1]);
  }
  return out;
}
