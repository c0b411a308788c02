// The training runtime's records: package description, runtime manifest, notice inventory and
// status record, all read by the same strict rules.
#include "app/runtimes/training_runtime.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace training_runtime {
namespace {

using json_fields::Field;
using json_fields::Form;

// Every record reads as an object or as an array of its values in table order.

constexpr auto kPackage = json_fields::record<PackageManifest>(
    "PackageManifest", Form::object_or_array, Field{"release", &PackageManifest::release},
    Field{"archive", &PackageManifest::archive}, Field{"archive_sha256", &PackageManifest::archive_sha256},
    Field{"manifest_sha256", &PackageManifest::manifest_sha256},
    Field{"license_inventory_sha256", &PackageManifest::license_inventory_sha256},
    Field{"license_component_count", &PackageManifest::license_component_count},
    Field{"python_sha256", &PackageManifest::python_sha256}, Field{"mlx_lm_version", &PackageManifest::mlx_lm_version},
    Field{"mlx_vlm_version", &PackageManifest::mlx_vlm_version}, Field{"code_signing", &PackageManifest::code_signing},
    Field{"team_id", &PackageManifest::team_id});

// The field order matters beyond looks: it is the order of values in the array form and of keys
// when written. Inserting a field in the middle shifts the meaning of each later value in an
// array.
constexpr auto kDependency = json_fields::record<RuntimeDependency>(
    "RuntimeDependency", Form::object_or_array, Field{"name", &RuntimeDependency::name},
    Field{"normalized_name", &RuntimeDependency::normalized_name}, Field{"version", &RuntimeDependency::version},
    Field{"declared_license_expression", &RuntimeDependency::declared_license_expression},
    Field{"license_classifiers", &RuntimeDependency::license_classifiers},
    Field{"license_file_count", &RuntimeDependency::license_file_count});

// `dependencies` holds records with a table of their own, reached through json_table below, while
// `files` is a plain map from path to digest and needs none.
constexpr auto kManifest = json_fields::record<RuntimeManifest>(
    "RuntimeManifest", Form::object_or_array, Field{"schema_version", &RuntimeManifest::schema_version},
    Field{"release", &RuntimeManifest::release}, Field{"python_version", &RuntimeManifest::python_version},
    Field{"mlx_lm_version", &RuntimeManifest::mlx_lm_version},
    Field{"mlx_vlm_version", &RuntimeManifest::mlx_vlm_version},
    Field{"requirements_lock_sha256", &RuntimeManifest::requirements_lock_sha256},
    Field{"license_inventory_path", &RuntimeManifest::license_inventory_path},
    Field{"license_inventory_sha256", &RuntimeManifest::license_inventory_sha256},
    Field{"license_component_count", &RuntimeManifest::license_component_count},
    Field{"dependencies", &RuntimeManifest::dependencies}, Field{"files", &RuntimeManifest::files});

constexpr auto kLicenseFile = json_fields::record<LicenseFile>(
    "LicenseFile", Form::object_or_array, Field{"path", &LicenseFile::path}, Field{"sha256", &LicenseFile::sha256},
    Field{"size_bytes", &LicenseFile::size_bytes});

// The middle level of the notice inventory: kInventory lists components, and each component lists
// files read by kLicenseFile. A field added here is not compared with the manifest until
// validate_license_inventory does so.
constexpr auto kComponent = json_fields::record<LicenseComponent>(
    "LicenseComponent", Form::object_or_array, Field{"kind", &LicenseComponent::kind},
    Field{"name", &LicenseComponent::name}, Field{"normalized_name", &LicenseComponent::normalized_name},
    Field{"version", &LicenseComponent::version},
    Field{"declared_license_expression", &LicenseComponent::declared_license_expression},
    Field{"license_metadata_value", &LicenseComponent::license_metadata_value},
    Field{"license_metadata_sha256", &LicenseComponent::license_metadata_sha256},
    Field{"license_classifiers", &LicenseComponent::license_classifiers},
    Field{"license_files", &LicenseComponent::license_files},
    Field{"metadata_sha256", &LicenseComponent::metadata_sha256});

constexpr auto kInventory = json_fields::record<LicenseInventory>(
    "LicenseInventory", Form::object_or_array, Field{"schema_version", &LicenseInventory::schema_version},
    Field{"runtime_release", &LicenseInventory::runtime_release},
    Field{"python_version", &LicenseInventory::python_version},
    Field{"requirements_lock_sha256", &LicenseInventory::requirements_lock_sha256},
    Field{"component_count", &LicenseInventory::component_count}, Field{"components", &LicenseInventory::components});

// Since each key is required, a field added here makes records already on disk unreadable.
// preserve_previous_status then finds nothing to keep, and installed_package has no recorded
// digests to rely on unless the record is written again.
constexpr auto kStatus = json_fields::record<RuntimeStatus>(
    "RuntimeStatus", Form::object_or_array, Field{"engine", &RuntimeStatus::engine},
    Field{"state", &RuntimeStatus::state}, Field{"release", &RuntimeStatus::release},
    Field{"mlx_lm_version", &RuntimeStatus::mlx_lm_version}, Field{"mlx_vlm_version", &RuntimeStatus::mlx_vlm_version},
    Field{"archive_sha256", &RuntimeStatus::archive_sha256}, Field{"manifest_sha256", &RuntimeStatus::manifest_sha256},
    Field{"python_sha256", &RuntimeStatus::python_sha256}, Field{"code_signing", &RuntimeStatus::code_signing},
    Field{"team_id", &RuntimeStatus::team_id}, Field{"detail", &RuntimeStatus::detail},
    Field{"updated_at", &RuntimeStatus::updated_at});

}  // namespace

