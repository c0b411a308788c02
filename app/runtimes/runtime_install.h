#pragma once
// What every runtime installer of the family shares: the summary the interface shows, the codesign
// test, the staged install with its one-step rollback, the status-record write, and the sync step
// that ties them to the download.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/secrets.h"
#include "common/files.h"
#include "common/result.h"
#include "common/seam.h"

// One runtime pack as the interface shows it.
struct RuntimePackSummary {
  std::string name;
  std::string state;  // "not_installed", "waiting_for_sign_in", "installed" or "error"
  std::string release;
  std::string detail;
  std::uint64_t updated_at = 0;
  bool operator==(const RuntimePackSummary&) const = default;
};

// {"name", "state", "release", "detail", "updatedAt"} in that order.
nlohmann::ordered_json to_json(const RuntimePackSummary& summary);

namespace runtime_install {

// The signing kind every installed runtime must carry.
inline constexpr std::string_view kDeveloperId = "developer_id";

// Whole seconds since the epoch on the clock in force; 0 before it.
std::uint64_t now_seconds();

// A name from a pack's inventory that stays inside the runtime folder: not empty, not absolute, no
// ".." anywhere and no "." first; empty and later "." parts are skipped.
bool safe_relative(std::string_view path);

// ---- Codesign check ----------------------------------------------------------------------------

// The runtime's own wording of the four rules.
struct CodesignTexts {
  std::string_view no_team;       // the expected team is empty or "not set"
  std::string_view adhoc;         // a line reads "Signature=adhoc"
  std::string_view team_differs;  // "{} … {}": found team, expected team (both quoted)
  std::string_view not_hardened;  // no line with "flags=" and "(runtime)"
};

// The text test of `codesign -d --verbose=4` output against the expected team.
Status check_codesign(std::string_view text, std::string_view expected_team, const CodesignTexts& texts);
// Runs /usr/bin/codesign -d --verbose=4 on `path` (its exit status is not looked at) and answers its
// standard output followed by its standard error, decoded lossily; the error is the start error.
Result<std::string> describe_signature(const std::filesystem::path& path);

// ---- Staged install ----------------------------------------------------------------------------

struct InstallTexts {
  std::string_view create_root;     // "{0}": the folder, "{1}": the error
  std::string_view clear_staging;   // "{}": the error
  std::string_view create_staging;  // "{}"
  std::string_view extract;         // "{}": the archive reader's message
  std::string_view clear_rollback;  // "{}"
  std::string_view stage_previous;  // "{}"
  std::string_view activate;        // "{}"
  std::string_view installed;       // "{}": the release
};

// What a member adds to the staged install.
struct StagedSteps {
  // Checks the archive before the staging folder is made; its failure is the install's.
  std::function<Status(const std::filesystem::path& archive)> preflight;
  // The name the active copy moves to, asked once the new copy has passed validation;
  // "{release}.previous" when unset.
  std::function<std::string()> slot;
  // Run once the new copy is the active one, with where the copy it replaced went (none when there
  // was none); its failure is the install's, and the new copy stays active.
  std::function<Status(const std::filesystem::path& target, const std::optional<std::filesystem::path>& replaced)>
      activated;
};

// Unpacks `archive` into "{folder}/.install-{pid}", validates it there, keeps the active
// "{folder}/{release}" in the slot and activates the new one by rename; a failed activation puts
// the previous one back. The staging folder never outlives the call.
Result<std::string> staged_install(const std::filesystem::path& folder, std::string_view release,
                                   const std::filesystem::path& archive,
                                   const std::function<Status(const std::filesystem::path&)>& validate,
                                   const InstallTexts& texts, const StagedSteps& steps = {});

// Test seam: renames of the staged install go through `rename` while alive (answers 0 or errno).
using Rename = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
class ScopedRename : seam::Scoped<Rename> {
 public:
  explicit ScopedRename(Rename rename);
};

// ---- Status record -----------------------------------------------------------------------------

// Each installed runtime's status record, in its root.
inline constexpr std::string_view kStatusFile = "runtime-status.json";

// Replaces "{root}/runtime-status.json" atomically (created with 0600, flushed,
// renamed), so a concurrent reader sees the old or the new record. Failures are swallowed: a lost
// write leaves the previous record.
void write_status_record(const std::filesystem::path& root, std::string_view text);

// Fills the members a status record shares with its package (the digests, the signing and its
// team, when there is a package), the state and the detail, stamped now.
template <class Record, class Package>
void stamp_status(Record& s, std::string_view state, const Package* package, std::string_view detail) {
  s.state = state;
  if (package != nullptr) {
    s.archive_sha256 = package->archive_sha256;
    s.manifest_sha256 = package->manifest_sha256;
    s.python_sha256 = package->python_sha256;
    s.code_signing = package->code_signing;
    s.team_id = package->team_id;
  }
  s.detail = detail;
  s.updated_at = now_seconds();
}

// The summary the interface shows for the runtime named `name` at `root`, from its status record
// as `parse` reads it; "not_installed" at the pinned `release` while the root or a readable record
// is missing.
template <class Record>
RuntimePackSummary summary_of(const Result<std::filesystem::path>& root, std::string_view name,
                              std::string_view release, Result<Record> (*parse)(std::string_view)) {
  RuntimePackSummary missing{std::string(name), "not_installed", std::string(release), "", 0};
  if (!root) return missing;
  auto text = files::read_file(*root / kStatusFile);
  if (!text) return missing;
  auto status = parse(*text);
  if (!status) return missing;
  return {std::string(name), status->state, status->release, status->detail, status->updated_at};
}

// ---- Installed copy ----------------------------------------------------------------------------

// The longest path a runtime manifest may list: the longest member name a runtime archive may hold.
inline constexpr std::uint64_t kManifestPathBytes = 4096;
// What a runtime manifest whose file inventory holds up to `entries` paths may take on disk: each
// path at its longest with its digest and the JSON around them, and a mebibyte for the rest of the
// record. Only a file larger than any such manifest is refused.
constexpr std::uint64_t manifest_limit(std::uint64_t entries) {
  return entries * (kManifestPathBytes + 64 + 32) + 1024 * 1024;
}

// What an installed copy gives for rebuilding its package description without a download.
template <class Manifest, class Record>
struct InstalledCopy {
  Manifest manifest;
  std::optional<Record> status;  // the root's status record; none when missing or unreadable
};

// How a runtime reads its installed copy back.
template <class Manifest, class Record>
struct InstalledReader {
  Result<Manifest> (*parse_manifest)(std::string_view);
  bool (*pinned)(const Manifest&);  // the manifest names the pinned release (and whatever else is pinned)
  Result<Record> (*parse_status)(std::string_view);
  bool status_required = false;  // without a readable record there is nothing to rebuild from
  std::uint64_t manifest_limit = files::kRecordLimit;
  std::string_view manifest_name = "runtime manifest";  // in "read {}: {}"
};

// The manifest at `manifest_file` and the record "{root}/runtime-status.json"; none when the
// manifest is missing, cannot be read or parsed, is not a file in its place or is not pinned, or a
// required record cannot be read or parsed: the sync then downloads. A manifest file larger than
// its limit fails with "read {name}: {error}" instead: it is no copy that is missing, and a
// download would only meet it again.
template <class Manifest, class Record>
Result<std::optional<InstalledCopy<Manifest, Record>>> read_installed(const std::filesystem::path& manifest_file,
                                                                      const std::filesystem::path& root,
                                                                      const InstalledReader<Manifest, Record>& reader) {
  auto text = files::read_file(manifest_file, files::Links::Refuse, reader.manifest_limit);
  if (!text) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(manifest_file, ec);
    if (!ec && st.type() == std::filesystem::file_type::regular &&
        std::filesystem::file_size(manifest_file, ec) > reader.manifest_limit && !ec)
      return fail(fmt::format("read {}: {}", reader.manifest_name, text.error()));
    return std::nullopt;
  }
  auto manifest = reader.parse_manifest(*text);
  if (!manifest || !reader.pinned(*manifest)) return std::nullopt;
  std::optional<Record> status;
  if (auto record = files::read_file(root / kStatusFile)) {
    if (auto parsed = reader.parse_status(*record)) status = std::move(*parsed);
  }
  if (!status && reader.status_required) return std::nullopt;
  return InstalledCopy<Manifest, Record>{std::move(*manifest), std::move(status)};
}

