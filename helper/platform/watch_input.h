#pragma once
// What the activity watch observes of the desktop: the user's input (listen only, never held or
// changed), the frontmost application, and the clipboard and drag pasteboards by their change
// counts and types.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/geometry.h"

namespace helper::platform {

// Input event types by the system numbers the watch's event mask names.
enum class WatchEventType : std::uint32_t {
  LeftMouseDown = 1,
  RightMouseDown = 3,
  KeyDown = 10,
  FlagsChanged = 12,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  // The system switched the listener off; it is switched on again and nothing else happens.
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

struct WatchEvent {
  WatchEventType type = WatchEventType::FlagsChanged;
  Point at;                      // global display points
  std::int64_t click_state = 0;  // mouse downs: 1 single, 2 double, …
  std::uint16_t key_code = 0;    // key downs: the key table's code
  std::uint64_t flags = 0;       // modifier flags held (kFlagShift, … of helper/platform/events.h)
  std::int64_t scroll_dy = 0;    // wheel lines, positive up
  std::int64_t scroll_dx = 0;    // wheel lines, positive left
};

// One watch's own view of the input, read on the watch's thread only.
class WatchInput {
 public:
  virtual ~WatchInput() = default;
  // False when input cannot be observed at all; the watch then runs on its ticks alone.
  virtual bool available() const = 0;
  // Waits at most `timeout` for input and answers what arrived, possibly nothing. wake() cuts
  // the wait short.
  virtual std::vector<WatchEvent> wait(std::chrono::nanoseconds timeout) = 0;
  // From any thread.
  virtual void wake() = 0;
  // After a TapDisabled… event.
  virtual void enable() {}
};

struct FrontApplication {
  std::int32_t pid = 0;
  std::string name;    // may be empty
  std::string bundle;  // may be empty
  // Set where the window system itself names the focused window (and then its title and frame);
  // elsewhere the accessibility tree is asked.
  std::optional<std::uint32_t> window;
  std::string title;
  Rect frame;
};

// A pasteboard as far as the watch and the drag probe look at it.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Counts changes of the pasteboard's owner since some moment before the first call.
  virtual std::int64_t change_count() = 0;
  // The type names of what is on it, in its order.
  virtual std::vector<std::string> types() = 0;
  // Whether the user lets this program read the text without asking each time.
  virtual bool text_readable() = 0;
  // The plain text on it; nothing without text.
  virtual std::optional<std::string> text() = 0;
  // Paths of the file URLs on it, in order, at most `limit`; empty when there are none.
  virtual std::vector<std::string> file_paths(std::size_t limit) = 0;
};

class WatchDesktop {
 public:
  virtual ~WatchDesktop() = default;
  // Nothing when no application is frontmost.
  virtual std::optional<FrontApplication> frontmost() = 0;
  virtual Pasteboard& clipboard() = 0;
  virtual Pasteboard& drag() = 0;
  // A new input source for one watch; it belongs to that watch alone.
  virtual std::unique_ptr<WatchInput> open_input() = 0;
};

// The session's own.
WatchDesktop& system_watch_desktop();

}  // namespace helper::platform
