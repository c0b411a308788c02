// The Cell runtime's records (status file, runtime manifest, package metadata) and the status the
// interface shows.
#include <fmt/format.h>

#include "app/cell/cell_runtime.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace cell_runtime {
namespace {

namespace fs = std::filesystem;
using runtime_install::RecordReader;

Result<std::vector<std::string>> text_list(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_array()) return fail(fmt::format("{} for `{}`", json_text::type_error(*it, "a sequence"), key));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    auto text = json_text::as_string(item);
    if (!text) return fail(fmt::format("{} for `{}`", text.error(), key));
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::map<std::string, std::string>> text_map(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_object()) return fail(fmt::format("{} for `{}`", json_text::type_error(*it, "a map"), key));
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : it->items()) {
    auto text = json_text::as_string(value);
    if (!text) return fail(fmt::format("{} for `{}`", text.error(), key));
    out.emplace(name, std::move(*text));
  }
  return out;
}

struct TextField {
  std::string* field;
  const char* key;
};

Status read_texts(const RecordReader& reader, std::initializer_list<TextField> fields) {
  for (const auto& f : fields) {
    auto text = reader.text(0, f.key);
    if (!text) return fail(text.error());
    *f.field = std::move(*text);
  }
  return {};
}

}  // namespace

Result<RuntimeStatus> status_from_json(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  const RecordReader r(*value, "RuntimeStatus", 11, false);
  if (auto form = r.form(); !form) return fail(form.error());
  RuntimeStatus s;
  if (auto read = read_texts(r, {{&s.state, "state"},
                                 {&s.release, "release"},
                                 {&s.coordinator_revision, "coordinator_revision"},
                                 {&s.coordinator_schema_version, "coordinator_schema_version"},
                                 {&s.archive_sha256, "archive_sha256"},
                                 {&s.manifest_sha256, "manifest_sha256"},
                                 {&s.python_sha256, "python_sha256"},
                                 {&s.code_signing, "code_signing"},
                                 {&s.team_id, "team_id"},
                                 {&s.detail, "detail"}});
      !read)
    return fail(read.error());
  auto at = r.count(0, "updated_at");
  if (!at) return fail(at.error());
  s.updated_at = *at;
  return s;
}

std::string status_to_json(const RuntimeStatus& s) {
  nlohmann::ordered_json out;
  out["state"] = s.state;
  out["release"] = s.release;
  out["coordinator_revision"] = s.coordinator_revision;
  out["coordinator_schema_version"] = s.coordinator_schema_version;
  out["archive_sha256"] = s.archive_sha256;
  out["manifest_sha256"] = s.manifest_sha256;
  out["python_sha256"] = s.python_sha256;
  out["code_signing"] = s.code_signing;
  out["team_id"] = s.team_id;
  out["detail"] = s.detail;
  out["updated_at"] = s.updated_at;
  return json_text::to_pretty(out);
}

Result<RuntimeManifest> manifest_from_json(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  const RecordReader r(*value, "RuntimeManifest", 10, false);
  if (auto form = r.form(); !form) return fail(form.error());
  RuntimeManifest m;
  auto schema = r.count(0, "schema_version", UINT32_MAX, "u32");
  if (!schema) return fail(schema.error());
  m.schema_version = static_cast<std::uint32_t>(*schema);
  if (auto read = read_texts(r, {{&m.release, "release"},
                                 {&m.coordinator_revision, "coordinator_revision"},
                                 {&m.coordinator_schema_version, "coordinator_schema_version"},
                                 {&m.python_version, "python_version"},
                                 {&m.requirements_lock_sha256, "requirements_lock_sha256"},
                                 {&m.role, "role"}});
      !read)
    return fail(read.error());
  auto conformance = text_list(*value, "conformance");
  if (!conformance) return fail(conformance.error());
  m.conformance = std::move(*conformance);
  auto entrypoint = text_list(*value, "entrypoint");
  if (!entrypoint) return fail(entrypoint.error());
  m.entrypoint = std::move(*entrypoint);
  auto files = text_map(*value, "files");
  if (!files) return fail(files.error());
  m.files = std::move(*files);
  return m;
}

Result<PackageManifest> package_from_json(const nlohmann::json& value) {
  const RecordReader r(value, "PackageManifest", 10, false);
  if (auto form = r.form(); !form) return fail(form.error());
  PackageManifest p;
  if (auto read = read_texts(r, {{&p.release, "release"},
                                 {&p.archive, "archive"},
                                 {&p.archive_sha256, "archive_sha256"},
                                 {&p.manifest_sha256, "manifest_sha256"},
                                 {&p.python_sha256, "python_sha256"},
                                 {&p.coordinator_revision, "coordinator_revision"},
                                 {&p.coordinator_schema_version, "coordinator_schema_version"},
                                 {&p.code_signing, "code_signing"},
                                 {&p.team_id, "team_id"}});
      !read)
    return fail(read.error());
  auto platform = r.optional_text(0, "platform");
  if (!platform) return fail(platform.error());
  p.platform = platform->value_or("");
  return p;
}

Result<fs::path> cell_root() {
  const auto home = env::var("HOME");
  if (!home || !text::is_utf8(*home)) return fail("no $HOME");
  return fs::path(*home) / ".quorl" / "cells";
}

Result<fs::path> installed_runtime_root() {
  auto root = cell_root();
  if (!root) return fail(root.error());
  return *root / "runtimes" / "current";
}

RuntimePackSummary current_status() {
  RuntimePackSummary missing{std::string(kSummaryName), "not_installed", std::string(kRelease), "", 0};
  auto root = cell_root();
  if (!root) return missing;
  auto text = files::read_file(*root / kStatusFile);
  if (!text) return missing;
  auto status = status_from_json(*text);
  if (!status) return missing;
  return {std::string(kSummaryName), status->state, status->release, status->detail, status->updated_at};
}

void write_status(const fs::path& root, std::string_view state, const PackageManifest* package,
                  std::string_view detail) {
  RuntimeStatus s;
  s.state = state;
  // Always the pinned identity: a package that claimed another one never got this far.
  s.release = kRelease;
  s.coordinator_revision = kCoordinatorRevision;
  s.coordinator_schema_version = kCoordinatorSchemaVersion;
  if (package != nullptr) {
    s.archive_sha256 = package->archive_sha256;
    s.manifest_sha256 = package->manifest_sha256;
    s.python_sha256 = package->python_sha256;
    s.code_signing = package->code_signing;
    s.team_id = package->team_id;
  }
  s.detail = detail;
  s.updated_at = runtime_install::now_seconds();
  runtime_install::write_status_record(root, status_to_json(s));
}

}  // namespace cell_runtime
