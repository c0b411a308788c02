// What a Cell runtime must pass before the supervisor may run it: an archive of plain folders and
// files under safe names, and an unpacked runtime whose pinned manifest, complete file inventory,
// interpreter digest and signature all check out. Nothing here changes the disk.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "app/cell/cell_runtime.h"
#include "common/archive.h"
#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace cell_runtime {
namespace {

namespace fs = std::filesystem;

// Filled by position, so the order must follow the fields of CodesignTexts.
constexpr runtime_install::CodesignTexts kCodesignTexts = {
    "Cell package has no Developer ID team",
    "Cell Python carries only an ad-hoc signature",
    "Cell Python team {} does not match {}",
    "Cell Python lacks hardened-runtime signing",
};

// Strips trailing slashes and then leading "./" before safe_relative judges the rest, so
// "./python/bin/" is checked as "python/bin". The length limit applies to the name as stored,
// before anything is stripped.
bool safe_member_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos) return false;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return true;
  while (name.size() >= 2 && name.starts_with("./")) name.remove_prefix(2);
  // The archive's own root entry "./" has shrunk to "." by now and names nothing below the root,
  // so it passes.
  if (name.empty() || name == ".") return true;
  return safe_relative(name);
}

// Both records must match the pins. The conformance test runs one way: the manifest may declare
// extra names in any order, but must hold each one in kConformance. The entrypoint has to match
// element by element.
bool qualified(const RuntimeManifest& m, const PackageManifest& p) {
  const bool declares_all = std::all_of(kConformance.begin(), kConformance.end(), [&](const std::string& name) {
    return std::find(m.conformance.begin(), m.conformance.end(), name) != m.conformance.end();
  });
  return m.schema_version == kManifestSchema && m.release == kRelease &&
         m.coordinator_revision == kCoordinatorRevision && m.coordinator_schema_version == kCoordinatorSchemaVersion &&
         p.coordinator_revision == kCoordinatorRevision && p.coordinator_schema_version == kCoordinatorSchemaVersion &&
         m.python_version == kPythonVersion && text::is_hex_digest(m.requirements_lock_sha256) && m.role == kRole &&
         m.entrypoint == kEntrypoint && declares_all;
}

