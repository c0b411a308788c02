#include "app/foundation/runtime_pack_partials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/clock.h"
#include "common/fd.h"
#include "common/files.h"

namespace runtime_pack {
namespace {

bool is_partial_name(std::string_view name, std::optional<std::string_view> package) {
  if (!name.ends_with(".tar.gz")) return false;
  if (package) return name.starts_with("." + std::string(*package) + "-partial-");
  return name.starts_with(".quorl-host-") && name.find("-partial-") != std::string_view::npos;
}

bool old_enough(const struct stat& st, std::optional<std::chrono::seconds> min_age) {
  if (!min_age) return true;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return clocks::current().now() - modified >= *min_age;
}

}  // namespace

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
    if (keep && *keep == folder / name) continue;
    struct stat at_name {};
    if (::fstatat(dir.get(), name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(at_name.st_mode)) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    fd::Owned file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) continue;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !old_enough(opened, min_age)) continue;
    // A writer still holds the lock: the download is alive.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat again {};
    if (::fstatat(dir.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != opened.st_dev ||
        again.st_ino != opened.st_ino)
      continue;
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

}  // namespace runtime_pack
