/*
 * Holds the parts around the cleanup script: quoting paths for it, reading its report, and
 * remembering which home folders were absent before the application's data folder existed.
 * record_home_folders_before_host writes that record at most once, and host_created_folders reads
 * it back later. A missing or doubtful record gives an empty list, so no folder is then taken to
 * be the application's own.
 */
#include "app/network/factory_uninstall_cleanup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "app/network/factory_uninstall.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"

namespace factory_uninstall {
namespace {

namespace fs = std::filesystem;

std::string errno_text() { return files::error_text(errno); }

// Writes `bytes` under a private temporary name in `path`'s folder and links it into place, so the
// file is absent or whole even when the writer dies midway. EEXIST when `path` is there already.
int create_whole(const fs::path& path, std::string_view bytes) {
  // Process id and time keep two writers' names apart; if they still clash, O_EXCL turns that into
  // an error.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const fs::path temp =
      path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), nanos);
  // Mode 0600 is needed later: host_created_folders refuses a record with any group or other
  // permission.
  fd::Owned out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  // Removes the temporary name on every return below. After a successful link the file lives on
  // under its final name.
  struct TempGuard {
    const fs::path& path;
    ~TempGuard() { ::unlink(path.c_str()); }
  } guard{temp};
  if (const int err = files::write_all(out.get(), bytes); err != 0) return err;
  // The bytes reach the disk before the final name exists, so that name does not lead to a
  // half-written record.
  if (::fsync(out.get()) != 0) return errno;
  out.reset();
  // Unlike a rename, a link does not replace an existing file, so the first record stands.
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

fs::path app_data_dir_in(const fs::path& home) {
  return home / "Library/Application Support" / std::string(build_constants::kBundleId);
}

// A quote inside the path closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quote(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Puts a backslash before each special character, so the text matches itself: a.b becomes a\.b.
std::string regex_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\.[](){}*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Joins the paths as shell arguments, one to a line, with a continuation backslash after each but
// the last. An empty list gives an empty string.
std::string target_list(const std::vector<fs::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += " \\\n";
    out += "  " + shell_quote(paths[i]);
  }
  return out;
}

// An unreadable file, invalid UTF-8 or any other wording gives the default report. Trailing
// newlines are dropped first, so "removed\n" counts as removed, and a failure's reason is cut to
// 400 characters.
CleanupReport read_cleanup_report(const fs::path& status_path) {
  auto bytes = files::read_file(status_path);
  if (!bytes || !text::is_utf8(*bytes)) return {};
  std::string_view content = *bytes;
  while (content.ends_with('\n')) content.remove_suffix(1);
  if (content == "removed") return {CleanupReport::Kind::kRemoved, {}};
  constexpr std::string_view kFailed = "failed: ";
  if (content.starts_with(kFailed)) {
    return {CleanupReport::Kind::kFailed, text::truncate_chars(content.substr(kFailed.size()), 400)};
  }
  return {};
}

// Only ENOENT counts as absent. A path that cannot be examined for another reason counts as
// present, and so does a dangling link.
bool absent(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

Status record_home_folders_in(const fs::path& home, uid_t uid) {
  // Once the data folder exists it is too late to tell whose the other folders are, so nothing is
  // recorded and that is no error.
  if (!absent(env::data_dir_in(home))) return {};
  std::string record = std::string(kHomeFoldersHeader) + "\n";
  for (const auto name : kCandidateFolders) {
    if (absent(home / name)) record += std::string(name) + "\n";
  }
  const fs::path folder = app_data_dir_in(home);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create app data folder: {}", files::error_text(ec)));
  struct stat info {};
  // lstat does not follow a link, so a link in the folder's place fails the directory test below.
  if (::lstat(folder.c_str(), &info) != 0) return fail(errno_text());
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid) return fail("the app data folder is not a safe owned folder");
  files::remove_dead_writer_temps(folder, kHomeFoldersRecordName);
  const int err = create_whole(folder / std::string(kHomeFoldersRecordName), record);
  // EEXIST means that another writer's record is already in place, which serves as well.
  if (err == 0 || err == EEXIST) return {};
  return fail(files::error_text(err));
}

// Must run before the data folder is created. A failed write is only printed, and the caller is
// not told.
void record_home_folders_before_host() {
  const auto home = env::home();
  if (!home) return;
  if (!absent(env::data_dir_in(*home))) return;
  if (!absent(app_data_dir_in(*home) / std::string(kHomeFoldersRecordName))) return;
  const auto validated = validated_home();
  if (!validated) return;
  if (auto recorded = record_home_folders_in(validated->home, validated->uid); !recorded) {
    std::fprintf(stderr, "could not note the home folders present before Host: %s\n", recorded.error().c_str());
  }
}

std::vector<fs::path> host_created_folders(const fs::path& home, uid_t uid) {
  const fs::path record = app_data_dir_in(home) / std::string(kHomeFoldersRecordName);
  // O_NONBLOCK keeps the open from waiting on a pipe. The checks use the open descriptor, so they
  // concern the very file that is read.
  fd::Owned in(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) return {};
  std::string content;
  char buffer[4096];
  for (ssize_t got; (got = ::read(in.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (!text::is_utf8(content)) return {};
  std::vector<std::string_view> lines;
  for (std::string_view rest = content; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return {};
  std::string_view header = lines.front();
  if (header.ends_with('\r')) header.remove_suffix(1);
  if (header != kHomeFoldersHeader) return {};
  std::vector<fs::path> out;
  // Going through the known candidates means that a line in the record cannot add another path,
  // and a repeated line yields its folder once.
  for (const auto name : kCandidateFolders) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i] == name) {
        out.push_back(home / name);
        break;
      }
    }
  }
  return out;
}

}  // namespace factory_uninstall
