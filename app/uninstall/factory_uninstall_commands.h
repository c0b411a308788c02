#pragma once
// The factory uninstall's parts that reach the coordinator or end the application: the watch over
// the cleanup script's report, and the command that quits once removal has begun.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/coordinator/coordinator.h"
#include "app/uninstall/factory_uninstall_cleanup.h"
#include "common/result.h"

namespace platform::shell {
class Shell;
}

namespace factory_uninstall {

// Sleeps for the duration; false when the task must stop instead (only tests stop it).
using Sleep = std::function<bool(std::chrono::nanoseconds)>;
// Runs a body as a tracked background task, handing it that task's sleep.
using StartTask = std::function<void(std::string name, std::function<void(const Sleep&)> body)>;

struct FactoryUninstallStarted;

// Command factory_uninstall_start: the whole run (factory_uninstall_run.h), the cleanup watch it
// leaves behind started through `start_task`; an absent choice keeps the unsaved computers and
// gives no reason.
Result<FactoryUninstallStarted> factory_uninstall_start(platform::shell::Shell& app, const StartTask& start_task,
                                                        const std::string& confirmation, bool reset_privacy_history,
                                                        const std::optional<bool>& delete_unsaved_computers,
                                                        const std::optional<std::string>& reason);

// Polls the status file every half second until the script reports: removed ends the application
// 20 seconds later; failed lets it work normally again. A stall is reported once after 300 s.
void watch_cleanup(platform::shell::Shell& app, const CleanupFiles& files, const Sleep& sleep);

// Quits the application once removal has begun or is done.
Result<nlohmann::ordered_json> factory_uninstall_quit(platform::shell::Shell& app);

// ---- A company computer's wait for an Admin ------------------------------------------------------

// Where the request lives and whose name it is made in. `start_key` stands in when the stored host
// key disappears while the branch waits.
struct UninstallRequestIdentity {
  std::string base;
  std::string host_id;
  std::string start_key;
};

namespace admin_decision {
struct Approved {
  bool decommission_done = false;
  bool operator==(const Approved&) const = default;
};
struct Declined {
  bool operator==(const Declined&) const = default;
};
struct StoppedWaiting {
  bool operator==(const StoppedWaiting&) const = default;
};
struct KeyRejected {
  bool operator==(const KeyRejected&) const = default;
};
}  // namespace admin_decision
using AdminDecision = std::variant<admin_decision::Approved, admin_decision::Declined, admin_decision::StoppedWaiting,
                                   admin_decision::KeyRejected>;

// The delay times 1.5, capped at 30 s.
std::chrono::nanoseconds next_approval_delay(std::chrono::nanoseconds delay);
// Sleeps on the clock in force in slices of at most 0.25 s, ending early once the owner stopped waiting.
void sleep_unless_stopped(std::chrono::nanoseconds duration);
// Waits, without an overall limit, until an Admin decides or the owner stops waiting. A reply is
// classified before the stop flag is looked at, so a decision that arrives wins.
Result<AdminDecision> await_admin_decision(platform::shell::Shell& app, coordinator::UninstallReply first,
                                           const UninstallRequestIdentity& request);

// Polls every 3 s, for at most 1800 s of waiting, until the coordinator has parked the Agents
// after an approval.
Status await_company_decommission(const UninstallRequestIdentity& request);

// Tells the run that waits for an Admin that the owner stopped waiting.
Result<nlohmann::ordered_json> factory_uninstall_stop_waiting();

}  // namespace factory_uninstall
