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
using json_text::required;
using json_text::required_texts;

}  // namespace

Result<RuntimeStatus> status_from_json(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  if (auto form = json_text::record_object(*value, "RuntimeStatus"); !form) return fail(form.error());
  RuntimeStatus s;
  if (auto read = required_texts(*value, {{"state", &s.state},
                                          {"release", &s.release},
                                          {"coordinator_revision", &s.coordinator_revision},
                                          {"coordinator_schema_version", &s.coordinator_schema_version},
                                          {"archive_sha256", &s.archive_sha256},
                                          {"manifest_sha256", &s.manifest_sha256},
                                          {"python_sha256", &s.python_sha256},
                                          {"code_signing", &s.code_signing},
                                          {"team_id", &s.team_id},
                                          {"detail", &s.detail}});
      !read)
    return fail(read.error());
  auto at = required<std::uint64_t>(*value, "updated_at");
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
  if (auto form = json_text::record_object(*value, "RuntimeManifest"); !form) return fail(form.error());
  RuntimeManifest m;
  auto schema = required<std::uint32_t>(*value, "schema_version");
  if (!schema) return fail(schema.error());
  m.schema_version = *schema;
  if (auto read = required_texts(*value, {{"release", &m.release},
                                          {"coordinator_revision", &m.coordinator_revision},
                                          {"coordinator_schema_version", &m.coordinator_schema_version},
                                          {"python_version", &m.python_version},
                                          {"requirements_lock_sha256", &m.requirements_lock_sha256},
                                          {"role", &m.role}});
      !read)
    return fail(read.error());
  auto conformance = required<std::vector<std::string>>(*value, "conformance");
  if (!conformance) return fail(conformance.error());
  m.conformance = std::move(*conformance);
  auto entrypoint = required<std::vector<std::string>>(*value, "entrypoint");
  if (!entrypoint) return fail(entrypoint.error());
  m.entrypoint = std::move(*entrypoint);
  auto files = required<std::map<std::string, std::string>>(*value, "files");
  if (!files) return fail(files.error());
  m.files = std::move(*files);
  return m;
}

Result<PackageManifest> package_from_json(const nlohmann::json& value) {
  if (auto form = json_text::record_object(value, "PackageManifest"); !form) return fail(form.error());
  PackageManifest p;
  if (auto read = required_texts(value, {{"release", &p.release},
                                         {"archive", &p.archive},
                                         {"archive_sha256", &p.archive_sha256},
                                         {"manifest_sha256", &p.manifest_sha256},
                                         {"python_sha256", &p.python_sha256},
                                         {"coordinator_revision", &p.coordinator_revision},
                                         {"coordinator_schema_version", &p.coordinator_schema_version},
                                         {"code_signing", &p.code_signing},
                                         {"team_id", &p.team_id}});
      !read)
    return fail(read.error());
  auto platform = json_text::member<std::string>(value, "platform");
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
  return runtime_install::summary_of(cell_root(), kSummaryName, kRelease, status_from_json);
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
