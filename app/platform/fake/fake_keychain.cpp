/*
 * Keeps secrets in a map keyed by service and account, and hands out entries that read, write and
 * erase there. An entry holds only its key and a reference to the store, so two entries for the
 * same pair see the same item, and the store must outlive them. Each operation locks the store's
 * mutex, and a configured failure is returned before the map is touched.
 */
#include "app/platform/fake/fake_keychain.h"

namespace platform::keychain {

class InMemoryEntry final : public Entry {
 public:
  InMemoryEntry(InMemoryStore& store, std::string service, std::string account)
      : store_(store), key_(std::move(service), std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    std::lock_guard lock(store_.mutex_);
    if (store_.failures_.read) return fail(*store_.failures_.read);
    auto it = store_.items_.find(key_);
    // A missing item is a success holding an empty optional, which keeps it apart from a failed
    // read.
    if (it == store_.items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  Status set(std::string_view secret) override {
    std::lock_guard lock(store_.mutex_);
    if (store_.failures_.set) return fail(*store_.failures_.set);
    store_.items_[key_] = std::string(secret);
    return {};
  }

  Result<bool> remove() override {
    std::lock_guard lock(store_.mutex_);
    if (store_.failures_.remove) return fail(*store_.failures_.remove);
    // False when there was nothing to erase; that is not a failure.
    return store_.items_.erase(key_) > 0;
  }

 private:
  InMemoryStore& store_;
  std::pair<std::string, std::string> key_;
};

Result<std::unique_ptr<Entry>> InMemoryStore::open(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failures_.open) return fail(*failures_.open);
  return std::unique_ptr<Entry>(new InMemoryEntry(*this, std::string(service), std::string(account)));
}

// Replaces the whole set, so a field left empty switches that failure off again. Entries already
// open follow the change, since they look here on each call.
void InMemoryStore::set_failures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

std::optional<std::string> InMemoryStore::secret(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Bypasses the configured failures, so a test can seed items while `set` is made to fail.
void InMemoryStore::put(std::string_view service, std::string_view account, std::string secret) {
  std::lock_guard lock(mutex_);
  items_[{std::string(service), std::string(account)}] = std::move(secret);
}

std::size_t InMemoryStore::item_count() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace platform::keychain
