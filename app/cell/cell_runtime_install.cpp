// The Cell runtime installer: keeps a verified copy of the pinned release active behind
// `runtimes/current`, downloading and swapping in a new one only when the installed copy fails its
// checks, and records every attempt in the status file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor.h"
#include "app/foundation/install_cleanup.h"
#include "app/foundation/lock_order.h"
#include "common/build_constants.h"
#include "common/files.h"

namespace cell_runtime {

namespace fs = std::filesystem;

namespace {

// Every caller in this process (`install_cell_runtime_pack`, the hosting flows) installs over the same
// process-id names, so installs take turns. Its place among the program's locks:
// app/foundation/lock_order.h.
threads::RankedMutex& install_lock() {
  static auto& mutex = *new threads::RankedMutex(lock_order::kCellRuntimeInstall);
  return mutex;
}

constexpr runtime_install::InstallTexts kInstallTexts = {
    "create Cell runtime root: {1}", "clear Cell staging: {}",
    "create Cell staging: {}",       "extract Cell runtime pack: {}",
    "clear Cell rollback: {}",       "stage previous Cell runtime: {}",
    "activate Cell runtime: {}",     "installed signed Customer Cell {}",
};

fs::path target_folder(const fs::path& root) { return root / "runtimes" / std::string(kRelease); }

bool folder_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool qualifies(const PackageManifest& p) {
  return p.release == kRelease && p.coordinator_revision == kCoordinatorRevision &&
         p.coordinator_schema_version == kCoordinatorSchemaVersion && p.code_signing == runtime_install::kDeveloperId &&
         p.team_id == build_constants::team_id() && (p.platform.empty() || p.platform == kPlatform) &&
         safe_relative(p.archive);
}

// The supervisor runs its Cell from the rollback copy after repeated failures of the current one;
// that copy must then survive an install.
bool cell_runs_from_rollback() {
  const auto status = cell_supervisor::current_status();
  return status && status->usingPreviousRuntime && status->childPid.has_value();
}

std::string pid_text() { return std::to_string(::getpid()); }

}  // namespace

Result<std::optional<PackageManifest>> installed_package(const fs::path& root) {
  const fs::path target = target_folder(root);
  auto read = runtime_install::read_installed<RuntimeManifest, RuntimeStatus>(
      target / kManifestFile, root,
      {.parse_manifest = manifest_from_json,
       .pinned =
           [](const RuntimeManifest& m) {
             return m.release == kRelease && m.coordinator_revision == kCoordinatorRevision;
           },
       .parse_status = status_from_json,
       .status_required = true,
       .manifest_limit = kManifestLimit,
       .manifest_name = "Cell runtime manifest"});
  if (!read) return fail(read.error());
  const auto& copy = *read;
  if (!copy) return std::nullopt;
  // Digests of the copy itself: the validation that follows still checks its manifest, inventory
  // and signature.
  auto manifest_digest = sha256_file(target / kManifestFile);
  auto python_digest = sha256_file(target / kInterpreter);
  if (!manifest_digest || !python_digest) return std::nullopt;
  return PackageManifest{std::string(kRelease),
                         "",
                         copy->status->archive_sha256,
                         *manifest_digest,
                         *python_digest,
                         std::string(kCoordinatorRevision),
                         std::string(kCoordinatorSchemaVersion),
                         std::string(runtime_install::kDeveloperId),
                         build_constants::team_id(),
                         std::string(kPlatform)};
}

Status replace_runtime_link(const fs::path& link, const fs::path& target) {
  const fs::path staged = fs::path(link.native() + ".next-" + pid_text());
  const auto replaced = files::replace_symlink(link, target, staged);
  if (replaced) return {};
  const auto [step, error] = replaced.error();
  const std::string_view what = step == files::LinkStep::Clear   ? "clear staged Cell runtime link"
                                : step == files::LinkStep::Stage ? "stage Cell runtime link"
                                                                 : "activate Cell runtime link";
  return fail(fmt::format("{}: {}", what, files::error_text(error)));
}

Status activate_runtime_links(const fs::path& runtimes, const fs::path& current,
                              const std::optional<fs::path>& previous) {
  if (previous && folder_at(*previous)) {
    if (auto linked = replace_runtime_link(runtimes / "previous", *previous); !linked) return linked;
  }
  return replace_runtime_link(runtimes / "current", current);
}

Result<std::string> install_downloaded(const fs::path& root, const fs::path& archive, const PackageManifest& package) {
  const fs::path runtimes = root / "runtimes";
  bool keep_rollback = false;
  runtime_install::StagedSteps steps;
  steps.preflight = preflight_archive;
  steps.slot = [&] {
    // The supervisor may have fallen back while the pack was unpacked: ask as late as possible.
    keep_rollback = cell_runs_from_rollback();
    if (!keep_rollback) return std::string(kRelease) + ".previous";
    // Keep the rollback copy and its link: the running Cell lives there. The replaced copy waits
    // beside the new one until the swap has happened, then goes.
    return std::string(kRelease) + ".replaced-" + pid_text();
  };
  steps.activated = [&](const fs::path& target, const std::optional<fs::path>& replaced) -> Status {
    if (!keep_rollback) return activate_runtime_links(runtimes, target, replaced);
    if (replaced) (void)install_cleanup::remove(*replaced);
    return replace_runtime_link(runtimes / "current", target);
  };
  return runtime_install::staged_install(
      runtimes, kRelease, archive,
      [&](const fs::path& staging) -> Status {
        if (auto valid = validate_runtime(staging, package); !valid) return fail(valid.error());
        return {};
      },
      kInstallTexts, steps);
}

Result<std::string> sync_runtime(const std::string& base, const std::optional<std::string>& token) {
  std::lock_guard hold(install_lock());
  auto root = cell_root();
  if (!root) return fail(root.error());
  static const runtime_install::PackSync<PackageManifest> member{
      .package_id = kPackageId,
      .release = kRelease,
      .create_root = "create Cell root: {1}",
      .already_current = "Customer Cell already current ({})",
      .waiting_detail = kSignInDetail,
      .waiting = "sign in to install the Customer Cell runtime",
      .waiting_fails = true,
      .parse_failed = "parse Cell runtime package metadata: {}",
      .unqualified = "Cell runtime pack is not the qualified platform release",
      .current = [](const fs::path& root) -> Result<std::optional<PackageManifest>> {
        auto installed = installed_package(root);
        if (!installed || !*installed || validate_runtime(target_folder(root), **installed)) return installed;
        return std::nullopt;
      },
      // A verified copy is what `current` must name, whatever it named before.
      .keep_current =
          [](const fs::path& root) { return replace_runtime_link(root / "runtimes" / "current", target_folder(root)); },
      .parse = package_from_json,
      .qualifies = qualifies,
      .install = install_downloaded,
      .write_status = write_status,
  };
  return runtime_install::sync_pack(*root, base, token, member);
}

}  // namespace cell_runtime
