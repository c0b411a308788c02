/*
 * Installs the pinned Exo release and decides whether the copy on disk may stay. The shared
 * installer in runtime_install drives the work; this code supplies its texts, the JSON field
 * tables and the callbacks that rebuild, qualify, validate and record a package. Every folder,
 * staged or installed, goes through validate_runtime, which ties manifest, executable digest and
 * signing team together. The release directory and the status record both live under
 * engine_root().
 */
#include "app/runtimes/exo_runtime.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace exo_runtime {
namespace {

namespace fs = std::filesystem;

// The entries are positional. The third takes two values, the team found in the signature and then
// the expected one. check_codesign formats it at run time, so a wrong placeholder is not caught
// when compiling.
constexpr runtime_install::CodesignTexts kCodesignTexts = {
    "signed package does not name a Developer ID team",
    "exo runtime carries only an ad-hoc signature",
    "exo runtime signing team {} does not match package team {}",
    "exo runtime is not signed with hardened runtime",
};

// Also positional and formatted at run time. The first text takes the folder and the error; the
// later ones take a single value, which is the error except in the last, where it is the release.
constexpr runtime_install::InstallTexts kInstallTexts = {
    "create {0}: {1}",
    "clear stale exo staging directory: {}",
    "create exo staging directory: {}",
    "extract exo runtime pack: {}",
    "clear previous exo rollback: {}",
    "stage previous exo runtime: {}",
    "activate exo runtime: {}",
    "installed signed exo/MLX runtime {}",
};

using json_fields::Absent;
using json_fields::Field;
using json_fields::Form;

constexpr auto kPackage = json_fields::record<PackageManifest>(
    "PackageManifest", Form::object, Field{"release", &PackageManifest::release},
    Field{"archive", &PackageManifest::archive}, Field{"archive_sha256", &PackageManifest::archive_sha256},
    Field{"runtime_sha256", &PackageManifest::runtime_sha256}, Field{"code_signing", &PackageManifest::code_signing},
    Field{"team_id", &PackageManifest::team_id});

constexpr auto kManifest =
    json_fields::record<RuntimeManifest>("RuntimeManifest", Form::object, Field{"release", &RuntimeManifest::release},
                                         Field{"runtime_sha256", &RuntimeManifest::runtime_sha256});

constexpr auto kStatus = json_fields::record<RuntimeStatus>(
    "RuntimeStatus", Form::object, Field{"engine", &RuntimeStatus::engine}, Field{"state", &RuntimeStatus::state},
    Field{"release", &RuntimeStatus::release}, Field{"archive_sha256", &RuntimeStatus::archive_sha256},
    Field{"runtime_sha256", &RuntimeStatus::runtime_sha256}, Field{"code_signing", &RuntimeStatus::code_signing},
    Field{"team_id", &RuntimeStatus::team_id, Absent::kept}, Field{"detail", &RuntimeStatus::detail},
    Field{"updated_at", &RuntimeStatus::updated_at});

}  // namespace

Result<PackageManifest> package_from(const nlohmann::json& value) { return json_fields::read(value, kPackage); }

Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) { return json_fields::parse(text, kManifest); }

nlohmann::ordered_json to_json(const PackageManifest& package) { return json_fields::write(package, kPackage); }

nlohmann::ordered_json to_json(const RuntimeManifest& manifest) { return json_fields::write(manifest, kManifest); }

Result<RuntimeStatus> parse_runtime_status(std::string_view text) { return json_fields::parse(text, kStatus); }

std::string status_text(const RuntimeStatus& s) { return json_text::to_pretty(json_fields::write(s, kStatus)); }

Result<fs::path> engine_root() {
  const auto data = env::home_data_dir();
  if (!data) return fail("no $HOME");
  return *data / "llama" / "engines" / "exo";
}

Result<std::string> sha256_file(const fs::path& path) { return crypto::sha256_file_hex(path); }

