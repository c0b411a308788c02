#pragma once
// Hosting the owner's Customer Cell on this Mac: the pinned Cell runtime, the hosting summary the
// interface shows, and the flows that move the Cell here, recover it from a hosted backup and
// return it to managed hosting.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/runtime_pins.h"
#include "common/result.h"

namespace cell_setup {

// ---- Pinned Cell runtime ----------------------------------------------------------------------

inline constexpr std::string_view kRuntimeRelease = runtime_pins::kCellRelease;
inline constexpr std::string_view kCoordinatorRevision = runtime_pins::kCellCoordinatorRevision;
inline constexpr std::string_view kCoordinatorSchemaVersion = runtime_pins::kCellCoordinatorSchemaVersion;
// The port every election asks for.
inline constexpr std::uint16_t kBindPort = 19466;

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

// The command cell_hosting_start: the whole move, under SETUP_LOCK; the hosting summary at the end.
Result<nlohmann::ordered_json> start();
// The recovery under SETUP_LOCK, with the 32-byte backup root key of the owner's recovery code.
Result<nlohmann::ordered_json> recover_hosted(const std::string& backup_id, const std::string& backup_root_key);
// The moves behind cell_hosting_return_to_managed and cell_hosting_purge_managed_source, under
// SETUP_LOCK; the hosting summary they end in.
Result<CellHostingStatus> return_to_managed();
Result<CellHostingStatus> purge_managed_source();

}  // namespace cell_setup
