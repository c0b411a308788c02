/*
 * Resolves the store on each call through one replaceable slot, so `open` follows a test's
 * override too.
 */
#include "app/platform/keychain.h"

namespace platform::keychain {
namespace {

// Null: the system's store.
seam::Slot<Store*>& store_override() {
  // Built on first use, so static initialisers elsewhere can call in safely.
  static seam::Slot<Store*> slot(nullptr);
  return slot;
}

}  // namespace

Store& store() {
  Store* replacement = store_override().get();
  // With a replacement in force, `system_store()` is never called.
  return replacement != nullptr ? *replacement : system_store();
}

Result<std::unique_ptr<Entry>> open(std::string_view account) { return store().open(kService, account); }

ScopedStore::ScopedStore(Store& replacement) : Scoped(store_override(), &replacement) {}

}  // namespace platform::keychain
