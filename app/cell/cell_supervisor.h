#pragma once
// The Customer Cell supervisor: its configuration record and private files, the Cell's secrets in
// the keychain, the supervisor process (Cell child, health gate, restarts, rollback), its control
// socket and status file, its LaunchAgent, and the client the desktop side steers it with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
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
Result<std::filesystem::path> socket_path();  // <root>/supervisor.sock
Result<std::filesystem::path> status_path();  // <root>/supervisor-status.json

// The pretty JSON form of supervisor.json (keys in declaration order, no final line feed).
Result<std::string> config_to_json(const CellSupervisorConfig& config);
// The strict reader of that form: every key required, duplicates refused, unknown keys ignored.
Result<CellSupervisorConfig> config_from_json(std::string_view text);

Status validate_config(const CellSupervisorConfig& config);
Result<CellSupervisorConfig> read_config(const std::filesystem::path& path);
Result<CellSupervisorConfig> load_config();
bool safe_absolute(const std::filesystem::path& path);
Status ensure_private_directory(const std::filesystem::path& folder);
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

// Compact JSON, all seven keys in declaration order.
Result<std::string> secrets_to_json(const CellSupervisorSecrets& secrets);
// Messages name keys, never values.
Result<CellSupervisorSecrets> secrets_from_json(std::string_view text);

// "customer-cell:" + the Cell id.
std::string secret_account(std::string_view cell_id);
Result<CellSupervisorSecrets> read_secrets(std::string_view cell_id);
Status validate_secrets(const CellSupervisorSecrets& secrets);
Status save_bootstrap_secrets(std::string_view cell_id, const CellSupervisorSecrets& secrets);
Result<std::string> ensure_backup_root_key(std::string_view cell_id);
Result<std::optional<std::string>> load_secret_value(std::string_view cell_id);
Status save_secret_value(std::string_view cell_id, std::string_view value);
Status forget_secret_value(std::string_view cell_id);
void restore_secret(std::string_view cell_id, const std::optional<std::string>& previous);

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
// Reads a socket body or the status file (trailing white space allowed).
Result<CellSupervisorStatus> status_from_json(std::string_view text);

CellSupervisorStatus initial_status(const CellSupervisorConfig& config);
// Best effort: a failure writes nothing and is not reported.
void write_status(const CellSupervisorStatus& status);
// Staged write with mode 0600 into a parent it creates as needed (LaunchAgent, restored files).
Status atomic_mode_write(const std::filesystem::path& target, std::string_view bytes);

// ---- supervisor process ----------------------------------------------------------------------

// This build's identity as the supervisor reports it; the refresh compares against the revision.
inline const std::string kSupervisorRevision = build_constants::source_commit();
inline const std::string kSupervisorVersion = build_constants::revision();

enum class RuntimeChoice { Current, Previous };

// The program entry's supervisor mode: signals, then `run`; a failure is reported as a signal.
Status run_cell_supervisor(const std::string& config_path);
// The supervision loop; returns only with an error.
Status run(const std::filesystem::path& config_path);
Result<std::filesystem::path> resolve_runtime(const CellSupervisorConfig& config, RuntimeChoice which);
bool probe_path(const CellSupervisorConfig& config, std::string_view path);
void supervisor_signal(std::string_view code, signals::Severity severity, const CellSupervisorStatus& status,
                       std::optional<std::string_view> reason);
std::uint64_t now();

// The local voice supervision the supervisor runs on a thread of its own. Empty until the voice
// runtime installs its loop; then `run` starts it once and never joins it.
extern seam::Slot<std::function<void()>> voice_supervise;

// ---- LaunchAgent -----------------------------------------------------------------------------

inline constexpr std::string_view kServiceLabel = "ai.vantorhq.quorl-cell";

Result<std::filesystem::path> service_definition_path();
std::string xml_escape(std::string_view text);
// The definition text for the given executable, configuration path and HOME.
std::string service_definition(const std::filesystem::path& executable, const std::filesystem::path& config_path,
                               const std::filesystem::path& home);
Status launchctl(std::initializer_list<std::string_view> args);
Status install_supervisor_service(const std::filesystem::path& config_path);
Status stop_supervisor_service();
Status start_existing_supervisor_service(const std::filesystem::path& definition_path);
bool supervisor_service_running();

// ---- client ----------------------------------------------------------------------------------

// How long one request may take before it fails with the read message; above the 60 s start
// gate during which the supervisor serves nothing.
extern seam::Slot<std::chrono::milliseconds> ipc_time_limit;

Result<CellSupervisorStatus> ipc_request(std::string_view method, std::string_view path);
std::optional<CellSupervisorStatus> current_status();
Result<CellSupervisorStatus> mode_and_wait(std::string_view mode_path);
Result<CellSupervisorStatus> drain_and_wait();
Result<CellSupervisorStatus> restart_and_wait();
Result<CellSupervisorStatus> activate_and_wait();
Result<CellSupervisorStatus> restart();

}  // namespace cell_supervisor
