#include "app/cell/cell_backup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "app/cell/supervisor_port.h"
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

}  // namespace

static constexpr auto kBackupStatusRecord =
    json_fields::record(json_fields::Field{"configured", &HostedBackupStatus::configured},
                        json_fields::Field{"state", &HostedBackupStatus::state},
                        json_fields::Field{"backupId", &HostedBackupStatus::backupId},
                        json_fields::Field{"sizeBytes", &HostedBackupStatus::sizeBytes},
                        json_fields::Field{"ciphertextDigest", &HostedBackupStatus::ciphertextDigest},
                        json_fields::Field{"verifiedAt", &HostedBackupStatus::verifiedAt},
                        json_fields::Field{"detail", &HostedBackupStatus::detail});

nlohmann::ordered_json to_json(const HostedBackupStatus& s) { return json_fields::write(s, kBackupStatusRecord); }

Result<HostedBackupStatus> status_from_text(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail(parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return fail(json_text::type_error(v, "struct HostedBackupStatus"));
  HostedBackupStatus s;
  for (const char* key : {"configured", "state", "detail"})
    if (!v.contains(key)) return fail(fmt::format("missing field `{}`", key));
  auto configured = json_text::as_bool(v["configured"]);
  if (!configured) return fail(configured.error());
  s.configured = *configured;
  auto state = json_text::as_string(v["state"]);
  if (!state) return fail(state.error());
  s.state = std::move(*state);
  auto detail = json_text::as_string(v["detail"]);
  if (!detail) return fail(detail.error());
  s.detail = std::move(*detail);
  auto backup_id = json_text::member<std::string>(v, "backupId", true);
  if (!backup_id) return fail(backup_id.error());
  s.backupId = *backup_id;
  auto size = json_text::member<std::uint64_t>(v, "sizeBytes", true);
  if (!size) return fail(size.error());
  s.sizeBytes = *size;
  auto digest = json_text::member<std::string>(v, "ciphertextDigest", true);
  if (!digest) return fail(digest.error());
  s.ciphertextDigest = *digest;
  auto verified = json_text::member<std::uint64_t>(v, "verifiedAt", true);
  if (!verified) return fail(verified.error());
  s.verifiedAt = *verified;
  return s;
}

std::mutex& BACKUP_LOCK() {
  static std::mutex lock;
  return lock;
}

Result<std::filesystem::path> backup_root() {
  auto root = supervisor_port::current()->cell_root();
  if (!root) return fail(root.error());
  const auto folder = *root / "backups";
  // Staged ciphertext and the status go in here: a link would send them, and the mode change,
  // wherever it points.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(fmt::format("refusing symbolic-link Cell directory {}", folder.string()));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create Customer Cell backup directory: {}", files::error_text(ec)));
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
  const std::string_view trimmed = text::trim(code);
  if (trimmed.size() < kRecoveryPrefix.size() || !trimmed.starts_with(kRecoveryPrefix))
    return fail("Recovery code must start with VANTOR1-");
  const std::string_view body = trimmed.substr(kRecoveryPrefix.size());
  auto bytes = crypto::base64url_decode(body);
  if (!bytes) return fail("Customer Cell recovery code is invalid");
  if (bytes->size() != 32) return fail("Customer Cell recovery code has the wrong length");
  if (crypto::base64url(*bytes) != body) return fail("Customer Cell recovery code is not canonical");
  return std::move(*bytes);
}

std::uint64_t now() {
  const auto since = clocks::current().now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace cell_backup
