/*
 * Follows the cleanup script through its status file and turns what it reports into events, flags
 * and the end of the application. watch_cleanup sets REMOVED or clears UNINSTALLING, and
 * factory_uninstall_quit reads both to decide whether quitting is allowed.
 */
#include "app/network/factory_uninstall_commands.h"

#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/network/factory_uninstall.h"
#include "app/shell/shell.h"
#include "common/clock.h"

namespace factory_uninstall {

void watch_cleanup(shell::Shell& app, const CleanupFiles& files, const Sleep& sleep) {
  using namespace std::chrono_literals;
  // The steady clock keeps a change of the system time from moving this deadline.
  const auto deadline = clocks::current().steady_now() + 300s;
  bool stall_reported = false;
  for (;;) {
    const auto report = read_cleanup_report(files.status);
    switch (report.kind) {
      case CleanupReport::Kind::kNone:
        // Passing the deadline only sends a notice; polling goes on until a report comes or sleep
        // returns false.
        if (!stall_reported && clocks::current().steady_now() >= deadline) {
          stall_reported = true;
          emit(app, stage::kStalled,
               fmt::format("Removal is taking longer than expected. You can quit Vantor Host and it will keep "
                           "going in the background; details are in {}.",
                           files.log.string()));
        }
        if (!sleep(500ms)) return;
        break;
      case CleanupReport::Kind::kRemoved:
        // Set before the event goes out, so a quit request made in answer to it is accepted.
        REMOVED.store(true);
        (void)coordinator::clear_session(coordinator::base());
        emit(app, stage::kRemoved, fmt::format("This window closes in {} seconds.", 20));
        if (!sleep(20s)) return;
        app.exit(0);
        return;
      case CleanupReport::Kind::kFailed:
        // Cleared before the event, so that whoever reacts to it no longer finds an uninstall in
        // progress.
        UNINSTALLING.store(false);
        emit(app, stage::kFailed,
             fmt::format("Removal stopped: {}. Vantor Host is still installed, so you can try again. Details are "
                         "in {}.",
                         report.reason, files.log.string()));
        return;
    }
  }
}

Result<nlohmann::ordered_json> factory_uninstall_quit(shell::Shell& app) {
  // Either flag is enough; with neither set the command fails and the application stays open.
  if (REMOVED.load(std::memory_order_acquire) || UNINSTALLING.load(std::memory_order_acquire)) {
    app.exit(0);
    return nlohmann::ordered_json(nullptr);
  }
  return fail("Vantor Host hasn't started removing itself");
}

}  // namespace factory_uninstall