Status validate_codesign_metadata(std::string_view codesign_text, std::string_view expected_team) {
  return runtime_install::check_codesign(codesign_text, expected_team, kCodesignTexts);
}

// Goes from cheap checks to costly ones: the manifest's release and digest, then a hash of the
// whole executable, then a run of the code-signing tool, and last the execute bit. It stops at the
// first failure and changes nothing on disk, so it serves for a staging folder as well as for an
// installed one.
Status validate_runtime(const fs::path& folder, std::string_view expected_sha256, std::string_view expected_team) {
  const fs::path manifest_path = folder / kManifestFile;
  auto text = files::read_file(manifest_path);
  if (!text) return fail(fmt::format("read {}: {}", manifest_path.string(), text.error()));
  auto manifest = parse_runtime_manifest(*text);
  if (!manifest) return fail(fmt::format("parse {}: {}", manifest_path.string(), manifest.error()));
  if (manifest->release != kPinnedRelease)
    return fail(fmt::format("runtime release {} is not {}", manifest->release, kPinnedRelease));
  // The manifest and the real bytes are each compared with the package's digest. The manifest has
  // to agree too, because installed_package() later takes the digest from it when no downloaded
  // package is at hand.
  if (manifest->runtime_sha256 != expected_sha256)
    return fail("runtime manifest digest does not match the signed package");
  const fs::path executable = folder / kExecutable;
  auto digest = sha256_file(executable);
  if (!digest) return fail(digest.error());
  if (*digest != expected_sha256) return fail("exo executable checksum does not match the signed package");
  auto described = runtime_install::describe_signature(executable);
  if (!described) return fail("describe exo Developer-ID signature: " + described.error());
  if (auto signed_ok = validate_codesign_metadata(*described, expected_team); !signed_ok) return signed_ok;
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0)
    return fail(fmt::format("stat {}: {}", executable.string(), files::error_text(errno)));
  // One execute bit of owner, group or others is enough: mode 0700 & 0111 leaves 0100 and passes,
  // while 0644 & 0111 leaves 0 and fails.
  if ((st.st_mode & 0111) == 0) return fail("exo runtime is not executable");
  return {};
}

// Reads the manifest itself because validate_runtime() answers only a status, not the digest. On
// success the answer equals package.runtime_sha256, since validation has compared the two.
Result<std::string> validate_installed_runtime(const fs::path& folder, const PackageManifest& package) {
  auto text = files::read_file(folder / kManifestFile);
  if (!text) return fail("read installed runtime manifest: " + text.error());
  auto manifest = parse_runtime_manifest(*text);
  if (!manifest) return fail("parse installed runtime manifest: " + manifest.error());
  if (auto valid = validate_runtime(folder, package.runtime_sha256, package.team_id); !valid)
    return fail(valid.error());
  return manifest->runtime_sha256;
}

// The rebuilt description mixes three sources: the digest comes from the manifest on disk, the
// archive digest from the status record if there is one, and release, signing kind and team from
// constants of this build. The archive name stays empty, so the result describes an installed copy
// and would not pass qualifies().
Result<std::optional<PackageManifest>> installed_package(const fs::path& root) {
  auto read = runtime_install::read_installed<RuntimeManifest, RuntimeStatus>(
      root / kPinnedRelease / kManifestFile, root,
      {.parse_manifest = parse_runtime_manifest,
       .pinned =
           [](const RuntimeManifest& m) {
             // A malformed digest is ruled out here, before it can become the expected value of a
             // later check.
             return m.release == kPinnedRelease && text::is_hex_digest(m.runtime_sha256);
           },
       .parse_status = parse_runtime_status,
       .manifest_name = "installed runtime manifest"});
  if (!read) return fail(read.error());
  const auto& copy = *read;
  if (!copy) return std::nullopt;
  return PackageManifest{std::string(kPinnedRelease),
                         "",
                         copy->status ? copy->status->archive_sha256 : "",
                         copy->manifest.runtime_sha256,
                         std::string(runtime_install::kDeveloperId),
                         build_constants::team_id()};
}

