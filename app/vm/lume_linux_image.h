#pragma once
// The Linux environment: one Ubuntu 26.04 arm64 VM that Lume keeps as a template and the host
// service clones Agent computers from. This module gets the signed image pack onto the Mac
// (install), boots it once to generalise it (initialisation), replaces it with a newer image
// without stopping the host service (refresh and activation), removes it, and keeps it current in
// the background (synchronisation). The operations share one status record that the interface
// polls and one permit that keeps them one at a time.
//
// Every step that leaves files behind says so on disk, so an interrupted operation continues from
// where it stopped the next time it runs. Nothing found on disk that is not provably this
// application's is deleted or overwritten.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lume_linux_image {

// Refused while another install, refresh or removal of the environment runs.
inline constexpr std::string_view kInProgress = "Ubuntu environment setup is already in progress";

// ---- Status record ---------------------------------------------------------------------------

struct EnvironmentInstallStatus {
  std::string phase = "idle";
  std::string operation = "install";
  std::uint64_t receivedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t percent = 0;
  std::string detail;
  std::string release;
  std::string installedRelease;
  std::string availableRelease;
  bool updateAvailable = false;
  std::uint64_t checkedAt = 0;

  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const EnvironmentInstallStatus&) const = default;
};

// A copy of the record.
EnvironmentInstallStatus install_status();

// ---- Operations ------------------------------------------------------------------------------

// Takes the permit at once (refusing when it is taken) and runs the install to its end.
Result<nlohmann::json> install(const std::string& base, const std::string& token);

// What a refresh would do, from the host service's profile and the catalog's release.
enum class RefreshDecision : int { NoImage = 0, ServicePredatesSequences = 1, Current = 2, NewerAvailable = 3 };

Result<RefreshDecision> check_update(const std::string& base, const std::string& token);
Result<nlohmann::json> refresh(const std::string& base, const std::string& token);

// ---- Synchronisation ---------------------------------------------------------------------------

// One synchronisation (after start-up, every 6 hours, after sign-in): the outcome for the log, or
// the failure.
Result<std::string> sync_linux_environment();

// Forgets the status record (tests start from "idle").
void reset_for_tests();

// ---- Commands ------------------------------------------------------------------------------------

// The host service's GET /environments answer, unchanged.
Result<nlohmann::json> setup_environments();
// Refused without sign-in; otherwise the whole install.
Result<nlohmann::json> setup_install_linux_environment();
// The status record; works always.
EnvironmentInstallStatus setup_linux_environment_status();
// The update check, then the status record.
Result<EnvironmentInstallStatus> setup_check_linux_environment_update();
// The whole refresh.
Result<nlohmann::json> setup_refresh_linux_environment();
// Ubuntu through its own removal; any other profile straight to the host service.
Result<nlohmann::json> remove_guest_environment(const std::string& guest_profile);

}  // namespace lume_linux_image
