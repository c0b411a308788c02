#pragma once
// The last stage of factory uninstall: the pieces of the detached cleanup script (quoting, target
// lists, the pattern form of the home folder), the report it leaves in its status file, and the
// record of the shared home folders that existed before the host first ran.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace factory_uninstall {

inline constexpr std::string_view kHomeFoldersRecordName = "home-folders-before-host";
inline constexpr std::string_view kHomeFoldersHeader = "vantor-host-absent-home-folders-v1";

// The shared folders the record may name, in the order they are listed and removed.
inline constexpr std::string_view kCandidateFolders[] = {".local/bin", ".local/share", ".local",
                                                         ".config",    ".cache",       "Applications"};

// The application's data folder under a home folder.
std::filesystem::path app_data_dir_in(const std::filesystem::path& home);

// The text as an extended regular expression that matches exactly that text, so that a home folder
// with ".", "(" or "[" in its name stops the same processes as any other.
std::string regex_escape(std::string_view text);
// Each path as two spaces and its quoted form, joined by " \\\n"; empty for no paths.
std::string target_list(const std::vector<std::filesystem::path>& paths);

// Everything the cleanup script is filled with.
struct ScriptValues {
  std::filesystem::path home;
  uid_t uid = 0;
  pid_t parent_pid = 0;
  std::filesystem::path log_path, status_path;
  std::vector<std::filesystem::path> phase_one_targets, old_copies, app_owned_targets, host_created_folders;
  bool reset_privacy_history = false;
};
// The script's whole text; the tools are named as the tool table resolves them.
std::string cleanup_script(const ScriptValues& values);

// The three files of one cleanup, in a private folder of their own in the user's temporary folder
// (shared by every user on Linux), so that no name the script writes can be taken before it; the
// script removes them and the folder when it succeeds, nothing when the value is dropped.
struct CleanupFiles {
  std::filesystem::path script, log, status;
};
// Writes the script, an empty status file and the log, and starts the script detached through
// nohup. It does not wait for it. Whatever was created before a failure stays; no script runs.
Result<CleanupFiles> launch_cleanup(const std::filesystem::path& home, uid_t uid, bool reset_privacy_history);

// What the script left in its status file.
struct CleanupReport {
  enum class Kind { kNone, kRemoved, kFailed } kind = Kind::kNone;
  std::string reason;  // for kFailed, at most 400 characters
  bool operator==(const CleanupReport&) const = default;
};
CleanupReport read_cleanup_report(const std::filesystem::path& status_path);

// True only when looking the path up (not following a final link) fails with "not found".
bool absent(const std::filesystem::path& path);

// Notes, once, which candidate folders were absent before the host first ran. Problems go to
// standard error; start-up always continues.
void record_home_folders_before_host();
Status record_home_folders_in(const std::filesystem::path& home, uid_t uid);
// The folders the record names as created by the host, joined to the home folder; empty when the
// record is missing or not a private regular file of the user with the right header.
std::vector<std::filesystem::path> host_created_folders(const std::filesystem::path& home, uid_t uid);

}  // namespace factory_uninstall
