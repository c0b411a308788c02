/*
 * Reads, compares and writes the manifest that identifies the installed build. One field table
 * drives both reading and writing, so the two forms cannot drift apart. The sync step loads the
 * manifest from the bundled source, checks it, puts in the digests of the active helpers and hands
 * it to the atomic writer. Everything that can be refused is checked before that write, so a
 * failed check leaves the earlier file in place.
 */
#include "app/host_service/runtime_manifest.h"

#include <fmt/format.h>

#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_internal.h"
#include "app/host_service/glassport.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

using json_fields::Field;

// Absent::kept lets a manifest without sidecar_sha256 be read, leaving the map at its empty
// default. A new member must be added here to be read or written.
constexpr auto kManifest = json_fields::record<HostRuntimeManifest>(
    "HostRuntimeManifest", json_fields::Form::object, Field{"schema", &HostRuntimeManifest::schema},
    Field{"host_app_version", &HostRuntimeManifest::host_app_version},
    Field{"host_app_commit", &HostRuntimeManifest::host_app_commit},
    Field{"daemon_source_commit", &HostRuntimeManifest::daemon_source_commit},
    Field{"built_at", &HostRuntimeManifest::built_at},
    Field{"sidecar_sha256", &HostRuntimeManifest::sidecar_sha256, json_fields::Absent::kept});

}  // namespace

Result<HostRuntimeManifest> HostRuntimeManifest::from_json(const nlohmann::json& value) {
  return json_fields::read(value, kManifest);
}

Result<HostRuntimeManifest> HostRuntimeManifest::parse(std::string_view text) {
  return json_fields::parse(text, kManifest);
}

std::string HostRuntimeManifest::to_pretty() const {
  return json_text::to_pretty(json_fields::write(*this, kManifest)) + "\n";
}

bool runtime_manifest_matches(const HostRuntimeManifest& a, const HostRuntimeManifest& b) {
  // The maps are compared whole: a helper present on one side only is a mismatch, just like a
  // differing digest.
  return a.host_app_version == b.host_app_version && a.host_app_commit == b.host_app_commit &&
         a.daemon_source_commit == b.daemon_source_commit && a.sidecar_sha256 == b.sidecar_sha256;
}

Status refresh_host_runtime_manifest_at(const fs::path& target, const HostRuntimeManifest& manifest) {
  // A bare file name such as "a.json" has no parent path and is refused before anything is
  // created.
  if (!target.has_parent_path()) return fail("current Host provenance has no parent directory");
  std::error_code ec;
  files::create_private_directories(target.parent_path(), ec);
  if (ec) return fail(fmt::format("create current Host provenance directory: {}", files::error_text(ec)));
  if (auto written = files::write_atomic(target, manifest.to_pretty(), daemon_internal::plain_unique()); !written)
    return fail(fmt::format("write current Host provenance: {}", files::error_text(written.error().error)));
  return {};
}

Result<std::optional<HostRuntimeManifest>> sync_current_host_runtime_manifest() {
  const auto source = bundled_daemon_source_dir();
  // An empty optional is a success here, so callers must test the result and then the optional
  // inside it.
  if (!source) return std::optional<HostRuntimeManifest>();
  const fs::path shipped = *source / "quorl_agent" / "_host_runtime_manifest.json";
  const auto data = env::home_data_dir();
  if (!data) return fail("no $HOME");
  auto digests = glassport::active_sidecar_sha256();
  if (!digests) return fail(digests.error());
  auto text = files::read_file(shipped, files::Links::Follow);
  if (!text) return fail(fmt::format("read bundled Host provenance: {}", text.error()));
  auto manifest = HostRuntimeManifest::parse(*text);
  if (!manifest) return fail(fmt::format("parse bundled Host provenance: {}", manifest.error()));
  // Parsing demands the keys but not useful text, so a version of "" or "  " is caught here.
  // built_at is not checked.
  if (text::trim(manifest->host_app_version).empty() || text::trim(manifest->host_app_commit).empty() ||
      text::trim(manifest->daemon_source_commit).empty())
    return fail("bundled Host provenance is incomplete");
  // Replaces the shipped map instead of merging, so helper entries from the bundled file do not
  // survive.
  manifest->sidecar_sha256 = std::move(*digests);
  if (auto written = refresh_host_runtime_manifest_at(*data / std::string(kRuntimeManifestName), *manifest); !written)
    return fail(written.error());
  // Moved out only after the write succeeded, so the caller gets the same record that was written.
  return std::optional<HostRuntimeManifest>(std::move(*manifest));
}
