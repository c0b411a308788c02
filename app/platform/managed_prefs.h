#pragma once
// Preferences a device-management profile forces on this computer, per domain and key. Where the
// system keeps them is the platform's own (Linux: app/platform/linux/linux_managed_prefs.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/seam.h"

namespace platform::managed_prefs {

struct Value;

struct String {
  std::string bytes;  // as stored; may hold bytes that are not UTF-8 or a NUL
};
struct Integer {
  std::int64_t value = 0;
};
// An integer that does not fit a signed 64-bit number.
struct BigInteger {
  std::uint64_t value = 0;
};
struct Float {
  double value = 0;
};
using Array = std::vector<Value>;
using Dictionary = std::vector<std::pair<std::string, Value>>;
struct Date {
  double seconds = 0;  // since the Unix epoch
};
struct Data {
  std::string bytes;
};

struct Value {
  std::variant<bool, Integer, BigInteger, Float, String, Array, Dictionary, Date, Data> v;
};

// The size the platform reserves for a string in UTF-8: three bytes per UTF-16 unit.
std::size_t max_utf8_size(const String& s);

// The effective value of `key` in `domain`, forced or not; none when the key has no value, or
// when the key or domain holds a NUL byte.
std::optional<Value> copy_app_value(std::string_view key, std::string_view domain);
// Whether a profile forces `key` in `domain`.
bool app_value_is_forced(std::string_view key, std::string_view domain);

// Where the values come from. The process uses the system source unless a test installs another.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::optional<Value> copy_app_value(std::string_view key, std::string_view domain) = 0;
  virtual bool app_value_is_forced(std::string_view key, std::string_view domain) = 0;
};

// The system's source.
std::shared_ptr<Source> system_source();

// Test seam: `source` answers every call while alive.
class ScopedSource : seam::Scoped<std::shared_ptr<Source>> {
 public:
  explicit ScopedSource(std::shared_ptr<Source> source);
};

}  // namespace platform::managed_prefs
