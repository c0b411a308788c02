#pragma once
// Hosted backups of the Customer Cell: the record of the last verified backup, the private
// backups folder, and the owner's recovery code, which is the Cell's backup root key as text.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "common/ranked_mutex.h"
#include "common/result.h"

namespace cell_backup {

struct HostedBackupStatus {
  bool configured = false;
  std::string state = "not_configured";
  std::optional<std::string> backupId;
  std::optional<std::uint64_t> sizeBytes;
  std::optional<std::string> ciphertextDigest;
  std::optional<std::uint64_t> verifiedAt;
  std::string detail;
  bool operator==(const HostedBackupStatus&) const = default;
};

// Keys in the record's order, absent values as null.
nlohmann::ordered_json to_json(const HostedBackupStatus& status);
Result<HostedBackupStatus> status_from_text(std::string_view text);

// Serialises hosted backup creation. Its place among the program's locks:
// app/foundation/lock_order.h.
threads::RankedMutex& backup_lock();

// `<Cell root>/backups`, created and set to 0700 on every call.
Result<std::filesystem::path> backup_root();
Result<std::filesystem::path> status_path();
Status save_status(const HostedBackupStatus& status);
// The stored status, or the default one; never fails.
HostedBackupStatus current_status();

inline constexpr std::string_view kRecoveryPrefix = "VANTOR1-";
// "VANTOR1-" and the stored backup root key of the local Cell (made first when there is none).
Result<std::string> recovery_code();
// The 32 bytes of the backup root key of that Cell (made first when there is none).
Result<std::string> recovery_key_bytes(const std::string& cell_id);
// The 32 bytes of a recovery code as the owner typed it.
Result<std::string> decode_recovery_code(std::string_view code);

// ---- Hosted backups -------------------------------------------------------------------------

struct HostedBackupDescriptor {
  std::string backupId;
  std::string cellId;
  std::uint64_t generation = 0;
  std::string state;
  std::uint64_t sizeBytes = 0;
  std::string ciphertextDigest;
  nlohmann::json createdAt;   // a number as the coordinator wrote it
  nlohmann::json verifiedAt;  // a number, or null
};
nlohmann::ordered_json to_json(const HostedBackupDescriptor& backup);
// The verified entries of a list reply, in its order.
Result<std::vector<HostedBackupDescriptor>> verified_backups_from_text(std::string_view text);

struct PreparedBackup {
  std::string backupId;
  std::string uploadUrl;
  std::map<std::string, std::string> uploadHeaders;
};
Result<PreparedBackup> prepared_backup_from_text(std::string_view text);

// What the upload of a backup may wait: for its connection, and for the next byte to go out.
inline constexpr std::chrono::seconds kUploadConnectLimit{20};
inline constexpr std::chrono::seconds kUploadIdleLimit{120};
// cell_backup_create_hosted in all, from its start: the local Cell's export, the preparation, the
// upload's waits (its moving bytes do not count) and the verification, each at its own limit.
inline constexpr std::chrono::seconds kCreateHostedLimit = coordinator::kCommandLimit + coordinator::kCommandLimit +
                                                           kUploadConnectLimit + kUploadIdleLimit +
                                                           coordinator::kCommandLimit;

// Exports the local Cell's encrypted backup into a private staged file, uploads it where the
// coordinator says and records it once the coordinator verified it. Under backup_lock(). What it
// answers is that record: a verified backup, with its id and the time of the verification.
Result<HostedBackupStatus> create_hosted();
Result<std::vector<HostedBackupDescriptor>> list_hosted();

// The command cell_backup_restore_hosted: checks the backup id and the recovery code, then the
// recovery of the Cell on this Mac; the hosting summary at the end.
Result<nlohmann::ordered_json> recover_hosted(const std::string& backup_id, const std::string& recovery_code);

// Unix seconds; 0 before 1970.
std::uint64_t now();

}  // namespace cell_backup