// The records that stand inside others, found by their readers.
static constexpr const auto& json_table(const RuntimeDependency*) { return kDependency; }
// The overload is chosen by the pointer's type alone; the pointer has no name and is not read.
// These functions stand outside the unnamed namespace, beside the record types, because
// argument-dependent lookup searches there and would pass over overloads inside it. A new nested
// record needs its own overload here.
static constexpr const auto& json_table(const LicenseFile*) { return kLicenseFile; }
static constexpr const auto& json_table(const LicenseComponent*) { return kComponent; }

// Takes JSON that is already parsed, unlike the text readers below. An nlohmann object holds one
// value for a key, so a key given twice in the source text was settled before this call.
Result<PackageManifest> package_from(const nlohmann::json& value) { return json_fields::read(value, kPackage); }

// The exception covers `files` only. If a path appears there first with digest D1 and then with
// D2, the map holds one entry with D2, and validate_file_inventory hashes the file once and
// compares it with D2.
Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
  // The file inventory is a map: a path given twice keeps its later digest.
  return json_fields::parse(text, kManifest, {.later_key_wins_in = {{"files"}}});
}

// No exception is passed here, so a key given twice anywhere in the notice inventory is refused.
Result<LicenseInventory> parse_license_inventory(std::string_view text) { return json_fields::parse(text, kInventory); }

nlohmann::ordered_json to_json(const PackageManifest& package) { return json_fields::write(package, kPackage); }

// `files` is a sorted map, so its paths come out in byte order, whatever order the source text
// had. The result can therefore differ from the file it was read from, and the manifest's digest
// has to be taken from the file, as validate_runtime does.
nlohmann::ordered_json to_json(const RuntimeManifest& manifest) { return json_fields::write(manifest, kManifest); }

nlohmann::ordered_json to_json(const LicenseInventory& inventory) { return json_fields::write(inventory, kInventory); }

// Reading is all or nothing: one missing key fails the whole record, so callers do not see a
// partly filled status.
Result<RuntimeStatus> parse_runtime_status(std::string_view text) { return json_fields::parse(text, kStatus); }

// Uses the same table as parse_runtime_status, so a field added to kStatus is both written and
// read. Members left empty, such as the versions when write_status has no package, still appear as
// keys, which the reader requires.
std::string status_text(const RuntimeStatus& s) { return json_text::to_pretty(json_fields::write(s, kStatus)); }

}  // namespace training_runtime
