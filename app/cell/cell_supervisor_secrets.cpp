// The Customer Cell's secrets: one record per Cell in the application's keychain service.
#include <mutex>

#include <fmt/format.h>

#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_internal.h"
#include "app/foundation/secrets.h"
#include "common/crypto.h"
#include "common/json.h"

namespace cell_supervisor {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Every read-modify-write of a record (the lazy federation and backup keys) holds this lock, so
// that two threads of this process never each store a key of their own and lose one: a backup
// root key that another save overwrote would no longer open the backups.
std::recursive_mutex& record_lock() {
  // Recursive because ensure_backup_root_key() holds it while calling read_secrets(), which locks
  // again; a plain mutex would deadlock there.
  static std::recursive_mutex lock;
  return lock;
}

// Accepts 32 to 16384 bytes without a NUL; a value of 31 bytes is refused, and so is an empty one.
// The federation key made in read_secrets() passes, as 32 random bytes take at least 43 base64url
// characters.
bool complete_value(const std::string& value) {
  return value.size() >= 32 && value.size() <= 16384 && value.find('\0') == std::string::npos;
}

}  // namespace

// Load, save and forget all build the account name here; a change of format would leave existing
// records unfound.
std::string secret_account(std::string_view cell_id) { return fmt::format("customer-cell:{}", cell_id); }

// Writes all seven members, empty ones included. An empty backupRootKey means that none has been
// made yet.
Result<std::string> secrets_to_json(const CellSupervisorSecrets& s) {
  ordered_json o = ordered_json::object();
  o["identityPrivateKey"] = s.identityPrivateKey;
  o["migrationPrivateKey"] = s.migrationPrivateKey;
  o["federationPrivateKey"] = s.federationPrivateKey;
  o["dataHomeKey"] = s.dataHomeKey;
  o["coordinatorSecretsKey"] = s.coordinatorSecretsKey;
  o["managementToken"] = s.managementToken;
  o["backupRootKey"] = s.backupRootKey;
  return json_text::to_compact(o);
}

// Checks the shape of the record but not the length of its values; validate_secrets() does that.
Result<CellSupervisorSecrets> secrets_from_json(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected struct CellSupervisorSecrets");
  const detail::Members m{*parsed, /*quote_values=*/false};
  CellSupervisorSecrets s;
  Status step;
  // These two keys may be absent and then stay empty, which is what makes read_secrets() and
  // ensure_backup_root_key() create them. A key that is present must still read as text.
  const auto optional_text = [&](std::string_view key, std::string& out) -> Status {
    if (!m.find(key)) return {};
    return m.text(key, out);
  };
  // The chain stops at the first member that fails, and step then holds that member's error.
  if (!(step = m.text("identityPrivateKey", s.identityPrivateKey)) ||
      !(step = m.text("migrationPrivateKey", s.migrationPrivateKey)) ||
      !(step = optional_text("federationPrivateKey", s.federationPrivateKey)) ||
      !(step = m.text("dataHomeKey", s.dataHomeKey)) ||
      !(step = m.text("coordinatorSecretsKey", s.coordinatorSecretsKey)) ||
      !(step = m.text("managementToken", s.managementToken)) ||
      !(step = optional_text("backupRootKey", s.backupRootKey)))
    return fail(step.error());
  return s;
}

// backupRootKey is left out because it is created on first demand. The federation key is included,
// so a record without one must be completed before it comes here.
Status validate_secrets(const CellSupervisorSecrets& s) {
  for (const std::string* value : {&s.identityPrivateKey, &s.migrationPrivateKey, &s.federationPrivateKey,
                                   &s.dataHomeKey, &s.coordinatorSecretsKey, &s.managementToken})
    if (!complete_value(*value)) return fail("Customer Cell bootstrap secrets are incomplete");
  return {};
}

// Despite its name this may write: a record without a federation key gets one, which is stored
// before the caller sees it. A missing record is an error and is not created here.
Result<CellSupervisorSecrets> read_secrets(std::string_view cell_id) {
  std::lock_guard hold(record_lock());
  auto stored = load_secret_value(cell_id);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("Customer Cell identity is missing from local secure storage");
  auto record = secrets_from_json(**stored);
  if (!record) return fail(fmt::format("parse Customer Cell identity: {}", record.error()));
  if (record->federationPrivateKey.empty()) {
    record->federationPrivateKey = "base64url:" + crypto::base64url(crypto::random_bytes(32));
    auto text = secrets_to_json(*record);
    if (!text) return fail(fmt::format("serialize Customer Cell federation key: {}", text.error()));
    // A key that could not be stored is not handed out; otherwise the next read would make a
    // different one.
    if (auto saved = save_secret_value(cell_id, *text); !saved) return fail(saved.error());
  }
  // Comes after the key is filled in, since an empty federation key would fail the check.
  if (auto valid = validate_secrets(*record); !valid) return fail(valid.error());
  return record;
}

// Returns the stored key, or makes and stores one on the first call. The lock spans the read and
// the save, so a second thread finds the first one's key.
Result<std::string> ensure_backup_root_key(std::string_view cell_id) {
  std::lock_guard hold(record_lock());
  auto record = read_secrets(cell_id);
  if (!record) return fail(record.error());
  // An existing key is returned untouched.
  if (!record->backupRootKey.empty()) return record->backupRootKey;
  record->backupRootKey = crypto::base64url(crypto::random_bytes(32));
  auto text = secrets_to_json(*record);
  if (!text) return fail(fmt::format("serialize Customer Cell recovery key: {}", text.error()));
  if (auto saved = save_secret_value(cell_id, *text); !saved) return fail(saved.error());
  return record->backupRootKey;
}

// Replaces the whole record without reading the old one, so a backupRootKey that is empty in
// secrets overwrites a stored one. A caller that may need to undo this must load the old text
// first and give it to restore_secret().
Status save_bootstrap_secrets(std::string_view cell_id, const CellSupervisorSecrets& secrets) {
  // The identifier becomes part of the account name, so it is checked before anything is stored.
  if (!detail::valid_cell_id(cell_id)) return fail("Customer Cell identifier is invalid");
  if (auto valid = validate_secrets(secrets); !valid) return valid;
  auto text = secrets_to_json(secrets);
  if (!text) return fail(fmt::format("serialize Customer Cell secrets: {}", text.error()));
  std::lock_guard hold(record_lock());
  return save_secret_value(cell_id, *text);
}

// An empty optional means that no record exists, while an error means that the lookup failed;
// read_secrets() reports the two differently.
Result<std::optional<std::string>> load_secret_value(std::string_view cell_id) {
  return secrets::backend::load_secret(secret_account(cell_id));
}

// Takes no lock itself; the callers in this code hold record_lock() around it.
Status save_secret_value(std::string_view cell_id, std::string_view value) {
  return secrets::backend::save_secret(secret_account(cell_id), value);
}

Status forget_secret_value(std::string_view cell_id) { return secrets::backend::forget(secret_account(cell_id)); }

// The undo step for a failed change: no previous text means that there was no record, so the new
// one is removed. Results are dropped because the caller is already handling a failure.
void restore_secret(std::string_view cell_id, const std::optional<std::string>& previous) {
  std::lock_guard hold(record_lock());
  if (previous)
    (void)save_secret_value(cell_id, *previous);
  else
    (void)forget_secret_value(cell_id);
}

}  // namespace cell_supervisor
