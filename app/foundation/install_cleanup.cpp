/*
 * Clears away temporary items that ended processes left under a home folder. A sweep first
 * collects names that match the leftover patterns of each known folder, and only then takes a
 * process snapshot, so a listed item's owner that is still running shows up in it. Each candidate
 * is then checked for a live owner, busy tools, file type and user before it is removed relative
 * to its opened parent folder. Outcomes pass through one shared table that keeps the last failure
 * of each path and forgets it on success. TemporaryPath feeds the same table for items that the
 * current process drops itself.
 */
#include "app/foundation/install_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "app/foundation/host_config.h"
#include "app/foundation/runtime_pack_partials.h"
#include "app/platform/bundle.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/process.h"
#include "common/seam.h"
#include "common/text.h"
#include "common/thread.h"
#include "common/tools.h"

namespace install_cleanup {
namespace fs = std::filesystem;

namespace {

// The last failure of each path's cleanup, by path.
using Warnings = threads::Guarded<std::map<fs::path, std::string>>;

// Built on the first call, so code that runs during static initialisation can reach it whatever
// the order of the source files.
Warnings& warnings_table() {
  static Warnings w;
  return w;
}

std::string removal_failure(const fs::path& path, int err) {
  return fmt::format("Could not remove temporary file {}: {}", path.string(), files::error_text(err));
}

std::string inspection_failure(const fs::path& folder, int err) {
  return fmt::format("Cannot inspect temporary files in {}: {}", folder.string(), files::error_text(err));
}

// The data folder of the given home. The sweep takes its home as a parameter, so this stands
// beside env::data_dir, which knows only HOME.
// Removes `path` only when the item opened there belongs to `owner`, and records the outcome.
void remove_owned(const fs::path& path, uid_t owner) {
  fd::Owned parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // When the parent cannot be opened, errno is taken at once as the error, before another call can
  // change it. ENOENT is recorded as success, since an item that is already gone needs no removal.
  const int error = parent ? files::remove_at(parent.get(), path.filename().string(), owner) : errno;
  (void)report(path, error == 0 || error == ENOENT ? Status() : fail(removal_failure(path, error)));
}

// Describes a link itself, not its target, so callers that test for a directory turn links down.
// Any error gives nullopt, and the callers then leave the item alone.
std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Joins seconds and nanoseconds before the cast, which drops whatever is finer than the system
// clock's own tick.
std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Empty text is refused, so a name that ends right after its pid's hyphen, such as "412-", does
// not pass as pid and number.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty text would pass; is_uuid hands over either 32 characters or exactly one, so that case does
// not arise there.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A UUID in its usual text forms: 32 hex digits, hyphenated 8-4-4-4-12, braced, or as a URN.
bool is_uuid(std::string_view text) {
  if (text.size() == 32) return is_hex(text);
  // Both wrapped forms are cut down to the 36 characters of the hyphenated form: a URN has 9 + 36
  // = 45 characters, a braced one 1 + 36 + 1 = 38.
  if (text.starts_with("urn:uuid:"))
    text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    // The groups 8-4-4-4-12 put hyphens at 8, 8+1+4 = 13, 18 and 23. A hyphen anywhere else fails
    // the hex test.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text.substr(i, 1))) return false;
  }
  return true;
}

// "pid-rest" split at the first "-": the pid and what follows, when the pid is valid.
std::optional<std::pair<std::uint32_t, std::string_view>> pid_and_rest(std::string_view text) {
  // Only the first hyphen splits, because the rest may be a UUID with hyphens of its own. The
  // returned view points into the caller's text and must not outlive it.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto owner_pid = pid(text.substr(0, dash));
  if (!owner_pid) return std::nullopt;
  return std::pair(*owner_pid, text.substr(dash + 1));
}

// The view moves forward only on a match. A chain of these calls can still stop halfway with part
// of the text consumed, so a caller that wants another try must start from a fresh copy.
bool consume_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool consume_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// Some entries are the beginning of others, as with the cell and cell-linux names. The
// "-download-" that owner() demands right after the package keeps them apart, so the order here
// does not matter.
constexpr std::string_view kDownloadPackages[] = {
    "quorl-host-runtime-exo",         "quorl-host-runtime-cell",     "quorl-host-runtime-voice",
    "quorl-host-lume-linux-image",    "quorl-host-runtime-training", "quorl-host-runtime-cell-linux",
    "quorl-host-runtime-voice-linux",
};

// Linux reports at most 15 characters of a process name. A name of exactly that length may have
// been cut inside the word we look for, so its tail counting as the word's start is enough to
// hold a cleanup back (holding back only defers it).
bool name_contains(std::string_view name, std::string_view word) {
  if (name.find(word) != std::string_view::npos) return true;
  constexpr std::size_t kCommLength = 15;
  if (name.size() != kCommLength) return false;
  // Compares the name's last k characters with the word's first k. For the word "quorl-host", the
  // 15-character name "my-helper-quorl" matches at k = 5. Tails under four characters are ignored
  // as too common, and a four-letter word such as "lume" never enters the loop, so it must appear
  // whole.
  for (std::size_t k = 4; k < word.size() && k <= name.size(); ++k)
    if (name.substr(name.size() - k) == word.substr(0, k)) return true;
  return false;
}

// A matching name is not enough: an item of another type than its kind creates stays where it is.
// Seeds come in two shapes, an .iso file and a folder without that ending.
bool required_type(Kind kind, std::string_view name, const struct stat& st) {
  switch (kind) {
    case Kind::Install:
    case Kind::TemplateInstall:
    case Kind::Stage: return S_ISDIR(st.st_mode);
    case Kind::Seed: return name.ends_with(".iso") ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
    case Kind::Download:
    case Kind::RuntimeStatus:
    case Kind::InstallRecord: return S_ISREG(st.st_mode);
  }
  return false;
}

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// A leftover noted by name only, before any check of the item itself. An empty owner means the
// name carries no pid, so the sweep has to ask whether another instance is running instead.
struct Candidate {
  fs::path path;
  fs::path parent;
  std::string name;
  std::optional<std::uint32_t> owner;
  Kind kind;
};

// Compares whole path components, so "/a/Host.app2/x" does not count as inside "/a/Host.app". Only
// the folder is resolved here; the inner path is compared as given.
bool lies_inside(const fs::path& inner, const fs::path& folder) {
  if (inner.empty()) return false;
  std::error_code ec;
  const fs::path canonical_folder = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto f = canonical_folder.begin();
  auto i = inner.begin();
  for (; f != canonical_folder.end(); ++f, ++i) {
    // A folder written with a trailing slash ends in an empty component, which has no counterpart
    // to compare.
    if (f->empty()) continue;
    if (i == inner.end() || *i != *f) return false;
  }
  return true;
}

}  // namespace

