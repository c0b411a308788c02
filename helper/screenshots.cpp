#include "helper/screenshots.h"

#include <fmt/format.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

#include "common/thread.h"
#include "helper/listing.h"
#include "helper/platform/libz.h"

namespace helper {
namespace {

using platform::Image;
using platform::Libz;

std::unexpected<GrabError> error(int code, std::string text) {
  return std::unexpected(GrabError{code, std::move(text)});
}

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

// Screens compress well at the fastest level; a person waits on every picture.
constexpr int kLevel = 1;
// Below this much filtered data a second thread costs more than it saves.
constexpr std::size_t kStripBytes = std::size_t{1} << 20;
// Filtered data held at once by each strip.
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
constexpr unsigned kMaxStrips = 8;
// The most image data one chunk carries.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Big-endian, as PNG and zlib store their numbers.
void put_u32(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Rows of the picture compressed on their own: Sub-filtered (each byte less the one a pixel
// before it, after a filter byte of 1), then deflated without a zlib header. A strip that is not
// the last ends with a sync flush, on a byte boundary and without the final-block mark, so the
// strips joined in order are one deflate stream; no match reaches back into an earlier strip.
struct Strip {
  std::size_t first_row = 0, rows = 0;
  bool last = false;
  std::vector<std::uint8_t> deflated;
  uLong adler = 0;
  std::size_t filtered_size = 0;
  bool done = false;
};

// Gives `input` to the stream with `flush`, growing `out` as the output needs.
bool feed(const Libz& zlib, z_stream& z, const std::vector<std::uint8_t>& input, int flush,
          std::vector<std::uint8_t>& out) {
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    const std::size_t used = z.total_out;
    if (out.size() - used < (std::size_t{1} << 16)) out.resize(std::max(2 * out.size(), used + (std::size_t{1} << 16)));
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, UINT_MAX));
    const int status = zlib.deflate(&z, flush);
    if (status == Z_STREAM_ERROR) return false;
    if (flush == Z_FINISH ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) return true;
  }
}

// One row of 4-byte pixels, `Channels` of each kept, each byte less the one a pixel before it.
template <std::size_t Channels>
void sub_filter(const std::uint8_t* in, std::size_t width, std::uint8_t* out) {
  for (std::size_t c = 0; c < Channels; ++c) out[c] = in[c];
  for (std::size_t x = 1; x < width; ++x) {
    for (std::size_t c = 0; c < Channels; ++c) {
      out[x * Channels + c] = static_cast<std::uint8_t>(in[x * 4 + c] - in[(x - 1) * 4 + c]);
    }
  }
}

void compress_rows(const Libz& zlib, Strip& strip, const std::uint8_t* pixels, std::size_t width,
                   std::size_t channels) {
  // A few rows at a time: the strip's filtered rows are never all held at once. A row must fit
  // in one call of zlib.
  const std::size_t row_bytes = 1 + width * channels;
  if (row_bytes > (std::size_t{1} << 30)) return;
  z_stream z{};
  if (zlib.deflateInit2_(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                         static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return;
  }
  const std::size_t block_rows = std::max<std::size_t>(1, kBlockBytes / row_bytes);
  std::vector<std::uint8_t> block;
  strip.adler = zlib.adler32(0, nullptr, 0);
  bool fed = true;
  for (std::size_t r = 0; fed && r < strip.rows; r += block_rows) {
    const std::size_t rows = std::min(block_rows, strip.rows - r);
    block.resize(rows * row_bytes);
    for (std::size_t k = 0; k < rows; ++k) {
      const std::uint8_t* in = pixels + (strip.first_row + r + k) * width * 4;
      std::uint8_t* out = block.data() + k * row_bytes;
      *out++ = 1;  // Sub
      if (channels == 4) {
        sub_filter<4>(in, width, out);
      } else {
        sub_filter<3>(in, width, out);
      }
    }
    strip.adler = zlib.adler32(strip.adler, block.data(), static_cast<uInt>(block.size()));
    strip.filtered_size += block.size();
    const bool end = r + rows == strip.rows;
    fed = feed(zlib, z, block, end ? (strip.last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH, strip.deflated);
  }
  strip.deflated.resize(z.total_out);
  strip.done = fed;
  zlib.deflateEnd(&z);
}

// Memory running out leaves the strip undone, and the picture unencoded, on any thread.
void compress_strip(const Libz& zlib, Strip& strip, const std::uint8_t* pixels, std::size_t width,
                    std::size_t channels) {
  try {
    compress_rows(zlib, strip, pixels, width, channels);
  } catch (const std::bad_alloc&) {
    strip.done = false;
  }
}

// The image data of a PNG of `pixels` (4 bytes each, `channels` of them kept), as one zlib stream
// compressed strip by strip on as many threads as there are strips.
std::optional<std::vector<std::uint8_t>> image_data(const Libz& zlib, const std::uint8_t* pixels, std::size_t width,
                                                    std::size_t height, std::size_t channels) {
  const std::size_t total = height * (1 + width * channels);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::clamp<std::size_t>(total / kStripBytes, 1, std::min(kMaxStrips, cores));
  const std::size_t rows_each = (height + count - 1) / count;
  std::vector<Strip> strips;
  for (std::size_t first = 0; first < height; first += rows_each) {
    strips.push_back(Strip{.first_row = first, .rows = std::min(rows_each, height - first)});
  }
  strips.back().last = true;
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < strips.size(); ++i) {
    Strip& strip = strips[i];
    try {
      workers.push_back(threads::spawn("png-strip", [&zlib, &strip, pixels, width, channels] {
        compress_strip(zlib, strip, pixels, width, channels);
      }));
    } catch (const std::system_error&) {
      compress_strip(zlib, strip, pixels, width, channels);  // no thread to be had: here, then
    }
  }
  compress_strip(zlib, strips.front(), pixels, width, channels);
  for (auto& worker : workers) worker.join();

  std::vector<std::uint8_t> stream = {0x78, 0x01};  // deflate with a 32 KiB window, fastest level
  uLong adler = zlib.adler32(0, nullptr, 0);
  for (const auto& strip : strips) {
    if (!strip.done) return std::nullopt;
    stream.insert(stream.end(), strip.deflated.begin(), strip.deflated.end());
    adler = zlib.adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filtered_size));
  }
  put_u32(stream, adler);
  return stream;
}

