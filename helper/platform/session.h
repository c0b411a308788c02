#pragma once
// What the control gate asks of the user's session before every injected event: whether the
// screen is locked, whether the session is the one on the console, and which modifier keys and
// mouse buttons the user is holding.
#include <cstdint>
#include <optional>

namespace helper::platform {

struct SessionState {
  bool screen_locked = false;
  bool on_console = false;
  bool operator==(const SessionState&) const = default;
};

class ControlSession {
 public:
  virtual ~ControlSession() = default;
  // Nothing when the session's state cannot be read.
  virtual std::optional<SessionState> session_state() = 0;
  // Held modifiers as event flags (kFlagShift, kFlagControl, kFlagOption, kFlagCommand,
  // kFlagCapsLock) of the physical keyboard.
  virtual std::uint64_t held_modifiers() = 0;
  // Whether a physical mouse button is held: 0 left, 1 right, 2 middle.
  virtual bool button_down(int button) = 0;
};

}  // namespace helper::platform
