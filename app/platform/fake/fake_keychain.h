#pragma once
// Test double of the credential store: items in memory, with failures a test can switch on per
// operation. Installed with keychain::ScopedStore.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/platform/keychain.h"

namespace platform::keychain {

class InMemoryStore final : public Store {
 public:
  struct Failures {
    std::optional<std::string> open, read, set, remove;
  };

  Result<std::unique_ptr<Entry>> open(std::string_view service, std::string_view account) override;

  void set_failures(Failures failures);
  // The secret stored for (service, account), if any.
  std::optional<std::string> secret(std::string_view service, std::string_view account);
  void put(std::string_view service, std::string_view account, std::string secret);
  std::size_t item_count();

 private:
  friend class InMemoryEntry;
  std::mutex mutex_;
  Failures failures_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace platform::keychain
