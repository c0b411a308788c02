#include "app/shell/shell_commands.h"

#include <fmt/format.h>

namespace shell_commands {

Result<nlohmann::json> linux_window_control(const std::string&, const std::string&) {
  return fail("Linux window controls are unavailable on this platform");
}

std::string not_included(std::string_view command) {
  return fmt::format("This build of Vantor Host does not include the command {}.", command);
}

}  // namespace shell_commands
