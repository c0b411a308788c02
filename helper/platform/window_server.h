#pragma once
// What the window server says about windows and displays: the shareable content (the windows and
// displays a capture may show), the entry of one window by its number, and each display's bounds,
// current mode and identity.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/platform/geometry.h"

namespace helper::platform {

struct OwningApplication {
  std::int32_t pid = 0;
  std::string name;  // may be empty
};

struct ContentWindow {
  std::uint32_t id = 0;
  Rect frame;  // points, including what the window server counts as the window (title bar, border)
  bool on_screen = false;
  std::int64_t layer = 0;  // 0 for ordinary application windows
  std::string title;
  std::optional<OwningApplication> application;
};

struct ContentDisplay {
  std::uint32_t id = 0;
  Rect frame;
  std::int64_t width = 0, height = 0;  // points
};

// Windows front to back; the main display first.
struct ShareableContent {
  std::vector<ContentWindow> windows;
  std::vector<ContentDisplay> displays;
};

// One window as the window server's own list reports it; a member it could not read is absent.
struct WindowEntry {
  std::optional<std::uint32_t> number;
  std::optional<Rect> bounds;
  std::optional<std::int32_t> owner_pid;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // The on-screen windows (desktop windows included) and the displays. Fails with the text the
  // system gives. Without `windows` only the displays are filled in (a display picture needs no
  // window list, and reading one costs round trips per window).
  enum class Parts { WindowsAndDisplays, DisplaysOnly };
  virtual Result<ShareableContent> shareable_content(Parts parts) = 0;
  // The first entry of the window list restricted to `id`; nothing when the list is empty.
  virtual std::optional<WindowEntry> window_entry(std::uint32_t id) = 0;
  // Pixel width of the display's current mode; nothing when the mode cannot be read.
  virtual std::optional<double> display_mode_pixel_width(std::uint32_t display_id) = 0;
  virtual std::optional<std::array<std::uint8_t, 16>> display_uuid(std::uint32_t display_id) = 0;
  // The display's bounds; an empty rectangle for an id that names no display.
  virtual Rect display_bounds(std::uint32_t display_id) = 0;
  virtual std::uint32_t main_display() = 0;
};

}  // namespace helper::platform
