#pragma once
// The host runtime manifest ("Host provenance"): which application build, which host-service source
// and which helper executables are in place on this Mac. The shipped source carries a manifest made
// at build time; after each install or update the application copies it to
// ~/.quorl/host-app-runtime-manifest.json with the digests of the active helpers put in. The host
// service reports that file back in GET /info, and an update counts as finished only when the two
// match.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

struct HostRuntimeManifest {
  std::uint8_t schema = 0;
  std::string host_app_version;
  std::string host_app_commit;
  std::string daemon_source_commit;
  std::string built_at;
  std::map<std::string, std::string> sidecar_sha256;  // helper name -> lower-case hex SHA-256

  // Strict: every key but sidecar_sha256 required, types checked, unknown keys ignored. The text
  // form also refuses a key given twice.
  static Result<HostRuntimeManifest> from_json(const nlohmann::json& value);
  static Result<HostRuntimeManifest> parse(std::string_view text);
  // The six keys in record order, two-space indentation, and one line feed at the end.
  std::string to_pretty() const;
  bool operator==(const HostRuntimeManifest&) const = default;
};

inline constexpr std::string_view kRuntimeManifestName = "host-app-runtime-manifest.json";

// The versions and the helper digests agree; schema and build time are not compared.
bool runtime_manifest_matches(const HostRuntimeManifest& a, const HostRuntimeManifest& b);

// Writes `manifest` to `target` (its folder created when missing) through a temporary file of its
// own, so that two writers at the same time never share one.
Status refresh_host_runtime_manifest_at(const std::filesystem::path& target, const HostRuntimeManifest& manifest);

// None when the application carries no host-service source (a development build); otherwise the
// shipped manifest with the digests of the active helpers, as written to ~/.quorl.
Result<std::optional<HostRuntimeManifest>> sync_current_host_runtime_manifest();
