#pragma once
// The update of the host service from the release shipped in the application, at every start and
// on the owner's retry, and the record of its last failure that the interface shows until an
// update succeeds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/host_service/daemon_install.h"
#include "common/ranked_mutex.h"
#include "common/result.h"

// ---- Update-failure record --------------------------------------------------------------------

struct DaemonUpdateFailure {
  std::string revision;
  std::string detail;
  std::uint64_t occurredAt = 0;  // Unix seconds; 0 when the clock read before 1970
  std::string logPath;           // the service's launchd error log

  // All four keys required, unknown keys ignored; the text form refuses a key given twice.
  static Result<DaemonUpdateFailure> from_json(const nlohmann::json& value);
  static Result<DaemonUpdateFailure> parse(std::string_view text);
  // revision, detail, occurredAt, logPath, in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const DaemonUpdateFailure&) const = default;
};

inline constexpr std::string_view kUpdateFailureName = "daemon-update-failure.json";

// ~/.quorl/daemon-update-failure.json, or "no $HOME".
Result<std::filesystem::path> daemon_update_failure_path();
// The recorded failure; a file that cannot be read or parsed still reads as a failure (revision
// "unknown"), so a damaged record keeps the retry offered. Never fails.
std::optional<DaemonUpdateFailure> current_daemon_update_failure();
// Records the failure, announces it to the interface and answers the message the caller reports:
// the detail, extended with why it could not be persisted when the record was not written.
std::string surface_daemon_update_failure(std::string_view revision, std::string_view detail);
// A missing record is success.
Status clear_daemon_update_failure_at(const std::filesystem::path& path);

// ---- Update from the shipped release ------------------------------------------------------------

inline constexpr std::string_view kPendingMarkerName = "daemon-update.pending";

// Writes the pending marker <data>/daemon-update.pending ("{revision}\n") whole; only its
// existence is ever read. The error is the system's text.
Status mark_daemon_update_pending(const std::filesystem::path& data_dir, std::string_view revision);

// Serialises whole update runs. Its place among the program's locks: app/foundation/lock_order.h.
threads::RankedMutex& daemon_update_sync();

// The check that the running service reports this application's provenance: 40 attempts, 250 ms
// apart. The schedule bounds the whole check, requests included, as it does the readiness wait:
// its pauses, and one probe's limit for the requests of a service that answers. A service that
// answers its health check and holds /info must not keep the update lock, at every start, for 40
// probe limits.
inline constexpr int kProvenanceAttempts = 40;
inline constexpr std::chrono::milliseconds kProvenancePause{250};
inline constexpr std::chrono::milliseconds kProvenanceWait =
    kProvenanceAttempts * kProvenancePause + std::chrono::milliseconds(kReadinessProbeLimit);

// Brings the installed host service to the shipped revision, then checks that the running service
// reports this application's provenance. Every failure is recorded and announced; a verified run
// removes the record.
Result<std::string> sync_bundled_daemon_update();

namespace daemon_update {

// Command setup_retry_daemon_update.
Result<std::string> setup_retry_daemon_update();

}  // namespace daemon_update
