/*
 * Carries out the removal, from the typed confirmation to the launch of the detached cleanup
 * script. start() takes the uninstall lock, computes the preview again and follows one of two
 * branches; a company computer first waits for an Admin. Both branches then raise the removal
 * flag, protect the Cell, stop local compute, have the Agents parked, forget the registration and
 * launch the script. The registration goes late because parking relies on it. A failure before the
 * launch lowers the flag again, but steps already completed are not rolled back.
 */
#include "app/uninstall/factory_uninstall_run.h"

#include <fmt/format.h>

#include <mutex>
#include <variant>

#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/uninstall/factory_uninstall_cell.h"
#include "app/uninstall/factory_uninstall_cleanup.h"
#include "app/uninstall/factory_uninstall_preview.h"
#include "common/clock.h"
#include "common/text.h"

namespace factory_uninstall {
namespace {

using namespace std::chrono_literals;

// Without a limit one unanswered call would hold the uninstall lock, and every later run, for ever.
seam::Slot<std::chrono::milliseconds>& call_limit() {
  // Bounds one coordinator call at a time; the overall wait for parking has its own deadline. The
  // slot is never deleted, so it outlasts static destruction.
  static auto& slot = *new seam::Slot<std::chrono::milliseconds>(30s);
  return slot;
}

constexpr std::string_view kParkingDetail =
    "Saving each Agent\u2019s memory, then removing their computers from this Mac\u2026";
constexpr std::string_view kTimedOut = "Timed out waiting for hosted agents to park; local components were kept";

// The removal flag for one run: set when made, cleared again unless the run handed removal on to the
// cleanup script's watch.
class RemovalFlag {
 public:
  RemovalFlag() { set_uninstalling(true); }
  ~RemovalFlag() {
    if (!kept_) set_uninstalling(false);
  }
  // A copy's destructor could clear the flag while the cleanup script is still at work.
  RemovalFlag(const RemovalFlag&) = delete;
  RemovalFlag& operator=(const RemovalFlag&) = delete;
  void keep() { kept_ = true; }

