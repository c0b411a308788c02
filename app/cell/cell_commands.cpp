/*
 * Passes the recovery code command to cell_backup, with its errors unchanged.
 */
#include "app/cell/cell_commands.h"

#include "app/cell/cell_backup.h"

namespace cell_commands {

Result<std::string> cell_backup_recovery_code() { return cell_backup::recovery_code(); }

}  // namespace cell_commands
