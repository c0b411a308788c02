#include "app/foundation/secrets.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "app/foundation/host_config.h"
#include "app/platform/keychain.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/thread.h"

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

constexpr std::string_view kKeyMember = "\"api_key\"";

// What of a host key no message may repeat: what follows its first "." (before it stands the host
// id, which is public), or, for a text of no such form, all of it.
std::string_view private_part(std::string_view key) {
  const auto dot = key.find('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// Every "api_key" text in bytes that may not parse (a damaged file, one cut short): what stands
// between its quotes, escapes read where they can be. A text the file ends inside counts only when
// its private part is already a run of the withholding long: a shorter piece is no secret, and
// would only withhold its few characters wherever a message has them.
void keys_in(std::string_view bytes, std::vector<std::string>& keys) {
  for (auto at = bytes.find(kKeyMember); at != std::string_view::npos; at = bytes.find(kKeyMember, at + 1)) {
    std::size_t i = at + kKeyMember.size();
    const auto blank = [&] {
      while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
    };
    blank();
    if (i >= bytes.size() || bytes[i] != ':') continue;
    ++i;
    blank();
    if (i >= bytes.size() || bytes[i] != '"') continue;
    const std::size_t begin = ++i;
    while (i < bytes.size() && bytes[i] != '"') i += bytes[i] == '\\' ? 2 : 1;
    const std::string_view raw = bytes.substr(begin, std::min(i, bytes.size()) - begin);
    auto decoded = json_text::parse(fmt::format("\"{}\"", raw));
    std::string key = decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(raw);
    const bool cut = i >= bytes.size();
    if (cut && (key.find('.') == std::string::npos || private_part(key).size() < text::kWithheldRun)) continue;
    keys.push_back(std::move(key));
  }
}

// The first files::kRecordLimit bytes of a regular file, never through a link: where a refused
// settings file (one too large among them) still holds its key, which the writer puts first.
std::string head_of(const std::filesystem::path& path) {
  const fd::Owned file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), files::kRecordLimit), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The keys this process has seen stored: the host service may still hold one, and its
// registration may still be live, after the file that held it was damaged or set aside.
threads::Guarded<std::vector<std::string>>& seen_keys() {
  static auto& seen = *new threads::Guarded<std::vector<std::string>>;
  return seen;
}
void forget_seen_keys() {
  seen_keys().with([](std::vector<std::string>& seen) { seen.clear(); });
}
const seam::RegisterReset registered_reset(&forget_seen_keys);

// Every host key the program can still find: the stored one, those in a refused settings file
// and in the refused files set aside beside it, and those seen before.
std::vector<std::string> stored_keys() {
  std::vector<std::string> keys;
  const auto path = host_config::config_path();
  // The key as stored, whatever its form: that is what the host service reads and may echo.
  if (auto key = json_text::string_member(host_config::read_obj_at(path), "api_key")) {
    keys.push_back(std::move(*key));
  } else {
    keys_in(head_of(path), keys);
  }
  const std::string aside = path.filename().string() + ".refused-";
  if (const fd::Owned dir(::open(path.parent_path().c_str(), files::kDirFlags)); dir) {
    for (const auto& name : files::list_names(dir.get()).names) {
      if (!name.starts_with(aside)) continue;
      keys_in(head_of(path.parent_path() / name), keys);
    }
  }
  return seen_keys().with([&](std::vector<std::string>& seen) {
    for (const auto& key : keys) {
      if (!key.empty() && std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
    }
    return seen;
  });
}

// What no message may repeat: the private part of each host key, so that it is withheld however
// the peer writes the prefix, and never the public host id before it; and the sign-in sessions of
// this process.
std::vector<std::string> withheld_secrets() {
  std::vector<std::string> withheld;
  for (const auto& key : stored_keys()) withheld.emplace_back(private_part(key));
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

std::string peer_error(std::string_view text) {
  const std::string valid = text::utf8_lossy(text);
  return text::refusal_withholding(valid, withheld_secrets(), text::char_count(valid));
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
