// What an application answers to its cache interface's GetItems: a serialised GVariant of any
// type (the bytes of a "v"), handed to the picture reader as the reply's list would be.
// Reader: helper/platform/x11/atspi_picture.cpp
#include <glib.h>

#include <cstdlib>
#include <cstring>

#include "helper/platform/x11/atspi_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Serialised data is read in place: give it the alignment GLib's own buffers have.
  gpointer copy = g_malloc(size ? size : 1);
  if (size) std::memcpy(copy, data, size);
  GVariant* boxed = g_variant_new_from_data(G_VARIANT_TYPE_VARIANT, copy, size, FALSE, g_free, copy);
  GVariant* items = g_variant_get_variant(boxed);
  const auto picture = helper::platform::x11::read_picture(items, ":1.7");
  if (picture) {
    for (const auto& [path, item] : picture->items) {
      if (path.empty()) std::abort();
      // Only children can be out of order.
      if (!item.ordered && item.children.empty()) std::abort();
    }
  }
  g_variant_unref(items);
  g_variant_unref(boxed);
  return 0;
}
