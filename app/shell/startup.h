#pragma once
// The setup hook: what the desktop application does once, on the main thread, after the shell
// exists and before it serves events. It prepares the process-wide services, builds the tray and
// starts the background tasks in their fixed order. Each step that another subsystem provides is
// a function here, so that tests can replace it; an empty one is left out.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/shell.h"
#include "app/shell/tasks.h"
#include "common/result.h"

namespace startup {

struct Services {
  // Before the tray, in this order.
  std::function<void(std::string_view version)> init_signals;
  std::function<void()> sweep_home;
  std::function<void(platform::shell::Shell&)> voice_update_on_open;  // task 1
  // Replaces the former coordinator address in the settings file; answers whether it did.
  std::function<Result<bool>()> migrate_coordinator_url;
  std::function<Status(platform::shell::Shell&)> build_tray;

  // The background tasks, in start order.
  std::function<void(platform::shell::Shell&)> activity_watch;          // task 2
  std::function<void(platform::shell::Shell&)> unattended_updates;      // task 3
  std::function<void(platform::shell::Shell&)> installer_volume_watch;  // task 4
  // Task 5: the supervisor's revision when the refresh yields a status, none when it yields none.
  std::function<Result<std::optional<std::string>>()> supervisor_refresh;
  std::function<Result<std::string>(platform::shell::Shell&)> runtime_pack_sync;  // task 6
  std::function<Result<std::string>()> linux_environment_sync;                    // task 7
  std::function<Result<std::string>()> daemon_sync;                               // task 8
  std::function<bool()> lume_found;                                               // whether task 9 starts
  std::function<Result<std::string>()> lume_sync;                                 // task 9
  // Task 10: whether setup is complete (see launch_check).
  std::function<bool()> setup_complete;
  // Whether a status area shows the tray icon, asked from the launch check's thread; empty: it
  // does. Without one nothing else brings the window up, so every start shows it.
  std::function<bool()> tray_shown;

  // Where the tasks' lines go: standard error.
  std::function<void(std::string_view line)> print_error;

  // Every step bound to the function of the subsystem that provides it.
  static Services production();
};

// A status area takes the new tray icon within this time, or the launch check counts it absent.
inline constexpr std::chrono::seconds kTraySettle{2};

// Runs the setup hook. Fails only with the tray's error; then no task after task 1 starts.
Status setup(platform::shell::Shell& app, const Services& services, tasks::TaskSet& tasks = tasks::background());

// Whether Lume is installed at the approved version.
using LumeCheck = std::function<bool()>;

// The setup test of the launch check: asks the host service for the golden-image status and the
// desktop permissions, then needs a host id, an answering host service, Lume, at least one VM, the
// permissions and no golden-image work in progress. Without a Lume check, Lume counts as missing.
bool launch_check(const LumeCheck& lume_approved);

}  // namespace startup
