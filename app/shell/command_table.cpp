// The command table: every command the interface may call, in registration order, bound to the
// function of the subsystem that serves it.
#include <utility>
#include <vector>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_commands.h"
#include "app/cell/cell_setup.h"
#include "app/company_computer/company_computer.h"
#include "app/coordinator/coordinator_commands.h"
#include "app/coordinator/coordinator_enrollment.h"
#include "app/coordinator/coordinator_host_agent.h"
#include "app/coordinator/coordinator_signin.h"
#include "app/foundation/host_config.h"
#include "app/foundation/local_network.h"
#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_install_commands.h"
#include "app/host_service/daemon_update.h"
#include "app/host_service/glassport_status.h"
#include "app/host_service/host_controls_commands.h"
#include "app/host_status/host_status.h"
#include "app/network/network_commands.h"
#include "app/network/private_network.h"
#include "app/runtime_pack_sync/runtime_pack_sync.h"
#include "app/runtimes/runtime_install.h"
#include "app/shell/activity.h"
#include "app/shell/openers.h"
#include "app/shell/router.h"
#include "app/shell/shell_commands.h"
#include "app/shell/update.h"
#include "app/signals/signals.h"
#include "app/uninstall/factory_uninstall_commands.h"
#include "app/uninstall/factory_uninstall_preview.h"
#include "app/uninstall/factory_uninstall_run.h"
#include "app/vm/golden_commands.h"
#include "app/vm/linux_host.h"
#include "app/vm/lume.h"
#include "app/vm/lume_linux_image.h"
#include "app/vm/vm_commands.h"
#include "app/voice/apprentice.h"
#include "app/voice/voice_runtime.h"

