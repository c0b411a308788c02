#include "app/platform/bundle.h"

namespace platform::bundle {

std::filesystem::path system_executable_path() {
  // Taken once: after the application's folder was swapped for an update, the system names the
  // running file by where the old folder went, while the program's path is still the first one.
  static const std::filesystem::path exe = [] {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : link;
  }();
  return exe;
}

// A build tree keeps the shipped data in "resources" beside the executable; an installation in
// "<prefix>/share/vantor-host" beside "<prefix>/bin".
std::optional<std::filesystem::path> system_resource_dir() {
  const auto exe = system_executable_path();
  if (exe.empty()) return std::nullopt;
  std::error_code ec;
  for (auto candidate : {exe.parent_path() / "resources", exe.parent_path().parent_path() / "share" / "vantor-host"})
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace platform::bundle
