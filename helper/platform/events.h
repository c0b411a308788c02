#pragma once
// Synthetic input posted into the system's event stream where hardware input enters.
#include <cstdint>

#include "helper/platform/geometry.h"

namespace helper::platform {

// The mouse event types, by their system numbers.
enum class MouseType : std::uint32_t {
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  Moved = 5,
  LeftDragged = 6,
  RightDragged = 7,
  OtherDown = 25,
  OtherUp = 26,
  OtherDragged = 27,
};
enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// Modifier flags carried by mouse and key events.
inline constexpr std::uint64_t kFlagCapsLock = 0x10000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

struct MouseEvent {
  MouseType type = MouseType::Moved;
  Point at;
  MouseButton button = MouseButton::Left;
  std::int64_t click_state = 0;  // set on presses and releases only; 0 otherwise
  std::uint64_t flags = 0;
  bool operator==(const MouseEvent&) const = default;
};

// Pixel units; the first wheel is vertical, the second horizontal. Positive scrolls up / left.
struct ScrollEvent {
  Point at;
  std::int32_t vertical = 0, horizontal = 0;
  bool operator==(const ScrollEvent&) const = default;
};

struct KeyEvent {
  std::uint16_t virtual_key = 0;  // the key table's code of the physical key
  bool down = false;
  std::uint64_t flags = 0;
  bool operator==(const KeyEvent&) const = default;
};

class EventPoster {
 public:
  virtual ~EventPoster() = default;
  // Each answers false when the event could not be created; nothing is posted then.
  virtual bool post(const MouseEvent& event) = 0;
  virtual bool post(const ScrollEvent& event) = 0;
  virtual bool post(const KeyEvent& event) = 0;
};

}  // namespace helper::platform
