/*
 * Stores the last hosted backup's record as a JSON file in the Cell's private backups folder, and
 * turns the Cell's backup root key into a recovery code and back. Saving and loading both find the
 * file through status_path, which goes through backup_root, so even reading the status creates the
 * folder and resets its mode. save_status names the step that failed, while current_status answers
 * any failure with a default record. recovery_code and decode_recovery_code are the two ends of
 * one format: the prefix, then the key in base64url.
 */
#include "app/cell/cell_backup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "app/cell/supervisor_port.h"
#include "app/foundation/lock_order.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace cell_backup {
namespace {

using nlohmann::json;

constexpr std::string_view kStatusFile = "hosted-backup-status.json";

using json_fields::Absent;
using json_fields::Field;

// Absent values are written as null, and read as none.
constexpr auto kStatus = json_fields::record<HostedBackupStatus>(
    "HostedBackupStatus", json_fields::Form::object, Field{"configured", &HostedBackupStatus::configured},
    Field{"state", &HostedBackupStatus::state}, Field{"backupId", &HostedBackupStatus::backupId, Absent::kept},
    Field{"sizeBytes", &HostedBackupStatus::sizeBytes, Absent::kept},
    Field{"ciphertextDigest", &HostedBackupStatus::ciphertextDigest, Absent::kept},
    Field{"verifiedAt", &HostedBackupStatus::verifiedAt, Absent::kept}, Field{"detail", &HostedBackupStatus::detail});

}  // namespace

nlohmann::ordered_json to_json(const HostedBackupStatus& s) { return json_fields::write(s, kStatus); }

Result<HostedBackupStatus> status_from_text(std::string_view text) { return json_fields::parse(text, kStatus); }

// The static is built once, on the first call, so every caller gets the same mutex.
threads::RankedMutex& backup_lock() {
  static threads::RankedMutex lock(lock_order::kCellBackup);
  return lock;
}

Result<std::filesystem::path> backup_root() {
  auto root = supervisor_port::current()->cell_root();
  if (!root) return fail(root.error());
  const auto folder = *root / "backups";
  // Staged ciphertext and the status go in here: a link would send them, and the mode change,
  // wherever it points.
  struct stat st {};
  // lstat looks at the link itself where stat would follow it. When nothing exists yet lstat
  // fails, and the folder is created below.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(fmt::format("refusing symbolic-link Cell directory {}", folder.string()));
  std::error_code ec;
  files::create_private_directories(folder, ec);
  if (ec) return fail(fmt::format("create Customer Cell backup directory: {}", files::error_text(ec)));
  // The mode is set through the open descriptor, so it lands on the folder that was opened. This
  // also narrows a folder that existed before with a wider mode.
  fd::Owned opened(::open(folder.c_str(), files::kDirFlags));
  if (!opened || ::fchmod(opened.get(), 0700) != 0)
    return fail(fmt::format("protect Customer Cell backup directory: {}", files::error_text(errno)));
  return folder;
}

Result<std::filesystem::path> status_path() {
  auto root = backup_root();
  if (!root) return fail(root.error());
  return *root / kStatusFile;
}

Status save_status(const HostedBackupStatus& status) {
  std::string bytes;
  // The JSON library throws on text it cannot encode, such as invalid UTF-8; here that becomes an
  // ordinary error before any file is touched.
  try {
    bytes = json_text::to_pretty(to_json(status)) + "\n";
  } catch (const std::exception& e) {
    return fail(fmt::format("serialize backup status: {}", e.what()));
  }
  auto path = status_path();
  if (!path) return fail(path.error());
  if (!path->has_parent_path()) return fail("backup status has no parent");
  // The folder was made private just now; the writer needs only to stage, sync and rename.
  auto written = files::write_atomic(*path, bytes, {.parent = files::AtomicOptions::Parent::MustExist});
  if (written) return {};
  const auto cause = files::error_text(written.error().error);
  // Several steps share one wording: a failed Chmod, for example, reads "stage backup status:
  // ...". The return after the switch covers a step outside these cases.
  switch (written.error().step) {
    case files::Step::Mkdir:
    case files::Step::Chmod:
    case files::Step::Stage: return fail(fmt::format("stage backup status: {}", cause));
    case files::Step::Write: return fail(fmt::format("write backup status: {}", cause));
    case files::Step::Sync:
    case files::Step::Close: return fail(fmt::format("sync backup status: {}", cause));
    case files::Step::Commit: return fail(fmt::format("commit backup status: {}", cause));
  }
  return fail(fmt::format("write backup status: {}", cause));
}

// A missing folder, an unreadable file and a damaged record all give configured = false and state
// "not_configured", so callers cannot tell them apart.
HostedBackupStatus current_status() {
  auto path = status_path();
  if (!path) return {};
  auto text = files::read_file(*path);
  if (!text) return {};
  auto status = status_from_text(*text);
  if (!status) return {};
  return std::move(*status);
}

Result<std::string> recovery_code() {
  auto supervisor = supervisor_port::current();
  auto management = supervisor->local_management();
  if (!management) return fail(management.error());
  // The stored key text is passed on as it is; its decoding and length are checked in
  // recovery_key_bytes and decode_recovery_code.
  auto key = supervisor->ensure_backup_root_key(management->cell_id);
  if (!key) return fail(key.error());
  return std::string(kRecoveryPrefix) + *key;
}

Result<std::string> recovery_key_bytes(const std::string& cell_id) {
  auto key = supervisor_port::current()->ensure_backup_root_key(cell_id);
  if (!key) return fail(key.error());
  auto bytes = crypto::base64url_decode(*key);
  if (!bytes) return fail("Customer Cell recovery key is invalid");
  if (bytes->size() != 32) return fail("Customer Cell recovery key has the wrong length");
  return std::move(*bytes);
}

Result<std::string> decode_recovery_code(std::string_view code) {
  // Only surrounding blanks are forgiven; the prefix must match in exact case.
  const std::string_view trimmed = text::trim(code);
  if (trimmed.size() < kRecoveryPrefix.size() || !trimmed.starts_with(kRecoveryPrefix))
    return fail("Recovery code must start with VANTOR1-");
  const std::string_view body = trimmed.substr(kRecoveryPrefix.size());
  auto bytes = crypto::base64url_decode(body);
  if (!bytes) return fail("Customer Cell recovery code is invalid");
  if (bytes->size() != 32) return fail("Customer Cell recovery code has the wrong length");
  // 43 base64url characters carry 258 bits, two more than 32 bytes need, so several last
  // characters could stand for the same key. Encoding again and comparing leaves one accepted
  // spelling per key.
  if (crypto::base64url(*bytes) != body) return fail("Customer Cell recovery code is not canonical");
  return std::move(*bytes);
}

std::uint64_t now() {
  const auto since = clocks::current().now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time, so it is caught first. Fractions
  // are cut: 1.9 seconds gives 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace cell_backup
