#pragma once
// The interface commands of Customer Cell hosting and hosted backups.
#include <nlohmann/json.hpp>

#include <string>

#include "common/result.h"

namespace cell_commands {

// The hosting summary, or the setup state's message.
Result<nlohmann::ordered_json> cell_hosting_status();
// Hands the Cell back to managed hosting; the hosting summary it ends in.
Result<nlohmann::ordered_json> cell_hosting_return_to_managed();
// Removes the drained local copy; the hosting summary it ends in.
Result<nlohmann::ordered_json> cell_hosting_purge_managed_source();
// The last hosted backup's status; never fails.
nlohmann::ordered_json cell_backup_status();
// The owner's recovery code as one string.
Result<std::string> cell_backup_recovery_code();
// A new hosted backup: its status record.
Result<nlohmann::ordered_json> cell_backup_create_hosted();
// The verified hosted backups, an array.
Result<nlohmann::ordered_json> cell_backup_list_hosted();

}  // namespace cell_commands
