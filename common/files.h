#pragma once
// Files as every module handles them: exclusive creation, whole writes, the one atomic writer, the
// one link switch, whole reads, and listing and removal that never follow a symbolic link.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/result.h"

namespace files {

// ---- writing ------------------------------------------------------------------------------------

// Creates `path` (taken in the folder `dir_fd` when relative) as a new file open for writing, with
// `mode` before the umask. Anything already there, a link included, is never opened or followed:
// the answer is then EEXIST. Otherwise the errno of the failure.
std::expected<fd::Owned, int> create_exclusive(const std::filesystem::path& path, mode_t mode = 0600,
                                               int dir_fd = AT_FDCWD);

// Creates the folder `path` and every missing folder above it with mode 0700, so that no other
// user may enter one from the moment it exists: how the data folder and every folder of ours are
// made, whichever writer comes first. A folder already there keeps its mode. Answers whether it
// made `path` itself, and sets `ec` as std::filesystem::create_directories does.
bool create_private_directories(const std::filesystem::path& path, std::error_code& ec);

// Takes the permissions of the group and of others off the folder `path` when it is a real folder
// (not a link) of this user, as a data folder made open by an earlier release is tightened;
// anything else, a missing folder too, is left as it is. Answers 0 or the errno of the failure.
int make_private(const std::filesystem::path& path);

// What write_all does when a non-blocking descriptor is full: fail with EAGAIN, or wait until the
// reader makes room (a slow reader of a pipe must not lose our output).
enum class WhenFull { Fail, Wait };

// Writes every byte, going on after partial writes and interruptions. Answers 0 or the errno of
// the failure. Async-signal-safe, so crash handlers use it too.
int write_all(int fd, std::string_view bytes, WhenFull when_full = WhenFull::Fail);

// The steps of the atomic writer, so each caller can word its own failure messages.
enum class Step { Mkdir, Chmod, Stage, Write, Sync, Close, Commit };

struct WriteError {
  Step step;
  std::error_code error;
  std::filesystem::path temp;  // the temporary file of the failed write (gone by now)
};

struct AtomicOptions {
  enum class Parent { MustExist, Create, CreatePrivate };
  mode_t mode = 0600;  // of the new file
  bool sync = true;    // flush to the disk before the rename
  // Missing folders are made with create_private_directories; CreatePrivate also sets the
  // folder to 0700 on every write.
  Parent parent = Parent::CreatePrivate;
  // Empty: a hidden sibling ".{name}.{pid}.{nanos}.tmp", unique to this write. Otherwise the file's
  // last extension replaced by this text, where "{pid}" stands for our process id.
  std::string temp_extension;
  // Stands for the file name in a hidden temporary name when that name is not valid UTF-8.
  std::string_view fallback_name = "file";
  // Off for writers whose readers expect a failed write to leave its sibling behind.
  bool remove_temp_on_failure = true;
  // Off: the file is linked into place instead of renamed over `path`, so an existing file is never
  // replaced and the write fails at Commit with EEXIST.
  bool replace = true;
  // Off: every step up to the commit, then the temporary file goes and `path` is left as it was; a
  // caller learns whether a write could be made before it does something it cannot take back.
  bool commit = true;

  // The general writer of files that hold no secrets: a sibling "{stem}.next-{pid}" created or
  // truncated with the default permissions, not synced, in a folder that must exist; a sibling
  // of a failed write stays.
  static AtomicOptions plain() {
    return {.mode = 0666,
            .sync = false,
            .parent = Parent::MustExist,
            .temp_extension = "next-{pid}",
            .remove_temp_on_failure = false};
  }
};

// Writes `bytes` to a new temporary sibling of `path` (created exclusively for hidden names),
// then renames it over `path`, so that a reader sees the old or the new file, never a part.
// The temporary file is removed on every failure (unless the options keep it): it may hold secrets. Hidden temporary
// files that writers which no longer run left beside `path` are removed first.
std::expected<void, WriteError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             const AtomicOptions& options = {});

// A fresh hidden temporary name ".{name}.{pid}.{nanos}.tmp" for the file `name`, the form the atomic
// writer uses and writer_of_temp() reads back; `fallback_name` stands in for a name that is not
// valid UTF-8.
std::string hidden_temp_name(std::string_view name, std::string_view fallback_name = "file");

