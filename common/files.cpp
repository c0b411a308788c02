/*
 * Writes, reads, lists and removes files with system calls, reporting failures as errno values or
 * small error records. A write goes to a temporary file beside its target and takes the target's
 * name only once the contents are complete; temporary names carry the writer's pid, by which a
 * later write finds and removes those of processes that are gone. Removal and the walk beneath a
 * root work from open folder descriptors, one name at a time, so a folder renamed or swapped
 * meanwhile does not redirect them. Listing and removal call each other to empty nested folders.
 */
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "common/text.h"

namespace files {
namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so it has to come directly after the call that failed.
std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Both forms stay in the target's own folder, because rename and link cannot cross file systems.
// With an extension of "{pid}.tmp" and pid 42, "a/b.json" is staged as "a/b.42.tmp"; with none it
// gets a hidden name that differs from one write to the next.
fs::path temp_path_for(const fs::path& path, const AtomicOptions& options) {
  if (options.temp_extension.empty()) {
    const auto parent = path.parent_path();
    return (parent.empty() ? fs::path(".") : parent) /
           hidden_temp_name(path.filename().string(), options.fallback_name);
  }
  std::string extension = options.temp_extension;
  if (const auto at = extension.find("{pid}"); at != std::string::npos)
    extension.replace(at, 5, std::to_string(::getpid()));
  auto temp = path;
  temp.replace_extension(extension);
  return temp;
}

}  // namespace

std::expected<fd::Owned, int> create_exclusive(const fs::path& path, mode_t mode, int dir_fd) {
  // O_EXCL alone already refuses a link in the file's place; O_NOFOLLOW says so at the call.
  fd::Owned file(::openat(dir_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return std::unexpected(errno);
  return file;
}

// Returns true when some folder was missing at the first look, even if another writer then made
// it. False goes with either an error in ec or a path that was already complete, so callers must
// look at ec.
bool create_private_directories(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // The folders to make, from the deepest missing one up to the first that is there.
  std::vector<fs::path> missing;
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      break;
    }
    if (errno != ENOENT) {
      ec = last_error();
      return false;
    }
    missing.push_back(at);
    // The parent of "/" is "/" itself, so without this stop the climb would never end; a relative
    // path ends by running empty.
    if (at == at.parent_path() || !at.has_relative_path()) break;
  }
  // Parents come last in the list, hence the reverse order: mkdir makes one level at a time.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty()) continue;  // the trailing "/" of a folder's name
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    // Made meanwhile by another writer: a folder there is as good.
    struct stat st {};
    if (errno == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    ec = last_error();
    return false;
  }
  return !missing.empty();
}

int make_private(const fs::path& path) {
  fd::Owned dir(::open(path.c_str(), kDirFlags));
  // A path that is missing, not a folder or a refused link leaves nothing to tighten and counts as
  // success.
  if (!dir) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : errno;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return 0;
  // Clears the group's and others' bits and keeps the owner's and the special ones: 02755 becomes
  // 02700. Working on the descriptor changes the very folder that was checked.
  return ::fchmod(dir.get(), st.st_mode & 07700) == 0 ? 0 : errno;
}

// Returns 0 or an errno. A short write is normal for pipes and sockets, so what was taken is cut
// off the front and the rest is tried again; on failure part of the bytes may already be out.
int write_all(int fd, std::string_view bytes, WhenFull when_full) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && when_full == WhenFull::Wait) {
      // Sleeps without a time limit until the descriptor accepts data or reports an error, which
      // the next write then returns.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    // A write that takes nothing and reports no error becomes EIO, as repeating it could loop
    // forever.
    return n < 0 ? errno : EIO;
  }
  return 0;
}

