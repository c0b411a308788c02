/*
 * Fails at once with a fixed message, reading neither window nor action.
 */
#include "app/shell/shell_commands.h"

namespace shell_commands {

Status linux_window_control(const std::string&, const std::string&) {
  return fail("Linux window controls are unavailable on this platform");
}

}  // namespace shell_commands