// The writer's process id when `name` is a hidden temporary name of the atomic writer for a file
// (any file when `target` is empty).
std::optional<pid_t> writer_of_temp(std::string_view name, std::string_view target = {});
// Removes the hidden temporary files in `folder` (for `target` only, when given) whose writer no
// longer runs. Never fails; answers how many went.
std::size_t remove_dead_writer_temps(const std::filesystem::path& folder, std::string_view target = {});

// Points the symbolic link `link` at `target` (kept exactly as given) in one step: a new link at
// `staged` (whatever had that name is unlinked first, never followed) renamed over `link`, so a
// reader finds the old target or the new one, never no link. A real folder at `link` is not
// replaced. The staged link does not outlive a failure.
enum class LinkStep { Clear, Stage, Commit };
struct LinkError {
  LinkStep step;
  int error;  // errno
};
std::expected<void, LinkError> replace_symlink(const std::filesystem::path& link, const std::filesystem::path& target,
                                               const std::filesystem::path& staged);

// ---- reading ------------------------------------------------------------------------------------

// Whether reading a file goes through a link in the file's own place.
enum class Links {
  Refuse,  // records and state files: a link there could lead anywhere
  Follow,  // files of the system and of the installed application, which may be links
};

// Records and state files are small. A reader refuses anything larger than this, so that a big
// file put in their place costs neither the memory nor the time of reading it.
inline constexpr std::uint64_t kRecordLimit = 4 * 1024 * 1024;
// For the few files that are no records (executables, logs) and may be of any size.
inline constexpr std::uint64_t kAnySize = UINT64_MAX;

// The whole file as bytes; the error is the system's text, "not a regular file" for a named pipe,
// device or socket, "a symbolic link (not followed)" for a link in the file's own place when links
// are refused, or "too large: more than N bytes" for a file above `limit` (refused before a byte
// is read). The open never blocks (a pipe nobody writes to would otherwise hold the reader for
// ever). Folders on the way to the file are followed either way.
Result<std::string> read_file(const std::filesystem::path& path, Links links = Links::Refuse,
                              std::uint64_t limit = kRecordLimit);

// The system's text for an error number, as failure messages show it.
std::string error_text(int errnum);
std::string error_text(const std::error_code& ec);
// The text of the current errno, read at the call, so a message can be built right after the
// failing call without naming errno.
std::string errno_text();

// Whether `path` names a regular file, links followed. Anything that cannot be looked at (missing,
// unreadable folder on the way) is no file.
bool regular_file(const std::filesystem::path& path);
// Whether anything, of any kind, is at `path` once links are followed; a dangling link is nothing.
bool exists_following_links(const std::filesystem::path& path);

// ---- listing and removal that never follow links --------------------------------------------------

// Flags for opening a folder that must not be a link.
inline constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Names in an opened folder, "." and ".." left out. A listing that cannot be started sets
// `open_error`; a failure while reading entries sets `read_error` (both errno values).
struct Listing {
  std::vector<std::string> names;
  int open_error = 0;
  int read_error = 0;
};
Listing list_names(int dir_fd);

// Empties an opened folder; links are removed as entries, never followed. Entries that vanish
// meanwhile count as removed; folders inside it regain their owner's write bit so they can be
// emptied too. Answers 0 or the first errno.
int remove_contents(int dir_fd);
// Removes `name` (a folder with everything in it) in an opened parent. With `owner`, the opened
// item must belong to that user (checked on the opened object, so a swap after an earlier look-up
// cannot redirect it); an item of another owner is left alone and answers 0. Missing is 0.
int remove_at(int parent_fd, const std::string& name, std::optional<uid_t> owner = std::nullopt);
// Removes `path` (a folder with everything in it; a link itself, never its target). Answers 0,
// also when it is missing, or the errno of the failure.
int remove_tree(const std::filesystem::path& path);

// `path` opened through a walk from `root` that accepts only real folders (never links) owned by
// root's owner. The error is the errno of the step that failed (ENOTDIR for a folder of the wrong
// kind, EPERM for one of another owner, EINVAL for a path outside `root`).
std::expected<fd::Owned, int> open_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace files
