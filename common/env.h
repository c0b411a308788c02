#pragma once
// Where the program finds the user's home and the system folders. Tests move both into a
// temporary folder through the scoped overrides instead of changing the process environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/seam.h"

namespace env {

// HOME, when set and valid UTF-8.
std::optional<std::filesystem::path> home();
// HOME joined with ".quorl"; the relative ".quorl" when HOME is unset.
std::filesystem::path data_dir();
// A system folder or file named by its absolute path ("/Applications", "/etc/vantor-host/…"),
// placed under the test root while one is set.
std::filesystem::path system_path(std::string_view absolute);
// Any other environment variable, as the process sees it.
std::optional<std::string> var(const char* name);

// Test seam: HOME as given (nullopt: unset) while alive.
class ScopedHome : seam::Scoped<std::optional<std::optional<std::filesystem::path>>> {
 public:
  explicit ScopedHome(std::optional<std::filesystem::path> home);
};

// Test seam: system paths resolve under `root` while alive.
class ScopedSystemRoot : seam::Scoped<std::filesystem::path> {
 public:
  explicit ScopedSystemRoot(std::filesystem::path root);
};

}  // namespace env
