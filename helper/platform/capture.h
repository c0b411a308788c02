#pragma once
// One-shot pictures of a window or a display, at the size the caller configures.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"

namespace helper::platform {

// Pixels top row first, left to right, 4 bytes each: red, green, blue, alpha, colours
// premultiplied by alpha; rows are exactly width × 4 bytes.
struct Image {
  std::int64_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct CaptureConfig {
  std::int64_t width = 1, height = 1;  // pixels; the picture is scaled to exactly this size
  bool shows_cursor = false;
  bool ignores_shadow = false;
};

// What a capture of one window alone covers: its content size in points and pixels per point.
struct WindowContent {
  double width = 0, height = 0;
  double point_pixel_scale = 1;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The window alone, independent of what covers it where the system allows.
  virtual std::optional<WindowContent> window_content(std::uint32_t window_id) = 0;
  virtual Result<Image> capture_window(std::uint32_t window_id, const CaptureConfig& config) = 0;
  // The whole display, no window left out.
  virtual Result<Image> capture_display(std::uint32_t display_id, const CaptureConfig& config) = 0;
};

}  // namespace helper::platform
