#pragma once
// A scripted desktop for tests: every answer comes from the public members, and every call that
// changes something (activation, raising, capture, posted events) is recorded in order. It can
// produce what a real X display cannot: fractional frames, displays of scale 1.5 or 2, failing
// queries and captures, and the click-state and flag fields of posted events.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "helper/platform/desktop.h"

namespace helper::platform::fake {

using PostedEvent = std::variant<MouseEvent, ScrollEvent, KeyEvent>;

struct CaptureCall {
  enum class Target { Window, Display } target;
  std::uint32_t id;
  CaptureConfig config;
};

class FakeDesktop final : public WindowServer,
                          public ScreenCapture,
                          public Applications,
                          public Accessibility,
                          public EventPoster,
                          public Permissions,
                          public ControlSession,
                          public ControlEvents {
 public:
  FakeDesktop();

  // --- script ---
  Result<ShareableContent> content = ShareableContent{};
  std::map<std::uint32_t, WindowEntry> window_entries;  // absent: an empty window list
  std::map<std::uint32_t, double> mode_pixel_widths;    // absent: the mode cannot be read
  std::map<std::uint32_t, std::array<std::uint8_t, 16>> uuids;
  std::map<std::uint32_t, Rect> display_rects;  // absent: an empty rectangle
  std::uint32_t main_display_id = 1;
  std::map<std::int32_t, CodeSigning> signings;  // absent: no valid code
  std::map<std::int32_t, double> launch_times;
  std::set<std::int32_t> running;                                            // applications that can be activated
  std::map<std::int32_t, std::vector<AccessibleWindow>> accessible_windows;  // absent: unreadable
  std::map<std::int32_t, AxElementPtr> ax_applications;                      // absent: the tree is unreachable
  AxElementPtr ax_element_at;                                                // what every point hits
  std::map<std::uint32_t, WindowContent> window_contents;
  std::optional<std::string> capture_error;
  // Paints a capture of the configured size; by default opaque mid grey.
  std::function<Result<Image>(const CaptureCall&)> painter;
  bool screen = true, accessibility = true, input_monitoring = true;
  bool refuse_events = false;             // event creation fails
  std::optional<std::int32_t> frontmost;  // the frontmost application's pid
  std::optional<SessionState> session = SessionState{false, true};
  std::uint64_t held_flags = 0;        // modifiers the user holds
  std::array<bool, 3> held_buttons{};  // left, right, middle
  // Runs after each bounded-control event is recorded: a test changes the world between events.
  std::function<void(const ControlEvent&)> on_control;

  // --- record ---
  std::vector<std::string> calls;  // "code_signing:<pid>", "launch_time:<pid>", "raise:<handle>", "activate:<pid>"
  std::vector<CaptureCall> captures;
  std::vector<PostedEvent> posted;
  std::vector<ControlEvent> control_posted;
  int control_finishes = 0;

  Desktop& desktop() { return desktop_; }

  Result<ShareableContent> shareable_content(Parts parts) override;
  std::optional<WindowEntry> window_entry(std::uint32_t id) override;
  std::optional<double> display_mode_pixel_width(std::uint32_t display_id) override;
  std::optional<std::array<std::uint8_t, 16>> display_uuid(std::uint32_t display_id) override;
  Rect display_bounds(std::uint32_t display_id) override;
  std::uint32_t main_display() override { return main_display_id; }

  std::optional<WindowContent> window_content(std::uint32_t window_id) override;
  Result<Image> capture_window(std::uint32_t window_id, const CaptureConfig& config) override;
  Result<Image> capture_display(std::uint32_t display_id, const CaptureConfig& config) override;

  std::optional<CodeSigning> code_signing(std::int32_t pid) override;
  std::optional<double> launch_time(std::int32_t pid) override;
  bool activate(std::int32_t pid) override;

  std::optional<std::vector<AccessibleWindow>> windows(std::int32_t pid) override;
  void raise(const AccessibleWindow& window) override;
  AxElementPtr application(std::int32_t pid, AxPatience patience) override;
  AxElementPtr element_at(Point) override { return ax_element_at; }

  bool post(const MouseEvent& event) override;
  bool post(const ScrollEvent& event) override;
  bool post(const KeyEvent& event) override;

  bool screen_capture_granted() override { return screen; }
  bool request_screen_capture() override { return screen; }
  bool accessibility_trusted() override { return accessibility; }
  bool request_accessibility_trust() override { return accessibility; }
  bool input_monitoring_granted() override { return input_monitoring; }
  bool request_input_monitoring() override { return input_monitoring; }

  std::optional<std::int32_t> frontmost_pid() override { return frontmost; }

  std::optional<SessionState> session_state() override { return session; }
  std::uint64_t held_modifiers() override { return held_flags; }
  bool button_down(int button) override { return button >= 0 && button < 3 && held_buttons[button]; }

  bool can_create() override { return !refuse_events; }
  void post(const ControlEvent& event) override;
  void finish() override { ++control_finishes; }

 private:
  Result<Image> capture(const CaptureCall& call);
  Desktop desktop_;
};

// An opaque image of one colour.
Image solid_image(std::int64_t width, std::int64_t height, std::array<std::uint8_t, 4> rgba = {128, 128, 128, 255});

}  // namespace helper::platform::fake
