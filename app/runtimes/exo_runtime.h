#pragma once
// The exo private-inference runtime: one pinned release installed from its signed runtime pack
// under ~/.quorl/llama/engines/exo, checked on every sync (manifest, digest, signature, execute
// bit) and reported through its status record. The application installs and checks it; it never
// starts it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/runtime_pins.h"
#include "app/runtimes/runtime_install.h"
#include "common/result.h"

namespace exo_runtime {

inline constexpr std::string_view kPinnedRelease = runtime_pins::kExoRelease;
inline constexpr std::string_view kPackageId = "quorl-host-runtime-exo";
inline constexpr std::string_view kManifestFile = "vantor-exo-runtime.json";
inline constexpr std::string_view kExecutable = "exo";
inline constexpr std::string_view kEngine = "exo_mlx";
inline constexpr std::string_view kSummaryName = runtime_pins::kExoName;

// The pack's package description (six texts, all required).
struct PackageManifest {
  std::string release;
  std::string archive;
  std::string archive_sha256;
  std::string runtime_sha256;
  std::string code_signing;
  std::string team_id;
  bool operator==(const PackageManifest&) const = default;
};
Result<PackageManifest> package_from(const nlohmann::json& value);
// Written by the table it is read by, so that a test can check each member comes back.
nlohmann::ordered_json to_json(const PackageManifest& package);

// "vantor-exo-runtime.json" at the top of a runtime folder.
struct RuntimeManifest {
  std::string release;
  std::string runtime_sha256;
};
Result<RuntimeManifest> parse_runtime_manifest(std::string_view text);
nlohmann::ordered_json to_json(const RuntimeManifest& manifest);

// "runtime-status.json"; every key required but `team_id` (empty when absent).
struct RuntimeStatus {
  std::string engine, state, release, archive_sha256, runtime_sha256, code_signing, team_id, detail;
  std::uint64_t updated_at = 0;
};
Result<RuntimeStatus> parse_runtime_status(std::string_view text);
// The record as written: pretty, keys in record order, no final line feed.
std::string status_text(const RuntimeStatus& status);

// "$HOME/.quorl/llama/engines/exo", or "no $HOME".
Result<std::filesystem::path> engine_root();
Result<std::string> sha256_file(const std::filesystem::path& path);
Status validate_codesign_metadata(std::string_view codesign_text, std::string_view expected_team);
Status validate_runtime(const std::filesystem::path& folder, std::string_view expected_sha256,
                        std::string_view expected_team);
// Runtime validation of an installed folder against a package; answers the manifest's digest.
Result<std::string> validate_installed_runtime(const std::filesystem::path& folder, const PackageManifest& package);
// The description of the active pinned release, rebuilt from disk; none at the first problem, a
// failure when its manifest is there but cannot be read.
Result<std::optional<PackageManifest>> installed_package(const std::filesystem::path& root);
// The pinned release, a Developer ID signature of the maker's team, a plain archive name.
bool qualifies(const PackageManifest& package);
Result<std::string> install_downloaded(const std::filesystem::path& root, const std::filesystem::path& archive,
                                       const PackageManifest& package);
// Never fails: a lost write leaves the previous record.
void write_status(const std::filesystem::path& root, std::string_view state, const PackageManifest* package,
                  std::string_view detail);
// Never fails: any problem reads as "not_installed" with the pinned release.
RuntimePackSummary current_status();

// The inference step of a runtime-pack sync: nothing to do when the active release passes its
// checks; otherwise, with a session, download, qualify and install it. Writes the status record.
Result<std::string> sync_runtime(const std::string& base, const std::optional<std::string>& token);

}  // namespace exo_runtime
