#pragma once
// Staging items in the user's home do not pile up: a guard removes a staging path when its owner
// lets go, and a sweep removes leftovers of earlier runs once the process that made them (and any
// tool that may still use them) is gone. Every removal a sweep decides is guarded: it never
// follows a symbolic link and never removes what another user owns.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace install_cleanup {

// Removes its staging path when dropped, unless the owner took the path out first.
class TemporaryPath {
 public:
  TemporaryPath() = default;
  explicit TemporaryPath(std::filesystem::path path);
  TemporaryPath(TemporaryPath&& other) noexcept;
  TemporaryPath& operator=(TemporaryPath&& other) noexcept;
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  ~TemporaryPath();

  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Keeps the staged item: the guard is empty afterwards.
  std::optional<std::filesystem::path> take();

 private:
  std::optional<std::filesystem::path> path_;
};

// Removes a path (a folder with everything in it; a link itself, never its target). Missing is
// success. The outcome is recorded as a cleanup warning and returned.
Status remove(const std::filesystem::path& path);
// Records a failure for the path (and prints it), or clears the path's entry on success.
Status report(const std::filesystem::path& path, Status result);
// The first eight recorded failures in path order, one per line; nullopt when none.
std::optional<std::string> warning();

namespace warnings {
// Test seam: forgets every recorded warning.
void reset_for_tests();
}  // namespace warnings

// True when `path` lies under `root` and every folder from root to path (path included) is a real
// directory, not a link, owned by root's owner.
bool safe_directory(const std::filesystem::path& root, const std::filesystem::path& path);

// Folders of earlier copies of the application that may be removed.
std::vector<std::filesystem::path> legacy_host_backups(const std::filesystem::path& home,
                                                       const std::filesystem::path& shared_folder, uid_t uid,
                                                       bool include_trash);

enum class Kind { Download, Install, TemplateInstall, RuntimeStatus, Seed, Stage, InstallRecord };

struct Root {
  std::filesystem::path folder;
  std::vector<Kind> kinds;
};
std::vector<Root> roots(const std::filesystem::path& home);

// A process id as leftover names carry it: ASCII digits, a nonzero unsigned 32-bit value.
std::optional<std::uint32_t> pid(std::string_view text);
// nullopt: the name is not a leftover of that kind; otherwise the owner pid, if the name has one.
std::optional<std::optional<std::uint32_t>> owner(std::string_view name, Kind kind);

struct Processes {
  std::set<std::uint32_t> pids;
  bool archiver_running = false;
  bool vm_tool_running = false;
  bool hdiutil_running = false;
  bool other_instance_running = false;

  // A snapshot from "/bin/ps -axo pid=,comm=".
  static Result<Processes> read();
  // The same from ps output, `self` being this process.
  static Result<Processes> parse(std::string_view ps_output, std::uint32_t self);
};

using SnapshotReader = std::function<Result<Processes>()>;

// Removes leftovers under the user's home (HOME). Never fails: failures become warnings.
void sweep_home();
// Removes the Linux template's stopped cloud-init seeds. Never fails and records no outcome.
void stopped_ubuntu_seeds(const std::filesystem::path& home);

// The bodies of the two sweeps, with the process snapshot as a parameter.
void sweep(const std::filesystem::path& home, const SnapshotReader& read_processes);
void sweep_stopped_seeds(const std::filesystem::path& home, const SnapshotReader& read_processes);

}  // namespace install_cleanup
