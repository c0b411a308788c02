#pragma once
// The user's credential store, addressed as generic-password items by service and account.
// On Linux the store is the Secret Service (libsecret); there is deliberately no file fallback:
// without a Secret Service every operation fails with the store's own error text.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/seam.h"

namespace platform::keychain {

inline constexpr std::string_view kService = "ai.vantorhq.quorlhost";

// One opened (service, account) address. A missing item is a value (nullopt / false),
// never an error, so callers can tell "nothing stored" from "the store failed"; an item that
// exists but stays locked is a failure.
class Entry {
 public:
  virtual ~Entry() = default;
  virtual Result<std::optional<std::string>> read() = 0;
  // Replaces the secret of an existing item in place, or adds the item.
  virtual Status set(std::string_view secret) = 0;
  // true when an item was deleted, false when there was none.
  virtual Result<bool> remove() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::unique_ptr<Entry>> open(std::string_view service, std::string_view account) = 0;
};

// The Secret Service store.
class SecretServiceStore final : public Store {
 public:
  Result<std::unique_ptr<Entry>> open(std::string_view service, std::string_view account) override;
};

// The store in force: the Secret Service unless a test installed another.
Store& store();

// Opens an item of this application's service.
Result<std::unique_ptr<Entry>> open(std::string_view account);

// Test seam: `replacement` is the store in force while alive. It must outlive the override.
class ScopedStore : seam::Scoped<Store*> {
 public:
  explicit ScopedStore(Store& replacement);
};

// Test double: items in memory, with failures a test can switch on per operation.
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
