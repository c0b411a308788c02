// The connection's header first, in a block of its own: it reaches common/result.h, and Xlib,
// which this file's own header includes, defines Status as a macro.
#include "helper/platform/x11/x11_connection.h"

#include "helper/platform/x11/x11_pixels.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

namespace helper::platform::x11 {
namespace {

bool shm_available(Display* d) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  return XShmQueryVersion(d, &major, &minor, &pixmaps);
}

}  // namespace

IntRect clip(IntRect r, int width, int height) {
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

void SharedSegment::release() {
  if (size == 0) return;
  XShmDetach(display, &info);
  XSync(display, False);
  shmdt(info.shmaddr);
  size = 0;
}

void SharedSegment::forget() {
  if (size == 0) return;
  shmdt(info.shmaddr);
  size = 0;
}

bool SharedSegment::reserve(Display* d, std::size_t bytes) {
  if (size >= bytes && display == d) return true;
  release();
  display = d;
  info = {};
  info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (info.shmid < 0) return false;
  info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  bool attached = false;
  if (info.shmaddr != reinterpret_cast<char*>(-1)) {
    ErrorTrap trap(d);
    attached = XShmAttach(d, &info) && !trap.failed();
    if (!attached) shmdt(info.shmaddr);
  }
  // Removed at once: the segment goes away with its last user, whatever happens to this process.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (!attached) return false;
  size = bytes;
  return true;
}

void ImageDeleter::operator()(XImage* image) const {
  if (!image) return;
  if (image->obdata) image->data = nullptr;  // the segment's memory is not the image's to free
  XDestroyImage(image);
}

namespace {

// A pixmap has no visual, so the server describes its pixels with none: the colour masks come
// back empty. They are those of the visual the caller read with.
void fill_masks(XImage* image, const Visual* visual) {
  if (visual && image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0) {
    image->red_mask = visual->red_mask;
    image->green_mask = visual->green_mask;
    image->blue_mask = visual->blue_mask;
  }
}

}  // namespace

ImagePtr read_image(Display* d, SharedSegment* segment, Drawable drawable, Visual* visual, int depth, IntRect r) {
  if (r.width <= 0 || r.height <= 0) return nullptr;
  if (segment && shm_available(d)) {
    XShmSegmentInfo unused{};
    ImagePtr image(XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &unused,
                                   static_cast<unsigned>(r.width), static_cast<unsigned>(r.height)));
    if (image && segment->reserve(d, static_cast<std::size_t>(image->bytes_per_line) * image->height)) {
      image->data = segment->info.shmaddr;
      image->obdata = reinterpret_cast<char*>(&segment->info);  // the segment the server knows
      ErrorTrap trap(d);
      if (XShmGetImage(d, drawable, image.get(), r.x, r.y, AllPlanes) && !trap.failed()) {
        fill_masks(image.get(), visual);
        return image;
      }
    }
  }
  ErrorTrap trap(d);
  ImagePtr image(XGetImage(d, drawable, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                           AllPlanes, ZPixmap));
  if (!image || trap.failed()) return nullptr;
  fill_masks(image.get(), visual);
  return image;
}

bool usual_layout(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
         image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

void draw_cursor(Display* d, const IntRect& area, std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride) {
  int event = 0, error = 0;
  if (!XFixesQueryExtension(d, &event, &error)) return;
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (!cursor) return;
  const int left = cursor->x - cursor->xhot - area.x, top = cursor->y - cursor->yhot - area.y;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= width) continue;
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);  // premultiplied
      const unsigned a = argb >> 24;
      if (a == 0) continue;
      auto* p = pixels + y * stride + x * 4;
      const unsigned channels[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};  // b, g, r
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(channels[c] + p[c] * (255 - a) / 255);
      p[3] = static_cast<std::uint8_t>(a + p[3] * (255 - a) / 255);
    }
  }
  XFree(cursor);
}

}  // namespace helper::platform::x11
