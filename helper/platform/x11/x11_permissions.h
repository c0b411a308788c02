#pragma once
// The grants on an X11 desktop. Nothing there prompts, so a request answers the current state.
//  - screen capture: the X display can be opened (the connection is kept while the server stands,
//    so asking again, as the watch does every second, costs nothing);
//  - accessibility: the accessibility (AT-SPI) bus is running and accepts a connection (kept
//    open while it stands, so asking again costs nothing);
//  - input monitoring: the display offers the RECORD extension or XInput 2, through which the
//    activity watch sees input.
#include <mutex>
#include <optional>
#include <string>

#include "helper/platform/permissions.h"

struct _GDBusConnection;  // gio's connection, kept opaque here
struct _XDisplay;         // Xlib's display, kept opaque here

namespace helper::platform {

class X11Permissions : public Permissions {
 public:
  // `display`: the X display name; the DISPLAY of the process when empty. `session_bus`: the
  // session bus address; the process's own session bus when empty.
  explicit X11Permissions(std::optional<std::string> display = std::nullopt,
                          std::optional<std::string> session_bus = std::nullopt);
  ~X11Permissions() override;
  X11Permissions(const X11Permissions&) = delete;
  X11Permissions& operator=(const X11Permissions&) = delete;

  bool screen_capture_granted() override;
  bool request_screen_capture() override { return screen_capture_granted(); }
  bool accessibility_trusted() override;
  bool request_accessibility_trust() override { return accessibility_trusted(); }
  bool input_monitoring_granted() override;
  bool request_input_monitoring() override { return input_monitoring_granted(); }

  // The accessibility bus connection the check keeps (a new reference; the caller unrefs it),
  // or null when the bus cannot be reached.
  _GDBusConnection* accessibility_bus();
  // The address that connection was made to; empty without one.
  std::string accessibility_bus_address();

 private:
  // The kept display connection, opened again once its server has gone; under screen_lock_.
  _XDisplay* display();

  std::optional<std::string> display_;
  std::optional<std::string> session_bus_;
  std::mutex screen_lock_;
  _XDisplay* screen_ = nullptr;
  // The control gate asks before every event: a connection that still stands answers at once.
  std::mutex lock_;
  _GDBusConnection* live_ = nullptr;
  std::string live_address_;
};

// The system's checks, with the accessibility bus they keep.
X11Permissions& system_x11_permissions();

}  // namespace helper::platform
