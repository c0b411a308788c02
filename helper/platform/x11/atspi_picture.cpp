/*
 * Turns a D-Bus array of AT-SPI items into a lookup table of one application's accessible objects,
 * and separately extracts a Unix socket name from a D-Bus address. The table is built in two
 * passes: the first reads each item, and the second attaches children that were known only through
 * their own parent and index fields. References pass through one helper that treats the AT-SPI
 * null object as absent. Malformed input gives an empty result instead of an exception.
 */
#include "helper/platform/x11/atspi_picture.h"

#include <sys/un.h>

#include <algorithm>
#include <string_view>
#include <tuple>

namespace helper::platform::x11 {

std::optional<Ref> ref_of(GVariant* so) {
  constexpr std::string_view kNullPath = "/org/a11y/atspi/null";
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  // The & in the format borrows both strings from the variant, so they need no freeing but last
  // only as long as it does.
  g_variant_get(so, "(&s&o)", &bus, &path);
  if (!bus || !path || path == kNullPath || !*bus) return std::nullopt;
  return Ref{bus, path};
}

std::shared_ptr<const Picture> read_picture(GVariant* items, const std::string& bus) {
  // The two accepted layouts differ after the third reference: one has an index and a child count,
  // the other an array of child references. The remaining fields therefore start at 5 or at 4,
  // which is what `at` records.
  static const GVariantType* kCounted = G_VARIANT_TYPE("((so)(so)(so)iiassusau)");
  static const GVariantType* kListed = G_VARIANT_TYPE("((so)(so)(so)a(so)assusau)");
  if (!items || !g_variant_is_of_type(items, G_VARIANT_TYPE_ARRAY)) return nullptr;
  auto picture = std::make_shared<Picture>();
  picture->bus = bus;
  std::vector<std::tuple<std::string, std::string, std::int32_t>> placed;  // parent, child, index
  for (std::size_t i = 0; i < g_variant_n_children(items); ++i) {
    const Variant item(g_variant_get_child_value(items, i));
    const bool counted = g_variant_is_of_type(item.v, kCounted);
    // One item of another type rejects the whole array, while an empty array still gives an empty
    // picture.
    if (!counted && !g_variant_is_of_type(item.v, kListed)) return nullptr;
    const auto self = ref_of(item.child(0).v);
    if (!self || self->bus != bus) continue;
    PictureItem entry;
    std::size_t at = 0;
    if (counted) {
      const auto parent = ref_of(item.child(2).v);
      const gint32 index = g_variant_get_int32(item.child(3).v);
      entry.child_count = g_variant_get_int32(item.child(4).v);
      // The parent may come later in the array, so the link is held back until all items are read.
      if (parent && parent->bus == bus) placed.emplace_back(parent->path, self->path, index);
      at = 5;
    } else {
      const Variant kids = item.child(3);
      entry.child_count = static_cast<std::int32_t>(std::min<std::size_t>(g_variant_n_children(kids.v), INT32_MAX));
      for (std::size_t k = 0; k < g_variant_n_children(kids.v) && k < static_cast<std::size_t>(INT32_MAX); ++k) {
        const auto ref = ref_of(kids.child(k).v);
        // A child of another application, or none, is kept as an empty path: no picture holds it.
        entry.children.push_back(ref && ref->bus == bus ? ref->path : "");
      }
      at = 4;
    }
    const Variant interfaces = item.child(at);
    for (std::size_t k = 0; k < g_variant_n_children(interfaces.v); ++k) {
      entry.interfaces.emplace_back(g_variant_get_string(interfaces.child(k).v, nullptr));
    }
    entry.name = g_variant_get_string(item.child(at + 1).v, nullptr);
    entry.role = static_cast<AtspiRole>(g_variant_get_uint32(item.child(at + 2).v));
    entry.description = g_variant_get_string(item.child(at + 3).v, nullptr);
    const Variant words = item.child(at + 4);
    // The first word fills bits 0 to 31 and the second bits 32 to 63, so bit 3 of the second word
    // becomes bit 35. A third word would shift by 64, which is undefined.
    for (std::size_t k = 0; k < g_variant_n_children(words.v) && k < 2; ++k) {
      entry.states |= static_cast<std::uint64_t>(g_variant_get_uint32(words.child(k).v)) << (32 * k);
    }
    // A later item with the same path replaces the earlier one.
    picture->items[self->path] = std::move(entry);
  }
  // Each child at the index it gives, when the children of a parent give the indices from 0 up.
  std::map<std::string, std::vector<std::pair<std::int32_t, std::string>>> by_parent;
  for (auto& [parent, child, index] : placed) {
    // The check also keeps the operator[] below from creating an entry for a parent that was not
    // read.
    if (picture->items.contains(parent)) by_parent[parent].emplace_back(index, std::move(child));
  }
  for (auto& [parent, children] : by_parent) {
    PictureItem& entry = picture->items[parent];
    std::sort(children.begin(), children.end());
    for (std::size_t i = 0; i < children.size(); ++i) {
      // Indices 0, 1, 3 fail at i = 2, as does a repeated or negative index; the children are
      // still kept in sorted order.
      if (children[i].first != static_cast<std::int32_t>(i)) entry.ordered = false;
      entry.children.push_back(std::move(children[i].second));
    }
  }
  return picture;
}

namespace {

// A D-Bus address value with its %XX escapes undone; nothing when a byte that must be escaped is
// not, or an escape is broken.
std::optional<std::string> unescaped(std::string_view value) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '%') {
      // Two digits must follow: "%2F" has size 3 and passes at i = 0, giving 2 * 16 + 15 = 47, a
      // slash, while "%2" is refused.
      if (i + 2 >= value.size()) return std::nullopt;
      const int high = hex(value[i + 1]), low = hex(value[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '/' || c == '.' || c == '\\' || c == '*') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Reads the comma-separated key=value pairs after the prefix and accepts exactly one path or
// abstract key, plus guid. A list of addresses joined by semicolons is refused, because an
// unescaped semicolon is not allowed in a value.
std::optional<std::string> unix_socket_name(std::string_view address) {
  constexpr std::string_view kUnix = "unix:";
  if (!address.starts_with(kUnix)) return std::nullopt;
  address.remove_prefix(kUnix.size());
  std::optional<std::string> name;
  while (!address.empty()) {
    const auto comma = address.find(',');
    const std::string_view pair = address.substr(0, comma);
    address = comma == std::string_view::npos ? std::string_view() : address.substr(comma + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    auto value = unescaped(pair.substr(equals + 1));
    if (!value || value->empty()) return std::nullopt;
    if (key == "guid") continue;
    if (name || (key != "path" && key != "abstract")) return std::nullopt;
    if (key == "path") {
      // An escaped %00 can put a NUL in the value, which would cut the path short when used as a C
      // string.
      if (value->front() != '/' || value->find('\0') != std::string::npos) return std::nullopt;
      name = std::move(*value);
    } else {
      // The leading NUL marks the abstract namespace and tells the size check below which kind of
      // name it has.
      name = '\0' + *value;
    }
  }
  // A path needs room for its terminating NUL; an abstract name counts its leading one.
  constexpr std::size_t kRoom = sizeof(sockaddr_un{}.sun_path);
  // With the 108 bytes Linux gives sun_path, a path may have 107 characters, and an abstract name
  // 107 after its NUL.
  if (!name || name->size() + (name->front() == '\0' ? 0 : 1) > kRoom) return std::nullopt;
  return name;
}

}  // namespace helper::platform::x11
