#pragma once
// A stable identifier for this machine where the hardware registry query is not available.
#include <optional>
#include <string>

namespace platform::machine_id {

// The machine's identity as an upper-case 8-4-4-4-12 UUID, stable for this machine; nullopt when
// the system does not give one (Linux: app/platform/linux/linux_machine_id.h).
std::optional<std::string> platform_uuid();

}  // namespace platform::machine_id
