#pragma once
// What several shell tests share: a factory uninstall marked as running, and the count of a
// signal the program raised.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "app/signals/signals_internal.h"
#include "app/uninstall/factory_uninstall.h"

namespace shell_test {

// Marks a factory uninstall as running for one scope, as the removal does while it works.
class Uninstalling {
 public:
  Uninstalling() { factory_uninstall::set_uninstalling(true); }
  ~Uninstalling() { factory_uninstall::set_uninstalling(false); }
  Uninstalling(const Uninstalling&) = delete;
  Uninstalling& operator=(const Uninstalling&) = delete;
};

// How many times a signal with this code was raised since the last reset.
inline std::uint64_t signal_count(std::string_view code) {
  const auto groups = signals::state().with([](const signals::Aggregator& a) { return a.groups; });
  std::uint64_t count = 0;
  for (const auto& [key, signal] : groups)
    if (signal.code == code) count += signal.count;
  return count;
}

}  // namespace shell_test
