/*
 * Provides the steps the runtime installers share: path and digest checks, reading a code
 * signature's description, the staged swap of a release folder and the writing of status records.
 * A pack is unpacked and validated beside its final place and only then renamed into it, with the
 * earlier release set aside so it can be put back. Callers bring their own message texts and
 * validation, so the order of steps is fixed here and the wording is not.
 */
#include "app/runtimes/runtime_install.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/foundation/install_cleanup.h"
#include "app/runtimes/runtime_pack.h"
#include "common/archive.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace {

constexpr auto kPackSummaryRecord = json_fields::record(
    json_fields::Field{"name", &RuntimePackSummary::name}, json_fields::Field{"state", &RuntimePackSummary::state},
    json_fields::Field{"release", &RuntimePackSummary::release},
    json_fields::Field{"detail", &RuntimePackSummary::detail},
    json_fields::Field{"updatedAt", &RuntimePackSummary::updated_at});

}  // namespace

nlohmann::ordered_json to_json(const RuntimePackSummary& summary) {
  return json_fields::write(summary, kPackSummaryRecord);
}

namespace runtime_install {
namespace {

namespace fs = std::filesystem;

// Answers 0 or an errno value. Each rename of the swap goes through this slot, so a ScopedRename
// can stand in for the system call and make a chosen step fail.
seam::Slot<Rename>& renamer() {
  static auto& slot = *new seam::Slot<Rename>(Rename(
      [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }));
  return slot;
}

std::string format_one(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

}  // namespace

// Checks the path part by part. "a/b", "a//b" and "a/./b" pass; "/a", "./a" and "a/../b" do not.
// Only a whole part counts, so "..a" is an ordinary name.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return false;
    if (first && part == ".") return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// A well-formed recorded digest is taken without reading the file. Otherwise the file is hashed,
// and none means it could not be.
std::optional<std::string> recorded_or_digest(const std::string* recorded, const fs::path& file) {
  if (recorded != nullptr && text::is_hex_digest(*recorded)) return *recorded;
  auto computed = crypto::sha256_file_hex(file);
  if (!computed) return std::nullopt;
  return std::move(*computed);
}

std::uint64_t now_seconds() {
  // A clock set before 1970 gives 0; converting a negative count to unsigned would give an
  // enormous time.
  const auto since = clocks::current().now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Status check_codesign(std::string_view text, std::string_view expected_team, const CodesignTexts& texts) {
  // The tool prints "TeamIdentifier=not set" for a signature without a team, so accepting that
  // text as the expected team would match such signatures.
  if (expected_team.empty() || expected_team == "not set") return fail(std::string(texts.no_team));
  const auto lines = text::lines(text);
  for (const auto line : lines) {
    if (text::trim(line) == "Signature=adhoc") return fail(std::string(texts.adhoc));
  }
  // The first such line counts, and 15 is the length of "TeamIdentifier=". With no such line the
  // team stays empty and cannot equal the expected one, which is not empty here.
  std::string_view team;
  for (const auto line : lines) {
    if (line.starts_with("TeamIdentifier=")) {
      team = line.substr(15);
      break;
    }
  }
  if (team != expected_team) {
    return fail(fmt::format(fmt::runtime(texts.team_differs), json_text::shown(team), json_text::shown(expected_team)));
  }
  // Both marks must be on one line, as in "flags=0x10000(runtime)". The parentheses belong to the
  // match, so "(adhoc,runtime)" does not count.
  for (const auto line : lines) {
    if (line.find("flags=") != std::string_view::npos && line.find("(runtime)") != std::string_view::npos) return {};
  }
  return fail(std::string(texts.not_hardened));
}

Result<std::string> describe_signature(const fs::path& path) {
  auto out = process::run({std::string(tools::kCodesign), "-d", "--verbose=4", path.string()});
  if (!out) return fail(out.error());
  // codesign writes its description to standard error, so both streams are joined.
  return text::utf8_lossy(out->out) + text::utf8_lossy(out->err);
}

Result<std::string> staged_install(const fs::path& folder, std::string_view release, const fs::path& archive,
                                   const std::function<Status(const fs::path&)>& validate, const InstallTexts& texts,
                                   const StagedSteps& steps) {
  std::error_code ec;
  files::create_private_directories(folder, ec);
  if (ec) return fail(fmt::format(fmt::runtime(texts.create_root), folder.string(), files::error_text(ec)));
  const fs::path target = folder / release;
  // Staging lies in the same folder as the target, so activation is a plain rename. For release
  // "1.2" and process 41, ".install-41" becomes "1.2" and the old "1.2" becomes "1.2.previous"
  // unless the caller names another slot.
  const fs::path staging = folder / fmt::format(".install-{}", ::getpid());
  // A folder of an earlier process that had our id.
  if (const int err = files::remove_tree(staging); err != 0)
    return fail(format_one(texts.clear_staging, files::error_text(err)));
  if (steps.preflight) {
    if (auto checked = steps.preflight(archive); !checked) return fail(checked.error());
  }
  if (::mkdir(staging.c_str(), 0700) != 0) return fail(format_one(texts.create_staging, files::error_text(errno)));
  install_cleanup::TemporaryPath guard(staging);

  if (auto unpacked = archives::extract(archive, staging); !unpacked)
    return fail(format_one(texts.extract, text::trim(unpacked.error())));
  if (auto valid = validate(staging); !valid) return fail(valid.error());

  const fs::path slot = folder / (steps.slot ? steps.slot() : std::string(release) + ".previous");
  // A directory cannot be renamed onto one that has content, so the older rollback goes first.
  // This waits until the new pack has been validated.
  if (const int err = files::remove_tree(slot); err != 0)
    return fail(format_one(texts.clear_rollback, files::error_text(err)));
  const Rename rename = renamer().get();
  bool moved = false;
  struct stat st {};
  // lstat sees a symbolic link itself, so even a dangling link at the target is moved aside.
  if (::lstat(target.c_str(), &st) == 0) {
    if (const int err = rename(target, slot); err != 0)
      return fail(format_one(texts.stage_previous, files::error_text(err)));
    moved = true;
  }
  if (const int err = rename(staging, target); err != 0) {
    if (moved) (void)rename(slot, target);  // the earlier release stays usable
    return fail(format_one(texts.activate, files::error_text(err)));
  }
  (void)guard.take();
  if (steps.activated) {
    const auto replaced = moved ? std::optional(slot) : std::nullopt;
    // The swap is already done here: a failure is reported, but the new release stays in place.
    if (auto done = steps.activated(target, replaced); !done) return fail(done.error());
  }
  return format_one(texts.installed, release);
}

ScopedRename::ScopedRename(Rename rename) : Scoped(renamer(), std::move(rename)) {}

// Both results are dropped on purpose. If the folder could not be created, the write fails as well
// and the caller carries on.
void write_status_record(const fs::path& root, std::string_view text) {
  std::error_code ec;
  files::create_private_directories(root, ec);
  // The host status reads the record at any time: old or new, never a part.
  (void)files::write_atomic(root / kStatusFile, text,
                            {.mode = 0600, .sync = true, .parent = files::AtomicOptions::Parent::MustExist});
}

Result<std::string> with_downloaded_pack(
    const std::string& base, const std::string& token, std::string_view package_id, std::string_view release,
    const fs::path& root, const std::function<Result<std::string>(const fs::path&, const nlohmann::json&)>& use) {
  auto pack = runtime_pack::download(base, token, std::string(package_id), std::string(release), root);
  if (!pack) return fail(pack.error());
  // The archive path and package are lent for the duration of the call; `use` must finish with
  // them before it returns.
  return use(pack->path(), pack->package);
}

}  // namespace runtime_install
