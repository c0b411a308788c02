/*
 * Decides from the Customer Cell's phase whether a factory uninstall may go on, and clears the
 * local copy where it may. protect_customer_cell picks the route and move_then_purge carries it
 * out. An empty Status lets the uninstall continue; a failure stops the sequence before its next
 * step.
 */
#include "app/network/factory_uninstall_cell.h"

#include <fmt/format.h>

#include "app/network/factory_uninstall.h"

namespace factory_uninstall {
namespace {

// `move` is false when the Cell already sits in its recovery hold, so only the purge is left to
// do.
Status move_then_purge(shell::Shell& app, CustomerCell& cell, bool move) {
  if (move) {
    auto moved = cell.return_to_managed();
    if (!moved) return fail(std::move(moved.error()));
    // A call that succeeds is not enough: the purge deletes the local copy, so the hold must
    // really have been reached.
    if (moved->phase != "managed_recovery_hold") return fail("Customer Cell did not reach its managed recovery hold");
  }
  emit(app, stage::kPurgingCell, "Removing the drained local Customer Cell recovery copy\u2026");
  auto purged = cell.purge_managed_source();
  if (!purged) return fail(std::move(purged.error()));
  if (purged->phase != "managed") return fail("Customer Cell local recovery copy was not fully removed");
  return {};
}

}  // namespace

Status protect_customer_cell(shell::Shell& app, CustomerCell& cell) {
  auto status = cell.current_status();
  if (!status) return fail(std::move(status.error()));
  if (!status->configured) return {};
  const std::string& phase = status->phase;
  if (phase == "managed" || phase == "not_configured") return {};
  if (phase == "managed_recovery_hold") return move_then_purge(app, cell, false);
  if (phase == "moving_to_managed") {
    auto backup = cell.backup_status();
    if (!backup) return fail(std::move(backup.error()));
    // Resuming makes no new backup, so the one made earlier must be verified before the local copy
    // can go.
    if (!backup->verified()) {
      return fail("The in-progress Cell move has no verified hosted backup; resume it before uninstalling");
    }
    emit(app, stage::kMovingCell, "Resuming the Customer Cell move to managed hosting\u2026");
    return move_then_purge(app, cell, true);
  }
  // The order matters here: backup, its verification, the move, and the purge last.
  if (phase == "recovery_hold") {
    emit(app, stage::kBackingUpCell, "Creating and verifying an encrypted hosted Customer Cell backup\u2026");
    auto backup = cell.create_hosted_backup();
    if (!backup) return fail(std::move(backup.error()));
    if (!backup->verified()) return fail("Customer Cell backup was not verified; nothing has been removed");
    emit(app, stage::kMovingCell, "Moving the active Customer Cell back to managed hosting\u2026");
    return move_then_purge(app, cell, true);
  }
  return fail(fmt::format(
      "Customer Cell setup is in phase {}; finish or repair that operation before factory uninstall", phase));
}

}  // namespace factory_uninstall