 private:
  bool kept_ = false;
};

// For endings that are not errors, namely a declined request and an owner who stopped waiting.
// They travel as a successful result with `started` false, so callers must check that field.
FactoryUninstallStarted not_started(std::string_view outcome, std::string_view detail) {
  return {.started = false, .outcome = std::string(outcome), .detail = std::string(detail)};
}

// Polls the host's detail until the coordinator has parked the Agents, then forgets the
// registration.
Status await_decommission(const std::string& base, const std::string& session, const std::string& host_id) {
  // Measured on the steady clock, so a change of the system time neither shortens nor extends the
  // wait.
  const auto deadline = clocks::current().steady_now() + 1800s;
  for (;;) {
    auto detail = coordinator::try_host_detail(base, session, host_id, call_limit().get());
    // Starts as "done" so that a Gone error, meaning the coordinator no longer has the host, falls
    // through as a finished decommission. Any other query error ends the wait at once without a
    // retry.
    std::string state = "done";
    if (!detail) {
      if (detail.error().kind != coordinator::QueryFailure::Kind::Gone) return fail(std::move(detail.error().message));
    } else {
      const auto found = detail->find("decommission_state");
      // A missing or non-string state becomes "none", which is neither "done" nor "draining" and
      // so fails below instead of being polled until the deadline.
      state = found != detail->end() && found->is_string() ? found->get<std::string>() : "none";
    }
    if (state == "done") return host_config::clear_enrollment();
    if (state != "draining") {
      return fail(fmt::format("Host decommission entered unexpected state {}; local components were kept", state));
    }
    // Checked after the reply is examined, so a poll that reports "done" just past the deadline
    // still succeeds.
    if (clocks::current().steady_now() >= deadline) return fail(std::string(kTimedOut));
    clocks::current().sleep_for(2s);
  }
}

// The coordinator refused the stored registration twice: forget it, saying why.
Status clear_rejected_registration(platform::shell::Shell& app, std::string_view why) {
  emit(app, stage::kParkingAgents, why);
  return host_config::clear_enrollment();
}

// The steps both branches end with: the system services, then the detached cleanup script.
Result<FactoryUninstallStarted> close_out(const RunContext& run, RemovalFlag& flag) {
  // Done before the script is launched, while a failure can still end the run and lower the
  // removal flag.
  if (auto removed = remove_private_network(run.app); !removed) return fail(std::move(removed.error()));
  emit(run.app, stage::kRemovingComponents,
       "Removing the engine for Agent computers, any computers still here, the background services, settings, and "
       "Vantor Host\u2026");
  auto files = launch_cleanup(run.home.home, run.home.uid, run.reset_privacy_history);
  if (!files) return fail(std::move(files.error()));
  // From here only the watch may clear the flag: the script is running.
  flag.keep();
  // The task outlives this call, so the file paths are captured by value. The shell is captured by
  // reference and must live as long as the watch.
  run.start_task("factory_uninstall_watch",
                 [&app = run.app, files = *files](const Sleep& sleep) { watch_cleanup(app, files, sleep); });
  return removal_started();
}

// Protection of the Cell and the end of local compute, which both branches run once removal is on.
Status take_out_of_service(platform::shell::Shell& app) {
  // Runs first, so if the Cell cannot be protected the run ends before compute or settings are
  // touched.
  if (auto kept = protect_customer_cell(app); !kept) return kept;
  emit(app, stage::kStoppingCompute, "Stopping local training and private model inference\u2026");
  // A refused settings file holds no controls to change: it is kept aside, and goes with the rest.
  auto aside = host_config::set_aside_refused_settings();
  // Has to precede disable_local_compute, which fails the run when the controls cannot be read.
  if (!aside) return fail(std::move(aside.error()));
  if (*aside) {
    emit(app, stage::kStoppingCompute,
         fmt::format("The host settings file could not be read; it was kept aside as {}, and is removed with the "
                     "rest\u2026",
                     (*aside)->string()));
  }
  return disable_local_compute();
}

}  // namespace

nlohmann::ordered_json FactoryUninstallStarted::to_json() const {
  return {{"started", started}, {"outcome", outcome}, {"detail", detail}};
}

// Says that removal is under way, not that it is finished: the script is still running when this
// is returned.
FactoryUninstallStarted removal_started() {
  return {.started = true,
          .outcome = "started",
          .detail =
              "Removing the Agent computers, the engine that runs them, the background services, settings, and "
              "saved sign-ins\u2026"};
}

// Reads, changes two switches and writes back, so the other controls keep their values. A failed
// read returns before the write, so stored settings are not replaced by defaults.
Status disable_local_compute() {
  auto read = host_config::read_controls();
  if (!read) return fail(std::move(read.error()));
  auto controls = std::move(*read);
  controls.localTrainingEnabled = false;
  controls.privateInferenceEnabled = false;
  if (auto written = host_config::write_controls(std::move(controls)); !written)
    return fail(std::move(written.error()));
  return {};
}

// With an accepted session the coordinator parks the Agents and this waits for it. Without one,
// two things are needed: consent to lose unsaved work, and a registration the coordinator rejects.
// Consent alone does not get past a registration that is still accepted.
Status park_agents_and_decommission(platform::shell::Shell& app, bool delete_unsaved_computers) {
  auto stored = host_config::read_host_id();
  if (!stored) return fail(std::move(stored.error()));
  const auto host_id = std::move(*stored);
  // No host id means nothing is registered, so there is nothing to park and the run continues.
  // Both a never-enrolled Mac and an unset id end here as success.
  if (!host_id) return {};
  const std::string base = coordinator::base();
  // The session is looked up again because it may have ended since the preview was computed.
  if (const auto session = coordinator::accepted_session(base)) {
    emit(app, stage::kParkingAgents, kParkingDetail);
    auto sent = coordinator::decommission_host(base, *session, *host_id, /*delete_vms=*/true, call_limit().get());
    if (sent) return await_decommission(base, *session, *host_id);
    if (!sent.error().not_this_account) return fail(std::move(sent.error().message));
    // "Not this account" fits both a deleted registration and one held by another account.
    // Checking the stored registration itself tells them apart, and only the deleted one is
    // cleared.
    if (coordinator::stored_host_registration_rejected(base, *host_id, 2)) {
      return clear_rejected_registration(app,
                                         "This Mac's old registration no longer exists in Vantor; clearing it\u2026");
    }
    return fail(
        "This Mac is registered to a different Vantor account. Sign in to that account to remove it; nothing has been "
        "removed.");
  }
  // Can be reached although start() checks consent too: if the Mac was signed in at the preview,
  // no confirmation was asked for then.
  if (!delete_unsaved_computers) {
    return fail(
        "Your sign-in ended before the Agents were paused. Sign in again, or confirm that the Agent computers on this "
        "Mac will be deleted without saving their work; nothing has been removed.");
  }
  if (coordinator::stored_host_registration_rejected(base, *host_id, 2)) {
    return clear_rejected_registration(app, "Vantor no longer accepts this Mac's registration; clearing it\u2026");
  }
  return fail(
      "Vantor still accepts this Mac's registration, or couldn't be reached to check. Sign in to save your Agents' "
      "memory and pause them; nothing has been removed.");
}

Result<FactoryUninstallStarted> start(platform::shell::Shell& app, const StartTask& start_task,
                                      std::string_view confirmation, bool reset_privacy_history,
                                      bool delete_unsaved_computers, std::string_view reason) {
  std::lock_guard lock(uninstall_lock());
  // Checked under the lock, so a caller that waited behind a successful run finds the flag that
  // run left set for the cleanup watch.
  if (uninstalling()) return fail("Vantor Host is already being removed");
  // Only the typed text is trimmed and lower-cased, so the constant itself must be in lower case
  // for any input to match.
  if (text::ascii_lower(text::trim(confirmation)) != kConfirmationPhrase) {
    return fail(fmt::format("Type \"{}\" to confirm", kConfirmationPhrase));
  }
  auto home = validated_home();
  if (!home) return fail(std::move(home.error()));
  // Clears a stop left over from an earlier run, which would otherwise end a new wait for an Admin
  // early. Under the lock it cannot erase a stop meant for another run in progress.
  set_waiting_stopped(false);
  // Computed anew, so the decision rests on the present state and not on a preview shown earlier.
  auto preview = factory_uninstall::preview();
  if (!preview) return fail(std::move(preview.error()));
  if (!preview->uninstall_allowed) return fail("Your company doesn't allow removing Vantor Host from this computer.");
  if (!preview->ready) return fail(std::move(preview->detail));
  const RunContext run{app, start_task, std::move(*home), reset_privacy_history, std::string(reason)};
  // Branches off before the removal flag is raised, so the Mac keeps working normally while an
  // Admin decides.
  if (preview->company_computer) return start_company(run);
  if (preview->unsaved_confirmation_required && !delete_unsaved_computers) {
    return fail("Confirm that the Agent computers on this Mac will be deleted without saving their work");
  }
  // Each failing return below lowers the flag through the destructor; close_out keeps it raised
  // once the script is running.
  RemovalFlag flag;
  if (auto stopped = take_out_of_service(app); !stopped) return fail(std::move(stopped.error()));
  if (auto parked = park_agents_and_decommission(app, delete_unsaved_computers); !parked) {
    return fail(std::move(parked.error()));
  }
  return close_out(run, flag);
}

// Nothing on this Mac is changed until an approval arrives, so the earlier returns need no
// cleanup. The id and key are read again here, and either one missing ends the run with its own
// message.
Result<FactoryUninstallStarted> start_company(const RunContext& run) {
  auto stored = host_config::read_host_id();
  if (!stored) return fail(std::move(stored.error()));
  const auto host_id = std::move(*stored);
  if (!host_id) return fail("This Mac isn't registered with Vantor, so there is nothing to ask an Admin about.");
  const auto host_key = host_config::current_host_key();
  if (!host_key) return fail("This Mac's saved registration is incomplete, so it can't ask to be removed.");
  emit(run.app, stage::kRequesting, "Asking an Admin to approve removing Vantor Host\u2026");
  const UninstallRequestIdentity request{coordinator::base(), *host_id, *host_key};
  auto first = coordinator::request_host_uninstall(request.base, request.host_id, request.start_key, run.reason);
  auto decision = await_admin_decision(run.app, std::move(first), request);
  if (!decision) return fail(std::move(decision.error()));

  if (std::holds_alternative<admin_decision::KeyRejected>(*decision)) {
    // A rejected key may mean that the removal was already approved and the registration dropped.
    // If the check confirms it, the next run sees a rejected registration and no longer goes
    // through the Admin request.
    if (coordinator::stored_host_registration_rejected(request.base, request.host_id, 2)) {
      return fail(
          "Vantor no longer accepts this Mac's registration: an Admin approved removing it, or removed it in Vantor "
          "Console. Open Uninstall again to remove what's left on this Mac; nothing has been removed yet.");
    }
    return fail("Vantor couldn't confirm what happened to the request. Try again; nothing has been removed.");
  }
  if (std::holds_alternative<admin_decision::StoppedWaiting>(*decision)) {
    return not_started("stopped_waiting",
                       "You stopped waiting. Your request stays with your Admins; if one approves it, open Uninstall "
                       "again to finish removing Vantor Host.");
  }
  if (std::holds_alternative<admin_decision::Declined>(*decision)) {
    constexpr std::string_view kKept = "An Admin kept this computer in the workspace.";
    emit(run.app, stage::kDeclined, kKept);
    return not_started("declined", kKept);
  }

  // The other three alternatives have returned above, so this std::get cannot throw.
  const auto approved = std::get<admin_decision::Approved>(*decision);
  RemovalFlag flag;
  emit(run.app, stage::kApproved,
       "An Admin approved removing Vantor Host. Saving the Agents' memory and pausing them\u2026");
  if (auto stopped = take_out_of_service(run.app); !stopped) return fail(std::move(stopped.error()));
  // An approval can arrive with the decommission already finished, in which case there is nothing
  // to wait for.
  if (!approved.decommission_done) {
    emit(run.app, stage::kParkingAgents, kParkingDetail);
    if (auto parked = await_company_decommission(request); !parked) return fail(std::move(parked.error()));
  }
  // The wait above identifies this Mac by its registration, so that is forgotten only afterwards.
  // The personal branch does the same inside park_agents_and_decommission.
  if (auto cleared = host_config::clear_enrollment(); !cleared) return fail(std::move(cleared.error()));
  return close_out(run, flag);
}

ScopedDecommissionCallLimit::ScopedDecommissionCallLimit(std::chrono::milliseconds limit)
    : Scoped(call_limit(), limit) {}

}  // namespace factory_uninstall
