#pragma once
// Hosting the owner's Customer Cell on this Mac: the pinned Cell runtime, the hosting summary the
// interface shows, and the flows that move the Cell here, recover it from a hosted backup and
// return it to managed hosting.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/cell/cell_supervisor.h"
#include "app/foundation/runtime_pins.h"
#include "app/runtimes/runtime_pack.h"
#include "common/result.h"

namespace cell_setup {

// ---- Pinned Cell runtime ----------------------------------------------------------------------

inline constexpr std::string_view kRuntimeRelease = runtime_pins::kCellRelease;
inline constexpr std::string_view kCoordinatorRevision = runtime_pins::kCellCoordinatorRevision;
inline constexpr std::string_view kCoordinatorSchemaVersion = runtime_pins::kCellCoordinatorSchemaVersion;
// The port every election asks for.
inline constexpr std::uint16_t kBindPort = 19466;

// ---- How long the flows may take ----------------------------------------------------------------

// What one coordinator request of a flow may take.
inline constexpr std::chrono::seconds kRequestLimit{30};
// Asking again for an election, or a recovery, while the coordinator says the host is updating or
// offline.
inline constexpr std::chrono::seconds kElectionWindow{120};
// Waiting for the migration to reach the state a transfer pass waits for.
inline constexpr std::chrono::seconds kProgressWindow{1800};
// Waiting for the managed source to drain at the cut-over.
inline constexpr std::chrono::seconds kCutoverWindow{900};
// Following the return to managed hosting, and the longest pause the coordinator may ask for
// between its advances.
inline constexpr std::chrono::seconds kReturnWindow{1800};
inline constexpr std::chrono::seconds kReturnLongestPause{60};

// An election: its retries for the window, and the request begun just before the window ends.
inline constexpr std::chrono::seconds kElectionLimit = kElectionWindow + kRequestLimit;
// A transfer pass: its start, the wait for its state with the request begun just before that
// window ends, the Cell's restart and the readiness report.
inline constexpr std::chrono::seconds kTransferPassLimit =
    kRequestLimit + kProgressWindow + kRequestLimit + cell_supervisor::kConvergence + kRequestLimit;
// cell_hosting_start in all, from its start: the discovery, the waits of the runtime's download
// (its moving bytes do not count), the election with a stale one cancelled and asked anew, the
// supervisor's installation and readiness report, the two transfer passes, the cut-over's drain
// with its last advance, the activation, the active report and the two advances to the hold.
inline constexpr std::chrono::seconds kStartLimit = kRequestLimit + runtime_pack::kWaitBudget + kElectionLimit +
                                                    kRequestLimit + kElectionLimit + cell_supervisor::kConvergence +
                                                    kRequestLimit + 2 * kTransferPassLimit + kCutoverWindow +
                                                    kRequestLimit + cell_supervisor::kConvergence + 3 * kRequestLimit;
// cell_hosting_return_to_managed in all, from its start: the supervisor's refresh, the prepare
// call, and the return followed for its window, where the last look may come after the longest
// pause and a drain of the local Cell with its advance.
inline constexpr std::chrono::seconds kReturnLimit = cell_supervisor::kConvergence + kRequestLimit + kReturnWindow +
                                                     kReturnLongestPause + cell_supervisor::kConvergence +
                                                     kRequestLimit;
// What the download of a hosted backup may wait: for its connection, and for its next byte.
inline constexpr std::chrono::seconds kDownloadConnectLimit{20};
inline constexpr std::chrono::seconds kDownloadIdleLimit{120};
// cell_backup_restore_hosted in all, from its start: the discovery, the waits of the runtime's
// download, the recovery's election, the supervisor's installation and readiness report, the
// backup's download into the local Cell (its moving bytes do not count), the restart and second
// readiness report, the activation, the active report and the two advances to the hold.
inline constexpr std::chrono::seconds kRecoverLimit =
    kRequestLimit + runtime_pack::kWaitBudget + kElectionLimit + cell_supervisor::kConvergence + kRequestLimit +
    kDownloadConnectLimit + kDownloadIdleLimit + cell_supervisor::kConvergence + kRequestLimit +
    cell_supervisor::kConvergence + 3 * kRequestLimit;
// cell_hosting_purge_managed_source in all, from its start: the wait for the stopped supervisor
// before the local copy goes, then the coordinator's call.
inline constexpr std::chrono::milliseconds kPurgeLimit = cell_supervisor::kStopWait + kRequestLimit;

// ---- Hosting summary and flows ------------------------------------------------------------------

// The summary the interface shows, in its members' order.
struct CellHostingStatus {
  bool configured = false;
  std::string phase = "not_configured";
  std::optional<std::string> cellId;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> migrationId;
  bool ready = false;
  std::optional<std::string> runtimeRelease;
  bool runtimeUpdateAvailable = false;
  std::string detail;
  std::optional<nlohmann::ordered_json> supervisor;
};
nlohmann::ordered_json to_json(const CellHostingStatus& status);
Result<CellHostingStatus> current_status();

// The command cell_hosting_start: the whole move, under the setup lock; the hosting summary at the end.
Result<nlohmann::ordered_json> start();
// The recovery under the setup lock, with the 32-byte backup root key of the owner's recovery code.
Result<nlohmann::ordered_json> recover_hosted(const std::string& backup_id, const std::string& backup_root_key);
// The moves behind cell_hosting_return_to_managed and cell_hosting_purge_managed_source, under
// the setup lock; the hosting summary of the phase each has reached and recorded: the managed
// recovery hold, and managed hosting.
Result<CellHostingStatus> return_to_managed();
Result<CellHostingStatus> purge_managed_source();

}  // namespace cell_setup
