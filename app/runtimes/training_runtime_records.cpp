// The training runtime's records: package description, runtime manifest, notice inventory and
// status record, all read by the same strict rules.
#include <fmt/format.h>

#include "app/runtimes/training_runtime.h"
#include "common/json.h"

namespace training_runtime {
namespace {

using json_text::required;
using json_text::required_texts;
using nlohmann::json;

// A member holding a sequence of records, each read by `read_one`.
template <class T>
Result<std::vector<T>> record_list(const json& object, const char* key, Result<T> (*read_one)(const json&)) {
  auto value = required<json>(object, key);
  if (!value) return fail(value.error());
  if (!value->is_array()) return fail(fmt::format("{} for `{}`", json_text::type_error(*value, "a sequence"), key));
  std::vector<T> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto one = read_one(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Result<RuntimeDependency> read_dependency(const json& value) {
  auto r = json_text::record(value, "RuntimeDependency",
                             {"name", "normalized_name", "version", "declared_license_expression",
                              "license_classifiers", "license_file_count"});
  if (!r) return fail(r.error());
  RuntimeDependency d;
  if (auto texts = required_texts(*r, {{"name", &d.name},
                                       {"normalized_name", &d.normalized_name},
                                       {"version", &d.version},
                                       {"declared_license_expression", &d.declared_license_expression}});
      !texts)
    return fail(texts.error());
  auto classifiers = required<std::vector<std::string>>(*r, "license_classifiers");
  if (!classifiers) return fail(classifiers.error());
  d.license_classifiers = std::move(*classifiers);
  auto count = required<std::uint64_t>(*r, "license_file_count");
  if (!count) return fail(count.error());
  d.license_file_count = *count;
  return d;
}

Result<LicenseFile> read_license_file(const json& value) {
  auto r = json_text::record(value, "LicenseFile", {"path", "sha256", "size_bytes"});
  if (!r) return fail(r.error());
  LicenseFile f;
  if (auto texts = required_texts(*r, {{"path", &f.path}, {"sha256", &f.sha256}}); !texts) return fail(texts.error());
  auto size = required<std::uint64_t>(*r, "size_bytes");
  if (!size) return fail(size.error());
  f.size_bytes = *size;
  return f;
}

Result<LicenseComponent> read_component(const json& value) {
  auto r = json_text::record(
      value, "LicenseComponent",
      {"kind", "name", "normalized_name", "version", "declared_license_expression", "license_metadata_value",
       "license_metadata_sha256", "license_classifiers", "license_files", "metadata_sha256"});
  if (!r) return fail(r.error());
  LicenseComponent c;
  if (auto texts = required_texts(*r, {{"kind", &c.kind},
                                       {"name", &c.name},
                                       {"normalized_name", &c.normalized_name},
                                       {"version", &c.version},
                                       {"declared_license_expression", &c.declared_license_expression},
                                       {"license_metadata_value", &c.license_metadata_value},
                                       {"license_metadata_sha256", &c.license_metadata_sha256},
                                       {"metadata_sha256", &c.metadata_sha256}});
      !texts)
    return fail(texts.error());
  auto classifiers = required<std::vector<std::string>>(*r, "license_classifiers");
  if (!classifiers) return fail(classifiers.error());
  c.license_classifiers = std::move(*classifiers);
  auto files = record_list<LicenseFile>(*r, "license_files", &read_license_file);
  if (!files) return fail(files.error());
  c.license_files = std::move(*files);
  return c;
}

}  // namespace

Result<PackageManifest> package_from(const json& value) {
  auto r = json_text::record(
      value, "PackageManifest",
      {"release", "archive", "archive_sha256", "manifest_sha256", "license_inventory_sha256", "license_component_count",
       "python_sha256", "mlx_lm_version", "mlx_vlm_version", "code_signing", "team_id"});
  if (!r) return fail(r.error());
  PackageManifest p;
  if (auto texts = required_texts(*r, {{"release", &p.release},
                                       {"archive", &p.archive},
                                       {"archive_sha256", &p.archive_sha256},
                                       {"manifest_sha256", &p.manifest_sha256},
                                       {"license_inventory_sha256", &p.license_inventory_sha256},
                                       {"python_sha256", &p.python_sha256},
                                       {"mlx_lm_version", &p.mlx_lm_version},
                                       {"mlx_vlm_version", &p.mlx_vlm_version},
                                       {"code_signing", &p.code_signing},
                                       {"team_id", &p.team_id}});
      !texts)
    return fail(texts.error());
  auto count = required<std::uint64_t>(*r, "license_component_count");
  if (!count) return fail(count.error());
  p.license_component_count = *count;
  return p;
}

Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
  // The file inventory is a map: a path given twice keeps its later digest.
  auto value = json_text::parse(text, {.later_key_wins_in = {{"files"}}});
  if (!value) return fail(value.error());
  auto r = json_text::record(
      *value, "RuntimeManifest",
      {"schema_version", "release", "python_version", "mlx_lm_version", "mlx_vlm_version", "requirements_lock_sha256",
       "license_inventory_path", "license_inventory_sha256", "license_component_count", "dependencies", "files"});
  if (!r) return fail(r.error());
  RuntimeManifest m;
  auto schema = required<std::uint32_t>(*r, "schema_version");
  if (!schema) return fail(schema.error());
  m.schema_version = *schema;
  if (auto texts = required_texts(*r, {{"release", &m.release},
                                       {"python_version", &m.python_version},
                                       {"mlx_lm_version", &m.mlx_lm_version},
                                       {"mlx_vlm_version", &m.mlx_vlm_version},
                                       {"requirements_lock_sha256", &m.requirements_lock_sha256},
                                       {"license_inventory_path", &m.license_inventory_path},
                                       {"license_inventory_sha256", &m.license_inventory_sha256}});
      !texts)
    return fail(texts.error());
  auto count = required<std::uint64_t>(*r, "license_component_count");
  if (!count) return fail(count.error());
  m.license_component_count = *count;
  auto dependencies = record_list<RuntimeDependency>(*r, "dependencies", &read_dependency);
  if (!dependencies) return fail(dependencies.error());
  m.dependencies = std::move(*dependencies);
  auto files = required<std::map<std::string, std::string>>(*r, "files");
  if (!files) return fail(files.error());
  m.files = std::move(*files);
  return m;
}

Result<LicenseInventory> parse_license_inventory(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  auto r = json_text::record(*value, "LicenseInventory",
                             {"schema_version", "runtime_release", "python_version", "requirements_lock_sha256",
                              "component_count", "components"});
  if (!r) return fail(r.error());
  LicenseInventory inv;
  auto schema = required<std::uint32_t>(*r, "schema_version");
  if (!schema) return fail(schema.error());
  inv.schema_version = *schema;
  if (auto texts = required_texts(*r, {{"runtime_release", &inv.runtime_release},
                                       {"python_version", &inv.python_version},
                                       {"requirements_lock_sha256", &inv.requirements_lock_sha256}});
      !texts)
    return fail(texts.error());
  auto count = required<std::uint64_t>(*r, "component_count");
  if (!count) return fail(count.error());
  inv.component_count = *count;
  auto components = record_list<LicenseComponent>(*r, "components", &read_component);
  if (!components) return fail(components.error());
  inv.components = std::move(*components);
  return inv;
}

Result<RuntimeStatus> parse_runtime_status(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  auto r = json_text::record(*value, "RuntimeStatus",
                             {"engine", "state", "release", "mlx_lm_version", "mlx_vlm_version", "archive_sha256",
                              "manifest_sha256", "python_sha256", "code_signing", "team_id", "detail", "updated_at"});
  if (!r) return fail(r.error());
  RuntimeStatus s;
  if (auto texts = required_texts(*r, {{"engine", &s.engine},
                                       {"state", &s.state},
                                       {"release", &s.release},
                                       {"mlx_lm_version", &s.mlx_lm_version},
                                       {"mlx_vlm_version", &s.mlx_vlm_version},
                                       {"archive_sha256", &s.archive_sha256},
                                       {"manifest_sha256", &s.manifest_sha256},
                                       {"python_sha256", &s.python_sha256},
                                       {"code_signing", &s.code_signing},
                                       {"team_id", &s.team_id},
                                       {"detail", &s.detail}});
      !texts)
    return fail(texts.error());
  auto at = required<std::uint64_t>(*r, "updated_at");
  if (!at) return fail(at.error());
  s.updated_at = *at;
  return s;
}

std::string status_text(const RuntimeStatus& s) {
  nlohmann::ordered_json out;
  out["engine"] = s.engine;
  out["state"] = s.state;
  out["release"] = s.release;
  out["mlx_lm_version"] = s.mlx_lm_version;
  out["mlx_vlm_version"] = s.mlx_vlm_version;
  out["archive_sha256"] = s.archive_sha256;
  out["manifest_sha256"] = s.manifest_sha256;
  out["python_sha256"] = s.python_sha256;
  out["code_signing"] = s.code_signing;
  out["team_id"] = s.team_id;
  out["detail"] = s.detail;
  out["updated_at"] = s.updated_at;
  return json_text::to_pretty(out);
}

}  // namespace training_runtime
