#pragma once
// Commands of the shell itself that are not browser openers.
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace shell_commands {

// Command linux_window_control: this desktop draws its own window buttons, so the interface's
// Linux window buttons never apply. Refuses every action.
Status linux_window_control(const std::string& window, const std::string& action);

}  // namespace shell_commands
