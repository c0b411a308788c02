#pragma once
// The interface commands of the private network and home network protection.
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace network_commands {

// The local daemon's state; never an error.
nlohmann::ordered_json private_network_status();

// Home network protection as the interface sees it; answered at once.
nlohmann::ordered_json guest_network_status();
// Installs or repairs protection with the owner's LAN choice, in one administrator step.
Result<nlohmann::ordered_json> guest_network_set(bool allow_lan);
// Removes protection in one administrator step.
Result<nlohmann::ordered_json> guest_network_remove();

}  // namespace network_commands
