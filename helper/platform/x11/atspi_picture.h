#pragma once
// What an application says of its accessible objects over the accessibility bus, read from the
// values its replies carry: object references, and the picture of its whole tree that its cache
// interface gives in one call (GetItems).
#include <atspi/atspi-constants.h>
#include <glib.h>

#include "helper/platform/glib_functions.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helper::platform::x11 {

// A GVariant reference owned by this value.
struct Variant {
  GVariant* v = nullptr;
  Variant() = default;
  explicit Variant(GVariant* value) : v(value) {}
  Variant(Variant&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Variant& operator=(Variant&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Variant() {
    if (v) g_variant_unref(v);
  }
  Variant child(std::size_t i) const { return Variant(g_variant_get_child_value(v, i)); }
  // The value inside a "v".
  Variant unboxed() const { return Variant(g_variant_get_variant(v)); }
};

// An object on the accessibility bus.
struct Ref {
  std::string bus, path;
};

// A "(so)" reference; nothing for the null object or an empty bus name.
std::optional<Ref> ref_of(GVariant* so);

// What the application's cache interface says of one of its objects.
struct PictureItem {
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::string name, description;
  std::uint64_t states = 0;
  std::vector<std::string> interfaces;
  std::int32_t child_count = -1;  // -1: the item does not say
  // Object paths, in the application's order when `ordered`. Children that do not give their
  // indices in the parent as 0, 1, 2, … (one says -1, unknown; two say the same) leave the order
  // to the application's own children list.
  std::vector<std::string> children;
  bool ordered = true;
};

// All objects of one application, by object path, as its cache interface gave them at one moment.
struct Picture {
  std::string bus;
  std::map<std::string, PictureItem> items;
};

// The picture in the list that GetItems answers, of either layout in use (children as a count and
// each child's index, or as a list of references); objects of other applications are left out.
// Nothing when the list is not one of those layouts.
std::shared_ptr<const Picture> read_picture(GVariant* items, const std::string& bus);

// The Unix socket that an application's own address names ("unix:path=/…" or
// "unix:abstract=…", with or without its "guid"), as sockaddr_un holds it: an abstract name
// begins with a NUL byte. Nothing for another transport, several addresses, an unknown key, a
// value that breaks the address escaping, or a name that does not fit sockaddr_un.
std::optional<std::string> unix_socket_name(std::string_view address);

}  // namespace helper::platform::x11
