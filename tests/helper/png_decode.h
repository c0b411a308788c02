/*
 * Decodes a PNG held in memory with libpng's simplified API into tightly packed rows of four bytes
 * a pixel, from which single pixels can then be read by position.
 */
#pragma once
// Reads a PNG payload back into straight (unassociated) RGBA pixels, for checking pictures.
#include <png.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace helper_test {

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // x must be below width and y below height, neither negative. At width 10, pixel (3, 2) starts
  // at byte (2 * 10 + 3) * 4 = 92.
  std::array<std::uint8_t, 4> at(int x, int y) const {
    const auto* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

inline std::optional<Decoded> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Set before PNG_IMAGE_SIZE, which derives the buffer size from it.
  image.format = PNG_FORMAT_RGBA;
  Decoded out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace helper_test
