// The training runtime's records: package description, runtime manifest, notice inventory and
// status record, all read by the same strict rules.
#include <fmt/format.h>

#include "app/runtimes/training_runtime.h"
#include "common/json.h"

namespace training_runtime {
namespace {

using nlohmann::json;
using runtime_install::RecordReader;

constexpr std::uint64_t kU32 = 0xFFFFFFFFull;

// Reads the text fields named in `fields` (index in key order, key, destination).
struct TextField {
  std::size_t index;
  const char* key;
  std::string* into;
};

Status read_texts(const RecordReader& r, std::initializer_list<TextField> fields) {
  for (const auto& f : fields) {
    auto value = r.text(f.index, f.key);
    if (!value) return fail(value.error());
    *f.into = std::move(*value);
  }
  return {};
}

Result<std::vector<std::string>> read_text_list(const RecordReader& r, std::size_t index, const char* key) {
  auto value = r.any(index, key);
  if (!value) return fail(value.error());
  if (!value->is_array()) return fail(fmt::format("{} for `{}`", json_text::type_error(*value, "a sequence"), key));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto text = json_text::as_string(item);
    if (!text) return fail(fmt::format("{} for `{}`", text.error(), key));
    out.push_back(std::move(*text));
  }
  return out;
}

template <class T>
Result<std::vector<T>> read_record_list(const RecordReader& r, std::size_t index, const char* key,
                                        Result<T> (*read_one)(const json&)) {
  auto value = r.any(index, key);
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
  const RecordReader r(value, "RuntimeDependency", 6, true);
  if (auto form = r.form(); !form) return fail(form.error());
  RuntimeDependency d;
  if (auto texts = read_texts(r, {{0, "name", &d.name},
                                  {1, "normalized_name", &d.normalized_name},
                                  {2, "version", &d.version},
                                  {3, "declared_license_expression", &d.declared_license_expression}});
      !texts)
    return fail(texts.error());
  auto classifiers = read_text_list(r, 4, "license_classifiers");
  if (!classifiers) return fail(classifiers.error());
  d.license_classifiers = std::move(*classifiers);
  auto count = r.count(5, "license_file_count");
  if (!count) return fail(count.error());
  d.license_file_count = *count;
  return d;
}

Result<LicenseFile> read_license_file(const json& value) {
  const RecordReader r(value, "LicenseFile", 3, true);
  if (auto form = r.form(); !form) return fail(form.error());
  LicenseFile f;
  if (auto texts = read_texts(r, {{0, "path", &f.path}, {1, "sha256", &f.sha256}}); !texts) return fail(texts.error());
  auto size = r.count(2, "size_bytes");
  if (!size) return fail(size.error());
  f.size_bytes = *size;
  return f;
}

Result<LicenseComponent> read_component(const json& value) {
  const RecordReader r(value, "LicenseComponent", 10, true);
  if (auto form = r.form(); !form) return fail(form.error());
  LicenseComponent c;
  if (auto texts = read_texts(r, {{0, "kind", &c.kind},
                                  {1, "name", &c.name},
                                  {2, "normalized_name", &c.normalized_name},
                                  {3, "version", &c.version},
                                  {4, "declared_license_expression", &c.declared_license_expression},
                                  {5, "license_metadata_value", &c.license_metadata_value},
                                  {6, "license_metadata_sha256", &c.license_metadata_sha256},
                                  {9, "metadata_sha256", &c.metadata_sha256}});
      !texts)
    return fail(texts.error());
  auto classifiers = read_text_list(r, 7, "license_classifiers");
  if (!classifiers) return fail(classifiers.error());
  c.license_classifiers = std::move(*classifiers);
  auto files = read_record_list<LicenseFile>(r, 8, "license_files", &read_license_file);
  if (!files) return fail(files.error());
  c.license_files = std::move(*files);
  return c;
}

// The top of a record: one object, or an array of the values in key order.
Result<json> parse_record(std::string_view text, json_text::ParseOptions options = {}) {
  auto value = json_text::parse(text, std::move(options));
  if (!value) return fail(value.error());
  return value;
}

}  // namespace