// Whole components of `path` start with those of `root`.
bool lies_under(const fs::path& path, const fs::path& root) {
  // With root "/r/cell", the path "/r/cell-old/x" fails at "cell-old", although a plain text
  // prefix test would accept it. A path equal to the root counts as under it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) { return crypto::sha256_file_hex(path); }

Status preflight_archive(const fs::path& archive) {
  // libarchive reads names and kinds in one pass; the rules are those a listing would face.
  auto members = archives::list(archive);
  if (!members) return fail(fmt::format("inspect Cell runtime archive: {}", text::trim(members.error())));
  // A separate pass over all names comes first, so the messages further down quote only names
  // already known to be UTF-8.
  for (const auto& m : *members) {
    if (!text::is_utf8(m.name)) return fail("Cell runtime archive names are not UTF-8");
  }
  // An archive with no members is refused with the same text as one with more than kMaxNames.
  if (members->empty() || members->size() > kMaxNames)
    return fail("Cell runtime archive contains an unsafe member path");
  for (const auto& m : *members) {
    if (!safe_member_name(m.name))
      return fail(fmt::format("Cell runtime archive contains an unsafe member path: {}", json_text::shown(m.name)));
  }
  for (const auto& m : *members) {
    // A hard link reads as a file with a link target: it is no plain file of its own.
    const bool plain =
        m.kind == archives::Member::Kind::Directory || (m.kind == archives::Member::Kind::File && m.link.empty());
    if (!plain) return fail("Cell runtime archive contains a forbidden entry type");
  }
  return {};
}

// Each step rests on the one before: the package fixes the manifest's digest, the manifest fixes
// the release and the digest of each listed file, and the package again fixes the interpreter's
// digest and signing team. The parsed manifest is returned only when all of it holds.
Result<RuntimeManifest> validate_runtime(const fs::path& folder, const PackageManifest& package) {
  const fs::path manifest_path = folder / kManifestFile;
  auto digest = sha256_file(manifest_path);
  if (!digest) return fail(digest.error());
  // Compared before parsing, so a damaged manifest is reported as a checksum mismatch and not as a
  // parse error.
  if (*digest != package.manifest_sha256) return fail("Cell runtime manifest checksum mismatch");
  auto text = files::read_file(manifest_path, files::Links::Refuse, kManifestLimit);
  if (!text) return fail(fmt::format("read Cell runtime manifest: {}", text.error()));
  auto manifest = manifest_from_json(*text);
  if (!manifest) return fail(fmt::format("parse Cell runtime manifest: {}", manifest.error()));
  if (!qualified(*manifest, package)) return fail("Cell runtime manifest is not the qualified release");
  if (auto inventory = validate_file_inventory(folder, *manifest); !inventory) return fail(inventory.error());
  const fs::path python = folder / kInterpreter;
  auto python_digest = sha256_file(python);
  if (!python_digest) return fail(python_digest.error());
  // The inventory has already tied this file to the manifest's digest. This ties it to the
  // package's as well, so the two records must agree about the interpreter.
  if (*python_digest != package.python_sha256) return fail("Cell Python checksum mismatch");
  auto described = runtime_install::describe_signature(python);
  if (!described) return fail(fmt::format("describe Cell Python signature: {}", described.error()));
  if (auto signed_ok = validate_codesign_metadata(*described, package.team_id); !signed_ok)
    return fail(signed_ok.error());
  return manifest;
}

// Works in two passes. The first walks the folder and compares the regular files found with the
// manifest's names; the second hashes each listed file. Hashing is the slow part, so a missing or
// extra file fails before it starts.
Status validate_file_inventory(const fs::path& folder, const RuntimeManifest& manifest) {
  if (manifest.files.empty() || manifest.files.size() > kMaxNames)
    return fail("Cell runtime file inventory has an invalid size");
  std::error_code ec;
  // The files below are resolved to canonical paths, so the root they are compared with must be
  // canonical too. On macOS a folder under /tmp resolves to /private/tmp, and the unresolved root
  // would match none of its own files.
  const fs::path canonical_root = fs::canonical(folder, ec);
  if (ec) return fail(fmt::format("canonicalize Cell runtime: {}", files::error_text(ec)));

  std::set<std::string> found;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("read Cell runtime directory: {}", files::error_text(ec)));
    // A failed increment turns the iterator into the end iterator, so the loop simply stops. The
    // check of ec after the loop is what tells that failure from a complete listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      struct stat st {};
      // lstat describes a link itself and not its target, so a linked folder is refused below and
      // never walked into.
      if (::lstat(entry.c_str(), &st) != 0)
        return fail(fmt::format("inspect Cell runtime entry: {}", files::error_text(errno)));
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry);
      } else if (S_ISREG(st.st_mode)) {
        // The manifest cannot hold its own digest, so it is exempt, but only at the top level: a
        // file of the same name in a subfolder must be listed like any other.
        if (dir == folder && entry.filename() == kManifestFile) continue;
        const fs::path relative = entry.lexically_relative(folder);
        if (relative.empty() || *relative.begin() == "..") return fail("Cell runtime entry escaped its root");
        found.insert(text::utf8_lossy(relative.native()));
        // More files than the inventory holds can never match it.
        if (found.size() > manifest.files.size()) return fail("Cell runtime file inventory is incomplete");
      } else if (S_ISLNK(st.st_mode)) {
        return fail(fmt::format("Cell runtime contains a symbolic link: {}", entry.string()));
      }
    }
    if (ec) return fail(fmt::format("read Cell runtime entry: {}", files::error_text(ec)));
  }
  // Equal counts and the membership test are needed together to prove both sets the same. With a
  // and b listed, finding only a passes membership but not the count, while finding a and c passes
  // the count but not membership.
  if (found.size() != manifest.files.size()) return fail("Cell runtime file inventory is incomplete");
  for (const auto& name : found) {
    if (!manifest.files.contains(name)) return fail("Cell runtime file inventory is incomplete");
  }

  for (const auto& [key, value] : manifest.files) {
    // Checked before the key is joined to the folder, because joining an absolute path with "/"
    // discards the left side.
    if (!safe_relative(key) || !text::is_hex_digest(value))
      return fail(fmt::format("unsafe Cell runtime manifest entry {}", json_text::shown(key)));
    const fs::path resolved = fs::canonical(folder / key, ec);
    if (ec) return fail(fmt::format("resolve Cell runtime file {}: {}", key, files::error_text(ec)));
    struct stat st {};
    // The resolved path must still lie under the root before it is examined, and the same resolved
    // path is then hashed.
    if (!lies_under(resolved, canonical_root) || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(fmt::format("Cell runtime checksum mismatch: {}", key));
    auto digest = sha256_file(resolved);
    if (!digest) return fail(digest.error());
    if (*digest != value) return fail(fmt::format("Cell runtime checksum mismatch: {}", key));
  }
  return {};
}

Status validate_codesign_metadata(std::string_view codesign_text, std::string_view expected_team) {
  return runtime_install::check_codesign(codesign_text, expected_team, kCodesignTexts);
}

}  // namespace cell_runtime
