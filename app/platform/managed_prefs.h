#pragma once
// Preferences a device-management profile forces on this computer, per domain and key.
//
// Linux: the forced preferences of a domain live in a root-owned JSON object file
// /etc/vantor-host/managed/<domain>.json; every member is a forced value. The file is ignored
// unless it is a regular file owned by root and writable by nobody else, so that a person cannot
// force a company setting on themselves. It is read afresh on every call.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

// The file-backed source described above.
class SystemSource final : public Source {
 public:
  std::optional<Value> copy_app_value(std::string_view key, std::string_view domain) override;
  bool app_value_is_forced(std::string_view key, std::string_view domain) override;
  static std::filesystem::path domain_file(std::string_view domain);
};

// Test double: values per (domain, key), each forced or merely set.
class MemorySource final : public Source {
 public:
  void set(std::string domain, std::string key, Value value, bool forced = true);
  void remove(const std::string& domain, const std::string& key);
  std::optional<Value> copy_app_value(std::string_view key, std::string_view domain) override;
  bool app_value_is_forced(std::string_view key, std::string_view domain) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::pair<Value, bool>> values_;
};

// Test seam: `source` answers every call while alive.
class ScopedSource : seam::Scoped<std::shared_ptr<Source>> {
 public:
  explicit ScopedSource(std::shared_ptr<Source> source);
};

}  // namespace platform::managed_prefs