// `recorded` when it is a digest (64 hex digits), else the SHA-256 of `file` as it is now; none
// when that cannot be computed. A recorded digest holds the copy to what was installed then.
std::optional<std::string> recorded_or_digest(const std::string* recorded, const std::filesystem::path& file);

// ---- Sync step ---------------------------------------------------------------------------------

// Downloads the pinned pack into `root` and hands its archive and description to `use`; the
// archive is gone when this returns, whatever `use` answered.
Result<std::string> with_downloaded_pack(
    const std::string& base, const std::string& token, std::string_view package_id, std::string_view release,
    const std::filesystem::path& root,
    const std::function<Result<std::string>(const std::filesystem::path& archive, const nlohmann::json& package)>& use);

// One runtime's member of the family as a sync step sees it, in the runtime's own words.
template <class Package>
struct PackSync {
  std::string_view package_id;
  std::string_view release;
  std::string_view create_root;      // "{0}": the root, "{1}": the error
  std::string_view already_current;  // "{}": the release
  std::string_view waiting_detail;   // the status detail while nobody is signed in
  std::string_view waiting;          // the step's answer then
  bool waiting_fails = false;        // whether that answer is a failure
  std::string_view parse_failed;     // "{}": the reader's message
  std::string_view unqualified;
  // The active release's description, when it passes its checks; none when there is none to
  // check; a failure when it is there but cannot be read.
  std::function<Result<std::optional<Package>>(const std::filesystem::path& root)> current;
  // Run on the already-current road before its record is written; a failure is the step's.
  std::function<Status(const std::filesystem::path& root)> keep_current;
  std::function<Result<Package>(const nlohmann::json&)> parse;
  std::function<bool(const Package&)> qualifies;
  std::function<Result<std::string>(const std::filesystem::path& root, const std::filesystem::path& archive,
                                    const Package&)>
      install;
  // Never fails: a lost write leaves the previous record.
  std::function<void(const std::filesystem::path& root, std::string_view state, const Package*,
                     std::string_view detail)>
      write_status;
};

