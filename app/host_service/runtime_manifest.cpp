#include "app/host_service/runtime_manifest.h"

#include <fmt/format.h>

#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_internal.h"
#include "app/host_service/glassport.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

template <class T>
Result<T> required(Result<std::optional<T>> value, std::string_view key) {
  if (!value) return fail(value.error());
  if (!*value) return fail(fmt::format("missing field `{}`", key));
  return std::move(**value);
}

Result<std::string> required_string(const nlohmann::json& object, std::string_view key) {
  return required(json_text::member<std::string>(object, key), key);
}

}  // namespace

Result<HostRuntimeManifest> HostRuntimeManifest::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json_text::type_error(value, "struct HostRuntimeManifest"));
  HostRuntimeManifest m;
  auto schema = required(json_text::member<nlohmann::json>(value, "schema"), "schema");
  if (!schema) return fail(schema.error());
  auto schema_number = json_text::as_unsigned(*schema, 255, "u8");
  if (!schema_number) return fail(fmt::format("{} for `schema`", schema_number.error()));
  m.schema = static_cast<std::uint8_t>(*schema_number);
  for (auto [key, field] :
       {std::pair{"host_app_version", &m.host_app_version}, std::pair{"host_app_commit", &m.host_app_commit},
        std::pair{"daemon_source_commit", &m.daemon_source_commit}, std::pair{"built_at", &m.built_at}}) {
    auto text = required_string(value, key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  auto digests = json_text::member<nlohmann::json>(value, "sidecar_sha256");
  if (!digests) return fail(digests.error());
  if (*digests) {
    if (!(*digests)->is_object()) return fail(json_text::type_error(**digests, "a map") + " for `sidecar_sha256`");
    for (const auto& [name, digest] : (*digests)->items()) {
      auto text = json_text::as_string(digest);
      if (!text) return fail(fmt::format("{} for `sidecar_sha256`", text.error()));
      m.sidecar_sha256.emplace(name, std::move(*text));
    }
  }
  return m;
}

Result<HostRuntimeManifest> HostRuntimeManifest::parse(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  return from_json(*value);
}

std::string HostRuntimeManifest::to_pretty() const {
  nlohmann::ordered_json j;
  j["schema"] = schema;
  j["host_app_version"] = host_app_version;
  j["host_app_commit"] = host_app_commit;
  j["daemon_source_commit"] = daemon_source_commit;
  j["built_at"] = built_at;
  j["sidecar_sha256"] = nlohmann::ordered_json::object();
  for (const auto& [name, digest] : sidecar_sha256) j["sidecar_sha256"][name] = digest;
  return json_text::to_pretty(j) + "\n";
}

bool runtime_manifest_matches(const HostRuntimeManifest& a, const HostRuntimeManifest& b) {
  return a.host_app_version == b.host_app_version && a.host_app_commit == b.host_app_commit &&
         a.daemon_source_commit == b.daemon_source_commit && a.sidecar_sha256 == b.sidecar_sha256;
}

Status refresh_host_runtime_manifest_at(const fs::path& target, const HostRuntimeManifest& manifest) {
  if (!target.has_parent_path()) return fail("current Host provenance has no parent directory");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(fmt::format("create current Host provenance directory: {}", files::error_text(ec)));
  if (auto written = files::write_atomic(target, manifest.to_pretty(), daemon_internal::plain_unique()); !written)
    return fail(fmt::format("write current Host provenance: {}", files::error_text(written.error().error)));
  return {};
}

Result<std::optional<HostRuntimeManifest>> sync_current_host_runtime_manifest() {
  const auto source = bundled_daemon_source_dir();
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
  if (text::trim(manifest->host_app_version).empty() || text::trim(manifest->host_app_commit).empty() ||
      text::trim(manifest->daemon_source_commit).empty())
    return fail("bundled Host provenance is incomplete");
  manifest->sidecar_sha256 = std::move(*digests);
  if (auto written = refresh_host_runtime_manifest_at(*data / std::string(kRuntimeManifestName), *manifest); !written)
    return fail(written.error());
  return std::optional<HostRuntimeManifest>(std::move(*manifest));
}
