#pragma once
// What the whole factory uninstall shares: its process-wide state (app/foundation/removal_flag.h,
// where the commands of lower subsystems read it), the progress event, the check of the signed-in
// user's home folder, and the lists of what removal deletes.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/removal_flag.h"
#include "app/platform/page_events.h"
#include "common/result.h"

namespace platform::shell {
class Shell;
}

namespace factory_uninstall {

// ---- Progress ----------------------------------------------------------------------------------

inline constexpr std::string_view kProgressEvent = platform::page_events::kFactoryUninstallProgress;

// The stages a run can report, in the order it can reach them.
namespace stage {
inline constexpr std::string_view kRequesting = "requesting";
inline constexpr std::string_view kWaitingForAdmin = "waiting_for_admin";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kBackingUpCell = "backing_up_cell";
inline constexpr std::string_view kMovingCell = "moving_cell";
inline constexpr std::string_view kPurgingCell = "purging_cell";
inline constexpr std::string_view kStoppingCompute = "stopping_compute";
inline constexpr std::string_view kParkingAgents = "parking_agents";
inline constexpr std::string_view kRemovingPrivateNetwork = "removing_private_network";
inline constexpr std::string_view kRemovingComponents = "removing_components";
inline constexpr std::string_view kStalled = "stalled";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kFailed = "failed";
}  // namespace stage

struct FactoryUninstallProgress {
  std::string stage;
  std::string detail;
  nlohmann::ordered_json to_json() const;  // {"stage", "detail"}
};

// Sends one progress event to every window; a delivery that fails is dropped.
void emit(platform::shell::Shell& app, std::string_view stage, std::string_view detail);

// ---- The signed-in user's home -----------------------------------------------------------------

struct ValidatedHome {
  std::filesystem::path home;  // HOME as it was given
  uid_t uid = 0;
};
// The user (from "/usr/bin/id -u", 500 or above) and a home folder directly under /Users that is
// a real folder of that user, reached without any link.
Result<ValidatedHome> validated_home();

// ---- What removal deletes ----------------------------------------------------------------------

// The per-user paths the cleanup script deletes, in deletion order; the uv toolchain only when
// this host installed it.
std::vector<std::filesystem::path> removal_targets(const std::filesystem::path& home);
// Appends every entry of `folder` whose UTF-8 name begins with one of the prefixes (each once).
void append_owned_files(const std::filesystem::path& folder, std::initializer_list<std::string_view> prefixes,
                        std::vector<std::filesystem::path>& out);
// The application's own 11 paths, deleted only after it has quit.
std::vector<std::filesystem::path> app_owned_targets_for(const std::filesystem::path& home);
// The system paths the administrator step deletes.
std::vector<std::string> system_removal_targets(bool private_network_installed, bool guest_network_installed);

}  // namespace factory_uninstall
