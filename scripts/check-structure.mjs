// Keeps the layering of the product code as the build states it. Fails when
//   - a file includes a header of a library that its own library does not link itself: the allowed
//     dependencies are the link lists of the CMake files, written once there, and a library lists
//     every one it calls, not only those it reaches through another;
//   - a file includes a folder's shared header (`*_internal.h`) from outside that folder;
//   - the libraries link each other in a circle;
//   - product code outside a primitive's home calls that primitive directly;
//   - a test file is not named after a source it tests (`<source>_test.cpp`, or
//     `<source>_<aspect>_test.cpp` for a second file of one source), or a test of the interface
//     is not named in kebab-case;
//   - a header declares in the global namespace (but for the listed ones);
//   - a function installed at start-up is missing from ARCHITECTURE.md's "Calls up the layers",
//     or that section names one nothing installs any more;
//   - a type is nothing but a std::mutex beside the values it guards, which is a threads::Guarded;
//   - two sources of one target that compiles in unity batches define the same file-local name
//     (in an unnamed namespace, or `static`) in the same namespace: in one batch they would clash,
//     or one would quietly overload the other.
//
//   node scripts/check-structure.mjs        (from anywhere in the checkout)
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sameNamedFileLocals } from './file-locals.mjs';
import { declaresGlobally, includedPaths, mutexBesideValues, startUpCalls } from './structure-scan.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const productRoots = ['common', 'app', 'helper'];

