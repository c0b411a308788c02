#pragma once
// The pinned, signed Cell runtime: its identity, its records under the Cell root, the checks an
// archive and an unpacked runtime must pass, and the installer that keeps one verified copy active
// (with one rollback copy) behind the `runtimes/current` and `runtimes/previous` links.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/foundation/runtime_pins.h"
#include "app/runtimes/runtime_install.h"
#include "common/result.h"

namespace cell_runtime {

// ---- pinned identity ---------------------------------------------------------------------------

inline constexpr std::string_view kPackageId = "quorl-host-runtime-cell";
inline constexpr std::string_view kRelease = runtime_pins::kCellRelease;
inline constexpr std::string_view kCoordinatorRevision = runtime_pins::kCellCoordinatorRevision;
inline constexpr std::string_view kCoordinatorSchemaVersion = runtime_pins::kCellCoordinatorSchemaVersion;
inline constexpr std::string_view kPythonVersion = "3.12.11";
inline constexpr std::uint32_t kManifestSchema = 1;
inline constexpr std::string_view kRole = "cell";
inline constexpr std::string_view kPlatform = "darwin-aarch64";
inline constexpr std::string_view kSummaryName = runtime_pins::kCellName;
inline constexpr std::string_view kManifestFile = "vantor-cell-runtime.json";
inline constexpr std::string_view kInterpreter = "python/bin/python3.12";
inline constexpr std::string_view kSignInDetail = "Sign in to install the private Customer Cell runtime.";
inline const std::vector<std::string> kEntrypoint = {"python/bin/python3", "-m", "coordinator"};
inline const std::vector<std::string> kConformance = {
    "single_tenant_data_home", "cell_local_identity", "generation_fencing",       "encrypted_backup_v1",
    "relay_http_v1",           "relay_websocket_v1",  "software_release_fetch_v1"};
inline constexpr std::size_t kMaxNames = 250'000;
inline constexpr std::size_t kMaxNameBytes = 4096;
// The largest manifest the inventory allows.
inline constexpr std::uint64_t kManifestLimit = runtime_install::manifest_limit(kMaxNames);

// ---- records -----------------------------------------------------------------------------------

struct RuntimeStatus {
  std::string state;
  std::string release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string python_sha256;
  std::string code_signing;
  std::string team_id;
  std::string detail;
  std::uint64_t updated_at = 0;
  bool operator==(const RuntimeStatus&) const = default;
};

struct RuntimeManifest {
  std::uint32_t schema_version = 0;
  std::string release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string python_version;
  std::string requirements_lock_sha256;
  std::string role;
  std::vector<std::string> conformance;
  std::vector<std::string> entrypoint;
  std::map<std::string, std::string> files;  // byte order
  bool operator==(const RuntimeManifest&) const = default;
};

struct PackageManifest {
  std::string release;
  std::string archive;
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string python_sha256;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string code_signing;
  std::string team_id;
  std::string platform;  // empty when the catalog leaves it out
  bool operator==(const PackageManifest&) const = default;
};

Result<RuntimeStatus> status_from_json(std::string_view text);
// Pretty, two-space indent, keys in record order, no final line feed.
std::string status_to_json(const RuntimeStatus& status);
Result<RuntimeManifest> manifest_from_json(std::string_view text);
Result<PackageManifest> package_from_json(const nlohmann::json& value);
// Written by the table it is read by, so that a test can check each member comes back.
nlohmann::ordered_json to_json(const RuntimeManifest& manifest);
nlohmann::ordered_json to_json(const PackageManifest& package);

// ---- status ------------------------------------------------------------------------------------

Result<std::filesystem::path> cell_root();               // $HOME/.quorl/cells, or "no $HOME"
Result<std::filesystem::path> installed_runtime_root();  // the `runtimes/current` link itself
RuntimePackSummary current_status();                     // never fails: "not_installed" instead
// Best effort: a failed write leaves the previous record in place and is not reported.
void write_status(const std::filesystem::path& root, std::string_view state, const PackageManifest* package,
                  std::string_view detail);

// ---- archive and runtime checks ----------------------------------------------------------------

Result<std::string> sha256_file(const std::filesystem::path& path);
using runtime_install::safe_relative;
Status preflight_archive(const std::filesystem::path& archive);
Result<RuntimeManifest> validate_runtime(const std::filesystem::path& folder, const PackageManifest& package);
Status validate_file_inventory(const std::filesystem::path& folder, const RuntimeManifest& manifest);
Status validate_codesign_metadata(std::string_view codesign_text, std::string_view expected_team);

// ---- installation ------------------------------------------------------------------------------

// Makes the pinned runtime present, verified and active. One install at a time in this process:
// the staging folder, staged links and status temporary file are named by the process id only.
Result<std::string> sync_runtime(const std::string& base, const std::optional<std::string>& token);
// None when there is no verified copy to rebuild from; a failure when its manifest is there but
// cannot be read.
Result<std::optional<PackageManifest>> installed_package(const std::filesystem::path& root);
Result<std::string> install_downloaded(const std::filesystem::path& root, const std::filesystem::path& archive,
                                       const PackageManifest& package);
Status activate_runtime_links(const std::filesystem::path& runtimes, const std::filesystem::path& current,
                              const std::optional<std::filesystem::path>& previous);
// Renames go through runtime_install's seam, as the staged install's do.
Status replace_runtime_link(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace cell_runtime