std::expected<void, WriteError> write_atomic(const fs::path& path, std::string_view bytes,
                                             const AtomicOptions& options) {
  const auto parent = path.parent_path();
  const fs::path temp = temp_path_for(path, options);
  const auto failed = [&](Step step, std::error_code error) { return std::unexpected(WriteError{step, error, temp}); };
  if (!parent.empty() && options.parent != AtomicOptions::Parent::MustExist) {
    std::error_code ec;
    create_private_directories(parent, ec);
    if (ec) return failed(Step::Mkdir, ec);
    if (options.parent == AtomicOptions::Parent::CreatePrivate && ::chmod(parent.c_str(), 0700) != 0)
      return failed(Step::Chmod, last_error());
  }
  const bool hidden = options.temp_extension.empty();
  // Only hidden names can be traced to a writer, so leftovers are cleared only in that form,
  // before this write adds its own file.
  if (hidden) remove_dead_writer_temps(parent.empty() ? fs::path(".") : parent, path.filename().string());

  fd::Owned file;
  if (hidden) {
    auto created = create_exclusive(temp, options.mode);
    if (!created) return failed(Step::Stage, {created.error(), std::generic_category()});
    file = std::move(*created);
  } else {
    // This name can be the same from one write to the next, so a file left by an earlier failure
    // is emptied and used again rather than refused.
    file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode));
    if (!file) return failed(Step::Stage, last_error());
  }
  // The error arrives by value, so closing and unlinking cannot change what is reported. After the
  // close step the descriptor is already released and the reset does nothing.
  const auto abandon = [&](Step step, int error) {
    file.reset();
    if (options.remove_temp_on_failure) ::unlink(temp.c_str());
    return failed(step, {error, std::generic_category()});
  };
  if (const int e = write_all(file.get(), bytes); e != 0) return abandon(Step::Write, e);
  // The sync has to come before the rename: otherwise a crash could leave the new name on a file
  // whose contents never reached the disk.
  if (options.sync && ::fsync(file.get()) != 0) return abandon(Step::Sync, errno);
  // Closed by hand because some file systems report a failed write only here. The guard lets go
  // first, so the descriptor is not closed twice.
  if (::close(file.release()) != 0) return abandon(Step::Close, errno);
  // Without commit the write is a rehearsal: every step up to the close has run, and the target
  // stays as it was.
  if (!options.commit) {
    ::unlink(temp.c_str());
    return {};
  }
  if (options.replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(Step::Commit, errno);
    return {};
  }
  // Unlike rename, link fails with EEXIST when the target is there, so an existing file is never
  // replaced. Afterwards the file has two names and the temporary one is dropped.
  if (::link(temp.c_str(), path.c_str()) != 0) return abandon(Step::Commit, errno);
  ::unlink(temp.c_str());
  return {};
}

// symlink cannot replace an existing name, so the new link is made under the staged name and
// renamed over the old one; readers find either the old link or the new one. Both paths must be on
// one file system.
std::expected<void, LinkError> replace_symlink(const fs::path& link, const fs::path& target, const fs::path& staged) {
  const auto failed = [](LinkStep step, int error) { return std::unexpected(LinkError{step, error}); };
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return failed(LinkStep::Clear, errno);
  if (::symlink(target.c_str(), staged.c_str()) != 0) return failed(LinkStep::Stage, errno);
  if (::rename(staged.c_str(), link.c_str()) != 0) {
    // Kept before the unlink, which may set errno itself.
    const int error = errno;
    ::unlink(staged.c_str());
    return failed(LinkStep::Commit, error);
  }
  return {};
}

std::string hidden_temp_name(std::string_view name, std::string_view fallback_name) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string_view shown = text::is_utf8(name) ? name : fallback_name;
  return "." + std::string(shown) + "." + std::to_string(::getpid()) + "." + std::to_string(nanos < 0 ? 0 : nanos) +
         ".tmp";
}

