/*
 * Carries the waiting parts of the uninstall and the commands that start it, quit it or stop the
 * wait. One loop polls the coordinator until the removal request is decided, another until the
 * approved decommission is done, and a third polls the cleanup script's status file and ends by
 * exiting or reporting failure. The loops and commands meet in process-wide flags: stopping the
 * wait sets a flag that the approval loop checks, and quitting is allowed only while removal is
 * under way or complete.
 */
#include "app/uninstall/factory_uninstall_commands.h"

#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/platform/shell.h"
#include "app/uninstall/factory_uninstall.h"
#include "app/uninstall/factory_uninstall_run.h"
#include "common/clock.h"

namespace factory_uninstall {

void watch_cleanup(platform::shell::Shell& app, const CleanupFiles& files, const Sleep& sleep) {
  using namespace std::chrono_literals;
  // The steady clock keeps a change of the system time from moving the five-minute limit.
  const auto deadline = clocks::current().steady_now() + 300s;
  bool stall_reported = false;
  for (;;) {
    const auto report = read_cleanup_report(files.status);
    switch (report.kind) {
      case CleanupReport::Kind::kNone:
        // The limit only triggers one notice. Polling goes on, so a slow cleanup can still end as
        // removed or failed.
        if (!stall_reported && clocks::current().steady_now() >= deadline) {
          stall_reported = true;
          emit(app, stage::kStalled,
               fmt::format("Removal is taking longer than expected. You can quit Vantor Host and it will keep "
                           "going in the background; details are in {}.",
                           files.log.string()));
        }
        // A false result from the sleep ends the watch at once and leaves the flags as they are.
        if (!sleep(500ms)) return;
        break;
      case CleanupReport::Kind::kRemoved:
        // The flag is set before the event and the closing delay, so factory_uninstall_quit can
        // already exit during those 20 seconds.
        mark_removed();
        (void)coordinator::clear_session(coordinator::base());
        // The number in the text and the sleep below are separate values and must be changed
        // together.
        emit(app, stage::kRemoved, fmt::format("This window closes in {} seconds.", 20));
        if (!sleep(20s)) return;
        app.exit(0);
        return;
      case CleanupReport::Kind::kFailed:
        // Cleared before the event goes out, so a window that reacts to the failure finds the
        // uninstall no longer running.
        set_uninstalling(false);
        emit(app, stage::kFailed,
             fmt::format("Removal stopped: {}. Vantor Host is still installed, so you can try again. Details are "
                         "in {}.",
                         report.reason, files.log.string()));
        return;
    }
  }
}

Result<nlohmann::ordered_json> factory_uninstall_quit(platform::shell::Shell& app) {
  // Exiting does not cut the cleanup short, because the script runs in a session of its own.
  if (removed() || uninstalling()) {
    app.exit(0);
    return nlohmann::ordered_json(nullptr);
  }
  return fail("Vantor Host hasn't started removing itself");
}

std::chrono::nanoseconds next_approval_delay(std::chrono::nanoseconds delay) {
  // Starting from 3 seconds, the waits grow to 4.5, 6.75, 10.1, 15.2 and 22.8 seconds, then stay
  // at 30.
  const double seconds = std::chrono::duration<double>(delay).count() * 1.5;
  const auto next = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return std::min<std::chrono::nanoseconds>(next, std::chrono::seconds(30));
}

void sleep_unless_stopped(std::chrono::nanoseconds duration) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(250);
  while (duration > std::chrono::nanoseconds::zero()) {
    if (waiting_stopped()) return;
    // Short slices let a stop request take effect within about a quarter of a second. A wait of
    // 600 ms becomes 250, 250 and 100; zero or less returns at once.
    const auto slice = std::min(duration, kSlice);
    clocks::current().sleep_for(slice);
    duration -= slice;
  }
}

