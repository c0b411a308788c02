// The Cell runtime's records (status file, runtime manifest, package metadata) and the status the
// interface shows.
#include <fmt/format.h>

#include "app/cell/cell_runtime.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace cell_runtime {
namespace {

namespace fs = std::filesystem;
using json_fields::Absent;
using json_fields::Field;
using json_fields::Form;

// One table drives both directions: status_from_json reads through it and status_to_json writes
// through it, so a field added here is handled in both. The quoted names are the keys in the
// status file; renaming one changes how records already on disk are read.
constexpr auto kStatus = json_fields::record<RuntimeStatus>(
    "RuntimeStatus", Form::object, Field{"state", &RuntimeStatus::state}, Field{"release", &RuntimeStatus::release},
    Field{"coordinator_revision", &RuntimeStatus::coordinator_revision},
    Field{"coordinator_schema_version", &RuntimeStatus::coordinator_schema_version},
    Field{"archive_sha256", &RuntimeStatus::archive_sha256}, Field{"manifest_sha256", &RuntimeStatus::manifest_sha256},
    Field{"python_sha256", &RuntimeStatus::python_sha256}, Field{"code_signing", &RuntimeStatus::code_signing},
    Field{"team_id", &RuntimeStatus::team_id}, Field{"detail", &RuntimeStatus::detail},
    Field{"updated_at", &RuntimeStatus::updated_at});

// The same table serves manifest_from_json and to_json, which keeps the keys read and the keys
// written identical.
constexpr auto kManifest = json_fields::record<RuntimeManifest>(
    "RuntimeManifest", Form::object, Field{"schema_version", &RuntimeManifest::schema_version},
    Field{"release", &RuntimeManifest::release}, Field{"coordinator_revision", &RuntimeManifest::coordinator_revision},
    Field{"coordinator_schema_version", &RuntimeManifest::coordinator_schema_version},
    Field{"python_version", &RuntimeManifest::python_version},
    Field{"requirements_lock_sha256", &RuntimeManifest::requirements_lock_sha256},
    Field{"role", &RuntimeManifest::role}, Field{"conformance", &RuntimeManifest::conformance},
    Field{"entrypoint", &RuntimeManifest::entrypoint}, Field{"files", &RuntimeManifest::files});

constexpr auto kPackage = json_fields::record<PackageManifest>(
    "PackageManifest", Form::object, Field{"release", &PackageManifest::release},
    Field{"archive", &PackageManifest::archive}, Field{"archive_sha256", &PackageManifest::archive_sha256},
    Field{"manifest_sha256", &PackageManifest::manifest_sha256},
    Field{"python_sha256", &PackageManifest::python_sha256},
    Field{"coordinator_revision", &PackageManifest::coordinator_revision},
    Field{"coordinator_schema_version", &PackageManifest::coordinator_schema_version},
    Field{"code_signing", &PackageManifest::code_signing}, Field{"team_id", &PackageManifest::team_id},
    // Empty when the catalog leaves it out.
    Field{"platform", &PackageManifest::platform, Absent::kept});

}  // namespace

Result<RuntimeStatus> status_from_json(std::string_view text) { return json_fields::parse(text, kStatus); }

// The inverse of status_from_json: the table turns the struct into JSON, and the pretty printer
// makes it the text that write_status puts on disk.
std::string status_to_json(const RuntimeStatus& s) { return json_text::to_pretty(json_fields::write(s, kStatus)); }

Result<RuntimeManifest> manifest_from_json(std::string_view text) { return json_fields::parse(text, kManifest); }

// Takes a value that is already parsed, unlike the two readers above, so syntax errors in the
// surrounding text are the caller's to handle.
Result<PackageManifest> package_from_json(const nlohmann::json& value) { return json_fields::read(value, kPackage); }

nlohmann::ordered_json to_json(const RuntimeManifest& manifest) { return json_fields::write(manifest, kManifest); }

nlohmann::ordered_json to_json(const PackageManifest& package) { return json_fields::write(package, kPackage); }

Result<fs::path> cell_root() {
  auto cells = env::cells_dir();
  if (!cells) return fail("no $HOME");
  return std::move(*cells);
}

// Only composes a path and does not look at the disk, so success says nothing about a runtime
// being installed. With a cell root of /c the result is /c/runtimes/current.
Result<fs::path> installed_runtime_root() {
  auto root = cell_root();
  if (!root) return fail(root.error());
  return *root / "runtimes" / "current";
}

// The root is handed over as a Result, without a check here, so a missing home directory has to be
// expressed in the summary: this function has no error return. status_from_json goes along as the
// parser for the stored record.
RuntimePackSummary current_status() {
  return runtime_install::summary_of(cell_root(), kSummaryName, kRelease, status_from_json);
}

// The package pointer is passed on without being dereferenced here. Nothing is returned, so a
// caller cannot learn from this call whether the record was written.
void write_status(const fs::path& root, std::string_view state, const PackageManifest* package,
                  std::string_view detail) {
  // Starts from an empty record and reads no earlier one, so a field that neither this function
  // nor stamp_status sets keeps its default.
  RuntimeStatus s;
  // Always the pinned identity: a package that claimed another one never got this far.
  s.release = kRelease;
  s.coordinator_revision = kCoordinatorRevision;
  s.coordinator_schema_version = kCoordinatorSchemaVersion;
  // Has to come before the next line, which serializes the record as it then stands.
  runtime_install::stamp_status(s, state, package, detail);
  runtime_install::write_status_record(root, status_to_json(s));
}

}  // namespace cell_runtime
