/*
 * Secures the Customer Cell with managed hosting and removes the network services that need an
 * administrator. The Cell's phase decides how much work remains: nothing, a purge, a move and
 * purge, or a backup, move and purge. Those steps run in that order, and the first failure returns
 * before the next one starts, so the local copy is purged last. The network step checks which
 * services are present, then builds one script for them and runs it under a single password
 * prompt.
 */
#include "app/uninstall/factory_uninstall_cell.h"

#include <fmt/format.h>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_setup.h"
#include "app/foundation/admin_script.h"
#include "app/network/guest_network.h"
#include "app/network/private_network.h"
#include "app/uninstall/factory_uninstall.h"

namespace factory_uninstall {
namespace {

// Verified: state "verified" with a backup id and a verification time.
bool verified(const cell_backup::HostedBackupStatus& backup) {
  // The state word alone is not enough: "verified" without a backup id or without a verification
  // time gives false.
  return backup.state == "verified" && backup.backupId && backup.verifiedAt;
}

// Each of the Cell's flows succeeds only in the phase it moves to.
Status move_then_purge(platform::shell::Shell& app, bool move) {
  // False means the move has already happened and the purge alone is left, as in phase
  // "managed_recovery_hold". When a move is due it must succeed first, because the purge removes
  // the local copy.
  if (move) {
    if (auto moved = cell_setup::return_to_managed(); !moved) return fail(std::move(moved.error()));
  }
  emit(app, stage::kPurgingCell, "Removing the drained local Customer Cell recovery copy\u2026");
  if (auto purged = cell_setup::purge_managed_source(); !purged) return fail(std::move(purged.error()));
  return {};
}

}  // namespace

Status protect_customer_cell(platform::shell::Shell& app) {
  auto status = cell_setup::current_status();
  if (!status) return fail(std::move(status.error()));
  // No configured Cell means there is nothing to protect. A status that can't be read is an error
  // instead, since the phase would be unknown.
  if (!status->configured) return {};
  const std::string& phase = status->phase;
  if (phase == "managed" || phase == "not_configured") return {};
  if (phase == "managed_recovery_hold") return move_then_purge(app, false);
  if (phase == "moving_to_managed") {
    // This branch makes no backup of its own, so it resumes the move only on one that is already
    // verified.
    if (!verified(cell_backup::current_status())) {
      return fail("The in-progress Cell move has no verified hosted backup; resume it before uninstalling");
    }
    emit(app, stage::kMovingCell, "Resuming the Customer Cell move to managed hosting\u2026");
    return move_then_purge(app, true);
  }
  if (phase == "recovery_hold") {
    emit(app, stage::kBackingUpCell, "Creating and verifying an encrypted hosted Customer Cell backup\u2026");
    if (auto backup = cell_backup::create_hosted(); !backup) return fail(std::move(backup.error()));
    emit(app, stage::kMovingCell, "Moving the active Customer Cell back to managed hosting\u2026");
    return move_then_purge(app, true);
  }
  // A phase not named above stops here, so a phase added to the Cell's setup needs its own branch
  // before removal can pass it.
  return fail(fmt::format(
      "Customer Cell setup is in phase {}; finish or repair that operation before factory uninstall", phase));
}

std::string system_removal_script(bool with_private) {
  std::string script = "#!/bin/zsh\nset -u\n" + guest_network::removal_script_body();
  // Without this line break the body's last line and the first line of the private network script
  // would run together.
  if (!script.ends_with('\n')) script += '\n';
  // Its own header becomes a comment and a repeated `set -u` here.
  if (with_private) script += private_network::macos_removal_script();
  return script;
}

Status remove_private_network(platform::shell::Shell& app) {
  const bool wellmere = private_network::macos_wellmere_present();
  const bool guest = guest_network::present();
  if (!wellmere && !guest) return {};
  emit(app, stage::kRemovingPrivateNetwork,
       wellmere ? "Removing the private network service. macOS will ask for your password once\u2026"
                : "Removing home network protection. macOS will ask for your password once\u2026");
  // Home network protection decides the wording and the script from here on. With both services
  // present the combined script runs under the "system services" prompt; with the private network
  // alone, its own script runs unwrapped.
  const std::string_view label = guest ? "vantor-system-remove" : "vantor-wellmere-remove";
  const std::string_view prompt =
      guest ? "Vantor Host needs your password once to remove its system services from this Mac."
            : "Vantor Host needs your password once to remove the private network service from this Mac.";
  const std::string_view title = guest ? "System service removal" : "Private network removal";
  const std::string_view kind = guest ? "removal script" : "Wellmere removal";
  const std::string_view prefix = guest ? "system service removal" : "private network removal";
  auto ran = admin_script::run_staged_admin_script(label, {}, prompt, [&](const std::filesystem::path&) {
    return guest ? system_removal_script(wellmere) : private_network::macos_removal_script();
  });
  if (ran) return {};
  std::string message;
  // The error holds either a plain text or a record with a message and a number; both are turned
  // into one sentence for the user.
  if (const auto* plain = std::get_if<std::string>(&ran.error())) {
    message = fmt::format("{}: {}", prefix, *plain);
  } else {
    const auto& record = std::get<admin_script::AdminScriptFailure>(ran.error());
    message = admin_script::describe_failure(
        title, kind, std::nullopt, fmt::format("execution error: {} ({})", record.message, record.number), {});
  }
  return fail(fmt::format("{} Vantor Host is still installed; try the uninstall again.", message));
}

}  // namespace factory_uninstall
