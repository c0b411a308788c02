#pragma once
// A stable identifier for this machine where the hardware registry query is not available.
#include <optional>
#include <string>
#include <string_view>

namespace platform::machine_id {

// The machine's identity as an upper-case 8-4-4-4-12 UUID, derived from /etc/machine-id (read
// through the system-root seam). The raw id is confidential, so the answer is an application-
// specific keyed hash of it: stable for this machine, unlinkable to the id other programs see.
// nullopt when the file is missing or does not hold a 128-bit id.
std::optional<std::string> platform_uuid();

// The derivation itself, from the file's text.
std::optional<std::string> uuid_from_machine_id(std::string_view file_text);

}  // namespace platform::machine_id
