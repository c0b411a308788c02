#include "app/foundation/secrets.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/foundation/host_config.h"
#include "app/platform/keychain.h"
#include "common/json.h"
#include "common/text.h"

namespace secrets {
namespace {

Result<std::optional<std::string>> read_entry(std::string_view account) {
  auto entry = platform::keychain::open(account);
  if (!entry) return fail(fmt::format("keychain entry: {}", entry.error()));
  auto secret = (*entry)->read();
  if (!secret) return fail(fmt::format("keychain load: {}", secret.error()));
  return *secret;
}

Status write_entry(std::string_view account, std::string_view secret) {
  auto entry = platform::keychain::open(account);
  if (!entry) return fail(fmt::format("keychain entry: {}", entry.error()));
  if (auto set = (*entry)->set(secret); !set) return fail(fmt::format("keychain save: {}", set.error()));
  return {};
}

seam::Slot<SessionTokens>& tokens_slot() {
  // Never destroyed: threads may still word a message while the process exits.
  static auto& slot = *new seam::Slot<SessionTokens>;
  return slot;
}

}  // namespace

namespace {

// What no message may repeat: the stored host key and the sign-in sessions of this process.
std::vector<std::string> withheld_secrets() {
  std::vector<std::string> withheld;
  // The key as stored, whatever its form: that is what the host service reads and may echo.
  const auto settings = host_config::read_obj_at(host_config::config_path());
  if (auto key = json_text::string_member(settings, "api_key")) withheld.push_back(std::move(*key));
  if (const auto tokens = tokens_slot().get()) {
    for (auto& token : tokens()) withheld.push_back(std::move(token));
  }
  return withheld;
}

}  // namespace

std::string peer_text(std::string_view text) { return text::excerpt_withholding(text, withheld_secrets()); }

std::string peer_refusal(std::string_view text, std::size_t max_chars) {
  return text::refusal_withholding(text, withheld_secrets(), max_chars);
}

SessionTokens set_session_tokens(SessionTokens lookup) { return tokens_slot().exchange(std::move(lookup)); }

ScopedSessionTokens::ScopedSessionTokens(SessionTokens lookup) : Scoped(tokens_slot(), std::move(lookup)) {}

std::string to_json(const StoredCreds& creds) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (creds.bearer_token) object["bearer_token"] = *creds.bearer_token;
  if (creds.client_id) object["client_id"] = *creds.client_id;
  if (creds.client_secret) object["client_secret"] = *creds.client_secret;
  return json_text::to_compact(object);
}

Result<StoredCreds> from_json(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected struct StoredCreds");
  StoredCreds creds;
  const struct {
    const char* key;
    std::optional<std::string> StoredCreds::*field;
  } fields[] = {{"bearer_token", &StoredCreds::bearer_token},
                {"client_id", &StoredCreds::client_id},
                {"client_secret", &StoredCreds::client_secret}};
  for (const auto& f : fields) {
    auto value = json_text::member<std::string>(*parsed, f.key, /*null_is_absent=*/true);
    // Not the reader's own wording: that would quote the value, which is a secret.
    if (!value) return fail(fmt::format("invalid type for `{}`: expected a string or null", f.key));
    creds.*f.field = std::move(*value);
  }
  return creds;
}

namespace backend {

Result<std::optional<StoredCreds>> load(std::string_view account) {
  auto secret = read_entry(account);
  if (!secret) return fail(secret.error());
  if (!*secret) return std::optional<StoredCreds>();
  auto creds = from_json(**secret);
  if (!creds) return fail(creds.error());
  return std::optional<StoredCreds>(std::move(*creds));
}

Status save(std::string_view account, const StoredCreds& creds) { return write_entry(account, to_json(creds)); }

Status forget(std::string_view account) {
  auto entry = platform::keychain::open(account);
  if (!entry) return fail(fmt::format("keychain entry: {}", entry.error()));
  if (auto removed = (*entry)->remove(); !removed) return fail(fmt::format("keychain forget: {}", removed.error()));
  return {};
}

Result<std::optional<std::string>> load_secret(std::string_view account) { return read_entry(account); }

Status save_secret(std::string_view account, std::string_view secret) { return write_entry(account, secret); }

}  // namespace backend
}  // namespace secrets
