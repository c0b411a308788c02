#include "app/cell/cell_commands.h"

#include "app/cell/cell_backup.h"
#include "app/cell/cell_setup.h"

namespace cell_commands {

Result<nlohmann::ordered_json> cell_hosting_status() {
  auto status = cell_setup::current_status();
  if (!status) return fail(status.error());
  return cell_setup::to_json(*status);
}

nlohmann::ordered_json cell_backup_status() { return cell_backup::to_json(cell_backup::current_status()); }

Result<std::string> cell_backup_recovery_code() { return cell_backup::recovery_code(); }

}  // namespace cell_commands
