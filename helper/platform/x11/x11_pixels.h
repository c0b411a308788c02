#pragma once
// Reading pixels from the X server, shared by single pictures and live casts: through one
// shared-memory segment kept attached between reads where the server offers it, else through the
// protocol; and the pointer drawn over what was read.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace helper::platform::x11 {

struct IntRect {
  int x = 0, y = 0, width = 0, height = 0;
};
IntRect clip(IntRect r, int width, int height);

// One shared-memory segment kept attached between reads: making and attaching a new one for every
// picture costs more than reading the screen. Used by one thread at a time.
struct SharedSegment {
  Display* display = nullptr;
  XShmSegmentInfo info{};
  std::size_t size = 0;

  SharedSegment() = default;
  ~SharedSegment() { release(); }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  void release();
  // Lets go of the memory without telling a server that is gone.
  void forget();
  // A segment of at least `bytes`, attached to `d`; false when the server or system refuses.
  bool reserve(Display* d, std::size_t bytes);
};

// An image read from the server. Its pixels are writable; those read through the segment are
// valid until the segment's next read.
struct ImageDeleter {
  void operator()(XImage* image) const;
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// Reads a rectangle of a drawable: through the segment where the server offers shared memory
// (about forty times faster for a full screen), else through the protocol. Nothing when the
// server refuses (a window gone, an area outside the drawable).
ImagePtr read_image(Display* d, SharedSegment* segment, Drawable drawable, Visual* visual, int depth, IntRect r);

// True for the one layout the readers take: 32 bits per pixel, blue first in memory.
bool usual_layout(const XImage* image);

// Draws the pointer as the user sees it over pixels (blue, green, red, alpha) that show `area` of
// the screen.
void draw_cursor(Display* d, const IntRect& area, std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride);

}  // namespace helper::platform::x11
