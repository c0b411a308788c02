#pragma once
// The user's credential store, addressed as generic-password items by service and account.
// The system's store is the platform's own (Linux: app/platform/linux/linux_keychain.h). There is
// deliberately no file fallback: without the system's store every operation fails with its error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/build_constants.h"
#include "common/result.h"
#include "common/seam.h"

namespace platform::keychain {

// The application keeps its items under its own identity.
inline constexpr std::string_view kService = build_constants::kBundleId;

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

// The system's credential store.
Store& system_store();

// The store in force: the system's unless a test installed another.
Store& store();

// Opens an item of this application's service.
Result<std::unique_ptr<Entry>> open(std::string_view account);

// Test seam: `replacement` is the store in force while alive. It must outlive the override.
class ScopedStore : seam::Scoped<Store*> {
 public:
  explicit ScopedStore(Store& replacement);
};

}  // namespace platform::keychain
