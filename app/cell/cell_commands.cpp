#include "app/cell/cell_commands.h"

#include "app/cell/cell_backup.h"
#include "app/cell/cell_setup.h"

namespace cell_commands {

Result<nlohmann::ordered_json> cell_hosting_status() {
  auto status = cell_setup::current_status();
  if (!status) return fail(status.error());
  return cell_setup::to_json(*status);
}

namespace {

Result<nlohmann::ordered_json> summary(const Result<cell_setup::CellHostingStatus>& status) {
  if (!status) return fail(status.error());
  return cell_setup::to_json(*status);
}

}  // namespace

Result<nlohmann::ordered_json> cell_hosting_return_to_managed() { return summary(cell_setup::return_to_managed()); }

Result<nlohmann::ordered_json> cell_hosting_purge_managed_source() {
  return summary(cell_setup::purge_managed_source());
}

nlohmann::ordered_json cell_backup_status() { return cell_backup::to_json(cell_backup::current_status()); }

Result<std::string> cell_backup_recovery_code() { return cell_backup::recovery_code(); }

Result<nlohmann::ordered_json> cell_backup_create_hosted() {
  auto status = cell_backup::create_hosted();
  if (!status) return fail(status.error());
  return cell_backup::to_json(*status);
}

Result<nlohmann::ordered_json> cell_backup_list_hosted() {
  auto backups = cell_backup::list_hosted();
  if (!backups) return fail(backups.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& backup : *backups) out.push_back(cell_backup::to_json(backup));
  return out;
}

}  // namespace cell_commands
