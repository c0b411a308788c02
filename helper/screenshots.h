#pragma once
// Single pictures of one window or one whole display: a PNG whose longer side is capped, or the
// raw pixels at the screen's native resolution.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/desktop.h"

namespace helper {

// The raw-pixel path never builds a picture larger than this (128,000,000 bytes).
inline constexpr std::int64_t kMaxRawPixels = 32'000'000;
// The longer side of a PNG unless the request says otherwise.
inline constexpr std::int64_t kDefaultMaxPx = 1600;

struct Grabbed {
  std::vector<std::uint8_t> payload;
  std::int64_t width = 0, height = 0;
  double scale = 0;
};

// An error of the capture domain (codes 1 to 4), or code 0 for the system's own capture errors,
// whose text is passed on unchanged.
struct GrabError {
  int code = 0;
  std::string text;
  bool operator==(const GrabError&) const = default;
};

std::expected<Grabbed, GrabError> grab(platform::Desktop& desktop, std::uint32_t id, std::int64_t max_px,
                                       bool original_pixels = false);
std::expected<Grabbed, GrabError> grab_display(platform::Desktop& desktop, std::uint32_t id, std::int64_t max_px,
                                               bool exact = false, bool original_pixels = false);

// The picture as a PNG file; nothing when it cannot be encoded.
std::optional<std::vector<std::uint8_t>> png_data(const platform::Image& image);
// The picture's w × h × 4 bytes; nothing when it is empty or larger than the raw-pixel limit.
std::optional<std::vector<std::uint8_t>> rgba_data(platform::Image&& image);

// The integer nearest to `value`, halves away from zero, held within the 64-bit range.
std::int64_t nearest(double value);

}  // namespace helper