// The runtime's step of a sync: nothing to download when the active release passes its checks,
// nor when it is there but cannot be read (the step fails with that); otherwise, with a session,
// download, qualify and install the pinned pack. Every road past the root's creation but a failed
// `keep_current` ends in a status record.
template <class Package>
Result<std::string> sync_pack(const std::filesystem::path& root, const std::string& base,
                              const std::optional<std::string>& token, const PackSync<Package>& member) {
  std::error_code ec;
  files::create_private_directories(root, ec);
  if (ec) return fail(fmt::format(fmt::runtime(member.create_root), root.string(), files::error_text(ec)));
  auto active = member.current(root);
  if (!active) {
    // Not missing: a download would overwrite what is there, or meet the same refusal again.
    member.write_status(root, "error", nullptr, active.error());
    return fail(active.error());
  }
  if (*active) {
    if (member.keep_current) {
      if (auto kept = member.keep_current(root); !kept) return fail(kept.error());
    }
    member.write_status(root, "installed", &**active, "");
    return fmt::format(fmt::runtime(member.already_current), member.release);
  }
  if (!token) {
    member.write_status(root, "waiting_for_sign_in", nullptr, member.waiting_detail);
    if (member.waiting_fails) return fail(std::string(member.waiting));
    return std::string(member.waiting);
  }
  std::optional<Package> installed;
  auto outcome = with_downloaded_pack(
      base, *token, member.package_id, member.release, root,
      [&](const std::filesystem::path& archive, const nlohmann::json& value) -> Result<std::string> {
        auto package = member.parse(value);
        if (!package) return fail(fmt::format(fmt::runtime(member.parse_failed), secrets::peer_error(package.error())));
        if (!member.qualifies(*package)) return fail(std::string(member.unqualified));
        auto done = member.install(root, archive, *package);
        if (done) installed = std::move(*package);
        return done;
      });
  if (!outcome) {
    member.write_status(root, "error", nullptr, outcome.error());
    return outcome;
  }
  member.write_status(root, "installed", &*installed, "");
  return outcome;
}

}  // namespace runtime_install