namespace router {
namespace {

// A change the interface confirms with a fresh host status, built only after the change succeeded.
template <class F>
auto then_host_status(F change) {
  // Arguments pass through as the router hands them over: the application handle is a reference.
  return [change](auto&&... args) -> Result<host_status::HostStatus> {
    // The change runs first, and its success value is dropped: only whether it failed matters
    // here. On failure the status is not built, and the page's promise rejects with the change's
    // own message. Forwarding keeps each argument's category, so the application handle stays a
    // reference while a temporary string can be moved into the change. The lambda's call operator
    // is const, so whatever is passed as `change` must be callable through a const copy; the plain
    // functions used in the table are.
    if (auto changed = change(std::forward<decltype(args)>(args)...); !changed) return fail(changed.error());
    // Read after the change has returned, so the status reflects what it did. Building it earlier
    // would answer the page with the state from before, for example still signed in after
    // sign_out. The rows wrapped this way are the two sign-ins, sign_out and set_host_sharing; for
    // them the page needs no second call to host_status.
    return host_status::status();
  };
}

// Forgetting a registration answers the fresh host status, which names a refused settings file set
// aside and not yet shown ("settingsSetAside"); this one's, where it could not be noted.
Result<host_status::HostStatus> forget_enrollment_then_host_status() {
  // Runs before the status is read, so the status no longer describes the forgotten registration.
  // The result has two layers: an error when forgetting failed, and on success an optional path,
  // present only when a settings file was set aside by this call. This is why then_host_status
  // does not fit here: it would drop that path.
  auto aside = coordinator_commands::forget_enrollment();
  if (!aside) return fail(std::move(aside.error()));
  // Taken as a value that can be changed, because the next step may fill in one field before the
  // status is returned.
  auto status = host_status::status();
  // Here `*aside` tests the inner optional, since the outer result was settled above. A path the
  // status already names is kept: if the status says "/a" and this call set aside "/b", the page
  // hears of "/a". Only when the status names none does "/b" go out, and when neither has one the
  // field stays empty. The page later confirms the path it showed through
  // settings_set_aside_shown.
  if (!status.settingsSetAside && *aside) status.settingsSetAside = aside->value().string();
  return status;
}

// A row whose handler writes a record as JSON itself, described by that record.
Route answering(Route route, nlohmann::ordered_json (*shape)()) {
  // Only the description of the reply changes; the handler bound in the route still writes its
  // JSON as before. Two rows use this, cell_hosting_start and cell_backup_restore_hosted, both
  // described by CellHostingStatus. The description comes from the record, not from what the
  // handler writes, so a member added to or dropped from that JSON needs the same change in the
  // record.
  route.signature.reply = shape;
  return route;
}

// A row holds the name the page passes to invoke, how the command runs, the route to its function,
// and an optional guard. The route lists one descriptor for each parameter of the function.
// Descriptors such as text("name") name a member of the page's arguments object, while app(),
// calling_window() and task_starter() take no name because the shell supplies their value.
// Renaming a command or an argument here therefore also needs the change in the interface's calls.
std::vector<Command> build_table() {
  using enum Runs;
  using enum Guard;
  // The guard sits on rows that add to or change the installation, such as enroll_host,
  // install_voice and setup_install_daemon, so that they cannot work against a removal in
  // progress. Rows that undo or end something, such as sign_out, remove_voice, decommission_start
  // and the factory_uninstall ones, mostly go without it, because a removal may still need them;
  // guest_network_remove is one that has it. Decide this for each new row. The braced list is
  // copied into the vector, so a Command, with its route, has to be copyable.
  return {
      {"host_status", Async, route(host_status::status)},
      {"coordinator_sign_in", Async,
       route(then_host_status(coordinator_commands::coordinator_sign_in), app(), text("provider")), NotWhileRemoving},
      {"google_sign_in", Async, route(then_host_status(coordinator_commands::google_sign_in), app()), NotWhileRemoving},
      {"sign_out", Async, route(then_host_status(coordinator_commands::sign_out))},
      {"enroll_host", Async,
       route(coordinator_commands::enroll_host, optional_boolean("attachNetwork"),
             optional_boolean("deferNetworkForApproval"), optional_boolean("protectHomeNetwork")),
       NotWhileRemoving},
      {"private_network_state", Async, route(coordinator_commands::private_network_state)},
      {"decommission_start", Async, route(coordinator_commands::decommission_start, boolean("deleteVms"))},
      {"decommission_status", Async, route(coordinator_commands::decommission_status)},
      {"factory_uninstall_preview", Async, route(factory_uninstall::preview)},
      {"factory_uninstall_start", Async,
       route(factory_uninstall::factory_uninstall_start, app(), task_starter(), text("confirmation"),
             boolean("resetPrivacyHistory"), optional_boolean("deleteUnsavedComputers"), optional_text("reason"))},
      {"factory_uninstall_quit", Sync, route(factory_uninstall::factory_uninstall_quit, app())},
      {"factory_uninstall_stop_waiting", Sync, route(factory_uninstall::factory_uninstall_stop_waiting)},
      {"company_enrollment_again", Async, route(coordinator_commands::company_enrollment_again), NotWhileRemoving},
      {"host_auth_state", Async, route(host_daemon::auth_state)},
      {"forget_enrollment", Async, route(forget_enrollment_then_host_status)},
      {"list_vms", Async, route(vm_commands::list_vms)},
      {"vm_adopt", Async, route(vm_commands::vm_adopt, text("name"))},
      {"vm_open_viewer", Async, route(vm_commands::vm_open_viewer, text("name"))},
      {"vm_rebind_vnc", Async, route(vm_commands::vm_rebind_vnc, text("name"))},
      {"vm_delete_local", Async, route(vm_commands::vm_delete_local, text("name"))},
      {"private_network_status", Async, route(private_network::status)},
      {"host_controls", Async, route(host_controls_commands::host_controls)},
      {"host_platform_status", Async, route(host_daemon::host_platform_status)},
      {"host_activity_status", Async, route(activity::host_activity_status)},
      {"stop_learning", Async, route(host_controls_commands::stop_learning)},
      {"update_host_controls", Async,
       route(host_controls_commands::update_host_controls, controls("controls"), controls("expectedControls")),
       NotWhileRemoving},
      {"apprentice_narration", Async, route(apprentice::apprentice_narration, text("lesson"), text("action"))},
      {"apprentice_narration_clip", Async,
       route(apprentice::apprentice_narration_clip, text("lesson"), text("wavBase64"))},
      {"apprentice_run_status", Async, route(apprentice::apprentice_run_status)},
      {"apprentice_run_action", Async,
       route(apprentice::apprentice_run_action, text("run"), text("revision"), text("action"))},
      {"apprentice_open_overlay", Async, route(apprentice::apprentice_open_overlay, app())},
      {"apprentice_lessons", Async, route(apprentice::apprentice_lessons)},
      {"apprentice_discard_lesson", Async, route(apprentice::apprentice_discard_lesson, text("lessonId"))},
      {"apprentice_forget", Async, route(apprentice::apprentice_forget)},
      {"host_agent_status", Async, route(coordinator_commands::host_agent_status)},
      {"prepare_host_agent", Async, route(coordinator_commands::prepare_host_agent), NotWhileRemoving},
      {"ensure_host_agent", Async, route(coordinator_commands::ensure_host_agent, optional_text("remembered")),
       NotWhileRemoving},
      {"park_host_agent", Async, route(coordinator_commands::park_host_agent, optional_text("remembered"))},
      // Its answer is the host status, built only once the change has succeeded.
      {"set_host_sharing", Async, route(then_host_status(coordinator_commands::set_host_sharing), text("scope")),
       NotWhileRemoving},
      {"host_agent_physical", Async, route(coordinator_commands::host_agent_physical, text("name"))},
      {"linux_window_control", Sync, route(shell_commands::linux_window_control, calling_window(), text("action"))},
      {"open_coordinator_ui", Sync, route(openers::open_coordinator_ui, app())},
      {"open_connected_applications_ui", Sync, route(openers::open_connected_applications_ui, app())},
      {"open_hire_agent_ui", Sync, route(openers::open_hire_agent_ui, app())},
      {"open_agent_chat_ui", Sync, route(openers::open_agent_chat_ui, app(), optional_text("agent"))},
      {"open_signup_ui", Sync, route(openers::open_signup_ui, app())},
      {"open_models_ui", Sync, route(openers::open_models_ui, app())},
      {"open_agent_settings_ui", Sync, route(openers::open_agent_settings_ui, app(), text("agent"))},
      {"open_download_page", Sync, route(openers::open_download_page, app())},
      {"setup_install_lume", Async, route(lume::setup_install_lume), NotWhileRemoving},
      {"guest_network_status", Sync, route(network_commands::guest_network_status)},
      {"linux_image_download_bytes", Async, route(lume::linux_image_download_bytes)},
      {"guest_network_set", Async, route(network_commands::guest_network_set, boolean("allowLan")), NotWhileRemoving},
      {"guest_network_remove", Async, route(network_commands::guest_network_remove), NotWhileRemoving},
      {"linux_host_preflight", Sync, route(linux_host::linux_host_preflight)},
      {"setup_install_daemon", Async, route(daemon_install_commands::setup_install_daemon), NotWhileRemoving},
      {"setup_company_computer", AsyncBlocking,
       route(company_computer::setup_company_computer, optional_boolean("requested")), NotWhileRemoving},
      {"setup_migrate_daemon", Async, route(daemon_install_commands::setup_migrate_daemon), NotWhileRemoving},
      {"setup_retry_daemon_update", Async, route(daemon_update::setup_retry_daemon_update), NotWhileRemoving},
      {"retry_runtime_packs", Async, route(retry_runtime_packs), NotWhileRemoving},
      {"install_cell_runtime_pack", Async, route(install_cell_runtime_pack), NotWhileRemoving},
      {"install_voice", Async, route(voice_runtime::install_voice, boolean("automaticUpdates")), NotWhileRemoving},
      {"remove_voice", Async, route(voice_runtime::remove_voice)},
      {"cancel_voice_install", Sync, route(voice_runtime::cancel_voice_install)},
      {"set_voice_automatic_updates", Async, route(voice_runtime::set_voice_automatic_updates, boolean("enabled"))},
      {"open_voice_settings", Sync, route(openers::open_voice_settings, app())},
      {"cell_hosting_status", Sync, route(cell_setup::current_status)},
      {"cell_hosting_start", Async,
       answering(route(cell_setup::start), &describe_reply<cell_setup::CellHostingStatus>)},
      {"cell_hosting_return_to_managed", Async, route(cell_setup::return_to_managed)},
      {"cell_hosting_purge_managed_source", AsyncBlocking, route(cell_setup::purge_managed_source)},
      {"cell_backup_status", Sync, route(cell_backup::current_status)},
      {"cell_backup_create_hosted", Async, route(cell_backup::create_hosted)},
      {"cell_backup_recovery_code", Sync, route(cell_commands::cell_backup_recovery_code)},
      {"cell_backup_list_hosted", Async, route(cell_backup::list_hosted)},
      {"cell_backup_restore_hosted", Async,
       answering(route(cell_backup::recover_hosted, text("backupId"), text("recoveryCode")),
                 &describe_reply<cell_setup::CellHostingStatus>)},
      {"setup_build_golden", Async, route(golden_commands::setup_build_golden), NotWhileRemoving},
      {"setup_golden_status", Async, route(golden_commands::setup_golden_status)},
      {"setup_golden_permissions", Async, route(golden_commands::setup_golden_permissions)},
      {"setup_golden_open_permission", Async, route(golden_commands::setup_golden_open_permission, text("pane"))},
      {"setup_golden_credential", Async, route(golden_commands::setup_golden_credential)},
      {"setup_golden_finalize", Async, route(golden_commands::setup_golden_finalize)},
      {"setup_golden_requalify", Async, route(golden_commands::setup_golden_requalify)},
      {"setup_golden_reset", Async, route(golden_commands::setup_golden_reset)},
      {"setup_environments", Async, route(lume_linux_image::setup_environments)},
      {"setup_install_linux_environment", Async, route(lume_linux_image::setup_install_linux_environment),
       NotWhileRemoving},
      {"setup_linux_environment_status", Sync, route(lume_linux_image::setup_linux_environment_status)},
      {"setup_check_linux_environment_update", Async, route(lume_linux_image::setup_check_linux_environment_update)},
      {"setup_refresh_linux_environment", Async, route(lume_linux_image::setup_refresh_linux_environment),
       NotWhileRemoving},
      {"remove_guest_environment", Async, route(lume_linux_image::remove_guest_environment, text("guestProfile"))},
      {"glassport_request_watch_permission", Async, route(glassport::glassport_request_watch_permission)},
      {"glassport_request_all_permissions", Async, route(glassport::glassport_request_all_permissions)},
      {"glassport_request_input_permission", Async, route(glassport::glassport_request_input_permission)},
      {"glassport_request_permission", Async, route(glassport::glassport_request_permission)},
      {"glassport_status", Async, route(glassport::glassport_status)},
      {"open_privacy_settings", Sync, route(local_network::commands::open_privacy_settings, text("pane"))},
      {"local_network_access", AsyncBlocking, route(local_network::commands::local_network_access)},
      {"report_ui_signal", Sync,
       route(signals::report_ui_signal, text("code"), text("severity"), optional_text("errorClass"),
             optional_value("frames"), optional_value("attrs"))},
      {"install_update", Async, route(update::install_update, app()), NotWhileRemoving},
      {"check_for_update", Async, route(update::check_for_update)},
      // Ends a sign-in that waits for the browser. Always allowed: it only ends a wait, also while
      // the application is being removed.
      {"cancel_sign_in", Sync, route(coordinator_commands::cancel_sign_in)},
      // The page has shown the owner where a refused settings file was set aside: the status and
      // the repairs name it no more.
      {"settings_set_aside_shown", Async, route(host_config::set_aside_shown, text("path"))},
  };
}

}  // namespace

// Gives a view of the one table the process has; nothing is copied, and each call returns the same
// rows in the same order. The view stays valid as long as the process runs, so a caller may keep
// it, or a pointer to a row, across asynchronous work.
std::span<const Command> table() {
  // Built on the first call and once only: the language makes a second thread that arrives
  // meanwhile wait for the first to finish. The vector is allocated and deliberately never
  // deleted, so no destructor runs for it at exit, and a command still running on another thread
  // can go on reading its row. The const reference keeps rows from being added later, which could
  // move the storage under views already handed out.
  static const auto& commands = *new std::vector<Command>(build_table());
  return commands;
}

}  // namespace router
