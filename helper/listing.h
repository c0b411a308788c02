#pragma once
// What can be seen on the desktop: the visible application windows and the displays, the
// identities that pin down which program (and which run of it) owns a window, and the small
// window lookups the other desktop features share.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"
#include "helper/platform/desktop.h"

namespace helper {

// {"type":"windows","windows":[rows]}; fails with the system's text when the content query fails.
Result<nlohmann::ordered_json> list_windows(platform::Desktop& desktop);
// {"type":"displays","displays":[rows]}
Result<nlohmann::ordered_json> list_displays(platform::Desktop& desktop);

// "macos:<team>:<id>", "macos:apple:<id>", "macos:adhoc:<hex>"; empty when the code cannot be vouched for.
std::string application_identity(platform::Applications& applications, std::int32_t pid);
// The launch time as seconds since 1970, shortest round-trip decimal with at least one fraction
// digit; empty when unknown.
std::string process_identity(platform::Applications& applications, std::int32_t pid);
std::string launch_time_text(double seconds);
// Pixels per point of the display's current mode; 2.0 when the mode cannot be read.
double display_scale(platform::WindowServer& window_server, const platform::ContentDisplay& display);
// Upper-case 8-4-4-4-12 form of the display's UUID; empty without one.
std::string display_identity(platform::WindowServer& window_server, std::uint32_t display_id);

struct WindowBounds {
  platform::Rect frame;
  std::int32_t pid = 0;
};
std::optional<WindowBounds> window_bounds(platform::WindowServer& window_server, std::uint32_t id);
// Raises the application's window whose frame matches (within 3 points on each edge), then
// activates the application whatever happened. Fails silently.
void raise_window(platform::Desktop& desktop, std::int32_t pid, const platform::Rect& frame);

// {"type":"activate","ok":…} with "error" "accessibility_not_granted" or "window_gone".
nlohmann::ordered_json activate(platform::Desktop& desktop, std::uint32_t id);

}  // namespace helper
