#include "helper/screenshots.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <fmt/format.h>

#include "helper/listing.h"

namespace helper {
namespace {

using platform::Image;

std::unexpected<GrabError> error(int code, std::string text) { return std::unexpected(GrabError{code, std::move(text)}); }

// The size a raw-pixel capture will have must be a real picture within the limit.
bool within_pixel_limit(double pw, double ph) {
  if (!std::isfinite(pw) || !std::isfinite(ph) || !(pw > 0) || !(ph > 0)) return false;
  return static_cast<double>(nearest(pw)) * static_cast<double>(nearest(ph)) <= static_cast<double>(kMaxRawPixels);
}

// The longer side becomes the cap; the aspect ratio stays.
void apply_cap(double& pw, double& ph, std::int64_t cap) {
  if (cap <= 0) return;
  const double longer = std::max(pw, ph);
  if (longer > static_cast<double>(cap)) {
    const double factor = static_cast<double>(cap) / longer;
    pw *= factor;
    ph *= factor;
  }
}

std::int64_t side(double value) { return std::max<std::int64_t>(1, nearest(value)); }

std::expected<std::vector<std::uint8_t>, GrabError> payload(Image&& image, bool original_pixels, int code) {
  auto bytes = original_pixels ? rgba_data(std::move(image)) : png_data(image);
  if (!bytes) return error(code, "PNG encode failed");
  return std::move(*bytes);
}

// libpng reports failures by jumping back here; nothing with a destructor lives in this frame.
bool encode_png(png_structp png, png_infop info, const Image& image, bool opaque, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screens compress well at the fastest level; a person waits on every picture.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // the alpha byte is dropped from each row
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

void append_to(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

std::int64_t nearest(double value) {
  constexpr double kTop = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= kTop) return INT64_MAX;
  if (rounded <= -kTop) return INT64_MIN;
  return static_cast<std::int64_t>(rounded);
}

std::optional<std::vector<std::uint8_t>> png_data(const Image& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 0x7fffffff || image.height > 0x7fffffff) return std::nullopt;
  if (static_cast<std::uint64_t>(image.width) > image.rgba.size() / 4 / static_cast<std::uint64_t>(image.height))
    return std::nullopt;
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  bool opaque = true;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) {
      opaque = false;
      break;
    }
  }
  // PNG keeps colours unassociated with alpha.
  std::vector<std::uint8_t> straight;
  const std::uint8_t* source = image.rgba.data();
  if (!opaque) {
    straight = image.rgba;
    for (std::size_t i = 0; i < straight.size(); i += 4) {
      const unsigned a = straight[i + 3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) straight[i + c] = static_cast<std::uint8_t>(std::min(255u, (straight[i + c] * 255u + a / 2) / a));
    }
    source = straight.data();
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(source + y * stride);

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  out.reserve(stride * rows.size() / 4 + 1024);
  bool done = false;
  if (info) {
    png_set_write_fn(png, &out, append_to, nullptr);
    done = encode_png(png, info, image, opaque, rows.data());
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!done) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> rgba_data(Image&& image) {
  const std::int64_t w = image.width, h = image.height;
  if (w <= 0 || h <= 0 || w > kMaxRawPixels / h) return std::nullopt;
  const auto size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  if (image.rgba.size() == size) return std::move(image.rgba);
  // A picture whose bytes do not match its size: keep what it covers, the rest stays 0.
  std::vector<std::uint8_t> bytes(size, 0);
  std::copy_n(image.rgba.begin(), std::min(size, image.rgba.size()), bytes.begin());
  return bytes;
}

std::expected<Grabbed, GrabError> grab(platform::Desktop& desktop, std::uint32_t id, std::int64_t max_px,
                                       bool original_pixels) {
  auto content = desktop.window_server.shareable_content(platform::WindowServer::Parts::WindowsAndDisplays);
  if (!content) return error(0, content.error());
  const auto window = std::find_if(content->windows.begin(), content->windows.end(),
                                   [&](const platform::ContentWindow& w) { return w.id == id; });
  if (window == content->windows.end()) return error(1, fmt::format("window {} not found", id));
  const platform::Rect frame = window->frame;

  double s = 2.0;
  for (const auto& display : content->displays) {
    if (display.frame.intersects(frame)) {
      s = display_scale(desktop.window_server, display);
      break;
    }
  }

  double pw = s * frame.width, ph = s * frame.height;
  if (original_pixels) {
    const auto filter = desktop.capture.window_content(id);
    pw = filter ? filter->width * filter->point_pixel_scale : 0;
    ph = filter ? filter->height * filter->point_pixel_scale : 0;
    if (!within_pixel_limit(pw, ph)) return error(2, "capture exceeds pixel limit");
  }
  apply_cap(pw, ph, max_px);

  auto image = desktop.capture.capture_window(
      id, {.width = side(pw), .height = side(ph), .shows_cursor = false, .ignores_shadow = true});
  if (!image) return error(0, image.error());
  const std::int64_t width = image->width, height = image->height;
  auto bytes = payload(std::move(*image), original_pixels, 2);
  if (!bytes) return std::unexpected(bytes.error());
  const double scale = frame.width > 0 ? static_cast<double>(width) / frame.width : s;
  return Grabbed{std::move(*bytes), width, height, scale};
}

std::expected<Grabbed, GrabError> grab_display(platform::Desktop& desktop, std::uint32_t id, std::int64_t max_px,
                                               bool exact, bool original_pixels) {
  auto content = desktop.window_server.shareable_content(platform::WindowServer::Parts::DisplaysOnly);
  if (!content) return error(0, content.error());
  const auto& displays = content->displays;
  auto display = std::find_if(displays.begin(), displays.end(),
                              [&](const platform::ContentDisplay& d) { return d.id == id; });
  if (display == displays.end()) {
    if (exact || displays.empty()) return error(3, fmt::format("no display {}", id));
    display = displays.begin();
  }

  const double s = display_scale(desktop.window_server, *display);
  double pw = s * static_cast<double>(display->width), ph = s * static_cast<double>(display->height);
  if (original_pixels && !within_pixel_limit(pw, ph)) return error(4, "capture exceeds pixel limit");
  apply_cap(pw, ph, max_px);

  auto image = desktop.capture.capture_display(display->id,
                                               {.width = side(pw), .height = side(ph), .shows_cursor = true});
  if (!image) return error(0, image.error());
  const std::int64_t width = image->width, height = image->height;
  auto bytes = payload(std::move(*image), original_pixels, 4);
  if (!bytes) return std::unexpected(bytes.error());
  const double scale = display->width >= 1 ? static_cast<double>(width) / static_cast<double>(display->width) : s;
  return Grabbed{std::move(*bytes), width, height, scale};
}

}  // namespace helper
