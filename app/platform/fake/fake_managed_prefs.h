#pragma once
// Test double of the forced-preference source: values per (domain, key), each forced or merely
// set. Installed with managed_prefs::ScopedSource.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/platform/managed_prefs.h"

namespace platform::managed_prefs {

class MemorySource final : public Source {
 public:
  void set(std::string domain, std::string key, Value value, bool forced = true);
  void remove(const std::string& domain, const std::string& key);
  std::optional<Value> copy_app_value(std::string_view key, std::string_view domain) override;
  bool app_value_is_forced(std::string_view key, std::string_view domain) override;

 private:
  // A struct, not a pair: clang cannot check a pair's default construction for the recursive Value.
  struct Setting {
    Value value;
    bool forced = true;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Setting> values_;
};

}  // namespace platform::managed_prefs