// A chunk of a PNG file: its length, its type, its data and the CRC-32 of type and data.
void put_chunk(const Libz& zlib, std::vector<std::uint8_t>& out, std::string_view type, const std::uint8_t* data,
               std::size_t size) {
  put_u32(out, size);
  const std::size_t checked_from = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data, data + size);
  put_u32(out, zlib.crc32(zlib.crc32(0, nullptr, 0), out.data() + checked_from,
                          static_cast<uInt>(out.size() - checked_from)));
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
  if (image.width <= 0 || image.height <= 0 || image.width > 0x7fffffff || image.height > 0x7fffffff)
    return std::nullopt;
  if (static_cast<std::uint64_t>(image.width) > image.rgba.size() / 4 / static_cast<std::uint64_t>(image.height))
    return std::nullopt;
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return std::nullopt;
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
      for (int c = 0; c < 3; ++c)
        straight[i + c] = static_cast<std::uint8_t>(std::min(255u, (straight[i + c] * 255u + a / 2) / a));
    }
    source = straight.data();
  }
  const Libz* zlib = platform::libz();
  if (!zlib) return std::nullopt;
  const auto data = image_data(*zlib, source, static_cast<std::size_t>(image.width),
                               static_cast<std::size_t>(image.height), opaque ? 3 : 4);
  if (!data) return std::nullopt;

  // The signature, the header, the image data in chunks of at most kChunkBytes, the end: no other
  // chunk, as the picture has no other properties.
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.reserve(data->size() + data->size() / kChunkBytes * 12 + 64);
  std::vector<std::uint8_t> header;
  put_u32(header, static_cast<std::uint64_t>(image.width));
  put_u32(header, static_cast<std::uint64_t>(image.height));
  // 8 bits a sample; truecolour, with alpha when the picture needs it; deflate; adaptive
  // filtering (each row names its filter); no interlacing.
  header.insert(header.end(), {8, static_cast<std::uint8_t>(opaque ? 2 : 6), 0, 0, 0});
  put_chunk(*zlib, out, "IHDR", header.data(), header.size());
  for (std::size_t at = 0; at < data->size(); at += kChunkBytes) {
    put_chunk(*zlib, out, "IDAT", data->data() + at, std::min(kChunkBytes, data->size() - at));
  }
  put_chunk(*zlib, out, "IEND", nullptr, 0);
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
  auto display =
      std::find_if(displays.begin(), displays.end(), [&](const platform::ContentDisplay& d) { return d.id == id; });
  if (display == displays.end()) {
    if (exact || displays.empty()) return error(3, fmt::format("no display {}", id));
    display = displays.begin();
  }

  const double s = display_scale(desktop.window_server, *display);
  double pw = s * static_cast<double>(display->width), ph = s * static_cast<double>(display->height);
  if (original_pixels && !within_pixel_limit(pw, ph)) return error(4, "capture exceeds pixel limit");
  apply_cap(pw, ph, max_px);

  auto image =
      desktop.capture.capture_display(display->id, {.width = side(pw), .height = side(ph), .shows_cursor = true});
  if (!image) return error(0, image.error());
  const std::int64_t width = image->width, height = image->height;
  auto bytes = payload(std::move(*image), original_pixels, 4);
  if (!bytes) return std::unexpected(bytes.error());
  const double scale = display->width >= 1 ? static_cast<double>(width) / static_cast<double>(display->width) : s;
  return Grabbed{std::move(*bytes), width, height, scale};
}

}  // namespace helper
