/*
 * Captures a window or a monitor as an RGBA picture of the size asked for. Both captures check
 * that size, take the connection, find the current rectangle and fill a zeroed buffer of native
 * pixels through read_area; finish then reorders and scales it. A window is read from its
 * composited pixmap if possible, otherwise from the root window like a monitor. The shared segment
 * is made at the first capture and reused, and it is used only while the connection is held.
 */
#include "helper/platform/libav/libav.h"
#include "helper/platform/x11/x11_desktop.h"
#include "helper/platform/x11/x11_pixels.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstring>

namespace helper::platform::x11 {
namespace {

// Pictures larger than this are refused before anything is allocated (4 GiB of pixels otherwise
// fits in an X window).
constexpr std::int64_t kMaxCapturePixels = std::int64_t{1} << 28;

// Native pixels, 4 bytes each in memory order blue, green, red, alpha (premultiplied).
struct Bgra {
  // Rows follow each other without padding, so a row takes width * 4 bytes; `bytes` must have its
  // full size before anything is copied in.
  int width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
};

// Copies an X image of the usual 32-bit layout; other layouts are not offered by the servers
// this runs on.
Result<void> copy_into(const XImage* image, bool has_alpha, Bgra& out, int at_x, int at_y) {
  if (!usual_layout(image)) return std::unexpected("unsupported pixel format");
  for (int y = 0; y < image->height; ++y) {
    // The source may pad its rows, so it is stepped by bytes_per_line. The target has its own
    // width and an offset: with width 100, at_x 10 and at_y 2, row 1 starts at byte ((2 + 1) * 100
    // + 10) * 4 = 1240.
    const auto* src =
        reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<std::size_t>(y) * image->bytes_per_line;
    auto* dst = out.bytes.data() + (static_cast<std::size_t>(at_y + y) * out.width + at_x) * 4;
    std::memcpy(dst, src, static_cast<std::size_t>(image->width) * 4);
    // Without an alpha channel the fourth byte means nothing, so it is set to opaque.
    if (!has_alpha) {
      for (int x = 0; x < image->width; ++x) dst[x * 4 + 3] = 255;
    }
  }
  return {};
}

// Reads a rectangle of a drawable into `out` at (at_x, at_y).
Result<void> read_area(Display* d, SharedSegment* segment, Drawable drawable, Visual* visual, int depth, IntRect r,
                       Bgra& out, int at_x, int at_y) {
  // An empty rectangle is a success that leaves `out` as it was, so a window wholly off screen
  // gives a transparent picture.
  if (r.width <= 0 || r.height <= 0) return {};
  const auto image = read_image(d, segment, drawable, visual, depth, r);
  if (!image) return std::unexpected("the X server refused to read the screen");
  return copy_into(image.get(), depth == 32, out, at_x, at_y);
}

// Scales to the configured size and reorders to red, green, blue, alpha.
Result<Image> finish(Bgra&& native, const CaptureConfig& config) {
  Image image{config.width, config.height, {}};
  // At equal size, swapping blue and red in place is enough, and the buffer is handed on without a
  // copy or the scaling library.
  if (native.width == config.width && native.height == config.height) {
    for (std::size_t i = 0; i < native.bytes.size(); i += 4) std::swap(native.bytes[i], native.bytes[i + 2]);
    image.rgba = std::move(native.bytes);
    return image;
  }
  const libav::Swscale* sws = libav::swscale();
  if (!sws) return std::unexpected("cannot scale the picture");
  image.rgba.resize(static_cast<std::size_t>(config.width) * static_cast<std::size_t>(config.height) * 4);
  SwsContext* scaler =
      sws->sws_getContext(native.width, native.height, AV_PIX_FMT_BGRA, static_cast<int>(config.width),
                          static_cast<int>(config.height), AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr);
  if (!scaler) return std::unexpected("cannot scale the picture");
  const std::uint8_t* source[] = {native.bytes.data()};
  const int source_stride[] = {native.width * 4};
  std::uint8_t* target[] = {image.rgba.data()};
  const int target_stride[] = {static_cast<int>(config.width) * 4};
  sws->sws_scale(scaler, source, source_stride, 0, native.height, target, target_stride);
  sws->sws_freeContext(scaler);
  return image;
}

// Dividing avoids computing a product that could overflow, and the tests for values below 1 come
// first so that the divisor is not 0. The limit is 268435456 pixels: 16384 x 16384 just fits,
// while 20000 x 20000 fails, as 268435456 / 20000 = 13421.
Result<void> check_size(const CaptureConfig& config) {
  if (config.width < 1 || config.height < 1 || config.width > kMaxCapturePixels / config.height ||
      config.width > 65535 || config.height > 65535) {
    return std::unexpected("capture size too large");
  }
  return {};
}

}  // namespace

X11Capture::X11Capture(Connection& connection) : connection_(connection) {}
X11Capture::~X11Capture() = default;

std::optional<WindowContent> X11Capture::window_content(std::uint32_t window_id) {
  auto x = connection_.hold();
  if (!x) return std::nullopt;
  const auto w = describe(*x, window_id, window_manager_running(*x));
  if (!w) return std::nullopt;
  return WindowContent{w->frame_rect.width, w->frame_rect.height, 1.0};
}

// Measures the window anew, as it may have been resized since the caller chose `config`; the
// result is scaled to `config` in any case.
Result<Image> X11Capture::capture_window(std::uint32_t window_id, const CaptureConfig& config) {
  if (auto fits = check_size(config); !fits) return std::unexpected(fits.error());
  auto x = connection_.hold();
  if (!x) return std::unexpected(x.error());
  Display* d = x->display;
  if (!segment_) segment_ = std::make_unique<SharedSegment>();
  const auto w = describe(*x, window_id, window_manager_running(*x));
  if (!w) return std::unexpected("window " + std::to_string(window_id) + " is gone");
  Bgra native;
  native.width = static_cast<int>(w->frame_rect.width);
  native.height = static_cast<int>(w->frame_rect.height);
  if (native.width <= 0 || native.height <= 0) return std::unexpected("window has no area");
  // Zeros are transparent black, which is what remains where nothing gets copied.
  native.bytes.assign(static_cast<std::size_t>(native.width) * native.height * 4, 0);

  // A compositing manager keeps the whole window in its own pixmap, covered or not.
  bool done = false;
  int event = 0, error = 0;
  if (XCompositeQueryExtension(d, &event, &error)) {
    ErrorTrap trap(d);
    const Pixmap pixmap = XCompositeNameWindowPixmap(d, w->frame);
    XWindowAttributes attributes{};
    // Naming the pixmap fails for a window that is not redirected, and the error arrives later;
    // failed() waits for it before the pixmap is used.
    if (!trap.failed() && XGetWindowAttributes(d, w->frame, &attributes)) {
      // Any failure here, such as a pixmap smaller than the frame measured above, leaves `done`
      // false and leads to the screen copy below.
      done = read_area(d, segment_.get(), pixmap, attributes.visual, attributes.depth,
                       {0, 0, native.width, native.height}, native, 0, 0)
                 .has_value();
    }
    // The id is chosen on the client side and is nonzero even if naming failed. Freeing it may
    // then raise another error, which the failed() call below collects while the trap still
    // stands.
    if (pixmap) XFreePixmap(d, pixmap);
    trap.failed();
  }
  if (!done) {
    // Otherwise the part of the screen it covers; what lies off screen stays transparent.
    const int screen = DefaultScreen(d);
    const IntRect frame{static_cast<int>(w->frame_rect.x), static_cast<int>(w->frame_rect.y), native.width,
                        native.height};
    const IntRect visible = clip(frame, DisplayWidth(d, screen), DisplayHeight(d, screen));
    // The offsets put the visible part in its place in the picture: a frame at x = -50 with width
    // 200 shows 150 columns from screen column 0, and they go to column 0 - (-50) = 50.
    auto read = read_area(d, segment_.get(), x->root, DefaultVisual(d, screen), DefaultDepth(d, screen), visible,
                          native, visible.x - frame.x, visible.y - frame.y);
    if (!read) return std::unexpected(read.error());
  }
  // The pixels are in our own memory now, so scaling need not keep others from the connection.
  x->lock.unlock();
  return finish(std::move(native), config);
}

Result<Image> X11Capture::capture_display(std::uint32_t display_id, const CaptureConfig& config) {
  if (auto fits = check_size(config); !fits) return std::unexpected(fits.error());
  auto x = connection_.hold();
  if (!x) return std::unexpected(x.error());
  Display* d = x->display;
  if (!segment_) segment_ = std::make_unique<SharedSegment>();
  const auto m = monitor(*x, display_id);
  if (!m) return std::unexpected("display " + std::to_string(display_id) + " is gone");
  const int screen = DefaultScreen(d);
  const IntRect area{static_cast<int>(m->rect.x), static_cast<int>(m->rect.y), static_cast<int>(m->rect.width),
                     static_cast<int>(m->rect.height)};
  if (area.width <= 0 || area.height <= 0) return std::unexpected("display has no area");
  Bgra native;
  native.width = area.width;
  native.height = area.height;
  native.bytes.assign(static_cast<std::size_t>(area.width) * area.height * 4, 0);
  // A monitor's rectangle may reach past the root window, and reading outside that is an X error,
  // so the area is clipped first.
  const IntRect visible = clip(area, DisplayWidth(d, screen), DisplayHeight(d, screen));
  auto read = read_area(d, segment_.get(), x->root, DefaultVisual(d, screen), DefaultDepth(d, screen), visible, native,
                        visible.x - area.x, visible.y - area.y);
  if (!read) return std::unexpected(read.error());
  // Drawn before the lock is released, since it uses the display, and before scaling, so that the
  // cursor shrinks or grows with the picture.
  if (config.shows_cursor) draw_cursor(d, area, native.bytes.data(), native.width, native.height, native.width * 4);
  x->lock.unlock();
  return finish(std::move(native), config);
}

}  // namespace helper::platform::x11
