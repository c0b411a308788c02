#pragma once
// What the host status reads of Customer Cell hosting and hosted backups, as JSON (the host status
// sits below the Cell), and the recovery code command.
#include <nlohmann/json.hpp>

#include <string>

#include "common/result.h"

namespace cell_commands {

// The hosting summary, or the setup state's message.
Result<nlohmann::ordered_json> cell_hosting_status();
// The last hosted backup's status; never fails.
nlohmann::ordered_json cell_backup_status();
// The owner's recovery code as one string.
Result<std::string> cell_backup_recovery_code();

}  // namespace cell_commands
