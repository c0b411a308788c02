// The Cell runtime installer: keeps a verified copy of the pinned release active behind
// `runtimes/current`, downloading and swapping in a new one only when the installed copy fails its
// checks, and records every attempt in the status file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor.h"
#include "app/foundation/install_cleanup.h"
#include "app/runtimes/runtime_pack.h"
#include "common/archive.h"
#include "common/build_constants.h"
#include "common/files.h"
#include "common/text.h"

namespace cell_runtime {

namespace fs = std::filesystem;

seam::Slot<runtime_install::Rename> install_rename{
    runtime_install::Rename([](const fs::path& from, const fs::path& to) {
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    })};

namespace {

// Every caller in this process (`install_cell_runtime_pack`, the hosting flows) installs over the same
// process-id names, so installs take turns.
std::mutex& install_lock() {
  static auto& mutex = *new std::mutex;
  return mutex;
}

bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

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

std::optional<PackageManifest> installed_package(const fs::path& root) {
  const fs::path target = root / "runtimes" / std::string(kRelease);
  auto text = files::read_file(target / kManifestFile);
  if (!text) return std::nullopt;
  auto manifest = manifest_from_json(*text);
  if (!manifest || manifest->release != kRelease || manifest->coordinator_revision != kCoordinatorRevision)
    return std::nullopt;
  auto record = files::read_file(root / kStatusFile);
  if (!record) return std::nullopt;
  auto status = status_from_json(*record);
  if (!status) return std::nullopt;
  auto manifest_digest = sha256_file(target / kManifestFile);
  auto python_digest = sha256_file(target / kInterpreter);
  if (!manifest_digest || !python_digest) return std::nullopt;
  return PackageManifest{std::string(kRelease),
                         "",
                         status->archive_sha256,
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
  struct stat st {};
  if (::lstat(staged.c_str(), &st) == 0 && ::unlink(staged.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("clear staged Cell runtime link: {}", files::error_text(errno)));
  if (::symlink(target.c_str(), staged.c_str()) != 0)
    return fail(fmt::format("stage Cell runtime link: {}", files::error_text(errno)));
  if (const int err = install_rename.get()(staged, link); err != 0) {
    ::unlink(staged.c_str());
    return fail(fmt::format("activate Cell runtime link: {}", files::error_text(err)));
  }
  return {};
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
  std::error_code ec;
  fs::create_directories(runtimes, ec);
  if (ec) return fail(fmt::format("create Cell runtime root: {}", files::error_text(ec)));
  const fs::path staging = runtimes / (".install-" + pid_text());
  const fs::path target = runtimes / std::string(kRelease);
  const fs::path rollback = runtimes / (std::string(kRelease) + ".previous");
  if (exists_following(staging)) {
    if (const int err = files::remove_tree(staging); err != 0)
      return fail(fmt::format("clear Cell staging: {}", files::error_text(err)));
  }
  if (auto checked = preflight_archive(archive); !checked) return fail(checked.error());
  if (::mkdir(staging.c_str(), 0777) != 0)
    return fail(fmt::format("create Cell staging: {}", files::error_text(errno)));
  install_cleanup::TemporaryPath guard(staging);

  if (auto unpacked = archives::extract(archive, staging); !unpacked)
    return fail(fmt::format("extract Cell runtime pack: {}", text::trim(unpacked.error())));
  if (auto valid = validate_runtime(staging, package); !valid) return fail(valid.error());

  const auto rename = install_rename.get();
  if (cell_runs_from_rollback()) {
    // Keep the rollback copy and its link: the running Cell lives there. The replaced copy waits
    // beside the new one until the swap has happened, then goes.
    const fs::path aside = runtimes / (std::string(kRelease) + ".replaced-" + pid_text());
    if (const int err = files::remove_tree(aside); err != 0)
      return fail(fmt::format("clear Cell rollback: {}", files::error_text(err)));
    bool moved = false;
    if (exists_following(target)) {
      if (const int err = rename(target, aside); err != 0)
        return fail(fmt::format("stage previous Cell runtime: {}", files::error_text(err)));
      moved = true;
    }
    if (const int err = rename(staging, target); err != 0) {
      if (moved) (void)rename(aside, target);
      return fail(fmt::format("activate Cell runtime: {}", files::error_text(err)));
    }
    (void)guard.take();
    (void)install_cleanup::remove(aside);
    if (auto linked = replace_runtime_link(runtimes / "current", target); !linked) return fail(linked.error());
    return fmt::format("installed signed Customer Cell {}", kRelease);
  }

  if (exists_following(rollback)) {
    if (const int err = files::remove_tree(rollback); err != 0)
      return fail(fmt::format("clear Cell rollback: {}", files::error_text(err)));
  }
  bool moved = false;
  if (exists_following(target)) {
    if (const int err = rename(target, rollback); err != 0)
      return fail(fmt::format("stage previous Cell runtime: {}", files::error_text(err)));
    moved = true;
  }
  if (const int err = rename(staging, target); err != 0) {
    if (moved) (void)rename(rollback, target);  // the earlier copy stays usable
    return fail(fmt::format("activate Cell runtime: {}", files::error_text(err)));
  }
  (void)guard.take();
  if (auto linked = activate_runtime_links(runtimes, target, moved ? std::optional(rollback) : std::nullopt); !linked)
    return fail(linked.error());
  return fmt::format("installed signed Customer Cell {}", kRelease);
}

Result<std::string> sync_runtime(const std::string& base, const std::optional<std::string>& token) {
  std::lock_guard hold(install_lock());
  auto root = cell_root();
  if (!root) return fail(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return fail(fmt::format("create Cell root: {}", files::error_text(ec)));

  if (auto installed = installed_package(*root)) {
    const fs::path target = *root / "runtimes" / std::string(kRelease);
    if (validate_runtime(target, *installed)) {
      if (auto linked = replace_runtime_link(*root / "runtimes" / "current", target); !linked)
        return fail(linked.error());
      write_status(*root, "installed", &*installed, "");
      return fmt::format("Customer Cell already current ({})", kRelease);
    }
  }
  if (!token) {
    write_status(*root, "waiting_for_sign_in", nullptr, kSignInDetail);
    return fail("sign in to install the Customer Cell runtime");
  }

  Result<std::string> outcome = fail("");
  std::optional<PackageManifest> installed;
  {
    auto pack = runtime_pack::download(base, *token, std::string(kPackageId), std::string(kRelease), *root);
    if (!pack) {
      outcome = fail(pack.error());
    } else if (auto package = package_from_json(pack->package); !package) {
      outcome = fail(fmt::format("parse Cell runtime package metadata: {}", package.error()));
    } else if (!qualifies(*package)) {
      outcome = fail("Cell runtime pack is not the qualified platform release");
    } else {
      outcome = install_downloaded(*root, pack->path(), *package);
      if (outcome) installed = std::move(*package);
    }
  }  // the downloaded archive goes here, whatever the outcome
  if (!outcome) {
    write_status(*root, "error", nullptr, outcome.error());
    return outcome;
  }
  write_status(*root, "installed", &*installed, "");
  return outcome;
}

}  // namespace cell_runtime
