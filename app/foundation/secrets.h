#pragma once
// The one place that talks to the keychain: a small credentials record and raw secret text,
// both stored under a caller-chosen account of this application's service.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace secrets {

struct StoredCreds {
  std::optional<std::string> bearer_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  bool operator==(const StoredCreds&) const = default;
};

// One compact object with only the present fields, in declaration order ("{}" when none).
std::string to_json(const StoredCreds& creds);
// Absent and null keys are both "not present"; unknown keys are ignored; a repeated key fails
// with "duplicate field `{}`". Messages never quote the text, which is a secret.
Result<StoredCreds> from_json(std::string_view text);

namespace backend {

// nullopt: no item for the account.
Result<std::optional<StoredCreds>> load(std::string_view account);
Status save(std::string_view account, const StoredCreds& creds);
// A missing item is success.
Status forget(std::string_view account);
Result<std::optional<std::string>> load_secret(std::string_view account);
Status save_secret(std::string_view account, std::string_view secret);

}  // namespace backend
}  // namespace secrets
