// The training runtime installer: checks of a runtime folder, the staged install under runtimes/,
// the status record, the retained records of earlier releases, and the training step of a sync.
#include "app/runtimes/training_runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/build_constants.h"
#include "common/env.h"
#include "common/files.h"
#include "common/text.h"

namespace training_runtime {
namespace {

namespace fs = std::filesystem;

// Wording only: validate_codesign_metadata hands these to runtime_install::check_codesign, which
// makes the decision. The third text takes two values, so both placeholders have to stay.
constexpr runtime_install::CodesignTexts kCodesignTexts = {
    "training package has no Developer ID team",
    "training Python carries only an ad-hoc signature",
    "training Python team {} does not match {}",
    "training Python lacks hardened-runtime signing",
};

// `{1}` in the first text is fmt's explicit index: it prints the second argument it is given and
// leaves the first out. Turning it into a plain `{}` would print the first argument instead. The
// `create_root` text in sync_runtime follows the same convention.
constexpr runtime_install::InstallTexts kInstallTexts = {
    "create training runtime root: {1}", "clear training staging: {}",
    "create training staging: {}",       "extract training runtime pack: {}",
    "clear training rollback: {}",       "stage previous training runtime: {}",
    "activate training runtime: {}",     "installed signed MLX Training Runner {}",
};

fs::path runtimes_dir(const fs::path& root) { return root / "runtimes"; }
// The folder carries the name of the pinned release, so a new pin looks in a new folder, and the
// folder of an earlier release does not count as the installed one.
fs::path active_dir(const fs::path& root) { return runtimes_dir(root) / kPinnedRelease; }

// The release qualification of a manifest.
bool qualified_manifest(const RuntimeManifest& m) {
  // The Python version must equal the line "3.12" exactly: a manifest saying "3.12.4" is refused.
  // The full version belongs in the notice inventory, which validate_license_inventory compares by
  // prefix.
  return m.schema_version == kSchemaVersion && m.release == kPinnedRelease && m.mlx_lm_version == kMlxLmVersion &&
         m.mlx_vlm_version == kMlxVlmVersion && m.python_version == kPythonLine &&
         text::is_hex_digest(m.requirements_lock_sha256) && !m.dependencies.empty();
}

}  // namespace

Status validate_codesign_metadata(std::string_view codesign_text, std::string_view expected_team) {
  return runtime_install::check_codesign(codesign_text, expected_team, kCodesignTexts);
}

// The checks form a chain: the package vouches for the manifest's digest, and the manifest for the
// files and notices. The first failure ends the check, and its text is the answer.
Result<RuntimeManifest> validate_runtime(const fs::path& dir, const PackageManifest& package) {
  const fs::path manifest_path = dir / kManifestFile;
  auto manifest_digest = sha256_file(manifest_path);
  if (!manifest_digest) return fail(manifest_digest.error());
  // Compared before the text is parsed, because the versions, dependencies and file digests used
  // below all come from this manifest.
  if (*manifest_digest != package.manifest_sha256) return fail("training runtime manifest checksum mismatch");
  // kManifestLimit is computed from kMaxInventoryFiles, the same number validate_file_inventory
  // applies to the entries, so both limits move together.
  auto text = files::read_file(manifest_path, files::Links::Refuse, kManifestLimit);
  if (!text) return fail("read training runtime manifest: " + text.error());
  auto manifest = parse_runtime_manifest(*text);
  if (!manifest) return fail("parse training runtime manifest: " + manifest.error());
  if (!qualified_manifest(*manifest)) return fail("training runtime manifest has an unqualified release");
  if (auto files_ok = validate_file_inventory(dir, *manifest); !files_ok) return fail(files_ok.error());
  if (auto notices = validate_license_inventory(dir, *manifest, package); !notices) return fail(notices.error());

  // The interpreter is held to the digest in the package, whatever the manifest lists for it. Its
  // path contains the Python line, so a change of kPythonLine needs a matching change of kPython.
  const fs::path python = dir / kPython;
  auto python_digest = sha256_file(python);
  if (!python_digest) return fail(python_digest.error());
  if (*python_digest != package.python_sha256) return fail("training Python checksum mismatch");
  auto described = runtime_install::describe_signature(python);
  if (!described) return fail("describe training Python signature: " + described.error());
  if (auto signed_ok = validate_codesign_metadata(*described, package.team_id); !signed_ok)
    return fail(signed_ok.error());
  return manifest;
}

Result<fs::path> training_root() {
  const auto data = env::home_data_dir();
  if (!data) return fail("no $HOME");
  return *data / "training";
}

// Three outcomes: a failure from reading the installed copy, an empty optional when there is no
// usable pinned release, or a package description to hand to validate_runtime. Finding a package
// here does not mean that its files have been checked.
Result<std::optional<PackageManifest>> installed_package(const fs::path& root) {
  const fs::path dir = active_dir(root);
  auto read = runtime_install::read_installed<RuntimeManifest, RuntimeStatus>(
      dir / kManifestFile, root,
      {.parse_manifest = parse_runtime_manifest,
       .pinned =
           [](const RuntimeManifest& m) {
             // Narrower than qualified_manifest: only the release and the two library versions
             // decide whether this is the pinned copy. Schema, Python line, lock digest and
             // dependencies are left to validate_runtime.
             return m.release == kPinnedRelease && m.mlx_lm_version == kMlxLmVersion &&
                    m.mlx_vlm_version == kMlxVlmVersion;
           },
       .parse_status = parse_runtime_status,
       .manifest_limit = kManifestLimit,
       .manifest_name = "training runtime manifest"});
  if (!read) return fail(read.error());
  const auto& copy = *read;
  if (!copy) return std::nullopt;
  const auto& [manifest, status] = *copy;
  // Digests recorded at an earlier pass hold the runtime to what was installed then; without them
  // the remaining checks (inventories, signature) decide.
  auto manifest_sha256 =
      runtime_install::recorded_or_digest(status ? &status->manifest_sha256 : nullptr, dir / kManifestFile);
  // A digest that cannot be obtained reads as "nothing installed", not as a failure, and the same
  // holds for the interpreter below.
  if (!manifest_sha256) return std::nullopt;
  auto python_sha256 = runtime_install::recorded_or_digest(status ? &status->python_sha256 : nullptr, dir / kPython);
  if (!python_sha256) return std::nullopt;
  // The values are positional and must follow the member order of PackageManifest; since most are
  // strings, two swapped ones would still compile. The signing kind and team come from this build,
  // not from the disk, so the signature is compared with the team this build expects.
  return PackageManifest{std::string(kPinnedRelease),
                         "",
                         status ? status->archive_sha256 : "",
                         std::move(*manifest_sha256),
                         manifest.license_inventory_sha256,
                         manifest.license_component_count,
                         std::move(*python_sha256),
                         manifest.mlx_lm_version,
                         manifest.mlx_vlm_version,
                         std::string(runtime_install::kDeveloperId),
                         build_constants::team_id()};
}

// Judges the description alone. The team must be the one built into the application, so a pack
// cannot name a team of its own; the contents are checked by validate_runtime once unpacked.
bool qualifies(const PackageManifest& p) {
  return p.release == kPinnedRelease && p.mlx_lm_version == kMlxLmVersion && p.mlx_vlm_version == kMlxVlmVersion &&
         p.code_signing == runtime_install::kDeveloperId && p.team_id == build_constants::team_id() &&
         safe_relative(p.archive);
}

// The check passed along works on the staging folder it is given, not on active_dir, and reduces
// validate_runtime's answer to success or failure because the manifest is not needed here.
Result<std::string> install_downloaded(const fs::path& root, const fs::path& archive, const PackageManifest& package) {
  return runtime_install::staged_install(
      runtimes_dir(root), kPinnedRelease, archive,
      [&](const fs::path& staging) -> Status {
        if (auto valid = validate_runtime(staging, package); !valid) return fail(valid.error());
        return {};
      },
      kInstallTexts);
}

// Has to run before this pass writes its own status, since both use the one current record under
// `root`. That is why sync_runtime calls it first.
Status preserve_previous_status(const fs::path& root) {
  const fs::path record = root / runtime_install::kStatusFile;
  auto bytes = files::read_file(record);
  // A record that cannot be read or parsed describes no installed earlier release: refusing to go
  // on here would fail every later pass at this step, with nothing the owner could do about it.
  if (!bytes) return {};
  auto status = parse_runtime_status(*bytes);
  if (!status || status->state != "installed") return {};
  bool retained = false;
  // Only names from the fixed list get past this point, so the release text that becomes part of
  // the file name below is one of those constants. For "mlx-training-0.31.3-0.7.1-vantor.3" the
  // copy is "runtime-status-mlx-training-0.31.3-0.7.1-vantor.3.json".
  for (const auto release : kRetainedReleases) retained = retained || status->release == release;
  if (!retained) return {};
  // Writes the bytes as read rather than a record rebuilt with status_text, so keys that the
  // parser ignores are kept too. The parent must already exist, as the record was just read from
  // it.
  auto copied = files::write_atomic(root / fmt::format("runtime-status-{}.json", status->release), *bytes,
                                    {.mode = 0600, .sync = true, .parent = files::AtomicOptions::Parent::MustExist});
  if (!copied) return fail(fmt::format("preserve prior training runtime: {}", files::error_text(copied.error().error)));
  return {};
}

// `package` may be null when no pack is known yet: the record then names the pinned release and
// leaves both library versions empty.
void write_status(const fs::path& root, std::string_view state, const PackageManifest* package,
                  std::string_view detail) {
  RuntimeStatus s;
  s.engine = kEngine;
  s.release = package ? package->release : std::string(kPinnedRelease);
  if (package) {
    s.mlx_lm_version = package->mlx_lm_version;
    s.mlx_vlm_version = package->mlx_vlm_version;
  }
  runtime_install::stamp_status(s, state, package, detail);
  runtime_install::write_status_record(root, status_text(s));
}

// The root goes in as a Result, so a missing $HOME is handled by the shared summary code and needs
// no branch here.
RuntimePackSummary current_status() {
  return runtime_install::summary_of(training_root(), kSummaryName, kPinnedRelease, parse_runtime_status);
}

Result<std::string> sync_runtime(const std::string& base, const std::optional<std::string>& token) {
  auto root = training_root();
  if (!root) return fail(root.error());
  if (auto kept = preserve_previous_status(*root); !kept) return fail(kept.error());
  // Built once and shared by later calls, so it may hold only what is the same for each pass. The
  // root, base address and token are passed to sync_pack separately. Designated initializers must
  // keep the order in which PackSync declares its members.
  static const runtime_install::PackSync<PackageManifest> member{
      .package_id = kPackageId,
      .release = kPinnedRelease,
      .create_root = "create training runtime root: {1}",
      .already_current = "MLX Training Runner already current ({})",
      .waiting_detail = "Sign in to download the qualified MLX training runtime pack.",
      .waiting = "MLX training runtime is waiting for sign-in",
      .parse_failed = "parse training runtime package metadata: {}",
      .unqualified = "training runtime pack is not the qualified Developer-ID release",
      .current = [](const fs::path& root) -> Result<std::optional<PackageManifest>> {
        auto installed = installed_package(root);
        // A read failure, an empty answer and a valid runtime are all passed on unchanged. Only a
        // runtime that is found but fails validate_runtime becomes "none", and the reason is
        // dropped: one file with a changed digest is enough to make the pass treat the release as
        // not installed.
        if (!installed || !*installed || validate_runtime(active_dir(root), **installed)) return installed;
        return std::nullopt;
      },
      .parse = package_from,
      .qualifies = qualifies,
      .install = install_downloaded,
      .write_status = write_status,
  };
  return runtime_install::sync_pack(*root, base, token, member);
}

}  // namespace training_runtime
