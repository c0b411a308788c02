#pragma once
// The process environment as the program sees it: HOME and the data folder under it, the system
// folders, and other variables. Tests replace any of them through the scoped overrides instead of
// changing the process environment, and children started meanwhile see the same values.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/seam.h"

namespace env {

// An environment variable; an override in force wins over the process environment.
std::optional<std::string> var(std::string_view name);

// HOME, when set, absolute and valid UTF-8.
std::optional<std::filesystem::path> home();
// The data folder "~/.quorl"; the relative ".quorl" when there is no HOME.
std::filesystem::path data_dir();
// The data folder of the given home folder.
std::filesystem::path data_dir_in(const std::filesystem::path& home);
// The data folder, only when there is a HOME.
std::optional<std::filesystem::path> home_data_dir();
// The Customer Cell's folder "~/.quorl/cells", only when there is a HOME.
std::optional<std::filesystem::path> cells_dir();
// A system folder or file named by its absolute path ("/Applications", "/etc/vantor-host/…"),
// placed under the test root while one is set.
std::filesystem::path system_path(std::string_view absolute);

// The user's folder for temporary files: TMPDIR when it is an absolute path, else "/tmp".
std::filesystem::path temporary_folder();

// "NAME=value" entries for a child process: our environment with the overrides in force applied,
// and PATH held to absolute_search_path (left out when nothing of it is left).
std::vector<std::string> child_environment();

// The absolute folders of a PATH value, in order; none when no folder is left. A shell reads an
// empty or relative entry as a folder of wherever it runs, so a program planted in a folder we
// were started from would run in place of a tool: such entries are passed over wherever a program
// is looked up, by us or by a child.
std::optional<std::string> absolute_search_path(std::string_view path);
// Where a program is looked up when PATH leaves no folder.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
// Holds the process's own PATH to absolute_search_path, with kDefaultSearchPath when nothing of it
// is left (an unset or empty PATH makes some libraries search the working folder): libraries in
// the process look programs up there too (GLib and libdbus start a session bus as "dbus-launch").
// It changes the process environment, so it is for the start of a program, before any other
// thread runs.
void clean_process_search_path();

// Overridden variables; nullopt stands for unset.
using Overrides = std::map<std::string, std::optional<std::string>, std::less<>>;

// Test seam: the variable has `value` (nullopt: unset) while alive.
class ScopedVar : seam::Scoped<Overrides> {
 public:
  ScopedVar(std::string name, std::optional<std::string> value);
};

// Test seam: HOME as given (nullopt: unset) while alive.
class ScopedHome : ScopedVar {
 public:
  explicit ScopedHome(const std::optional<std::filesystem::path>& home);
};

// Test seam: system paths resolve under `root` while alive.
class ScopedSystemRoot : seam::Scoped<std::filesystem::path> {
 public:
  explicit ScopedSystemRoot(std::filesystem::path root);
};

}  // namespace env
