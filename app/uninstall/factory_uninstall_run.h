#pragma once
// The factory uninstall run: its checks, taking this Mac out of service step by step, and handing
// the rest to the detached cleanup script. A company computer first waits for an Admin.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/uninstall/factory_uninstall.h"
#include "app/uninstall/factory_uninstall_commands.h"
#include "common/result.h"
#include "common/seam.h"

namespace platform::shell {
class Shell;
}

namespace factory_uninstall {

inline constexpr std::string_view kConfirmationPhrase = "uninstall vantor host";

// The reply of a run that did not fail.
struct FactoryUninstallStarted {
  bool started = false;
  std::string outcome;
  std::string detail;
  bool operator==(const FactoryUninstallStarted&) const = default;
  nlohmann::ordered_json to_json() const;  // {"started", "outcome", "detail"}
};
FactoryUninstallStarted removal_started();

// What one run holds from its checks to its reply.
struct RunContext {
  platform::shell::Shell& app;
  StartTask start_task;
  ValidatedHome home;
  bool reset_privacy_history = false;
  std::string reason;
};

// The whole run, under the uninstall lock: a second run waits for the first to reply.
Result<FactoryUninstallStarted> start(platform::shell::Shell& app, const StartTask& start_task,
                                      std::string_view confirmation, bool reset_privacy_history,
                                      bool delete_unsaved_computers, std::string_view reason);
// Switches local training and private inference off in the host controls.
Status disable_local_compute();
// Has the coordinator save and park this Mac's Agents, then forgets the registration.
Status park_agents_and_decommission(platform::shell::Shell& app, bool delete_unsaved_computers);
// The company computer's branch: asks an Admin, waits, and after an approval removes as a
// personal run does.
Result<FactoryUninstallStarted> start_company(const RunContext& run);

// How long each decommission request and host-detail poll may take before it counts as a
// transport failure (tests shorten it).
class ScopedDecommissionCallLimit : seam::Scoped<std::chrono::milliseconds> {
 public:
  explicit ScopedDecommissionCallLimit(std::chrono::milliseconds limit);
};

}  // namespace factory_uninstall