Result<AdminDecision> await_admin_decision(platform::shell::Shell& app, coordinator::UninstallReply reply,
                                           const UninstallRequestIdentity& request) {
  using namespace coordinator::uninstall_reply;
  bool announced = false;
  std::chrono::nanoseconds delay = std::chrono::seconds(3);
  for (;;) {
    // No answer is treated like a pending request, so a lost connection does not end the wait. The
    // reply passed in is handled first, before any sleep or new query.
    bool open = std::holds_alternative<NoAnswer>(reply);
    if (const auto* state = std::get_if<RequestState>(&reply)) {
      // Approval also tells whether the decommission has already finished. Since the reply is
      // examined before the stop flag, a decision that has arrived wins over a request to stop
      // waiting.
      if (state->state == "approved") return admin_decision::Approved{state->decommission_state == "done"};
      if (state->state == "declined") return admin_decision::Declined{};
      if (state->state != "pending") {
        return fail("Vantor has no request to remove this computer. Try again; nothing has been removed.");
      }
      open = true;
    }
    if (std::holds_alternative<KeyRejected>(reply)) return admin_decision::KeyRejected{};
    if (const auto* no = std::get_if<NotCompanyComputer>(&reply)) return fail(no->message);
    if (const auto* refused = std::get_if<Refused>(&reply)) return fail(refused->message);
    if (open && !announced) {
      announced = true;
      emit(app, stage::kWaitingForAdmin, "Waiting for an Admin to approve removing Vantor Host");
    }
    if (waiting_stopped()) return admin_decision::StoppedWaiting{};
    sleep_unless_stopped(delay);
    // The sleep doesn't say why it returned, so the flag is checked again to avoid one more query
    // after a stop.
    if (waiting_stopped()) return admin_decision::StoppedWaiting{};
    delay = next_approval_delay(delay);
    // The key is read again for each query in case it has changed, and the one from the start of
    // the request stands in when there is none.
    const auto key = host_config::current_host_key().value_or(request.start_key);
    reply = coordinator::host_uninstall_status(request.base, request.host_id, key);
  }
}

Status await_company_decommission(const UninstallRequestIdentity& request) {
  using namespace coordinator::uninstall_reply;
  constexpr std::chrono::seconds kPoll{3};
  constexpr std::chrono::seconds kBudget{1800};
  std::chrono::seconds waited{0};
  for (;;) {
    const auto key = host_config::current_host_key().value_or(request.start_key);
    const auto reply = coordinator::host_uninstall_status(request.base, request.host_id, key);
    if (std::holds_alternative<KeyRejected>(reply)) return {};  // the host is gone from the coordinator
    if (const auto* state = std::get_if<RequestState>(&reply)) {
      // Approval alone is not enough. An approved request that isn't done, like a missing answer,
      // falls through to the next wait.
      if (state->state == "approved" && state->decommission_state == "done") return {};
      if (state->state == "pending") {
        return fail(
            "Vantor couldn't start removing this computer, so the request is waiting for an Admin again. Local "
            "components were kept.");
      }
      if (state->state != "approved") {
        return fail(
            fmt::format("The request to remove this computer changed to {}; local components were kept", state->state));
      }
    }
    if (const auto* no = std::get_if<NotCompanyComputer>(&reply)) {
      return fail(fmt::format("{} Local components were kept.", no->message));
    }
    if (const auto* refused = std::get_if<Refused>(&reply)) {
      return fail(fmt::format("{} Local components were kept.", refused->message));
    }
    // The budget counts only the sleeps: 1800 seconds in steps of 3 allow 600 waits, with a last
    // query after the final one. Time spent in the queries comes on top.
    if (waited >= kBudget) return fail("Timed out waiting for hosted agents to park; local components were kept");
    clocks::current().sleep_for(kPoll);
    waited += kPoll;
  }
}

Result<FactoryUninstallStarted> factory_uninstall_start(platform::shell::Shell& app, const StartTask& start_task,
                                                        const std::string& confirmation, bool reset_privacy_history,
                                                        const std::optional<bool>& delete_unsaved_computers,
                                                        const std::optional<std::string>& reason) {
  // A choice left out takes the cautious value: unsaved computers are not marked for deletion, and
  // the reason is empty.
  return start(app, start_task, confirmation, reset_privacy_history, delete_unsaved_computers.value_or(false),
               reason.value_or(""));
}

Result<nlohmann::ordered_json> factory_uninstall_stop_waiting() {
  // This only raises the flag and returns; the approval loop ends by itself when it next looks.
  set_waiting_stopped(true);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace factory_uninstall
