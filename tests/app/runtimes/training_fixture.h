/*
 * Builds a small, self-consistent runtime in memory, so that a test can spoil one value while the
 * rest still agrees. Digests are worked out from the inside: the text of the notice inventory is
 * hashed into the manifest, and the text of the manifest into the package description, which fixes
 * the order of steps in members(). write() puts the result in a folder and archive() packs it as a
 * tar; both go through members(), so both hold the same bytes. Each change hook runs when its
 * record is complete but not yet turned into text.
 */
#pragma once
// A training runtime as a pack holds it: manifest, notice inventory, interpreter and a few files,
// with the package description that names their digests. Tests change the records before they are
// written to see one rule fail.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/runtimes/training_runtime.h"
#include "common/build_constants.h"
#include "tests/app/runtimes/pack_fixture.h"
#include "tests/fakes/tar_builder.h"
#include "tests/support/temp_dir.h"

namespace runtimes_test {

struct TrainingRuntime {
  using json = nlohmann::json;

  // inventory() looks up licenses/<normalized_name>/LICENSE with at(), which throws on an absent
  // path, so a new dependency needs its notice file here too. members() and write() need the
  // interpreter entry in the same way.
  std::map<std::string, std::string> files = {
      {"python/bin/python3.12", "#!/usr/bin/env python3.12\n"},
      {"lib/mlx_lm/__init__.py", "VERSION = '0.31.3'\n"},
      {"licenses/mlx-lm/LICENSE", "MIT License\n"},
      {"licenses/mlx-vlm/LICENSE", "MIT License, vlm\n"},
  };
  // Feeds both the manifest and the notice inventory. The second entry has neither a license
  // expression nor a classifier, so its one notice file is all the evidence it has.
  json dependencies = json::array({
      {{"name", "MLX-LM"},
       {"normalized_name", "mlx-lm"},
       {"version", "0.31.3"},
       {"declared_license_expression", "MIT"},
       {"license_classifiers", {"License :: OSI Approved :: MIT License"}},
       {"license_file_count", 1}},
      {{"name", "mlx_vlm"},
       {"normalized_name", "mlx-vlm"},
       {"version", "0.7.3"},
       {"declared_license_expression", ""},
       {"license_classifiers", json::array()},
       {"license_file_count", 1}},
  });
  // Goes into both the manifest and the inventory, which therefore agree on it unless a hook
  // changes one side.
  std::string lock_digest = std::string(64, 'a');
  // Applied to the records just before they are written.
  std::function<void(json& inventory)> change_inventory = [](json&) {};
  // The manifest is hashed after this hook, so the package description still matches a changed
  // manifest and a test gets past the digest check to the rule it is after.
  std::function<void(json& manifest)> change_manifest = [](json&) {};
  // Runs last with nothing recomputed after it, so a value changed here disagrees with the files.
  std::function<void(json& package)> change_package = [](json&) {};

  // The notice inventory, matching `dependencies`.
  json inventory() const {
    json components = json::array();
    for (const auto& d : dependencies) {
      const std::string license = "licenses/" + d["normalized_name"].get<std::string>() + "/LICENSE";
      const auto content = files.at(license);
      // The innermost extra braces make license_files an array holding one object. Digest and size
      // come from the same content that members() hands out.
      components.push_back(
          {{"kind", "python-distribution"},
           {"name", d["name"]},
           {"normalized_name", d["normalized_name"]},
           {"version", d["version"]},
           {"declared_license_expression", d["declared_license_expression"]},
           {"license_metadata_value", ""},
           {"license_metadata_sha256", ""},
           {"license_classifiers", d["license_classifiers"]},
           {"license_files", {{{"path", license}, {"sha256", sha256_of(content)}, {"size_bytes", content.size()}}}},
           {"metadata_sha256", std::string(64, 'd')}});
    }
    json out = {{"schema_version", 1},
                {"runtime_release", training_runtime::kPinnedRelease},
                {"python_version", "3.12.4"},
                {"requirements_lock_sha256", lock_digest},
                {"component_count", components.size()},
                {"components", components}};
    // component_count is already set here, so a hook that drops components has to correct the
    // count itself.
    change_inventory(out);
    return out;
  }

  struct Written {
    std::string manifest_text;
    std::string inventory_text;
    json package;  // archive_sha256 empty and no archive_bytes: the catalog adds them
  };

  // Every file of the runtime, by path relative to its top.
  std::map<std::string, std::string> members(Written* out = nullptr) const {
    // The inventory is added before the digests are taken and is thus listed in `files`; the
    // manifest is added after, since it cannot hold its own digest.
    std::map<std::string, std::string> all = files;
    const std::string inventory_text = inventory().dump(2);
    all[std::string(training_runtime::kLicenseInventoryFile)] = inventory_text;
    json inventoried = json::object();
    for (const auto& [path, content] : all) inventoried[path] = sha256_of(content);
    json manifest = {{"schema_version", 1},
                     {"release", training_runtime::kPinnedRelease},
                     {"python_version", "3.12"},
                     {"mlx_lm_version", "0.31.3"},
                     {"mlx_vlm_version", "0.7.3"},
                     {"requirements_lock_sha256", lock_digest},
                     {"license_inventory_path", training_runtime::kLicenseInventoryFile},
                     {"license_inventory_sha256", sha256_of(inventory_text)},
                     {"license_component_count", dependencies.size()},
                     {"dependencies", dependencies},
                     {"files", inventoried}};
    change_manifest(manifest);
    const std::string manifest_text = manifest.dump(2);
    all[std::string(training_runtime::kManifestFile)] = manifest_text;
    if (out != nullptr) {
      // The inventory digest is copied from the manifest as changed by its hook, so the two stay
      // equal. Versions and component count do not follow such a change.
      json package = {{"release", training_runtime::kPinnedRelease},
                      {"archive", "runtimes/mlx-training.tar.gz"},
                      {"archive_sha256", ""},
                      {"manifest_sha256", sha256_of(manifest_text)},
                      {"license_inventory_sha256", manifest["license_inventory_sha256"]},
                      {"license_component_count", dependencies.size()},
                      {"python_sha256", sha256_of(files.at("python/bin/python3.12"))},
                      {"mlx_lm_version", "0.31.3"},
                      {"mlx_vlm_version", "0.7.3"},
                      {"code_signing", "developer_id"},
                      {"team_id", build_constants::team_id()}};
      change_package(package);
      *out = {manifest_text, inventory_text, package};
    }
    return all;
  }

  // Writes the runtime into `dir`; answers its description (with archive_sha256 left empty).
  json write(const std::filesystem::path& dir) const {
    Written w;
    // members(&w) is evaluated once, before the first pass, so w is filled even though the loop
    // only uses the map. Files already in `dir` under other names are left there.
    for (const auto& [path, content] : members(&w)) test_support::write_text(dir / path, content);
    std::filesystem::permissions(dir / "python/bin/python3.12", std::filesystem::perms(0755));
    return w.package;
  }

  // The runtime as a pack's archive, and its description.
  std::pair<std::string, json> archive() const {
    Written w;
    fakes::TarBuilder tar;
    // python/bin/python3.12 gets 0755, licenses/mlx-lm/LICENSE gets 0644.
    for (const auto& [path, content] : members(&w)) tar.file(path, content, path.starts_with("python/") ? 0755 : 0644);
    return {tar.bytes(), w.package};
  }
};

}  // namespace runtimes_test
