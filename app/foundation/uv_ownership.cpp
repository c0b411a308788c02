#include "app/foundation/uv_ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"

namespace fs = std::filesystem;

namespace factory_uninstall {
namespace {

struct Home {
  fs::path path;
  uid_t owner;
};

// The home folder must be a real folder (not a link) of the user this process runs as.
Result<Home> checked_home() {
  const auto home = env::home();
  if (!home) return fail("The macOS home directory is unavailable");
  struct stat st {};
  if (::lstat(home->c_str(), &st) != 0)
    return fail(fmt::format("inspect macOS home directory: {}", files::errno_text()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("The macOS home directory is not a safe owned directory");
  return Home{*home, st.st_uid};
}

// An existing marker: a private regular file of the owner holding exactly the marker's bytes.
Status accept_existing(const fs::path& marker, uid_t owner) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0)
    return fail(fmt::format("inspect Host uv ownership marker: {}", files::errno_text()));
  const auto unsafe = [] { return fail("The Host uv ownership marker is unsafe or invalid"); };
  fd::Owned in(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!in || ::fstat(in.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return unsafe();
  if (!S_ISREG(opened.st_mode) || opened.st_uid != owner || (opened.st_mode & 077) != 0) return unsafe();
  char buffer[64];
  std::string content;
  for (ssize_t got; (got = ::read(in.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || content.size() > kUvMarkerContent.size()) return unsafe();
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (content != kUvMarkerContent) return unsafe();
  return {};
}

// The marker's wording of a failed write.
std::string_view failed_step(files::Step step) {
  switch (step) {
    case files::Step::Mkdir: return "create Host ownership directory";
    case files::Step::Write:
    case files::Step::Close: return "write Host uv ownership marker";
    case files::Step::Sync: return "sync Host uv ownership marker";
    default: return "create Host uv ownership marker";
  }
}

}  // namespace

Status record_host_uv_ownership() {
  auto home = checked_home();
  if (!home) return fail(home.error());
  const fs::path marker = env::data_dir_in(home->path) / std::string(kUvMarkerName);
  if (!marker.has_parent_path()) return fail("Host ownership marker has no parent");
  // Written whole under a temporary name of its own, then linked into place: the link fails when a
  // marker exists, as an exclusive create would, and a writer that dies midway leaves no partial
  // marker that would refuse every later install.
  auto written =
      files::write_atomic(marker, kUvMarkerContent, {.parent = files::AtomicOptions::Parent::Create, .replace = false});
  if (written) return {};
  const files::WriteError& failure = written.error();
  if (failure.step == files::Step::Commit && failure.error == std::errc::file_exists)
    return accept_existing(marker, home->owner);
  return fail(fmt::format("{}: {}", failed_step(failure.step), files::error_text(failure.error)));
}

}  // namespace factory_uninstall
