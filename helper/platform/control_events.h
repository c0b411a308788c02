#pragma once
// The events of bounded control: each one made for the action, checked, then posted either to one
// process or where hardware input enters. Unlike plain injected input they carry the fields the
// target may use to tell a verified click from a stray one (the window under the pointer, the
// click count) and, for typed text, the text itself.
#include <cstdint>
#include <string>

#include "helper/platform/events.h"
#include "helper/platform/geometry.h"

namespace helper::platform {

struct ControlEvent {
  enum class Kind { MouseDown, MouseUp, Scroll, KeyDown, KeyUp };
  Kind kind = Kind::MouseDown;
  std::int32_t pid = 0;  // the process the event is posted to; 0: where hardware input enters
  Point at;              // mouse and scroll events
  MouseButton button = MouseButton::Left;
  std::int64_t click_state = 0;                           // the click count of a press or release
  std::uint32_t window_under = 0;                         // the window the click is meant for; 0 when not set
  std::uint64_t flags = 0;                                // modifier flags (kFlagShift, …)
  std::int32_t wheel_vertical = 0, wheel_horizontal = 0;  // pixels; positive scrolls up / left
  std::uint16_t virtual_key = 0;                          // the key table's code
  std::u16string text;                                    // a key event's Unicode string, when it types text
  bool operator==(const ControlEvent&) const = default;
};

class ControlEvents {
 public:
  virtual ~ControlEvents() = default;
  // Whether events can be made at all; when not, the action is refused before anything is sent.
  virtual bool can_create() = 0;
  // Presses come before their releases; a release follows its press with nothing in between.
  virtual void post(const ControlEvent& event) = 0;
  // After the last event of one request, whatever happened: anything the layer holds for the
  // request (a pressed modifier, a borrowed key) is given back.
  virtual void finish() = 0;
  // When the helper ends: what the layer kept across requests (a borrowed key) is given back.
  virtual void give_back() {}
  // Whether give_back has anything to give back.
  virtual bool borrows() const { return false; }
};

}  // namespace helper::platform
