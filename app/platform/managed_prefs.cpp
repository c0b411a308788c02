/*
 * Turns away preference lookups whose key or domain holds a NUL byte and passes the rest to the
 * source in one shared slot, which starts out with the system's.
 */
#include "app/platform/managed_prefs.h"

#include "common/text.h"

namespace platform::managed_prefs {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

seam::Slot<std::shared_ptr<Source>>& active_source() {
  static seam::Slot<std::shared_ptr<Source>> slot(system_source());
  return slot;
}
// Returns an owning pointer, so the source stays alive through a call even if the slot changes
// meanwhile.
std::shared_ptr<Source> current_source() { return active_source().get(); }

}  // namespace

std::size_t max_utf8_size(const String& s) {
  std::size_t units = 0;
  const std::string decoded = text::utf8_lossy(s.bytes);
  for (const unsigned char c : decoded) {
    // Continuation bytes (10xxxxxx) add nothing: "a" plus an emoji is 1 + 2 = 3 units, so 9 bytes.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;  // four-byte sequences are surrogate pairs
  }
  return units * 3;
}

std::optional<Value> copy_app_value(std::string_view key, std::string_view domain) {
  if (has_nul(key) || has_nul(domain)) return std::nullopt;
  return current_source()->copy_app_value(key, domain);
}

bool app_value_is_forced(std::string_view key, std::string_view domain) {
  if (has_nul(key) || has_nul(domain)) return false;
  return current_source()->app_value_is_forced(key, domain);
}

ScopedSource::ScopedSource(std::shared_ptr<Source> source) : Scoped(active_source(), std::move(source)) {}

}  // namespace platform::managed_prefs