TemporaryPath::TemporaryPath(fs::path path) : path_(std::move(path)) {}

// A moved-from optional still holds a value, so a plain move would leave the old guard with a path
// to remove. The exchange empties it, and exactly one guard owns the path.
TemporaryPath::TemporaryPath(TemporaryPath&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}

TemporaryPath& TemporaryPath::operator=(TemporaryPath&& other) noexcept {
  if (this != &other) {
    // The path held so far loses its owner here, so it is removed before the new one is taken
    // over. The self-assignment test above keeps a guard from deleting its own item.
    if (path_) (void)install_cleanup::remove(*path_);
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

TemporaryPath::~TemporaryPath() {
  if (path_) (void)install_cleanup::remove(*path_);
}

std::optional<fs::path> TemporaryPath::take() { return std::exchange(path_, std::nullopt); }

Status remove(const fs::path& path) {
  const int error = files::remove_tree(path);
  return report(path, error == 0 ? Status() : fail(removal_failure(path, error)));
}

// The entry is keyed by the path as spelled, so a later success clears an earlier failure only
// when it is reported under the same path. The message is printed before the table is entered,
// which keeps the write to stderr out of the guarded section.
Status report(const fs::path& path, Status result) {
  if (!result) std::fprintf(stderr, "Host temporary-file cleanup: %s\n", result.error().c_str());
  warnings_table().with([&](auto& by_path) {
    if (result) {
      by_path.erase(path);
    } else {
      by_path[path] = result.error();
    }
  });
  return result;
}

std::optional<std::string> warning() {
  return warnings_table().with([](const auto& by_path) -> std::optional<std::string> {
    if (by_path.empty()) return std::nullopt;
    std::string joined;
    int count = 0;
    for (const auto& [path, message] : by_path) {
      // The count is compared before it goes up, so the ninth entry sees 8 and ends the loop after
      // eight messages.
      if (count++ == 8) break;
      if (!joined.empty()) joined += '\n';
      joined += message;
    }
    return joined;
  });
}

void warnings::reset_for_tests() {
  warnings_table().with([](auto& by_path) { by_path.clear(); });
}

namespace {
const seam::RegisterReset registered_warnings_reset(&warnings::reset_for_tests);
}  // namespace

bool safe_directory(const fs::path& root, const fs::path& path) { return files::open_beneath(root, path).has_value(); }

// The name only nominates a folder. It must also be a real directory of the given user and must
// not contain the running executable, and for all but the canary stages its Info.plist must name
// our bundle. Places that cannot be opened are passed over.
std::vector<fs::path> legacy_host_backups(const fs::path& home, const fs::path& shared_folder, uid_t uid,
                                          bool include_trash) {
  enum class Test { Shared, Rollback, Trash };
  std::vector<std::pair<fs::path, Test>> places = {{shared_folder, Test::Shared},
                                                   {env::system_path("/Applications"), Test::Rollback},
                                                   {home / "Applications", Test::Rollback}};
  if (include_trash) places.emplace_back(home / ".Trash", Test::Trash);

  const fs::path exe = platform::bundle::executable_path();
  std::vector<fs::path> found;
  for (const auto& [folder, test] : places) {
    fd::Owned dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) continue;
    for (const auto& name : files::list_names(dir.get()).names) {
      if (!text::is_utf8(name)) continue;
      const std::string_view n = name;
      bool qualifies = false, check_plist = true;
      switch (test) {
        case Test::Shared:
          // "Vantor Host-a-before-b.app" qualifies, and so does "Vantor Host-before-b.app",
          // because one hyphen may serve both the prefix and the middle part.
          if (n.starts_with("Vantor Host-") && n.find("-before-") != std::string_view::npos && n.ends_with(".app")) {
            qualifies = true;
          } else if (n.starts_with("vantor-canary") && n.ends_with("-stage")) {
            qualifies = true;
            // These stages are accepted without an Info.plist check; name, type, user and the
            // running-executable test decide alone.
            check_plist = false;
          }
          break;
        case Test::Rollback: qualifies = n.starts_with(".quorl-host.app.rollback-"); break;
        case Test::Trash:
          qualifies = (n.starts_with("Vantor Host") || n.starts_with("quorl-host")) && n.ends_with(".app");
          break;
      }
      if (!qualifies) continue;
      const fs::path candidate = folder / name;
      auto st = lstat_of(candidate);
      if (!st || !S_ISDIR(st->st_mode) || st->st_uid != uid) continue;
      if (lies_inside(exe, candidate)) continue;
      if (check_plist) {
        // The bundle id is searched as XML text anywhere in the file, not under a certain key. A
        // missing or unreadable plist, or one in binary form, does not match, and the folder is
        // kept.
        auto plist = files::read_file(candidate / "Contents/Info.plist", files::Links::Follow);
        if (!plist || plist->find(fmt::format("<string>{}</string>", build_constants::kBundleId)) == std::string::npos)
          continue;
      }
      found.push_back(candidate);
    }
  }
  return found;
}

// Pairs each folder with the kinds looked for there. A name counts only in its own folders:
// ".install-412" is a leftover in a runtimes folder listed with Install but is ignored in
// downloads. Adding a kind to a row widens what the sweep may delete.
std::vector<Root> roots(const fs::path& home) {
  const fs::path data = env::data_dir_in(home);
  const fs::path lume = home / ".lume";
  return {
      {data / "downloads", {Kind::Download}},
      {data / "llama/engines/exo", {Kind::Download, Kind::Install, Kind::RuntimeStatus}},
      {data / "training", {Kind::Download, Kind::RuntimeStatus}},
      {data / "training/runtimes", {Kind::Install}},
      {data / "cells", {Kind::Download, Kind::RuntimeStatus}},
      {data / "cells/runtimes", {Kind::Install}},
      {data / "cells/voice", {Kind::Download}},
      {data / "cells/voice/runtimes", {Kind::Stage}},
      {data / "lume-linux", {Kind::Seed}},
      {lume, {Kind::TemplateInstall}},
      {lume / "quorl-template-ubuntu-2604-arm64", {Kind::InstallRecord}},
      {lume / "quorl-template-ubuntu-2604-arm64-next", {Kind::InstallRecord}},
  };
}

std::optional<std::uint32_t> pid(std::string_view text) {
  if (!is_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
    // "4294967295" passes and "4294967296" is refused; leading zeros are allowed, so "007" is 7.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The whole name has to fit the pattern, with nothing left over, because a match makes the item a
// candidate for deletion.
std::optional<std::optional<std::uint32_t>> owner(std::string_view name, Kind kind) {
  using Owner = std::optional<std::uint32_t>;
  std::string_view rest = name;
  switch (kind) {
    case Kind::Download:
      if (!consume_suffix(rest, ".tar.gz")) return std::nullopt;
      for (auto package : kDownloadPackages) {
        // Each package starts from a fresh copy, since a failed try may have consumed part of it.
        // For ".quorl-host-runtime-exo-download-412-7.tar.gz" the body ends as "412-7", which
        // gives owner 412.
        std::string_view body = rest;
        if (!consume_prefix(body, ".") || !consume_prefix(body, package) || !consume_prefix(body, "-download-"))
          continue;
        auto split = pid_and_rest(body);
        if (split && is_digits(split->second)) return Owner(split->first);
      }
      return std::nullopt;
    case Kind::Install:
      if (!consume_prefix(rest, ".install-")) return std::nullopt;
      if (auto p = pid(rest)) return Owner(*p);
      return std::nullopt;
    case Kind::TemplateInstall:
      if (!consume_prefix(rest, ".quorl-template-ubuntu-2604-arm64-install-")) return std::nullopt;
      if (auto p = pid(rest)) return Owner(*p);
      return std::nullopt;
    case Kind::RuntimeStatus:
      if (!consume_prefix(rest, ".runtime-status.") || !consume_suffix(rest, ".tmp")) return std::nullopt;
      if (auto p = pid(rest)) return Owner(*p);
      return std::nullopt;
    case Kind::Seed: {
      if (!consume_prefix(rest, ".seed-")) return std::nullopt;
      // The result is ignored on purpose: ".seed-412-7.iso" and the folder ".seed-412-7" both
      // belong to 412.
      consume_suffix(rest, ".iso");
      auto split = pid_and_rest(rest);
      if (split && is_digits(split->second)) return Owner(split->first);
      return std::nullopt;
    }
    case Kind::Stage: {
      if (!consume_prefix(rest, ".stage-")) return std::nullopt;
      // Builds a match without an owner. Returning plain nullopt here would say that the name is
      // no leftover at all.
      if (is_uuid(rest)) return std::optional<Owner>(std::in_place, std::nullopt);
      auto split = pid_and_rest(rest);
      if (split && is_uuid(split->second)) return Owner(split->first);
      return std::nullopt;
    }
    case Kind::InstallRecord: {
      if (!consume_prefix(rest, "..vantor-ubuntu-install.json-") || !consume_suffix(rest, ".tmp")) return std::nullopt;
      auto split = pid_and_rest(rest);
      if (split && is_uuid(split->second)) return Owner(split->first);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// One bad line fails the whole snapshot, because a process missing from the set would make its
// files look abandoned. The lossy decoding keeps odd bytes in a command name from causing such a
// failure.
Result<Processes> Processes::parse(std::string_view ps_output, std::uint32_t self) {
  Processes snapshot;
  const std::string decoded = text::utf8_lossy(ps_output);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // Only the first whitespace splits the line, so command names with spaces stay whole. " 412
    // /usr/bin/tar" gives pid 412 and, after the last slash, the name "tar".
    const auto space = line.find_first_of(" \t\v\f\r");
    if (space == std::string_view::npos) return fail("Incomplete process snapshot");
    auto process_id = pid(line.substr(0, space));
    if (!process_id) return fail("Invalid process snapshot");
    const std::string_view command = text::trim(line.substr(space));
    const auto slash = command.rfind('/');
    const std::string name = text::ascii_lower(slash == std::string_view::npos ? command : command.substr(slash + 1));

    snapshot.pids.insert(*process_id);
    if (name == "tar" || name == "bsdtar" || name == "gzip" || name == "pigz") snapshot.archiver_running = true;
    // hdiutil sets two flags: sweep holds seeds back for any tool counted here, while
    // sweep_stopped_seeds waits for hdiutil alone.
    if (name_contains(name, "lume") || name == "hdiutil") snapshot.vm_tool_running = true;
    if (name == "hdiutil") snapshot.hdiutil_running = true;
    // This process is left out, or items without an owner pid could not be removed while the host
    // itself runs the sweep.
    if (*process_id != self && (name_contains(name, "quorl-host") || name_contains(name, "vantor host")))
      snapshot.other_instance_running = true;
  }
  // An empty list tells nothing about who is alive; accepting it would make every owner look dead.
  if (snapshot.pids.empty()) return fail("Empty process snapshot; cleanup deferred");
  return snapshot;
}

Result<Processes> Processes::read() {
  // The empty titles after "=" suppress the ps header line, which parse would reject because its
  // first word is not a pid.
  auto out = process::run({std::string(tools::kPs), "-axo", "pid=,comm="});
  if (!out) return fail(fmt::format("Cannot inspect temporary-file owners: {}", out.error()));
  if (out->exit_code != 0) return fail("Cannot inspect temporary-file owners; cleanup deferred");
  return parse(out->out, self_pid());
}

void sweep_home() {
  auto home = env::home();
  if (!home) return;
  sweep(*home, &Processes::read);
  // What a registration stopped between its two writes left: a marker naming the host before it.
  if (auto mended = host_config::mend_network_marker(); !mended)
    std::fprintf(stderr, "Host network marker repair: %s\n", mended.error().c_str());
}

void stopped_ubuntu_seeds(const fs::path& home) { sweep_stopped_seeds(home, &Processes::read); }

// Runs separate passes over old application copies, writers' temporary files, owned leftovers and
// partial downloads. A failure in one is recorded or passed over and does not keep the later ones
// from running.
void sweep(const fs::path& home, const SnapshotReader& read_processes) {
  // Earlier copies of the application, once they have been left alone for an hour.
  if (auto home_st = lstat_of(home)) {
    const auto now = clocks::current().now();
    for (const auto& copy : legacy_host_backups(home, env::system_path("/Users/Shared"), home_st->st_uid, false)) {
      auto st = lstat_of(copy);
      if (!st) continue;
      const auto modified = mtime_of(*st);
      // A copy dated in the future is kept, as its age is unknown. At exactly 3599 seconds it
      // still stays; at 3600 it goes.
      if (modified > now || now - modified <= std::chrono::seconds(3599)) continue;
      remove_owned(copy, home_st->st_uid);
    }
  }

  // Temporary files of settings writers killed before their rename; each may hold the host key.
  // The next write of the same file removes them too, but a file may never be written again.
  if (safe_directory(home, env::data_dir_in(home))) files::remove_dead_writer_temps(env::data_dir_in(home));

  // Serves as the table key for the outcome of the leftover pass as a whole, so a later good pass
  // clears an earlier failure. Failures of single items stand under their own paths.
  const fs::path outcome_key = env::data_dir_in(home) / "cleanup";
  const auto all_roots = roots(home);
  // Wrapped in a lambda so that an early return ends only this pass, and its status is still
  // reported below.
  auto outcome = [&]() -> Status {
    std::vector<Candidate> candidates;
    for (const auto& root : all_roots) {
      auto dir = files::open_beneath(home, root.folder);
      if (!dir) {
        // Most roots are missing until their feature first runs; one that is there but is not a
        // folder of ours (a link, a file, another owner's) is worth a warning.
        if (dir.error() != ENOENT) (void)report(root.folder, fail(inspection_failure(root.folder, dir.error())));
        continue;
      }
      const auto listing = files::list_names(dir->get());
      if (listing.open_error != 0) {
        (void)report(root.folder, fail(inspection_failure(root.folder, listing.open_error)));
        continue;
      }
      // Unlike a folder that cannot be opened, a listing that breaks off midway ends the pass for
      // all roots before anything in it is removed.
      if (listing.read_error != 0)
        return fail(fmt::format("Cannot list temporary files: {}", files::error_text(listing.read_error)));
      for (const auto& name : listing.names) {
        if (!text::is_utf8(name)) continue;
        for (Kind kind : root.kinds) {
          if (auto found = owner(name, kind)) {
            candidates.push_back({root.folder / name, root.folder, name, *found, kind});
            // The first matching kind wins, so one name cannot enter the list twice.
            break;
          }
        }
      }
    }
    // With nothing to remove no snapshot is taken, and the empty status counts as success.
    if (candidates.empty()) return {};

    auto snapshot = read_processes();
    if (!snapshot) return fail(snapshot.error());
    const std::uint32_t self = self_pid();
    for (const auto& c : candidates) {
      // If a dead owner's pid has been given to an unrelated process, the item merely waits for a
      // later sweep.
      if (c.owner && (*c.owner == self || snapshot->pids.contains(*c.owner))) continue;
      if (!c.owner && snapshot->other_instance_running) continue;
      const bool archive_kind = c.kind == Kind::Download || c.kind == Kind::Install ||
                                c.kind == Kind::TemplateInstall || c.kind == Kind::Stage;
      // A dead owner may leave its archive tool still reading or writing these items, so a running
      // archiver holds them back whoever started it. Status and record files do not wait for it.
      if (archive_kind && snapshot->archiver_running) continue;
      if (c.kind == Kind::Seed && snapshot->vm_tool_running) continue;
      // Opened anew for each item, so the folder checks apply at the time of removal and not only
      // when the names were listed.
      auto parent = files::open_beneath(home, c.parent);
      if (!parent) continue;
      struct stat st {};
      if (::fstatat(parent->get(), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      struct stat home_st {};
      if (::lstat(home.c_str(), &home_st) != 0) return fail(files::error_text(errno));
      if (st.st_uid != home_st.st_uid || !required_type(c.kind, c.name, st)) continue;
      const int error = files::remove_at(parent->get(), c.name, home_st.st_uid);
      (void)report(c.path, error == 0 ? Status() : fail(removal_failure(c.path, error)));
    }
    return {};
  }();
  (void)report(outcome_key, outcome);

  // Partial downloads nobody has touched for a week.
  for (const auto& root : all_roots) {
    bool holds_downloads = false;
    for (Kind kind : root.kinds) holds_downloads = holds_downloads || kind == Kind::Download;
    if (holds_downloads && safe_directory(home, root.folder))
      runtime_pack::discard_partials_where(root.folder, std::nullopt, std::nullopt, std::chrono::seconds(604800));
  }
}

// Differs from sweep in two ways: seeds of this very process may go too, and only hdiutil holds
// the work back, not a running lume. The caller must therefore be finished with its own seeds.
void sweep_stopped_seeds(const fs::path& home, const SnapshotReader& read_processes) {
  const fs::path folder = env::data_dir_in(home) / "lume-linux";
  std::vector<std::pair<std::string, std::uint32_t>> seeds;
  {
    auto dir = files::open_beneath(home, folder);
    if (!dir) return;
    const auto listing = files::list_names(dir->get());
    if (listing.open_error != 0) return;
    for (const auto& name : listing.names) {
      if (!text::is_utf8(name)) continue;
      if (auto found = owner(name, Kind::Seed); found && *found) seeds.emplace_back(name, **found);
    }
  }
  // Taken after the listing, as in sweep. Without a snapshot nobody can be shown to be gone, so
  // nothing is removed.
  auto snapshot = read_processes();
  if (!snapshot || snapshot->hdiutil_running) return;
  const std::uint32_t self = self_pid();
  for (const auto& [name, owner_pid] : seeds) {
    if (owner_pid != self && snapshot->pids.contains(owner_pid)) continue;
    auto dir = files::open_beneath(home, folder);
    // Every seed lies in this one folder, so if it can no longer be opened the remaining names are
    // pointless too.
    if (!dir) break;
    struct stat home_st {};
    if (::lstat(home.c_str(), &home_st) != 0) break;
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) ||
        st.st_uid != home_st.st_uid)
      continue;
    const bool iso = std::string_view(name).ends_with(".iso");
    // The type must agree with the name: ".seed-412-7.iso" has to be a regular file and
    // ".seed-412-7" a directory.
    if (!((S_ISDIR(st.st_mode) && !iso) || (S_ISREG(st.st_mode) && iso))) continue;
    const int error = files::remove_at(dir->get(), name, home_st.st_uid);
    (void)report(folder / name, error == 0 ? Status() : fail(removal_failure(folder / name, error)));
  }
}

}  // namespace install_cleanup
