#pragma once
// The program entry of quorl-host-app. The first argument chooses the mode: exactly
// "--cell-supervisor" starts the Customer Cell supervisor with the next argument as its
// configuration path; anything else starts the desktop application.
#include <functional>
#include <string>

#include "app/platform/shell.h"
#include "common/result.h"

namespace quorl_host_app {

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitSupervisorFailed = 1;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitStartFailed = 101;

struct Modes {
  // The crash capture for the supervisor component (true) or the application (false).
  std::function<void(bool supervisor_mode)> install_panic_hook;
  // The supervisor mode with its configuration path, as given; returns when it ends.
  std::function<Status(const std::string& config_path)> cell_supervisor;
  // The desktop application; returns the exit status once its event loop has ended.
  std::function<int()> desktop;
};

// Reads the arguments as the system gives them (bytes, not necessarily UTF-8) and runs one mode.
int main(int argc, const char* const* argv, const Modes& modes);

}  // namespace quorl_host_app

namespace quorl_host_lib {

// What the entry installs for modules that reach the shell or each other through a process-wide
// hook: the "setup://log" sink, the announcement of a failed host-service update
// ("daemon-update://failed" and the main window brought forward), the coordinator's session
// lookups (whether a session is stored, for company setup; the stored sessions' tokens, which
// secrets withhold from a peer's words repeated in a message), the runtime-pack sync's services
// (runtime_packs::install_services), Lume's installer for company setup, the VM events' emitter
// and URL opener, and the task set that sign-in starts its follow-ups in. The command-invocation
// tool installs the same.
void install_services(platform::shell::Shell& app);

}  // namespace quorl_host_lib
