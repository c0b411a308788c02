#pragma once
// Keeping the owner's Customer Cell alive with managed hosting before the factory uninstall removes
// anything, through the Cell's own hosting flows and their locks.
#include <chrono>
#include <string>

#include "app/cell/cell_supervisor.h"
#include "common/result.h"

namespace platform::shell {
class Shell;
}

namespace factory_uninstall {

// The longest the Cell's status read may take: its supervisor may hold a request through its
// start gate, up to the supervisor's own request limit.
inline constexpr std::chrono::seconds kCellStatusLimit = cell_supervisor::kRequestLimit;

// Backs up, moves and purges as the Cell's phase requires; refuses, before any event, a phase it
// cannot handle safely.
Status protect_customer_cell(platform::shell::Shell& app);

}  // namespace factory_uninstall

namespace factory_uninstall {

// Home network protection's removal, then the whole private-network removal when `with_private`.
std::string system_removal_script(bool with_private);
// Removes the private network and home network protection under one password prompt; nothing
// when neither is present.
Status remove_private_network(platform::shell::Shell& app);

}  // namespace factory_uninstall
