#pragma once
// The interface commands of the private network and home network protection.
#include "app/network/guest_network.h"
#include "app/network/private_network.h"
#include "common/result.h"

namespace network_commands {

// Home network protection as the interface sees it; answered at once.
guest_network::GuestNetworkStatus guest_network_status();
// Installs or repairs protection with the owner's LAN choice, in one administrator step.
Result<guest_network::GuestNetworkStatus> guest_network_set(bool allow_lan);
// Removes protection in one administrator step.
Result<guest_network::GuestNetworkStatus> guest_network_remove();

}  // namespace network_commands
