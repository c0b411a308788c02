// The environment commands, the removal of the Ubuntu environment (also of an install that never
// reached the host service), and the synchronisation after start-up, every 6 hours and after
// sign-in.
#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/foundation/install_cleanup.h"
#include "app/foundation/removal_flag.h"
#include "app/foundation/runtime_pack_partials.h"
#include "app/host_service/daemon.h"
#include "app/vm/lume.h"
#include "app/vm/lume_linux_image_internal.h"
#include "app/vm/vm_tasks.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"

namespace lume_linux_image {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A read failure also returns false, with the reason left in `error`; a folder without a record
// returns false and leaves `error` as it was. The caller therefore has to look at `error` before
// it takes false to mean that there is no record.
bool has_record(const fs::path& folder, Status& error) {
  auto record = read_install_record(folder);
  if (!record) {
    error = fail(record.error());
    return false;
  }
  return record->has_value();
}

// Removes an install that left a record in the template folder but that the host service does not
// list as registered. The folder goes last: the staged image is discarded, the VM stopped, and
// both the service's view and the record on disk are read again before anything in the folder is
// deleted.
Result<json> remove_unfinished(const fs::path& home_dir) {
  if (auto discarded = discard_tracked_staged_image(); !discarded) return fail(discarded.error());
  auto stopped = vm_tasks::blocking("stop unfinished Ubuntu environment: ", [&]() -> Status {
    const auto lume = lume::lume_path();
    if (!lume) return fail(std::string(kLumeMissing));
    // Succeeds only when Lume's record and the process list both show the VM stopped, so the
    // folder below is not deleted under a running guest.
    return stop_template(*lume, kTemplateName);
  });
  if (!stopped) return fail(stopped.error());

  // Stopping may take a while, and the service's answer from removal_steps may be out of date by
  // now. If the template has since been registered or taken into use, the removal ends here with
  // the folder untouched.
  auto again = host_daemon::environments();
  if (!again) return fail(again.error());
  if (!unregistered_and_unused(*again)) return fail("Ubuntu environment changed while preparing removal; retry Remove");

  auto home_again = home();
  if (!home_again) return fail(home_again.error());
  const fs::path folder = template_dir(*home_again);
  Status read_error;
  // The directory check comes first, so no record is read through a folder that fails it. In that
  // case `read_error` stays a success and the caller gets the "progress changed" refusal instead
  // of a read error.
  const bool tracked = install_cleanup::safe_directory(*home_again, folder) && has_record(folder, read_error);
  if (!read_error) return fail(read_error.error());
  if (!tracked) return fail("Ubuntu installation progress changed; its files were preserved");
  auto removed = vm_tasks::blocking("remove unfinished Ubuntu environment: ", [&]() -> Status {
    if (const int error = files::remove_tree(folder); error != 0)
      return fail(fmt::format("remove unfinished Ubuntu environment: {}", files::error_text(error)));
    return {};
  });
  if (!removed) return fail(removed.error());
  // A booted guest has its seed image mounted, so this waits until the stop has succeeded. No
  // result is looked at, so it cannot turn the removal into a failure.
  install_cleanup::stopped_ubuntu_seeds(home_dir);

  auto answer = host_daemon::environments();
  if (!answer) return fail(answer.error());
  // The Ubuntu profile is marked as not installed whatever the service just said, because its
  // files were deleted here and not by the service. Other profiles and fields pass through, and an
  // answer without a `profiles` array is returned as it came.
  if (answer->is_object())
    if (auto profiles = answer->find("profiles"); profiles != answer->end() && profiles->is_array())
      for (auto& profile : *profiles)
        if (json_text::string_member(profile, "guest_profile") == kEnvironmentId) profile["installed"] = false;
  return answer;
}

// Picks one of two routes. An unregistered, unused profile with an install record on disk is
// removed locally by remove_unfinished; everything else goes to the host service.
Result<json> removal_steps() {
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  runtime_pack::discard_partials_where(downloads_dir(*home_dir), kPackage, std::nullopt, std::nullopt);
  const fs::path folder = template_dir(*home_dir);
  auto environments = host_daemon::environments();
  if (!environments) return fail(environments.error());

  bool unfinished = false;
  if (unregistered_and_unused(*environments) && install_cleanup::safe_directory(*home_dir, folder)) {
    Status read_error;
    unfinished = has_record(folder, read_error);
    // An unreadable record ends the removal, since it cannot be told which route applies.
    if (!read_error) return fail(read_error.error());
  }
  if (unfinished) return remove_unfinished(*home_dir);

  auto removed = host_daemon::remove_environment(kEnvironmentId);
  if (!removed) return fail(removed.error());
  // The staged image is discarded only after the service has agreed to the removal, so a refusal
  // leaves it in place.
  if (auto discarded = discard_tracked_staged_image(); !discarded) return fail(discarded.error());
  return removed;
}

}  // namespace