// The archive name must be a single path component. "exo.tar.gz" passes; an empty name, "a/b" and
// any name containing ".." are refused, even a harmless one such as "a..b".
bool qualifies(const PackageManifest& p) {
  return p.release == kPinnedRelease && p.code_signing == runtime_install::kDeveloperId &&
         p.team_id == build_constants::team_id() && !p.archive.empty() && p.archive.find('/') == std::string::npos &&
         p.archive.find("..") == std::string::npos;
}

// Validation runs on the staging folder, before anything is moved, so a pack that fails it leaves
// the active release where it was.
Result<std::string> install_downloaded(const fs::path& root, const fs::path& archive, const PackageManifest& package) {
  return runtime_install::staged_install(
      root, kPinnedRelease, archive,
      [&](const fs::path& staging) { return validate_runtime(staging, package.runtime_sha256, package.team_id); },
      kInstallTexts);
}

// Without a package the record carries the pinned release, this build's team and empty digests.
void write_status(const fs::path& root, std::string_view state, const PackageManifest* package,
                  std::string_view detail) {
  RuntimeStatus s;
  s.engine = kEngine;
  s.state = state;
  s.release = package ? package->release : std::string(kPinnedRelease);
  s.archive_sha256 = package ? package->archive_sha256 : "";
  s.team_id = package ? package->team_id : build_constants::team_id();
  s.detail = detail;
  s.updated_at = runtime_install::now_seconds();
  if (package) {
    // With a package, the installed folder is validated again whatever `state` says, which costs
    // another hash and signature run. If that passes, the record states Developer ID signing as
    // checked; if not, it repeats what the package claims about itself.
    auto checked = validate_installed_runtime(root / kPinnedRelease, *package);
    s.runtime_sha256 = checked ? *checked : package->runtime_sha256;
    s.code_signing = checked ? std::string(runtime_install::kDeveloperId) : package->code_signing;
  }
  runtime_install::write_status_record(root, status_text(s));
}

// The root is passed on as a result, not unwrapped, so a missing home directory is left to
// summary_of() as well.
RuntimePackSummary current_status() {
  return runtime_install::summary_of(engine_root(), kSummaryName, kPinnedRelease, parse_runtime_status);
}

Result<std::string> sync_runtime(const std::string& base, const std::optional<std::string>& token) {
  auto root = engine_root();
  if (!root) return fail(root.error());
  // Built once and shared by all calls: it holds only constants and functions without captures,
  // while root, base and token are passed anew each time.
  static const runtime_install::PackSync<PackageManifest> member{
      .package_id = kPackageId,
      .release = kPinnedRelease,
      .create_root = "create {0}: {1}",
      .already_current = "exo/MLX runtime already current ({})",
      .waiting_detail = "Sign in to download the qualified Exo runtime pack.",
      .waiting = "exo/MLX runtime is waiting for sign-in",
      .parse_failed = "parse Exo runtime package metadata: {}",
      .unqualified = "Exo runtime pack is not the qualified Developer-ID release",
      .current = [](const fs::path& root) -> Result<std::optional<PackageManifest>> {
        // A lookup failure, an empty answer and a copy that validates are returned as they are. A
        // copy that is present but fails validation becomes "none", so the sync treats it as not
        // installed and can replace it instead of stopping on the error.
        auto installed = installed_package(root);
        if (!installed || !*installed || validate_installed_runtime(root / kPinnedRelease, **installed))
          return installed;
        return std::nullopt;
      },
      .parse = package_from,
      .qualifies = qualifies,
      .install = install_downloaded,
      .write_status = write_status,
  };
  return runtime_install::sync_pack(*root, base, token, member);
}

}  // namespace exo_runtime
