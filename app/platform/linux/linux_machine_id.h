#pragma once
// The machine's identity on Linux: derived from /etc/machine-id (read through the system-root
// seam). The raw id is confidential, so platform_uuid answers an application-specific keyed hash
// of it: stable for this machine, unlinkable to the id other programs see. It is nullopt when the
// file is missing or does not hold a 128-bit id.
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/machine_id.h"

namespace platform::machine_id {

// The derivation itself, from the file's text.
std::optional<std::string> uuid_from_machine_id(std::string_view file_text);

}  // namespace platform::machine_id
