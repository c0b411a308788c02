#pragma once
// The one place that talks to the keychain: a small credentials record and raw secret text,
// both stored under a caller-chosen account of this application's service.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/seam.h"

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

// A peer's words as a message repeats them: text::excerpt with the host key's private part (what
// follows the public host id and its ".") and the sign-in sessions of this process withheld
// (text::excerpt_withholding: whole or by any long run of one), so that a peer that echoes one
// back (the host service reads the key) never puts it in front of the owner, while the host id it
// names stays. The keys are every one the program can still find: the stored one, those in a
// settings file it refuses and in the refused files set aside beside it (a piece of one that the
// file ends inside only once it is a run long), and those it has seen stored before.
std::string peer_text(std::string_view text);
// A peer's refusal as a message repeats it, cut to `max_chars` characters where its protocol says
// (text::refusal_cut), with the same secrets withheld.
std::string peer_refusal(std::string_view text, std::size_t max_chars);
// A message about a peer's reply that quotes what the reply held (a typed reader's "invalid type:
// string …", "duplicate field `…`"), with the same secrets withheld and nothing cut.
std::string peer_error(std::string_view text);

// The sign-in session tokens peer_text withholds. The program's entry installs the coordinator
// client's lookup; until then (and by default) there are none.
using SessionTokens = std::function<std::vector<std::string>()>;
// Installs `lookup` (an empty function restores the default) and returns the previous one.
SessionTokens set_session_tokens(SessionTokens lookup);

// Test seam: `lookup` answers while alive.
class ScopedSessionTokens : seam::Scoped<SessionTokens> {
 public:
  explicit ScopedSessionTokens(SessionTokens lookup);
};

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