std::optional<pid_t> writer_of_temp(std::string_view name, std::string_view target) {
  // ".{target}.{pid}.{nanos}.tmp"
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  // Cuts the leading dot and ".tmp". For ".a.json.42.17.tmp" this leaves "a.json.42.17", read from
  // the right because the target may hold dots: nanos 17, pid 42, target "a.json". For the bare
  // name ".tmp" the length wraps round, substr clamps it, and the missing dot below rejects it.
  std::string_view rest = name.substr(1, name.size() - 5);
  const auto nanos_dot = rest.rfind('.');
  if (nanos_dot == std::string_view::npos || !is_digits(rest.substr(nanos_dot + 1))) return std::nullopt;
  rest = rest.substr(0, nanos_dot);
  const auto pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const std::string_view pid_text = rest.substr(pid_dot + 1);
  // Ten digits hold the largest pid accepted below, and the cap keeps stoull from throwing on a
  // longer number.
  if (!is_digits(pid_text) || pid_text.size() > 10) return std::nullopt;
  if (!target.empty() && rest.substr(0, pid_dot) != target) return std::nullopt;
  const unsigned long long pid = std::stoull(std::string(pid_text));
  if (pid == 0 || pid > 0x7FFFFFFF) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::size_t remove_dead_writer_temps(const fs::path& folder, std::string_view target) {
  fd::Owned dir(::open(folder.c_str(), kDirFlags));
  if (!dir) return 0;
  std::size_t removed = 0;
  for (const auto& name : list_names(dir.get()).names) {
    const auto writer = writer_of_temp(name, target);
    // Files of this process stay too, since another thread may be writing one. A pid since taken
    // by another process also keeps its file; it goes in a later pass.
    if (!writer || *writer == ::getpid() || process::exists(*writer)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<std::string> read_file(const fs::path& path, Links links, std::uint64_t limit) {
  // read(2) rather than a stream: a stream "reads" a directory as an empty file.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  fd::Owned file(::open(path.c_str(), flags));
  if (!file.valid()) {
    const int error = errno;
    // O_NOFOLLOW answers a link with ELOOP, whose text ("Too many levels of symbolic links")
    // misleads: there is one link, and it is refused.
    struct stat st {};
    if (error == ELOOP && links == Links::Refuse && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail("a symbolic link (not followed)");
    return fail(error_text(error));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto too_large = [limit] { return fail(fmt::format("too large: more than {} bytes", limit)); };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string contents;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got == 0) return contents;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    // The file may grow while it is read, and files of the kernel report no size at all.
    if (static_cast<std::uint64_t>(got) > limit - contents.size()) return too_large();
    contents.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string error_text(int errnum) { return std::strerror(errnum); }
std::string error_text(const std::error_code& ec) { return ec.message(); }
std::string errno_text() { return error_text(errno); }

bool regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Listing list_names(int dir_fd) {
  Listing listing;
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open.
  const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) {
    listing.open_error = errno;
    return listing;
  }
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    listing.open_error = errno;
    ::close(listing_fd);
    return listing;
  }
  ::rewinddir(dir);  // the duplicate shares its position with dir_fd
  while (true) {
    // readdir returns null both at the end and on an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listing.read_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  ::closedir(dir);
  return listing;
}

int remove_contents(int dir_fd) {
  // The names are all collected before the first removal, so deleting does not disturb the reading
  // of the folder. The first failure ends the work with the rest still in place.
  const auto listing = list_names(dir_fd);
  if (listing.open_error != 0) return listing.open_error;
  if (listing.read_error != 0) return listing.read_error;
  for (const auto& name : listing.names)
    if (const int e = remove_at(dir_fd, name); e != 0) return e;
  return 0;
}

// An item already gone counts as removed. With an owner given, an item of another user is left
// alone and 0 is returned, so 0 does not prove the name is free. The owner is checked for this
// item only and is not passed on to a folder's contents.
int remove_at(int parent_fd, const std::string& name, std::optional<uid_t> owner) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    fd::Owned dir(::openat(parent_fd, name.c_str(), kDirFlags));
    if (!dir) return errno == ENOENT ? 0 : errno;
    struct stat opened {};
    if (::fstat(dir.get(), &opened) != 0) return errno;
    if (owner && opened.st_uid != *owner) return 0;
    // A folder without its owner's write bit (an unpacked archive may hold one) cannot be emptied
    // by anyone but root. It is about to go, so the opened folder (never a link's target) gets
    // the bit back; a failure shows in the removal that follows.
    constexpr mode_t kOwnerWrite = S_IWUSR | S_IXUSR;
    // Write permission alone is not enough: removing entries also takes search permission. A
    // folder with mode 0555 becomes 0755.
    if ((opened.st_mode & kOwnerWrite) != kOwnerWrite && opened.st_uid == ::geteuid())
      (void)::fchmod(dir.get(), (opened.st_mode & 07777) | kOwnerWrite);
    if (const int e = remove_contents(dir.get()); e != 0) return e;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  if (owner) {
    // O_PATH gets hold of the item without opening its contents, so it needs no read permission
    // and, with O_NOFOLLOW, takes a link itself. Device and inode must match the first look, or
    // the item is left.
    fd::Owned item(::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item) return errno == ENOENT ? 0 : errno;
    struct stat opened {};
    if (::fstat(item.get(), &opened) != 0) return errno;
    if (opened.st_uid != *owner || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return 0;
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

int remove_tree(const fs::path& path) {
  const auto parent = path.parent_path();
  const auto name = path.filename();
  // There must be a last name to remove from its parent: "a/" has an empty one and is refused.
  if (name.empty() || name == "." || name == "..") return EINVAL;
  // Links in the parent's path are followed; the last name is not, so a link given here is removed
  // and its target kept.
  fd::Owned dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? 0 : errno;
  return remove_at(dir.get(), name.string());
}

std::expected<fd::Owned, int> open_beneath(const fs::path& root, const fs::path& path) {
  std::vector<fs::path> root_parts, path_parts;
  for (const auto& part : root)
    if (!part.empty()) root_parts.push_back(part);
  for (const auto& part : path)
    if (!part.empty()) path_parts.push_back(part);
  if (root_parts.empty() || path_parts.size() < root_parts.size()) return std::unexpected(EINVAL);
  // Compared part by part rather than as text, so "/a/bc" does not count as beneath "/a/b". A path
  // equal to the root passes, and the root's own descriptor is returned.
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (root_parts[i] != path_parts[i]) return std::unexpected(EINVAL);

  fd::Owned current(::open(root.c_str(), kDirFlags));
  if (!current) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return std::unexpected(errno);
  const uid_t root_uid = st.st_uid;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    const std::string part = path_parts[i].string();
    if (part == "." || part == ".." || part.find('/') != std::string::npos) return std::unexpected(EINVAL);
    fd::Owned next(::openat(current.get(), part.c_str(), kDirFlags));
    // A link where a folder should be: O_NOFOLLOW answers ELOOP, which tells the reader too little.
    if (!next) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
    if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
    // Each folder on the way down must belong to the root's owner; another user's folder ends the
    // walk with EPERM.
    if (st.st_uid != root_uid) return std::unexpected(EPERM);
    current = std::move(next);
  }
  return current;
}

}  // namespace files
