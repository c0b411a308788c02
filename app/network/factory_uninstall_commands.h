#pragma once
// The factory uninstall's parts that reach the coordinator or end the application: the watch over
// the cleanup script's report, and the command that quits once removal has begun.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "app/network/factory_uninstall_cleanup.h"
#include "common/result.h"

namespace shell {
class Shell;
}

namespace factory_uninstall {

// Sleeps for the duration; false when the task must stop instead (only tests stop it).
using Sleep = std::function<bool(std::chrono::nanoseconds)>;

// Polls the status file every half second until the script reports: removed ends the application
// 20 seconds later; failed lets it work normally again. A stall is reported once after 300 s.
void watch_cleanup(shell::Shell& app, const CleanupFiles& files, const Sleep& sleep);

// Quits the application once removal has begun or is done.
Result<nlohmann::ordered_json> factory_uninstall_quit(shell::Shell& app);

}  // namespace factory_uninstall
