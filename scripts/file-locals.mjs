// The names a C++ source defines for itself alone (in an unnamed namespace, or `static` at
// namespace scope), found by a light scan rather than a compiler: cheap enough for every run of
// the structure check. Sources of one target compile several to a translation unit, where two
// such names in one namespace clash or quietly overload each other.

// The code with comments, string and character literals blanked and preprocessor lines dropped.
function bareCode(text) {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const two = text.slice(i, i + 2);
    if (two === '//') {
      while (i < text.length && text[i] !== '\n') i += 1;
    } else if (two === '/*') {
      const end = text.indexOf('*/', i + 2);
      i = end < 0 ? text.length : end + 2;
      out += ' ';
    } else if (c === 'R' && text[i + 1] === '"' && !/\w/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i);
      const delimiter = text.slice(i + 2, open);
      const end = text.indexOf(`)${delimiter}"`, open);
      i = end < 0 ? text.length : end + delimiter.length + 2;
      out += '""';
    } else if (c === '"' || (c === "'" && !/^\d/.test(text.slice(0, i).match(/[\w']*$/)[0]))) {
      i += 1;
      while (i < text.length && text[i] !== c && text[i] !== '\n') i += text[i] === '\\' ? 2 : 1;
      i += 1;
      out += `${c}${c}`;
    } else if (c === '#' && /(^|\n)[ \t]*$/.test(text.slice(Math.max(0, i - 80), i))) {
      while (i < text.length && (text[i] !== '\n' || text[i - 1] === '\\')) i += 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

// The text without each `word(…)` of these words, parentheses balanced.
function withoutCalls(text, words) {
  let out = text;
  for (;;) {
    const m = out.match(new RegExp(`\\b(?:${words.join('|')})\\s*\\(`));
    if (!m) return out;
    let depth = 0;
    let k = m.index + m[0].length - 1;
    for (; k < out.length; k += 1) {
      if (out[k] === '(') depth += 1;
      else if (out[k] === ')' && --depth === 0) break;
    }
    out = `${out.slice(0, m.index)} ${out.slice(k + 1)}`;
  }
}

// A declaration's head without its template headers and attributes (`[[nodiscard]]`,
// `__attribute__((…))`, `alignas(…)`), which come before the specifiers and would otherwise hide
// them and the name.
function plainHead(head) {
  let h = withoutCalls(head, ['__attribute__', 'alignas']).trim();
  for (;;) {
    const attribute = h.match(/^\[\[[^\]]*\]\]\s*/);
    if (attribute) {
      h = h.slice(attribute[0].length);
      continue;
    }
    if (!h.startsWith('template')) break;
    let depth = 0;
    let k = h.indexOf('<');
    for (; k < h.length; k += 1) {
      if (h[k] === '<') depth += 1;
      else if (h[k] === '>' && --depth === 0) break;
    }
    h = h.slice(k + 1).trim();
  }
  return h.replace(/\[\[[^\]]*\]\]\s*/g, '');
}

// The names a namespace-scope declaration introduces (operators, macros' uses, namespaces and
// unnamed types introduce none here: the compiler sees their clashes).
function declaredNames(head) {
  const h = plainHead(head);
  // A namespace alias may be given again for the same namespace, as a type alias may.
  const namespaceAlias = h.match(/^namespace\s+(\w+)\s*=\s*([^;]*)/);
  if (namespaceAlias) return [`${namespaceAlias[1]} = ${namespaceAlias[2].replace(/\s+/g, '')}`];
  if (/^(namespace|using\s+namespace|static_assert|extern\s+"")\b/.test(h) || /\boperator\b/.test(h)) return [];
  if (/^(?:static\s+)?(?:struct|class|union|enum(?:\s+class)?)\s*(?:[:{]|$)/.test(h)) return [];
  const type = h.match(/^(?:static\s+)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)/);
  if (type) return [type[1]];
  // An alias may be declared again for the same type: it is named with what it stands for.
  const alias = h.match(/^using\s+(\w+)\s*=\s*([^;]*)/);
  if (alias) return [`${alias[1]} = ${alias[2].replace(/\s+/g, ' ').trim()}`];
  if (/^using\b/.test(h)) return [];
  // Declarators are parted by commas outside brackets (`int a = 1, b = 2;`).
  const parts = [];
  let depth = 0;
  let from = 0;
  for (let i = 0; i < h.length; i += 1) {
    if ('([{<'.includes(h[i])) depth += 1;
    else if (')]}>'.includes(h[i])) depth -= 1;
    else if (h[i] === ',' && depth === 0) {
      parts.push(h.slice(from, i));
      from = i + 1;
    }
  }
  parts.push(h.slice(from));
  const first = parts[0];
  const cut = first.search(/[(={[;]/);
  const declarator = cut < 0 ? first : first.slice(0, cut);
  const name = declarator.match(/(::\s*)?(\w+)\s*$/);
  if (name?.[1]) return []; // a member or a namespace's function, declared where its scope is
  if (!name) return [];
  // A macro's use (TEST, …) is a bare capitalised word; a capitalised name after a type is declared.
  if (/^[A-Z][A-Z0-9_]*$/.test(name[2]) && declarator.trim() === name[2]) return [];
  // A field table's hook, one overload per record type: the same record read by two files is the
  // compiler's to refuse.
  if (name[2] === 'json_table') return [];
  const names = [name[2]];
  if (first[cut] !== '(') for (const part of parts.slice(1)) names.push(...(part.match(/^[\s*&]*(\w+)/)?.slice(1) ?? []));
  return names;
}

// Whether a namespace-scope declaration has internal linkage or is defined inline, so that two
// sources defining it meet in one batch: `static`, `constexpr`, or a `const` variable.
function ownedByItsFile(head) {
  const h = plainHead(head);
  const specifiers = h.match(/^(?:(?:static|inline|constexpr|constinit|const|extern|thread_local|volatile)\s+)*/)[0];
  if (/\bstatic\b/.test(specifiers) || /\bconstexpr\b/.test(specifiers)) return true;
  if (/\b(extern|inline)\b/.test(specifiers)) return false;
  const first = h.match(/[(={;[,]/);
  if (first === null || first[0] === '(') return false; // a function, whatever const value it answers
  // A const variable: `const` first, or last before the name (`int const kLimit`, `char* const p`).
  return /\bconst\b/.test(specifiers) || /\bconst\s+\w+\s*$/.test(h.slice(0, first.index));
}

// The names a source defines at namespace scope: `local` those in an unnamed namespace or owned
// by the file (see ownedByItsFile), `shared` the others, each with its named namespaces.
export function namespaceScopeNames(text) {
  const code = bareCode(text);
  const local = new Set();
  const shared = new Set();
  const scopes = []; // per open brace: 'anonymous', 'namespace', 'class' or 'other'
  const spaces = []; // per open brace: the named namespace it opens, or ''
  let head = '';
  let named = false; // the statement's name is already taken
  const atNamespaceScope = () => scopes.every((s) => s === 'anonymous' || s === 'namespace');
  const take = () => {
    if (named || !atNamespaceScope()) return;
    named = true;
    for (const name of declaredNames(head)) {
      // Names in different named namespaces do not meet, whatever batch they share.
      const full = [...spaces.filter(Boolean), name].join('::');
      if (scopes.includes('anonymous') || ownedByItsFile(head)) local.add(full);
      else if (!/^\s*(?:\[\[[^\]]*\]\]\s*)*extern\s+""/.test(head)) shared.add(full);
    }
  };
  for (const c of code) {
    if (c === '{') {
      const h = head.trim();
      let kind = 'other';
      if (/(^|\s)namespace$/.test(h) || /^extern\s+""$/.test(h)) kind = /^extern/.test(h) ? 'namespace' : 'anonymous';
      else if (/^(inline\s+)?namespace\s+[\w:]+$/.test(h)) kind = 'namespace';
      else if (/^(template\s*<.*>\s*)?(static\s+)?(struct|class|union|enum)\b[^(=]*$/.test(h)) kind = 'class';
      if (kind === 'anonymous' || kind === 'namespace') {
        head = '';
        named = false;
      } else take();
      scopes.push(kind);
      spaces.push(kind === 'namespace' ? (h.match(/namespace\s+([\w:]+)$/)?.[1] ?? '') : '');
      if (kind !== 'anonymous' && kind !== 'namespace') head += c;
    } else if (c === '}') {
      const kind = scopes.pop();
      spaces.pop();
      if (kind === 'anonymous' || kind === 'namespace') {
        head = '';
        named = false;
      } else if (atNamespaceScope() && kind === 'other' && /\)[^=]*\{/.test(head) && !/=/.test(head.split('{')[0])) {
        head = ''; // a function's body ends its definition
        named = false;
      } else head += c;
    } else if (c === ';' && atNamespaceScope()) {
      take();
      head = '';
      named = false;
    } else if (atNamespaceScope()) head += c;
  }
  // A macro a source defines and leaves defined reaches every later source of its batch.
  const directives = text.replace(/\/\*[\s\S]*?\*\//g, ' ').replace(/\/\/[^\n]*/g, '');
  for (const m of directives.matchAll(/^[ \t]*#[ \t]*define[ \t]+(\w+)/gm)) {
    if (!new RegExp(`^[ \\t]*#[ \\t]*undef[ \\t]+${m[1]}\\b`, 'm').test(directives.slice(m.index))) local.add(`macro ${m[1]}`);
  }
  return { local, shared };
}

// Names defined in an unnamed namespace, or owned by the file at namespace scope, in a source.
export function fileLocalNames(text) {
  return namespaceScopeNames(text).local;
}

// Sources of one target (`group` names it) that define the same file-local name, or a file-local
// name that another source of the target defines for everyone: in one batch the two clash or
// quietly overload each other. An alias given again for the same type is no clash.
export function sameNamedFileLocals(paths, read, group) {
  const found = new Map(); // target + name -> the files and what each gives the name
  const shared = new Map(); // target + name -> the files that define it for everyone
  for (const path of paths.filter((p) => p.endsWith('.cpp'))) {
    const target = group(path);
    if (!target) continue;
    const names = namespaceScopeNames(read(path));
    for (const declared of names.local) {
      const name = declared.replace(/ = .*/, '');
      const key = `${target}\n${name}`;
      found.set(key, [...(found.get(key) ?? []), { path, declared }]);
    }
    for (const declared of names.shared) {
      const key = `${target}\n${declared.replace(/ = .*/, '')}`;
      shared.set(key, [...(shared.get(key) ?? []), { path, declared }]);
    }
  }
  const clashes = [...found]
    .filter(([, where]) => where.length > 1 && new Set(where.map((w) => w.declared)).size > (where[0].declared.includes(' = ') ? 1 : 0))
    .map(([key, where]) => {
      const [target, name] = key.split('\n');
      return `${target}: the file-local name \`${name}\` is defined in ${where.map((w) => w.path).join(', ')}`;
    });
  for (const [key, where] of found) {
    const others = (shared.get(key) ?? [])
      .filter((s) => !where.some((w) => w.path === s.path || (w.declared.includes(' = ') && w.declared === s.declared)))
      .map((s) => s.path);
    if (others.length === 0) continue;
    const [target, name] = key.split('\n');
    clashes.push(
      `${target}: the file-local name \`${name}\` in ${where.map((w) => w.path).join(', ')} shadows the one ${others.join(', ')} defines for everyone`,
    );
  }
  return clashes;
}
