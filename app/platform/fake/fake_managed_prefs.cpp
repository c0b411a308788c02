/*
 * Holds preference values in a map keyed by domain and key, each with a flag that tells a forced
 * value from one merely set, all behind one mutex.
 */
#include "app/platform/fake/fake_managed_prefs.h"

namespace platform::managed_prefs {

void MemorySource::set(std::string domain, std::string key, Value value, bool forced) {
  std::lock_guard lock(mutex_);
  // An existing entry has both its value and its flag replaced.
  values_.insert_or_assign({std::move(domain), std::move(key)}, Setting{std::move(value), forced});
}

void MemorySource::remove(const std::string& domain, const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase({domain, key});
}

// Returns the value whether or not it is forced; app_value_is_forced tells the two apart. The key
// comes first here, while set() takes the domain first.
std::optional<Value> MemorySource::copy_app_value(std::string_view key, std::string_view domain) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find({std::string(domain), std::string(key)});
  if (it == values_.end()) return std::nullopt;
  return it->second.value;
}

bool MemorySource::app_value_is_forced(std::string_view key, std::string_view domain) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find({std::string(domain), std::string(key)});
  // A missing setting counts as not forced.
  return it != values_.end() && it->second.forced;
}

}  // namespace platform::managed_prefs
