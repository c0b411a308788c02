/*
 * Plays a whole desktop from one object: queries look up tables the test fills in, while captures,
 * activations, raises and posted events are appended to records. A key missing from a table
 * becomes the empty answer of that query, such as no value, a null pointer or an empty rectangle.
 * There is no locking, so the script and records must not be used from several threads at once.
 */
#include "helper/platform/fake/fake_desktop.h"

namespace helper::platform::fake {

// The same object fills all eight slots, so whichever interface the code under test goes through,
// it meets one script and one set of records.
FakeDesktop::FakeDesktop() : desktop_{*this, *this, *this, *this, *this, *this, *this, *this} {}

Image solid_image(std::int64_t width, std::int64_t height, std::array<std::uint8_t, 4> rgba) {
  Image image{width, height, {}};
  // Four bytes per pixel, so a 2 by 1 image has 8 bytes. The sizes must not be negative; a zero
  // gives an empty buffer.
  image.rgba.resize(static_cast<std::size_t>(width * height) * 4);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    for (int c = 0; c < 4; ++c) image.rgba[i + c] = rgba[c];
  }
  return image;
}

Result<ShareableContent> FakeDesktop::shareable_content(Parts parts) {
  // A scripted error is returned whichever parts are asked for. Otherwise a request for less than
  // everything gets the displays alone, with the other fields at their defaults.
  if (!content || parts == Parts::WindowsAndDisplays) return content;
  return ShareableContent{.displays = content->displays};
}

std::optional<WindowEntry> FakeDesktop::window_entry(std::uint32_t id) {
  const auto it = window_entries.find(id);
  if (it == window_entries.end()) return std::nullopt;
  return it->second;
}

std::optional<double> FakeDesktop::display_mode_pixel_width(std::uint32_t display_id) {
  const auto it = mode_pixel_widths.find(display_id);
  if (it == mode_pixel_widths.end()) return std::nullopt;
  return it->second;
}

std::optional<std::array<std::uint8_t, 16>> FakeDesktop::display_uuid(std::uint32_t display_id) {
  const auto it = uuids.find(display_id);
  if (it == uuids.end()) return std::nullopt;
  return it->second;
}

Rect FakeDesktop::display_bounds(std::uint32_t display_id) {
  const auto it = display_rects.find(display_id);
  return it == display_rects.end() ? Rect{} : it->second;
}

std::optional<WindowContent> FakeDesktop::window_content(std::uint32_t window_id) {
  const auto it = window_contents.find(window_id);
  if (it == window_contents.end()) return std::nullopt;
  return it->second;
}

Result<Image> FakeDesktop::capture(const CaptureCall& call) {
  // Recorded before the outcome is chosen, so failed captures count too. An error wins over the
  // painter, and the painter over the plain grey image.
  captures.push_back(call);
  if (capture_error) return std::unexpected(*capture_error);
  if (painter) return painter(call);
  return solid_image(call.config.width, call.config.height);
}

Result<Image> FakeDesktop::capture_window(std::uint32_t window_id, const CaptureConfig& config) {
  return capture({CaptureCall::Target::Window, window_id, config});
}

Result<Image> FakeDesktop::capture_display(std::uint32_t display_id, const CaptureConfig& config) {
  return capture({CaptureCall::Target::Display, display_id, config});
}

std::optional<CodeSigning> FakeDesktop::code_signing(std::int32_t pid) {
  // Logged before the lookup, so a test also sees queries for unknown processes.
  calls.push_back("code_signing:" + std::to_string(pid));
  const auto it = signings.find(pid);
  if (it == signings.end()) return std::nullopt;
  return it->second;
}

std::optional<double> FakeDesktop::launch_time(std::int32_t pid) {
  calls.push_back("launch_time:" + std::to_string(pid));
  const auto it = launch_times.find(pid);
  if (it == launch_times.end()) return std::nullopt;
  return it->second;
}

bool FakeDesktop::activate(std::int32_t pid) {
  calls.push_back("activate:" + std::to_string(pid));
  // Success depends only on `running`; `frontmost` doesn't follow, so a test that needs the change
  // must set it.
  return running.contains(pid);
}

std::optional<std::vector<AccessibleWindow>> FakeDesktop::windows(std::int32_t pid) {
  const auto it = accessible_windows.find(pid);
  // An absent entry means the windows cannot be read, which differs from a present but empty list.
  if (it == accessible_windows.end()) return std::nullopt;
  return it->second;
}

AxElementPtr FakeDesktop::application(std::int32_t pid, AxPatience) {
  const auto it = ax_applications.find(pid);
  return it == ax_applications.end() ? nullptr : it->second;
}

void FakeDesktop::raise(const AccessibleWindow& window) { calls.push_back("raise:" + std::to_string(window.handle)); }

bool FakeDesktop::post(const MouseEvent& event) {
  // A refused event leaves no trace in `posted`. Mouse, scroll and key events share that list, so
  // their relative order can be checked.
  if (refuse_events) return false;
  posted.emplace_back(event);
  return true;
}

bool FakeDesktop::post(const ScrollEvent& event) {
  if (refuse_events) return false;
  posted.emplace_back(event);
  return true;
}

bool FakeDesktop::post(const KeyEvent& event) {
  if (refuse_events) return false;
  posted.emplace_back(event);
  return true;
}

void FakeDesktop::post(const ControlEvent& event) {
  // Recorded first, so the hook already finds the event at the end of the list. `refuse_events`
  // isn't consulted here; for control events it shows only through `can_create`.
  control_posted.push_back(event);
  if (on_control) on_control(event);
}

}  // namespace helper::platform::fake
