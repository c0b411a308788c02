#pragma once
// The MLX training runtime ("MLX Training Runner"): one pinned release under
// ~/.quorl/training/runtimes, installed from its signed runtime pack. Every check of a runtime
// folder re-hashes its manifest, every file its inventory lists, the open-source notice inventory
// and the Python interpreter, and reads the interpreter's signature. The application installs and
// checks it; it never starts it.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/runtime_pins.h"
#include "app/runtimes/runtime_install.h"
#include "common/result.h"

namespace training_runtime {

inline constexpr std::string_view kPackageId = "quorl-host-runtime-training";
inline constexpr std::string_view kPinnedRelease = runtime_pins::kTrainingRelease;
inline constexpr std::string_view kMlxLmVersion = "0.31.3";
inline constexpr std::string_view kMlxVlmVersion = "0.7.3";
inline constexpr std::string_view kPythonLine = "3.12";
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::string_view kEngine = "mlx_training";
inline constexpr std::string_view kSummaryName = runtime_pins::kTrainingName;
inline constexpr std::string_view kManifestFile = "vantor-training-runtime.json";
inline constexpr std::string_view kLicenseInventoryFile = "third-party-licenses.json";
inline constexpr std::string_view kPython = "python/bin/python3.12";
// Earlier releases whose "installed" record is kept beside the new one.
inline constexpr std::array<std::string_view, 2> kRetainedReleases = {"mlx-training-0.31.3-0.7.1-vantor.3",
                                                                      "mlx-training-0.31.3-0.6.5-vantor.2"};
inline constexpr std::size_t kMaxInventoryFiles = 100000;
// The largest manifest that inventory allows.
inline constexpr std::uint64_t kManifestLimit = runtime_install::manifest_limit(kMaxInventoryFiles);

// ---- Records -----------------------------------------------------------------------------------
// All read with the same rules: one JSON object (or an array of the values in key order), every key
// required, no key twice, unknown keys ignored.

// The pack's description, from the catalog entry's `package` value.
struct PackageManifest {
  std::string release;
  std::string archive;
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string license_inventory_sha256;
  std::uint64_t license_component_count = 0;
  std::string python_sha256;
  std::string mlx_lm_version;
  std::string mlx_vlm_version;
  std::string code_signing;
  std::string team_id;
  bool operator==(const PackageManifest&) const = default;
};
Result<PackageManifest> package_from(const nlohmann::json& value);
// Written by the table it is read by, so that a test can check each member comes back.
nlohmann::ordered_json to_json(const PackageManifest& package);

struct RuntimeDependency {
  std::string name;
  std::string normalized_name;
  std::string version;
  std::string declared_license_expression;
  std::vector<std::string> license_classifiers;
  std::uint64_t license_file_count = 0;
};

// "vantor-training-runtime.json" at the top of a runtime folder. A path listed twice in `files`
// keeps its later digest.
struct RuntimeManifest {
  std::uint32_t schema_version = 0;
  std::string release;
  std::string python_version;
  std::string mlx_lm_version;
  std::string mlx_vlm_version;
  std::string requirements_lock_sha256;
  std::string license_inventory_path;
  std::string license_inventory_sha256;
  std::uint64_t license_component_count = 0;
  std::vector<RuntimeDependency> dependencies;
  std::map<std::string, std::string> files;  // relative path -> SHA-256, walked in byte order
};
Result<RuntimeManifest> parse_runtime_manifest(std::string_view text);
nlohmann::ordered_json to_json(const RuntimeManifest& manifest);

struct LicenseFile {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct LicenseComponent {
  std::string kind;
  std::string name;
  std::string normalized_name;
  std::string version;
  std::string declared_license_expression;
  std::string license_metadata_value;
  std::string license_metadata_sha256;
  std::vector<std::string> license_classifiers;
  std::vector<LicenseFile> license_files;
  std::string metadata_sha256;
};

// "third-party-licenses.json": the open-source notices that come with the runtime.
struct LicenseInventory {
  std::uint32_t schema_version = 0;
  std::string runtime_release;
  std::string python_version;
  std::string requirements_lock_sha256;
  std::uint64_t component_count = 0;
  std::vector<LicenseComponent> components;
};
Result<LicenseInventory> parse_license_inventory(std::string_view text);
nlohmann::ordered_json to_json(const LicenseInventory& inventory);

// "runtime-status.json": every key required, `team_id` included.
struct RuntimeStatus {
  std::string engine, state, release, mlx_lm_version, mlx_vlm_version, archive_sha256, manifest_sha256, python_sha256,
      code_signing, team_id, detail;
  std::uint64_t updated_at = 0;
};
Result<RuntimeStatus> parse_runtime_status(std::string_view text);
// The record as written: pretty, keys in record order, no final line feed.
std::string status_text(const RuntimeStatus& status);

// ---- Checks ------------------------------------------------------------------------------------

using runtime_install::safe_relative;
Result<std::string> sha256_file(const std::filesystem::path& path);
// Every listed file lies inside the folder (links resolved), is a regular file and has its digest.
Status validate_file_inventory(const std::filesystem::path& dir, const RuntimeManifest& manifest);
// The notice inventory is the one the package names and describes exactly the manifest's
// dependencies, with every notice file present, of its size and digest, and inventoried.
Status validate_license_inventory(const std::filesystem::path& dir, const RuntimeManifest& manifest,
                                  const PackageManifest& package);
Status validate_codesign_metadata(std::string_view codesign_text, std::string_view expected_team);
// The whole check of a runtime folder against a package; answers its manifest.
Result<RuntimeManifest> validate_runtime(const std::filesystem::path& dir, const PackageManifest& package);

// ---- Installer ---------------------------------------------------------------------------------

// "$HOME/.quorl/training", or "no $HOME".
Result<std::filesystem::path> training_root();
// The description of the installed pinned release, rebuilt from disk; none at the first problem,
// a failure when its manifest is there but cannot be read.
Result<std::optional<PackageManifest>> installed_package(const std::filesystem::path& root);
// The pinned release and versions, a Developer ID signature of the maker's team, a safe archive path.
bool qualifies(const PackageManifest& package);
Result<std::string> install_downloaded(const std::filesystem::path& root, const std::filesystem::path& archive,
                                       const PackageManifest& package);
// Copies an "installed" record of a named earlier release to "runtime-status-{release}.json". A
// record that cannot be read or parsed is nothing to keep; only a failed copy is a failure.
Status preserve_previous_status(const std::filesystem::path& root);
// Never fails: a lost write leaves the previous record.
void write_status(const std::filesystem::path& root, std::string_view state, const PackageManifest* package,
                  std::string_view detail);
// Never fails: any problem reads as "not_installed" with the pinned release.
RuntimePackSummary current_status();

// The training step of a runtime-pack sync: nothing to download when the installed release passes
// its checks; otherwise, with a session, download, qualify and install it. Writes the status record.
Result<std::string> sync_runtime(const std::string& base, const std::optional<std::string>& token);

}  // namespace training_runtime
