#pragma once
// The setup commands that install the host service the application carries.
#include <string>

#include "common/result.h"

namespace daemon_install_commands {

// Command setup_install_daemon: installs unless a service already answers.
Result<std::string> setup_install_daemon();
// Command setup_migrate_daemon: replaces a running service that is too old for this application
// (it answers 404 for /desktop/permissions).
Result<std::string> setup_migrate_daemon();

}  // namespace daemon_install_commands
