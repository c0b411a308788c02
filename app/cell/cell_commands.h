#pragma once
// The recovery code command.
#include <string>

#include "common/result.h"

namespace cell_commands {

// The owner's recovery code as one string.
Result<std::string> cell_backup_recovery_code();

}  // namespace cell_commands
