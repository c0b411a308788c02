#pragma once
// Command setup_company_computer: a Mac that a company prepared as a dedicated Agent computer
// becomes a host without anybody signing in. It installs the VM runtime and the host service and
// starts the runtime-pack sync in the background; the host service carries out the enrollment.
// It drives the VM runtime's installer and the runtime-pack sync, so it sits above both.
#include <optional>
#include <string>

#include "common/result.h"

namespace company_computer {

// Waits for the background runtime-pack syncs this command started, so that a test starts clean.
void reset_for_tests();

// Command setup_company_computer; only `requested` true counts as the owner asking to join.
Result<std::string> setup_company_computer(std::optional<bool> requested);

}  // namespace company_computer
