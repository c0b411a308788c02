#pragma once
// The three privacy grants the helper needs, as the system reports them: screen capture,
// accessibility (reading and acting on the accessibility tree) and input monitoring (the
// activity watch). Each can be looked up, or requested, which may ask the user where the system
// has a prompt.
#include <memory>

namespace helper::platform {

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool screen_capture_granted() = 0;
  virtual bool request_screen_capture() = 0;
  virtual bool accessibility_trusted() = 0;
  virtual bool request_accessibility_trust() = 0;
  virtual bool input_monitoring_granted() = 0;
  virtual bool request_input_monitoring() = 0;
};

// The system's own checks.
Permissions& system_permissions();

}  // namespace helper::platform
