#include "app/runtimes/exo_runtime.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace exo_runtime {
namespace {

namespace fs = std::filesystem;

constexpr runtime_install::CodesignTexts kCodesignTexts = {
    "signed package does not name a Developer ID team",
    "exo runtime carries only an ad-hoc signature",
    "exo runtime signing team {} does not match package team {}",
    "exo runtime is not signed with hardened runtime",
};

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

}  // namespace

Result<PackageManifest> package_from(const nlohmann::json& value) {
  if (auto form = json_text::record_object(value, "PackageManifest"); !form) return fail(form.error());
  PackageManifest p;
  if (auto read = json_text::required_texts(value, {{"release", &p.release},
                                                    {"archive", &p.archive},
                                                    {"archive_sha256", &p.archive_sha256},
                                                    {"runtime_sha256", &p.runtime_sha256},
                                                    {"code_signing", &p.code_signing},
                                                    {"team_id", &p.team_id}});
      !read)
    return fail(read.error());
  return p;
}

Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  if (auto form = json_text::record_object(*value, "RuntimeManifest"); !form) return fail(form.error());
  RuntimeManifest m;
  if (auto read = json_text::required_texts(*value, {{"release", &m.release}, {"runtime_sha256", &m.runtime_sha256}});
      !read)
    return fail(read.error());
  return m;
}

Result<RuntimeStatus> parse_runtime_status(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  if (auto form = json_text::record_object(*value, "RuntimeStatus"); !form) return fail(form.error());
  RuntimeStatus s;
  if (auto read = json_text::required_texts(*value, {{"engine", &s.engine},
                                                     {"state", &s.state},
                                                     {"release", &s.release},
                                                     {"archive_sha256", &s.archive_sha256},
                                                     {"runtime_sha256", &s.runtime_sha256},
                                                     {"code_signing", &s.code_signing},
                                                     {"detail", &s.detail}});
      !read)
    return fail(read.error());
  auto team = json_text::member<std::string>(*value, "team_id");
  if (!team) return fail(team.error());
  s.team_id = team->value_or("");
  auto at = json_text::required<std::uint64_t>(*value, "updated_at");
  if (!at) return fail(at.error());
  s.updated_at = *at;
  return s;
}

std::string status_text(const RuntimeStatus& s) {
  nlohmann::ordered_json out;
  out["engine"] = s.engine;
  out["state"] = s.state;
  out["release"] = s.release;
  out["archive_sha256"] = s.archive_sha256;
  out["runtime_sha256"] = s.runtime_sha256;
  out["code_signing"] = s.code_signing;
  out["team_id"] = s.team_id;
  out["detail"] = s.detail;
  out["updated_at"] = s.updated_at;
  return json_text::to_pretty(out);
}

Result<fs::path> engine_root() {
  const auto home = env::home();
  if (!home) return fail("no $HOME");
  return *home / ".quorl" / "llama" / "engines" / "exo";
}

Result<std::string> sha256_file(const fs::path& path) { return crypto::sha256_file_hex(path); }

Status validate_codesign_metadata(std::string_view codesign_text, std::string_view expected_team) {
  return runtime_install::check_codesign(codesign_text, expected_team, kCodesignTexts);
}

Status validate_runtime(const fs::path& folder, std::string_view expected_sha256, std::string_view expected_team) {
  const fs::path manifest_path = folder / kManifestFile;
  auto text = files::read_file(manifest_path);
  if (!text) return fail(fmt::format("read {}: {}", manifest_path.string(), text.error()));
  auto manifest = parse_runtime_manifest(*text);
  if (!manifest) return fail(fmt::format("parse {}: {}", manifest_path.string(), manifest.error()));
  if (manifest->release != kPinnedRelease)
    return fail(fmt::format("runtime release {} is not {}", manifest->release, kPinnedRelease));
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
  if ((st.st_mode & 0111) == 0) return fail("exo runtime is not executable");
  return {};
}

Result<std::string> validate_installed_runtime(const fs::path& folder, const PackageManifest& package) {
  auto text = files::read_file(folder / kManifestFile);
  if (!text) return fail("read installed runtime manifest: " + text.error());
  auto manifest = parse_runtime_manifest(*text);
  if (!manifest) return fail("parse installed runtime manifest: " + manifest.error());
  if (auto valid = validate_runtime(folder, package.runtime_sha256, package.team_id); !valid)
    return fail(valid.error());
  return manifest->runtime_sha256;
}

std::optional<PackageManifest> installed_package(const fs::path& root) {
  auto text = files::read_file(root / kPinnedRelease / kManifestFile);
  if (!text) return std::nullopt;
  auto manifest = parse_runtime_manifest(*text);
  if (!manifest || manifest->release != kPinnedRelease || !text::is_hex_digest(manifest->runtime_sha256))
    return std::nullopt;
  std::string archive_sha256;
  if (auto record = files::read_file(root / "runtime-status.json")) {
    if (auto status = parse_runtime_status(*record)) archive_sha256 = status->archive_sha256;
  }
  return PackageManifest{std::string(kPinnedRelease),
                         "",
                         archive_sha256,
                         manifest->runtime_sha256,
                         std::string(runtime_install::kDeveloperId),
                         build_constants::team_id()};
}

bool qualifies(const PackageManifest& p) {
  return p.release == kPinnedRelease && p.code_signing == runtime_install::kDeveloperId &&
         p.team_id == build_constants::team_id() && !p.archive.empty() && p.archive.find('/') == std::string::npos &&
         p.archive.find("..") == std::string::npos;
}

Result<std::string> install_downloaded(const fs::path& root, const fs::path& archive, const PackageManifest& package) {
  return runtime_install::staged_install(
      root, kPinnedRelease, archive,
      [&](const fs::path& staging) { return validate_runtime(staging, package.runtime_sha256, package.team_id); },
      kInstallTexts);
}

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
    auto checked = validate_installed_runtime(root / kPinnedRelease, *package);
    s.runtime_sha256 = checked ? *checked : package->runtime_sha256;
    s.code_signing = checked ? std::string(runtime_install::kDeveloperId) : package->code_signing;
  }
  runtime_install::write_status_record(root, status_text(s));
}

RuntimePackSummary current_status() {
  return runtime_install::summary_of(engine_root(), kSummaryName, kPinnedRelease, parse_runtime_status);
}

Result<std::string> sync_runtime(const std::string& base, const std::optional<std::string>& token) {
  auto root = engine_root();
  if (!root) return fail(root.error());
  static const runtime_install::PackSync<PackageManifest> member{
      .package_id = kPackageId,
      .release = kPinnedRelease,
      .create_root = "create {0}: {1}",
      .already_current = "exo/MLX runtime already current ({})",
      .waiting_detail = "Sign in to download the qualified Exo runtime pack.",
      .waiting = "exo/MLX runtime is waiting for sign-in",
      .parse_failed = "parse Exo runtime package metadata: {}",
      .unqualified = "Exo runtime pack is not the qualified Developer-ID release",
      .current = [](const fs::path& root) -> std::optional<PackageManifest> {
        auto installed = installed_package(root);
        if (installed && validate_installed_runtime(root / kPinnedRelease, *installed)) return installed;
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