// The test that allows local deletion, used before and again after the VM is stopped. The string
// members come back as optionals, so a profile that lacks `template_name`, `release` or `sha256`
// does not match and is left to the host service.
bool unregistered_and_unused(const json& environments) {
  const auto profile = ubuntu_profile(environments);
  if (!profile) return false;
  return json_text::string_member(*profile, "template_name") == kTemplateName &&
         json_text::bool_member(*profile, "qualified") == false &&
         json_text::bool_member(*profile, "in_use") == false && json_text::bool_member(*profile, "removable") == true &&
         json_text::string_member(*profile, "release") == std::string() &&
         json_text::string_member(*profile, "sha256") == std::string();
}

// Being signed out or finding the service unreachable is an ordinary outcome here and returns text
// for the log; the setup commands below return a missing sign-in as a failure.
Result<std::string> sync_linux_environment() {
  if (factory_uninstall::uninstalling()) return fail(std::string(factory_uninstall::kBeingRemoved));
  auto login = coordinator::signed_in();
  if (!login) return std::string("not signed in");
  const auto& [base, session] = *login;
  if (!host_daemon::reachable()) return std::string("Host service not reachable");
  // An unfinished install takes precedence, and both of its results return from here. The update
  // check therefore waits for a later synchronisation.
  if (unfinished_install()) {
    auto installed = try_install(base, session);
    if (installed) return std::string("finishing the Linux image setup");
    // Another operation holding the permit will finish the work itself; any other failure to
    // resume is a failure of the synchronisation.
    const std::string outcome = fmt::format("Linux image setup not resumed: {}", installed.error().message);
    if (installed.error().in_progress) return outcome;
    return fail(outcome);
  }
  auto decision = check_update(base, session);
  if (!decision) return fail(decision.error());
  switch (*decision) {
    case RefreshDecision::NewerAvailable: {
      auto refreshed = refresh(base, session);
      if (!refreshed) return fail(refreshed.error());
      return std::string("Linux image refreshed");
    }
    case RefreshDecision::Current: return std::string("Linux image is current");
    case RefreshDecision::ServicePredatesSequences:
      return std::string("Host service predates Linux image refreshes; waiting for it to update");
    case RefreshDecision::NoImage: break;
  }
  return std::string("no Linux image installed");
}

Result<nlohmann::json> setup_environments() {
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  return host_daemon::environments();
}

Result<nlohmann::json> setup_install_linux_environment() {
  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;
  return install(base, session);
}

EnvironmentInstallStatus setup_linux_environment_status() { return install_status(); }

Result<EnvironmentInstallStatus> setup_check_linux_environment_update() {
  // The host service's read and the catalog's, within one command's time.
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;
  // The decision itself is dropped. The interface gets the status record, read after the check has
  // finished.
  if (auto checked = check_update(base, session); !checked) return fail(checked.error());
  return install_status();
}

Result<nlohmann::json> setup_refresh_linux_environment() {
  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;
  return refresh(base, session);
}

// Only Ubuntu needs the permit, because its removal touches files that install and refresh also
// work on. It is taken before any state is read, so a second operation is refused at once instead
// of queued.
Result<nlohmann::json> remove_guest_environment(const std::string& guest_profile) {
  if (guest_profile != kEnvironmentId) {
    const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
    return host_daemon::remove_environment(guest_profile);
  }
  // One deadline from the start, taken over by the task that does the work.
  const http::ScopedDeadline whole_command(kRemoveUbuntuLimit);
  auto permit = try_take_permit();
  if (!permit) return fail(std::string(kInProgress));
  // Held through a shared pointer so that copies of the task's closure refer to one permit.
  auto shared_permit = std::make_shared<Permit>(std::move(*permit));
  return vm_tasks::run_task<nlohmann::json>(
      "ubuntu-removal", "Ubuntu removal task failed: ",
      [permit = shared_permit, deadline = http::current_deadline()]() mutable -> Result<nlohmann::json> {
        // The deadline is captured on the calling side and set again inside the task, so the
        // removal steps run under the limit that began with the command.
        const http::ScopedDeadline within(deadline);
        auto result = removal_steps();
        // Only a successful removal returns the record to "idle"; after a failure the phase stays
        // as it was.
        if (result) set_phase("install", "idle", 0, 0, 0, "");
        permit.reset();  // the task hands the permit back itself
        return result;
      });
}

}  // namespace lume_linux_image
