// The two inventory checks of a training runtime folder: the file inventory of its manifest, and
// the open-source notice inventory that must describe exactly the manifest's dependencies.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "app/runtimes/training_runtime.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace training_runtime {
namespace {

namespace fs = std::filesystem;

// `path` equals `root` or lies below it, component by component.
bool under(const fs::path& root, const fs::path& path) {
  // Whole components are compared, not text: for the root /a/run, the path /a/run2/x is refused
  // because "run2" differs from "run", although the strings share a prefix. Both paths must
  // already be canonical, as ".." and links are not resolved here. A path shorter than the root
  // runs out first and is refused.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) { return crypto::sha256_file_hex(path); }

Status validate_file_inventory(const fs::path& dir, const RuntimeManifest& manifest) {
  // An empty list is refused because the loop below would otherwise have nothing to check and
  // succeed. Exactly kMaxInventoryFiles entries still pass; one more does not.
  if (manifest.files.empty() || manifest.files.size() > kMaxInventoryFiles)
    return fail("training runtime file inventory has an invalid size");
  std::error_code ec;
  // The root is resolved as well, since the files are compared in resolved form: with a link
  // anywhere above the folder, an unresolved root would match none of them.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return fail(fmt::format("canonicalize runtime: {}", files::error_text(ec)));
  for (const auto& [key, digest] : manifest.files) {
    // Must come before the join below: with std::filesystem, `dir / key` drops `dir` altogether
    // when the key is an absolute path.
    if (!safe_relative(key) || !text::is_hex_digest(digest))
      return fail(fmt::format("unsafe runtime manifest entry {}", json_text::shown(key)));
    // canonical needs the file to exist, so a listed file that is missing is reported here as one
    // that cannot be resolved.
    const fs::path resolved = fs::canonical(dir / key, ec);
    if (ec) return fail(fmt::format("resolve runtime file {}: {}", key, files::error_text(ec)));
    // A link may point elsewhere inside the folder, as its target is what counts. A target
    // outside, or one that is not a regular file, such as a directory, gets the same message.
    if (!under(root, resolved) || !files::regular_file(resolved))
      return fail(fmt::format("runtime file escapes its root: {}", key));
    auto actual = sha256_file(resolved);
    if (!actual) return fail(actual.error());
    if (*actual != digest) return fail(fmt::format("training runtime checksum mismatch: {}", key));
  }
  return {};
}

Status validate_license_inventory(const fs::path& dir, const RuntimeManifest& manifest,
                                  const PackageManifest& package) {
  // 1. The manifest names the inventory, and the signed package names the same digest.
  if (manifest.license_inventory_path != kLicenseInventoryFile || !safe_relative(manifest.license_inventory_path) ||
      !text::is_hex_digest(manifest.license_inventory_sha256) ||
      package.license_inventory_sha256 != manifest.license_inventory_sha256)
    return fail("training runtime has an unauthenticated license inventory");

  // 2. The file is that one, and is itself a member of the file inventory.
  const fs::path inventory_path = dir / kLicenseInventoryFile;
  auto digest = sha256_file(inventory_path);
  if (!digest) return fail(digest.error());
  const auto listed = manifest.files.find(std::string(kLicenseInventoryFile));
  // Three digests have to agree: that of the file on disk, the manifest's own field for it, and
  // its entry in the file inventory.
  if (*digest != manifest.license_inventory_sha256 || listed == manifest.files.end() || listed->second != *digest)
    return fail("training license inventory checksum mismatch");

  // 3-4. Read and qualified against the manifest and the package.
  auto text = files::read_file(inventory_path);
  if (!text) return fail("read training license inventory: " + text.error());
  auto inventory = parse_license_inventory(*text);
  if (!inventory) return fail("parse training license inventory: " + inventory.error());
  // One number ties the records together: with 3 components listed, the inventory's count, the
  // manifest's count, the package's count and the number of manifest dependencies must all be 3.
  // The dot added to the Python line makes "3.12.7" pass, while "3.120.1" and a bare "3.12" do
  // not.
  const std::uint64_t count = inventory->component_count;
  if (inventory->schema_version != 1 || inventory->runtime_release != manifest.release ||
      !inventory->python_version.starts_with(manifest.python_version + ".") ||
      inventory->requirements_lock_sha256 != manifest.requirements_lock_sha256 || count == 0 ||
      count != inventory->components.size() || count != manifest.license_component_count ||
      count != package.license_component_count || count != manifest.dependencies.size())
    return fail("training license inventory has an unqualified release");

  // 5. Dependencies by their normalised name: the join key.
  std::map<std::string_view, const RuntimeDependency*> dependencies;
  // emplace keeps the first entry for a name and drops a later one, so a repeated name shows as a
  // smaller map: 3 dependencies with two alike give 2 entries. The keys and pointers refer into
  // `manifest`, which outlives the map.
  for (const auto& d : manifest.dependencies) dependencies.emplace(d.normalized_name, &d);
  if (dependencies.size() < manifest.dependencies.size())
    return fail("training runtime dependency inventory has duplicates");

  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return fail(fmt::format("canonicalize runtime: {}", files::error_text(ec)));

  // Checking from components to dependencies is enough for an exact match: the counts are equal,
  // the names on each side are unique, and each component must find its dependency, so no
  // dependency can be left over.
  std::set<std::string_view> seen_components;
  for (const auto& c : inventory->components) {
    const bool formed = c.kind == "python-distribution" && !c.name.empty() && !c.normalized_name.empty() &&
                        !c.version.empty() && text::is_hex_digest(c.metadata_sha256) &&
                        (c.license_metadata_sha256.empty() || text::is_hex_digest(c.license_metadata_sha256)) &&
                        seen_components.insert(c.normalized_name).second;
    if (!formed) return fail(fmt::format("invalid training license component {}", json_text::shown(c.normalized_name)));
    // Any one of the four is enough: an expression, a metadata value, a classifier or a notice
    // file.
    if (c.declared_license_expression.empty() && c.license_metadata_value.empty() && c.license_classifiers.empty() &&
        c.license_files.empty())
      return fail(fmt::format("training dependency {} has no license evidence", c.name));
    const auto found = dependencies.find(c.normalized_name);
    if (found == dependencies.end())
      return fail(fmt::format("training dependency {} is absent from runtime manifest", c.name));
    const RuntimeDependency& d = *found->second;
    // The classifiers are compared as lists, so the same entries in another order are a mismatch.
    // The manifest holds only the number of notice files, which is compared with the length of the
    // list here.
    if (d.name != c.name || d.version != c.version || d.declared_license_expression != c.declared_license_expression ||
        d.license_classifiers != c.license_classifiers || d.license_file_count != c.license_files.size())
      return fail(fmt::format("training dependency {} license summary mismatch", c.name));

    // Starts empty for each component: two components may share a notice file, but one component
    // may not list the same path twice.
    std::set<std::string_view> seen_paths;
    for (const auto& f : c.license_files) {
      if (!safe_relative(f.path) || !text::is_hex_digest(f.sha256) || !seen_paths.insert(f.path).second)
        return fail(fmt::format("unsafe training license file {}", json_text::shown(f.path)));
      const fs::path resolved = fs::canonical(dir / f.path, ec);
      if (ec) return fail(fmt::format("resolve training license file {}: {}", f.path, files::error_text(ec)));
      const std::string mismatch = fmt::format("training license file checksum mismatch: {}", f.path);
      if (!under(root, resolved) || !files::regular_file(resolved)) return fail(mismatch);
      struct stat st {};
      if (::stat(resolved.c_str(), &st) != 0)
        return fail(fmt::format("stat training license file {}: {}", f.path, files::error_text(errno)));
      // The size is compared before hashing, so a file of the wrong length is refused without
      // reading its contents.
      if (static_cast<std::uint64_t>(st.st_size) != f.size_bytes) return fail(mismatch);
      auto actual = sha256_file(resolved);
      if (!actual) return fail(actual.error());
      // The notice file must also be in the manifest's file inventory with the same digest;
      // matching the notice inventory alone is not enough.
      const auto inventoried = manifest.files.find(f.path);
      if (*actual != f.sha256 || inventoried == manifest.files.end() || inventoried->second != f.sha256)
        return fail(mismatch);
    }
  }
  return {};
}

}  // namespace training_runtime