Result<PackageManifest> package_from(const json& value) {
  const RecordReader r(value, "PackageManifest", 11, true);
  if (auto form = r.form(); !form) return fail(form.error());
  PackageManifest p;
  if (auto texts = read_texts(r, {{0, "release", &p.release},
                                  {1, "archive", &p.archive},
                                  {2, "archive_sha256", &p.archive_sha256},
                                  {3, "manifest_sha256", &p.manifest_sha256},
                                  {4, "license_inventory_sha256", &p.license_inventory_sha256},
                                  {6, "python_sha256", &p.python_sha256},
                                  {7, "mlx_lm_version", &p.mlx_lm_version},
                                  {8, "mlx_vlm_version", &p.mlx_vlm_version},
                                  {9, "code_signing", &p.code_signing},
                                  {10, "team_id", &p.team_id}});
      !texts)
    return fail(texts.error());
  auto count = r.count(5, "license_component_count");
  if (!count) return fail(count.error());
  p.license_component_count = *count;
  return p;
}

Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
  // The file inventory is a map: a path given twice keeps its later digest.
  auto value = parse_record(text, {.later_key_wins_in = {{"files"}}});
  if (!value) return fail(value.error());
  const RecordReader r(*value, "RuntimeManifest", 11, true);
  if (auto form = r.form(); !form) return fail(form.error());
  RuntimeManifest m;
  auto schema = r.count(0, "schema_version", kU32, "u32");
  if (!schema) return fail(schema.error());
  m.schema_version = static_cast<std::uint32_t>(*schema);
  if (auto texts = read_texts(r, {{1, "release", &m.release},
                                  {2, "python_version", &m.python_version},
                                  {3, "mlx_lm_version", &m.mlx_lm_version},
                                  {4, "mlx_vlm_version", &m.mlx_vlm_version},
                                  {5, "requirements_lock_sha256", &m.requirements_lock_sha256},
                                  {6, "license_inventory_path", &m.license_inventory_path},
                                  {7, "license_inventory_sha256", &m.license_inventory_sha256}});
      !texts)
    return fail(texts.error());
  auto count = r.count(8, "license_component_count");
  if (!count) return fail(count.error());
  m.license_component_count = *count;
  auto dependencies = read_record_list<RuntimeDependency>(r, 9, "dependencies", &read_dependency);
  if (!dependencies) return fail(dependencies.error());
  m.dependencies = std::move(*dependencies);
  auto files = r.any(10, "files");
  if (!files) return fail(files.error());
  if (!files->is_object()) return fail(json_text::type_error(*files, "a map for `files`"));
  for (const auto& [path, digest] : files->items()) {
    auto text = json_text::as_string(digest);
    if (!text) return fail(fmt::format("{} for `files`", text.error()));
    m.files[path] = std::move(*text);
  }
  return m;
}

Result<LicenseInventory> parse_license_inventory(std::string_view text) {
  auto value = parse_record(text);
  if (!value) return fail(value.error());
  const RecordReader r(*value, "LicenseInventory", 6, true);
  if (auto form = r.form(); !form) return fail(form.error());
  LicenseInventory inv;
  auto schema = r.count(0, "schema_version", kU32, "u32");
  if (!schema) return fail(schema.error());
  inv.schema_version = static_cast<std::uint32_t>(*schema);
  if (auto texts = read_texts(r, {{1, "runtime_release", &inv.runtime_release},
                                  {2, "python_version", &inv.python_version},
                                  {3, "requirements_lock_sha256", &inv.requirements_lock_sha256}});
      !texts)
    return fail(texts.error());
  auto count = r.count(4, "component_count");
  if (!count) return fail(count.error());
  inv.component_count = *count;
  auto components = read_record_list<LicenseComponent>(r, 5, "components", &read_component);
  if (!components) return fail(components.error());
  inv.components = std::move(*components);
  return inv;
}

Result<RuntimeStatus> parse_runtime_status(std::string_view text) {
  auto value = parse_record(text);
  if (!value) return fail(value.error());
  const RecordReader r(*value, "RuntimeStatus", 12, true);
  if (auto form = r.form(); !form) return fail(form.error());
  RuntimeStatus s;
  if (auto texts = read_texts(r, {{0, "engine", &s.engine},
                                  {1, "state", &s.state},
                                  {2, "release", &s.release},
                                  {3, "mlx_lm_version", &s.mlx_lm_version},
                                  {4, "mlx_vlm_version", &s.mlx_vlm_version},
                                  {5, "archive_sha256", &s.archive_sha256},
                                  {6, "manifest_sha256", &s.manifest_sha256},
                                  {7, "python_sha256", &s.python_sha256},
                                  {8, "code_signing", &s.code_signing},
                                  {9, "team_id", &s.team_id},
                                  {10, "detail", &s.detail}});
      !texts)
    return fail(texts.error());
  auto at = r.count(11, "updated_at");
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
