#pragma once
// Commands of the shell itself that are not browser openers, and the answer of commands whose
// subsystem this build does not include yet.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace shell_commands {

// Command linux_window_control: this desktop draws its own window buttons, so the interface's
// Linux window buttons never apply. Refuses every action.
Result<nlohmann::json> linux_window_control(const std::string& window, const std::string& action);

// The refusal of a command whose handler is not part of this build: never a made-up success.
std::string not_included(std::string_view command);

}  // namespace shell_commands
