#pragma once
// Cell runtimes as the installer sees them: a folder with its manifest and file inventory, the
// package metadata that vouches for it, its archive, and a codesign stand-in that signs it.
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cell/cell_runtime.h"
#include "app/runtimes/runtime_pack.h"
#include "common/build_constants.h"
#include "common/crypto.h"
#include "tests/fakes/tar_builder.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/temp_dir.h"

namespace cell_runtime_test {

inline std::string sha256_of(std::string_view bytes) { return crypto::sha256_hex(bytes); }

// What `codesign -d --verbose=4` prints for a hardened interpreter of `team`.
inline std::string signed_by(const std::string& team) {
  return "Executable=/x/python3.12\nIdentifier=org.python.python\nCodeDirectory v=20500 size=9 "
         "flags=0x10000(runtime) hashes=1+7\nAuthority=Developer ID Application\nTeamIdentifier=" +
         team + "\n";
}

struct Runtime {
  std::map<std::string, std::string> files{
      {"python/bin/python3.12", "#!/bin/sh\necho python\n"},
      {"python/bin/python3", "#!/bin/sh\nexec python3.12 \"$@\"\n"},
      {"app/coordinator/__init__.py", "print('cell')\n"},
  };
  nlohmann::json manifest;  // filled by `complete` unless a test set it

  // The manifest of these files as the pack builder writes it.
  nlohmann::json proper_manifest() const {
    nlohmann::json inventory = nlohmann::json::object();
    for (const auto& [name, content] : files) inventory[name] = sha256_of(content);
    return {{"schema_version", 1},
            {"release", std::string(cell_runtime::kRelease)},
            {"coordinator_revision", std::string(cell_runtime::kCoordinatorRevision)},
            {"coordinator_schema_version", std::string(cell_runtime::kCoordinatorSchemaVersion)},
            {"python_version", "3.12.11"},
            {"requirements_lock_sha256", std::string(64, 'b')},
            {"role", "cell"},
            {"conformance", cell_runtime::kConformance},
            {"entrypoint", cell_runtime::kEntrypoint},
            {"files", inventory}};
  }
  std::string manifest_text() const { return (manifest.is_null() ? proper_manifest() : manifest).dump(2); }

  // The package metadata that vouches for this runtime.
  nlohmann::json package() const {
    return {{"release", std::string(cell_runtime::kRelease)},
            {"archive", "cell-runtime.tar.gz"},
            {"archive_sha256", std::string(64, 'a')},
            {"manifest_sha256", sha256_of(manifest_text())},
            {"python_sha256", sha256_of(files.at("python/bin/python3.12"))},
            {"coordinator_revision", std::string(cell_runtime::kCoordinatorRevision)},
            {"coordinator_schema_version", std::string(cell_runtime::kCoordinatorSchemaVersion)},
            {"code_signing", "developer_id"},
            {"team_id", build_constants::team_id()},
            {"platform", "darwin-aarch64"}};
  }
  cell_runtime::PackageManifest package_manifest() const { return *cell_runtime::package_from_json(package()); }

  void write(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    test_support::write_text(folder / cell_runtime::kManifestFile, manifest_text());
    for (const auto& [name, content] : files) test_support::write_text(folder / name, content);
  }
  // The archive as the pack holds it: the top folder "./", folders with a trailing "/".
  std::string archive() const {
    fakes::TarBuilder tar;
    tar.dir("./");
    for (const char* dir : {"./app/", "./app/coordinator/", "./python/", "./python/bin/"}) tar.dir(dir);
    tar.file("./" + std::string(cell_runtime::kManifestFile), manifest_text());
    for (const auto& [name, content] : files) tar.file("./" + name, content, 0755);
    return tar.bytes();
  }
};

// A test home whose codesign signs every interpreter for the built-in team.
class RuntimeTest : public test_support::TempHomeTest {
 protected:
  RuntimeTest() { tools.answer("codesign", "", 0, signed_by(build_constants::team_id())); }
  std::filesystem::path cells() const { return home() / ".quorl" / "cells"; }
  std::filesystem::path runtimes() const { return cells() / "runtimes"; }
  std::filesystem::path target() const { return runtimes() / std::string(cell_runtime::kRelease); }
  std::filesystem::path rollback() const { return runtimes() / (std::string(cell_runtime::kRelease) + ".previous"); }
  std::filesystem::path archive_file(const Runtime& runtime, const std::string& name = "pack.tar.gz") const {
    const auto path = home() / name;
    test_support::write_text(path, runtime.archive());
    return path;
  }

  fakes::ToolScenario tools{home() / "tools"};
};

}  // namespace cell_runtime_test
