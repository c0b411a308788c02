#pragma once
// The Customer Cell supervisor: its configuration record and private files, the Cell's secrets in
// the keychain, the supervisor process (Cell child, health gate, restarts, rollback), its control
// socket and status file, its LaunchAgent, and the client the desktop side steers it with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/signals/signals.h"
#include "common/build_constants.h"
#include "common/result.h"
#include "common/seam.h"

namespace cell_supervisor {

// ---- configuration record and private files --------------------------------------------------

struct CellSupervisorConfig {
  std::uint32_t schema = 1;
  std::string cellId;
  std::int64_t customerId = 0;
  std::uint64_t generation = 0;
  std::string runtimeRelease;
  std::string coordinatorRevision;
  std::string coordinatorSchemaVersion;
  std::string supervisorConfigDigest;
  std::filesystem::path dataHome;
  std::string bindHost;
  std::uint16_t bindPort = 0;
  std::string publicUrl;
  std::string globalUrl;
  std::string relayUrl;
  std::string relayAudience;
  std::string globalSigningKeysJson;
  bool acceptNewSessions = false;
  bool acceptAgentTunnels = false;
  std::string migrationMode;
  bool operator==(const CellSupervisorConfig&) const = default;
};

// ~/.quorl/cells; "no $HOME for Customer Cell" without HOME.
Result<std::filesystem::path> cell_root();
Result<std::filesystem::path> config_path();  // <root>/supervisor.json

Result<CellSupervisorConfig> read_config(const std::filesystem::path& path);
Result<CellSupervisorConfig> load_config();
Status atomic_private_write(const std::filesystem::path& path, std::string_view bytes);

// ---- secrets ---------------------------------------------------------------------------------

struct CellSupervisorSecrets {
  std::string identityPrivateKey;
  std::string migrationPrivateKey;
  std::string federationPrivateKey;
  std::string dataHomeKey;
  std::string coordinatorSecretsKey;
  std::string managementToken;
  std::string backupRootKey;
  bool operator==(const CellSupervisorSecrets&) const = default;
};

Result<CellSupervisorSecrets> read_secrets(std::string_view cell_id);
Status save_bootstrap_secrets(std::string_view cell_id, const CellSupervisorSecrets& secrets);
Result<std::string> ensure_backup_root_key(std::string_view cell_id);

// ---- status record ---------------------------------------------------------------------------

struct CellSupervisorStatus {
  std::uint32_t schema = 1;
  std::string supervisorRevision;
  std::string state;
  std::string cellId;
  std::int64_t customerId = 0;
  std::uint64_t generation = 0;
  std::string runtimeRelease;
  std::string coordinatorRevision;
  std::string runtimePath;
  std::optional<std::uint32_t> childPid;
  bool ready = false;
  bool usingPreviousRuntime = false;
  std::uint32_t consecutiveFailures = 0;
  std::string detail;
  std::uint64_t updatedAt = 0;
  bool operator==(const CellSupervisorStatus&) const = default;
};

nlohmann::ordered_json status_to_json(const CellSupervisorStatus& status);

// ---- supervisor process ----------------------------------------------------------------------

// This build's identity as the supervisor reports it; the refresh compares against the revision.
inline const std::string kSupervisorRevision = build_constants::source_commit();
inline const std::string kSupervisorVersion = build_constants::revision();

// The program entry's supervisor mode: signals, then `run`; a failure is reported as a signal.
Status run_cell_supervisor(const std::string& config_path);

// The local voice supervision the supervisor runs on a thread of its own. Empty until the voice
// runtime installs its loop; then `run` starts it once and never joins it.
// Answers the one installed before.
std::function<void()> install_voice_supervise(std::function<void()> supervise);

// ---- LaunchAgent -----------------------------------------------------------------------------

// How long a removal waits for the stopped service to be gone.
inline constexpr std::chrono::milliseconds kStopWait{5000};

// Unloads the job and waits, as the host service's steps do, until launchd no longer lists it; the
// unload's own failure when it is gone, so that one which could not run launchctl still says so.
Status stop_supervisor_service();
bool supervisor_service_running();

// ---- client ----------------------------------------------------------------------------------

// How long a mode change, an installation or a refresh waits for a fresh, ready status.
inline constexpr std::chrono::seconds kConvergence{75};
// How long one request to the supervisor may take: above the 60 s start gate during which it
// serves nothing.
inline constexpr std::chrono::seconds kRequestLimit{90};

std::optional<CellSupervisorStatus> current_status();
Result<CellSupervisorStatus> drain_and_wait();
Result<CellSupervisorStatus> restart_and_wait();
Result<CellSupervisorStatus> activate_and_wait();
Result<CellSupervisorStatus> restart();

}  // namespace cell_supervisor
