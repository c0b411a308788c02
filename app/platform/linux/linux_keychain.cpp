#include "app/platform/linux/linux_keychain.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace platform::keychain {
namespace {

// Items match by service and account alone, like generic passwords; the schema name is only a label.
const SecretSchema* schema() {
  static const SecretSchema s = {"ai.vantorhq.quorlhost.GenericPassword",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

constexpr const char* kLocked = "the keychain item is locked";

std::string take_error(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown Secret Service error";
  if (error != nullptr) g_error_free(error);
  return message;
}

class SecretServiceEntry final : public Entry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                account_.c_str(), nullptr);
    if (error != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return fail(take_error(error));
    }
    if (secret == nullptr) {
      // A locked item whose unlock prompt was dismissed also reads as nothing: only an address
      // without any item is missing.
      if (auto locked = item_remains(); !locked || *locked) return fail(locked ? kLocked : locked.error());
      return std::optional<std::string>();
    }
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Status set(std::string_view secret) override {
    // The Secret Service replaces an item whose attributes match, so this updates in place.
    const std::string value(secret);
    const std::string label = fmt::format("{} ({})", service_, account_);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                                   "service", service_.c_str(), "account", account_.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error));
    if (!stored) return fail("the Secret Service did not store the item");
    return {};
  }

  Result<bool> remove() override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                        "account", account_.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error));
    // Locked items are passed over without an error; one that is still there was not forgotten.
    if (auto locked = item_remains(); !locked || *locked) return fail(locked ? kLocked : locked.error());
    return removed != FALSE;
  }

 private:
  // Whether any item of this address exists, locked ones included (listing unlocks nothing).
  Result<bool> item_remains() {
    GError* error = nullptr;
    GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               service_.c_str(), "account", account_.c_str(), nullptr);
    if (error != nullptr) {
      g_list_free_full(found, g_object_unref);
      return fail(take_error(error));
    }
    const bool any = found != nullptr;
    g_list_free_full(found, g_object_unref);
    return any;
  }

  std::string service_, account_;
};

}  // namespace

Result<std::unique_ptr<Entry>> SecretServiceStore::open(std::string_view service, std::string_view account) {
  // Opening reaches the service, so a machine without one fails here with the service's error.
  GError* error = nullptr;
  SecretService* service_proxy = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service_proxy == nullptr) return fail(take_error(error));
  g_object_unref(service_proxy);
  return std::unique_ptr<Entry>(new SecretServiceEntry(std::string(service), std::string(account)));
}

Store& system_store() {
  static SecretServiceStore secret_service;
  return secret_service;
}

}  // namespace platform::keychain
