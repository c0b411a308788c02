/*
 * Names, measures, locks and clears the partial archives of runtime-pack downloads. A partial's
 * name is built from package and digest, so a later attempt at the same release arrives at the
 * same file. An exclusive flock marks a live writer: lock_partial takes it for a download, and
 * discard_partials_where leaves a regular file alone when it cannot get it. The lock belongs to
 * the open file and not to its name, so both confirm with same_file that the name still leads
 * there.
 */
#include "app/foundation/runtime_pack_partials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"

namespace runtime_pack {
namespace {

bool is_partial_name(std::string_view name, std::optional<std::string_view> package) {
  if (!name.ends_with(".tar.gz")) return false;
  if (package) return name.starts_with("." + std::string(*package) + "-partial-");
  return name.starts_with(".quorl-host-") && name.find("-partial-") != std::string_view::npos;
}

bool old_enough(const struct stat& st, std::optional<std::chrono::seconds> min_age) {
  if (!min_age) return true;
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A modification time in the future gives a negative age, so any positive minimum keeps the
  // file.
  return clocks::current().now() - modified >= *min_age;
}

}  // namespace

std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view package,
                                   std::string_view archive_sha256) {
  return folder / fmt::format(".{}-partial-{}.tar.gz", package, archive_sha256.substr(0, 32));
}

std::filesystem::path download_path(const std::filesystem::path& folder, std::string_view package) {
  const auto since_epoch = clocks::current().now().time_since_epoch();
  const auto nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return folder / fmt::format(".{}-download-{}-{}.tar.gz", package, ::getpid(), nanos);
}

std::uint64_t partial_bytes(const std::filesystem::path& folder, std::string_view package,
                            std::string_view archive_sha256) {
  // Checked before it goes into a path, so a digest with a slash cannot lead out of the folder.
  if (!text::is_lower_hex_digest(archive_sha256)) return 0;
  struct stat st {};
  if (::lstat(partial_path(folder, package, archive_sha256).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t kept_partial_bytes(const std::filesystem::path& folder, std::string_view package) {
  fd::Owned dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  const std::string prefix = fmt::format(".{}-partial-", package);
  std::uint64_t largest = 0;
  for (const auto& name : files::list_names(dir.get()).names) {
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The largest and not the sum: partials of 10 and 4 bytes give 10.
    largest = std::max(largest, static_cast<std::uint64_t>(st.st_size));
  }
  return largest;
}

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat opened {
  }, named{};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  // The open descriptor keeps its inode from being reused, so an equal device and inode pair means
  // the same file.
  return !S_ISLNK(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Waits without a time limit while another holder has the lock. The lock lasts as long as the
// returned descriptor stays open, so the caller must keep it for the whole download.
Result<fd::Owned> lock_partial(const std::filesystem::path& path) {
  for (;;) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // A link or folder put there: never write through it. A folder cannot be unlinked, and
      // stays the caller's failure.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("replace unsafe partial download: {}", files::error_text(errno)));
    }
    // No O_TRUNC: bytes from an earlier attempt survive, and another writer's file is unharmed
    // before the lock is held.
    fd::Owned file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
      if (errno == ELOOP) continue;  // a link appeared since the look: remove it on the next round
      return fail(fmt::format("open runtime-pack download: {}", files::error_text(errno)));
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail(fmt::format("lock runtime-pack download: {}", files::error_text(errno)));
      // Another download of this release is writing it: wait for it to let go.
      clocks::current().sleep_for(std::chrono::seconds(1));
      continue;
    }
    // The name may have been removed or replaced between the open and the lock.
    if (same_file(file.get(), path)) return file;
  }
}

void discard_partials_where(const std::filesystem::path& folder, std::optional<std::string_view> package,
                            const std::optional<std::filesystem::path>& keep,
                            std::optional<std::chrono::seconds> min_age) {
  fd::Owned dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  // Names first: removing while reading a listing may skip entries.
  const auto listing = files::list_names(dir.get());
  if (listing.open_error != 0) return;

  for (const auto& name : listing.names) {
    if (!is_partial_name(name, package)) continue;
    // Paths are compared as written, so keep must use the same spelling of folder.
    if (keep && *keep == folder / name) continue;
    struct stat at_name {};
    if (::fstatat(dir.get(), name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links and other special entries go without an age or lock check; a folder fails to unlink
    // and stays.
    if (!S_ISREG(at_name.st_mode)) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the look above.
    fd::Owned file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) continue;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !old_enough(opened, min_age)) continue;
    // A writer still holds the lock: the download is alive.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The unlink follows while the lock is held, so a lock_partial waiting for this file finds the
    // name gone and opens a new one.
    if (!same_file(file.get(), folder / name)) continue;
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

}  // namespace runtime_pack