// Each raw primitive has one home; everyone else goes through it.
const primitives = [
  // The helper opens libcrypto only at its first digest, to start fast, so it binds the calls itself.
  { what: 'OpenSSL EVP calls', pattern: /\bEVP_\w+/, home: ['common/crypto.', 'helper/platform/libcrypto.'] },
  { what: 'posix_spawn', pattern: /\bposix_spawnp?\b/, home: ['common/process.'] },
  { what: 'getenv', pattern: /\b(secure_)?getenv\s*\(/, home: ['common/env.'] },
  { what: 'an exclusive create', pattern: /\bO_EXCL\b/, home: ['common/files.'] },
  { what: 'a symbolic link made by hand', pattern: /\b(symlinkat|symlink|create_symlink|create_directory_symlink)\s*\(/, home: ['common/files.'] },
  // Only the coordinator client speaks to the coordinator. The other peers that take a bearer
  // token are local services, each with a token of its own.
  {
    what: 'an Authorization header',
    pattern: /\bAuthorization\b/,
    home: [
      'app/coordinator/',
      'app/cell/cell_backup_hosted.', // the local Customer Cell's management endpoint, for an export
      'app/cell/cell_setup_recover.', // the same endpoint, for a restore
      'app/voice/apprentice.', // the local speech service, with its own credential
      'app/voice/voice_runtime_supervise.', // the health checks of the local voice services
    ],
  },
  // The pages hear the layers below the shell through page_events; the shell sends its own events,
  // and the factory uninstall tells its progress to the shell its command is handed.
  {
    what: 'a page event sent by hand',
    pattern: /(?:\.|->)\s*emit\s*\(/,
    home: ['app/platform/', 'app/shell/', 'app/uninstall/factory_uninstall.'],
    only: /^app\//,
  },
  // A replaceable value is reached through a Scoped… class of its module, never a bare slot.
  { what: 'a seam slot in a header', pattern: /\bseam::Slot</, home: ['common/seam.h'], only: /\.h$/ },
];

// Uses still waiting for their move into the primitive's home. Each entry must still be needed:
// one that no longer matches fails too, so the list only shrinks.
const pending = [
  // ['OpenSSL EVP calls', 'app/some/file.cpp'],
];

const read = (path) => readFileSync(join(root, path), 'utf8');

function walk(folder, out = []) {
  for (const entry of readdirSync(join(root, folder)).sort()) {
    const path = `${folder}/${entry}`;
    if (statSync(join(root, path)).isDirectory()) walk(path, out);
    else if (/\.(h|cpp|inc)$/.test(entry)) out.push(path);
  }
  return out;
}

// ---- The libraries, their folders and their links, from the CMake files ----------------------

const folderOf = new Map(); // source folder or single file -> target
const links = new Map(); // target -> targets it links
const commands = [];
for (const file of ['common/CMakeLists.txt', 'app/CMakeLists.txt', 'helper/CMakeLists.txt', 'tests/CMakeLists.txt']) {
  const text = read(file).replace(/#[^\n]*/g, '');
  for (const m of text.matchAll(/\b(\w+)\s*\(([^()]*)\)/g)) commands.push([m[1], m[2].trim().split(/\s+/), dirname(file)]);
}
const globs = new Map(); // variable -> folders
const ownTargets = new Set();
const withoutBatches = new Set(); // targets that compile file by file
const addLinks = (target, names) => {
  const list = links.get(target) ?? [];
  for (const name of names) if (!['PUBLIC', 'PRIVATE', 'INTERFACE'].includes(name)) list.push(name);
  links.set(target, list);
};
for (const [name, args, base] of commands) {
  if (name === 'vh_library') {
    const [target, folder, ...deps] = args;
    folderOf.set(folder, target);
    ownTargets.add(target);
    addLinks(target, deps);
  } else if (name === 'file' && args[0] === 'GLOB') {
    const folders = args.filter((a) => a.startsWith('${PROJECT_SOURCE_DIR}/')).map((a) => dirname(a.slice('${PROJECT_SOURCE_DIR}/'.length)));
    globs.set(args[1], folders);
  } else if (name === 'add_library' || name === 'add_executable') {
    const [target, ...sources] = args;
    for (const source of sources) {
      const variable = source.match(/^\$\{(\w+)\}$/);
      if (variable) for (const folder of globs.get(variable[1]) ?? []) folderOf.set(folder, target);
      else if (source.startsWith('${PROJECT_SOURCE_DIR}/')) folderOf.set(source.slice('${PROJECT_SOURCE_DIR}/'.length), target);
      else if (/\.(cpp|c)$/.test(source)) folderOf.set(`${base}/${source}`, target);
    }
    ownTargets.add(target);
  } else if (name === 'target_link_libraries') {
    addLinks(args[0], args.slice(1));
  } else if (name === 'vh_tests') {
    folderOf.set(args[1], args[0]);
  } else if (name === 'set_target_properties' && args.join(' ').includes('PROPERTIES UNITY_BUILD OFF')) {
    for (const target of args.slice(0, args.indexOf('PROPERTIES'))) withoutBatches.add(target);
  }
}
const ownerOf = (path) => folderOf.get(path) ?? folderOf.get(dirname(path));

const problems = [];

// Circles among the libraries.
const state = new Map();
function visit(target, trail) {
  if (state.get(target) === 'done') return;
  if (state.get(target) === 'open') {
    problems.push(`the libraries link in a circle: ${[...trail.slice(trail.indexOf(target)), target].join(' -> ')}`);
    return;
  }
  state.set(target, 'open');
  for (const next of links.get(target) ?? []) if (ownTargets.has(next)) visit(next, [...trail, target]);
  state.set(target, 'done');
}
for (const target of ownTargets) visit(target, []);


// ---- Every product file ------------------------------------------------------------------------

const files = productRoots.flatMap((folder) => walk(folder));
const pendingLeft = new Set(pending.map(([what, file]) => `${what}\n${file}`));
for (const file of files) {
  const text = read(file);
  const owner = ownerOf(file);
  if (!owner) {
    problems.push(`${file}: its folder belongs to no library of the CMake files`);
    continue;
  }
  const includes = includedPaths(file, text, (path) => existsSync(join(root, path)));
  for (const included of includes) {
    if (included.endsWith('_internal.h') && dirname(included) !== dirname(file))
      problems.push(`${file}: includes ${included}, which is shared only inside ${dirname(included)}`);
    const target = ownerOf(included);
    if (!target || target === owner || (links.get(owner) ?? []).includes(target)) continue;
    problems.push(`${file}: includes ${included}, but ${owner} does not link ${target}`);
  }
  for (const type of mutexBesideValues(text))
    problems.push(`${file}: ${type} holds a std::mutex beside the values it guards; make them a threads::Guarded`);
  const code = text.replace(/\/\/[^\n]*/g, '');
  for (const rule of primitives) {
    if (rule.home.some((home) => file.startsWith(home)) || (rule.only && !rule.only.test(file))) continue;
    if (!rule.pattern.test(code)) continue;
    const key = `${rule.what}\n${file}`;
    if (pendingLeft.delete(key)) continue;
    problems.push(`${file}: uses ${rule.what} outside ${rule.home.join(', ')}`);
  }
}
for (const key of pendingLeft) {
  const [what, file] = key.split('\n');
  problems.push(`${file} no longer uses ${what}: drop it from the pending list of ${relative(root, fileURLToPath(import.meta.url))}`);
}

// ---- Test files carry the name of what they test -----------------------------------------------

const stems = new Set(
  [...files, ...walk('tests').filter((f) => !f.endsWith('_test.cpp'))].map((f) => f.replace(/^.*\//, '').replace(/\.\w+$/, '')),
);
for (const test of walk('tests').filter((f) => f.endsWith('_test.cpp'))) {
  const name = test.replace(/^.*\//, '').slice(0, -'_test.cpp'.length);
  const parts = name.split('_');
  if (!parts.some((_, n) => stems.has(parts.slice(0, n + 1).join('_'))))
    problems.push(`${test}: names no source it tests (<source>_test.cpp or <source>_<aspect>_test.cpp)`);
}

// ---- Headers declare in their module's namespace ------------------------------------------------
//
// A declaration outside every namespace block is the global namespace's; these headers still have
// some (ARCHITECTURE.md names them), and each entry must still be needed. Forward declarations of
// the C libraries' types and specialisations of std templates are not counted.

const globalHeaders = new Set([
  'app/host_service/daemon_install.h',
  'app/host_service/daemon_update.h',
  'app/host_service/host_app_signal.h',
  'app/host_service/runtime_manifest.h',
  'app/host_service/setup_log.h',
  'app/foundation/host_config.h',
  'app/runtimes/runtime_install.h',
  'app/runtime_pack_sync/runtime_pack_sync.h',
  'common/result.h',
]);
for (const header of files.filter((f) => f.endsWith('.h'))) {
  const global = declaresGlobally(read(header));
  if (global && !globalHeaders.has(header)) problems.push(`${header}: declares in the global namespace; put it in its module's namespace`);
  if (!global && globalHeaders.has(header))
    problems.push(`${header} no longer declares in the global namespace: drop it from the list of ${relative(root, fileURLToPath(import.meta.url))} and ARCHITECTURE.md`);
}

// ---- The web interface's tests are named in kebab-case, as ARCHITECTURE.md says ---------------

for (const entry of readdirSync(join(root, 'ui/tests')).sort()) {
  if (/\.test\.tsx?$/.test(entry) && !/^[a-z0-9]+(-[a-z0-9]+)*\.test\.tsx?$/.test(entry))
    problems.push(`ui/tests/${entry}: a test file of the interface is named in kebab-case`);
}

// ---- Every function installed up the layers is in ARCHITECTURE.md -----------------------------
//
// Start-up begins in the program's entry (app/main.cpp and the application's main it calls, the GTK
// entry) and the wirings it runs
// (entry.cpp, cell_wiring.cpp); a module's own install…() that they call wires
// it into a lower one, and is followed into its body wherever it is defined, whatever its
// parameters. Each set_…/install… call met so is named, with its namespace, in the document's
// "Calls up the layers" section, and each such call named there is still made, so that the table
// stays complete and true.

const architecture = read('ARCHITECTURE.md');
const callsUp = architecture.slice(architecture.indexOf('## Calls up the layers'), architecture.indexOf('## Where a new module goes'));
// A call reads as its innermost namespace and name (`page_events::set_emitter`), the table may
// name it in full.
const named = new Set([...callsUp.matchAll(/`(\w+(?:::\w+)+)`/g)].map((m) => m[1].split('::').slice(-2).join('::')));
const installCalls = startUpCalls(
  new Map(files.filter((f) => f.startsWith('app/') && (f.endsWith('.cpp') || f.endsWith('.h'))).map((f) => [f, read(f)])),
);
for (const [call, where] of installCalls) {
  if (!named.has(call)) problems.push(`${where}: ${call}: installed at start-up, but ARCHITECTURE.md's "Calls up the layers" does not name it`);
}
for (const m of callsUp.matchAll(/^\|[^|\n]*\|[^|\n]*\|([^|\n]*)\|/gm)) {
  for (const through of m[1].matchAll(/`(\w+::(?:set|install)(?:_\w+)?)`/g)) {
    if (!installCalls.has(through[1]))
      problems.push(`ARCHITECTURE.md: "Calls up the layers" names ${through[1]}, which nothing installs any more`);
  }
}

// ---- File-local names meet in a unity batch ------------------------------------------------------

const batched = (path) => {
  const target = ownerOf(path);
  return target && !withoutBatches.has(target) ? target : null;
};
problems.push(...sameNamedFileLocals([...files, ...walk('tests')], read, batched));

if (problems.length > 0) {
  console.log(problems.join('\n'));
  console.log(`${problems.length} structure problem(s)`);
  process.exit(1);
}
console.log(`structure: ${files.length} files of ${ownTargets.size} targets keep their layers`);
