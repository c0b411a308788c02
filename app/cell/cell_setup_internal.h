#pragma once
// The steps of hosting the Customer Cell, shared by the flows' files and reached by their tests: the
// persisted setup state with its phases, the coordinator's election records, the local Cell
// identity, and the coordinator calls that steer a move, a recovery or a return.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/cell/cell_contract.h"
#include "app/cell/cell_setup.h"
#include "app/cell/supervisor_port.h"
#include "app/coordinator/coordinator.h"
#include "common/json_fields.h"
#include "common/ranked_mutex.h"
#include "common/result.h"

namespace cell_setup {

// ---- Setup state --------------------------------------------------------------------------------

struct CellSetupState {
  std::uint32_t schema = 1;
  std::string phase;
  std::string hostId;
  cell_contract::CellAssignment sourceAssignment;
  std::string cellPublicKey;
  std::string migrationPublicKey;
  std::optional<std::string> migrationId;
  std::optional<std::string> readinessNonce;
  std::optional<std::string> supervisorConfigDigest;
  std::optional<std::string> error;
  std::uint64_t updatedAt = 0;
  bool operator==(const CellSetupState&) const = default;
};

// Stored form: members in declaration order, the four nullable ones always written.
nlohmann::ordered_json to_json(const CellSetupState& state);
// Strict reading of the stored form (no validity rule: that is load_state's).
Result<CellSetupState> state_from_text(std::string_view text);

// Held by every flow that changes the state file, for its whole run. Its place among the
// program's locks: app/foundation/lock_order.h.
threads::RankedMutex& setup_lock();

Result<std::filesystem::path> setup_path();
// The stored state, none without a state file, or a message.
Result<std::optional<CellSetupState>> load_state();
// Replaces the file atomically with the record as given.
Status save_state(const CellSetupState& state);
// The hosting summary of a state (none: no Cell hosted here), with the supervisor's status read now.
CellHostingStatus hosting_status(const std::optional<CellSetupState>& state);
// Unix seconds; 0 before 1970.
std::uint64_t now();
// Sleeps for `wait` on the clock in force, or only until the deadline in force when that comes
// first: the request after it then fails saying what ran out.
void pause(std::chrono::milliseconds wait);

// ---- Election records ---------------------------------------------------------------------------

struct BootstrapConfig {
  std::uint32_t schema = 0;
  std::string cell_id;
  std::int64_t customer_id = 0;
  std::uint64_t generation = 0;
  std::string runtime_release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string public_url;
  std::string global_url;
  std::string relay_url;
  std::string relay_audience;
  std::map<std::string, std::string> global_signing_keys;
  bool accept_new_sessions = false;
  bool accept_agent_tunnels = false;
  std::string migration_mode;
  bool operator==(const BootstrapConfig&) const = default;
};

struct ElectionTarget {
  std::string migration_id;
  std::string cell_id;
  std::uint64_t generation = 0;
  std::string runtime_release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string supervisor_config_digest;
  bool operator==(const ElectionTarget&) const = default;
};

struct ElectionResponse {
  ElectionTarget target;
  BootstrapConfig bootstrap;
  std::string readiness_nonce;
  bool operator==(const ElectionResponse&) const = default;
};

struct ManagedCellActionProgress {
  std::string state;
  std::optional<std::string> error_code;
};

struct ElectionProgress {
  std::string migration_state;
  std::optional<ManagedCellActionProgress> transfer;
};

// The coordinator's election records by their field tables; its formats name a nested record's
// missing member by its bare key.
inline constexpr auto kBootstrapTable = json_fields::record<BootstrapConfig>(
    "BootstrapConfig", json_fields::Form::object, json_fields::Field{"schema", &BootstrapConfig::schema},
    json_fields::Field{"cell_id", &BootstrapConfig::cell_id},
    json_fields::Field{"customer_id", &BootstrapConfig::customer_id},
    json_fields::Field{"generation", &BootstrapConfig::generation},
    json_fields::Field{"runtime_release", &BootstrapConfig::runtime_release},
    json_fields::Field{"coordinator_revision", &BootstrapConfig::coordinator_revision},
    json_fields::Field{"coordinator_schema_version", &BootstrapConfig::coordinator_schema_version},
    json_fields::Field{"bind_host", &BootstrapConfig::bind_host},
    json_fields::Field{"bind_port", &BootstrapConfig::bind_port},
    json_fields::Field{"public_url", &BootstrapConfig::public_url},
    json_fields::Field{"global_url", &BootstrapConfig::global_url},
    json_fields::Field{"relay_url", &BootstrapConfig::relay_url},
    json_fields::Field{"relay_audience", &BootstrapConfig::relay_audience},
    json_fields::Field{"global_signing_keys", &BootstrapConfig::global_signing_keys},
    json_fields::Field{"accept_new_sessions", &BootstrapConfig::accept_new_sessions},
    json_fields::Field{"accept_agent_tunnels", &BootstrapConfig::accept_agent_tunnels},
    json_fields::Field{"migration_mode", &BootstrapConfig::migration_mode});
inline constexpr auto kTargetTable = json_fields::record<ElectionTarget>(
    "ElectionTarget", json_fields::Form::object, json_fields::Field{"migration_id", &ElectionTarget::migration_id},
    json_fields::Field{"cell_id", &ElectionTarget::cell_id},
    json_fields::Field{"generation", &ElectionTarget::generation},
    json_fields::Field{"runtime_release", &ElectionTarget::runtime_release},
    json_fields::Field{"coordinator_revision", &ElectionTarget::coordinator_revision},
    json_fields::Field{"coordinator_schema_version", &ElectionTarget::coordinator_schema_version},
    json_fields::Field{"supervisor_config_digest", &ElectionTarget::supervisor_config_digest});
inline constexpr auto kElectionTable = json_fields::record<ElectionResponse>(
    "ElectionResponse", json_fields::Form::object,
    json_fields::Field{"target", &ElectionResponse::target, json_fields::Absent::refused,
                       json_fields::Nested::own_words},
    json_fields::Field{"bootstrap", &ElectionResponse::bootstrap, json_fields::Absent::refused,
                       json_fields::Nested::own_words},
    json_fields::Field{"readiness_nonce", &ElectionResponse::readiness_nonce});
constexpr const auto& json_table(const BootstrapConfig*) { return kBootstrapTable; }
constexpr const auto& json_table(const ElectionTarget*) { return kTargetTable; }

Result<BootstrapConfig> bootstrap_from_json(const nlohmann::json& value);
Result<ElectionTarget> target_from_json(const nlohmann::json& value);
Result<ElectionResponse> election_from_json(const nlohmann::json& value);
Result<ElectionResponse> election_from_text(std::string_view text);
Result<ElectionProgress> progress_from_text(std::string_view text);

// The compact, key-sorted bytes whose SHA-256 the coordinator commits to.
Result<std::string> canonical_bootstrap_json(const BootstrapConfig& bootstrap);
// "sha256:" and 64 lower-case hex digits of those bytes.
Result<std::string> bootstrap_digest(const BootstrapConfig& bootstrap);

Status validate_election(const CellSetupState& state, const ElectionResponse& election);
Result<supervisor_port::SupervisorConfig> supervisor_config(const ElectionResponse& election);
// What an election or a recovery asks of the coordinator for this host and its local Cell.
nlohmann::json election_request(const CellSetupState& state, const supervisor_port::SupervisorSecrets& secrets);
// A refused election the host still follows, unfinished: it can be cancelled and asked anew.
bool has_stale_incomplete_election(const coordinator::CoordinatorRefusal& refusal);
// A refused election or recovery of a host that is updating or offline: worth asking again.
bool retryable_election(const coordinator::CoordinatorRefusal& refusal);

struct LocalIdentity {
  std::string cell_public_key;       // unpadded base64url of the Ed25519 public key
  std::string migration_public_key;  // unpadded base64url of the X25519 public key
  supervisor_port::SupervisorSecrets secrets;
};
// A new Cell identity with all its secrets; the backup root key is the given 32 bytes, else new.
Result<LocalIdentity> generate_local_identity_with_backup(const std::optional<std::string>& backup_root_key);
Result<std::string> random_32();

// ---- Moving the Cell onto this Mac -------------------------------------------------------------

// DELETE of an election this host no longer follows; 404 counts as cancelled.
Status cancel_election(const std::string& base, const std::string& token, const std::string& migration_id);

// ---- Recovery from a hosted backup --------------------------------------------------------------

struct RecoveryElectionResponse {
  ElectionTarget target;
  BootstrapConfig bootstrap;
  std::string readiness_nonce;
  std::string downloadUrl;
  ElectionResponse election() const;
};
Result<RecoveryElectionResponse> recovery_election_from_text(std::string_view text);

std::expected<RecoveryElectionResponse, coordinator::CoordinatorRefusal> elect_recovery(
    const std::string& base, const std::string& token, const std::string& backup_id, const CellSetupState& state,
    const supervisor_port::SupervisorSecrets& secrets);
// Retries the two refusals of a host that is updating or offline for 120 s, 2 s apart.
Result<RecoveryElectionResponse> elect_recovery_after_runtime(const std::string& base, const std::string& token,
                                                              const std::string& backup_id, const CellSetupState& state,
                                                              const supervisor_port::SupervisorSecrets& secrets);
Result<ElectionProgress> advance_recovery(const std::string& base, const std::string& token,
                                          const std::string& migration_id);

// ---- Return to managed hosting -------------------------------------------------------------------

struct ManagedReturnMigration {
  std::string id;
  std::int64_t customer_id = 0;
  std::string source_cell_id;
  std::uint64_t source_generation = 0;
  std::string target_cell_id;
  std::uint64_t target_generation = 0;
  std::string target_profile;
  std::optional<std::string> target_public_key_thumbprint;
  std::string state;
};
struct ManagedReturnResponse {
  ManagedReturnMigration migration;
  std::string next;
  std::uint64_t retry_after_seconds = 0;
};
Result<ManagedReturnResponse> managed_return_from_text(std::string_view text);
// Written by the table it is read by, so that a test can check each member comes back.
nlohmann::ordered_json to_json(const ManagedReturnResponse& answer);

Result<ManagedReturnResponse> prepare_managed_return(const std::string& base, const std::string& token);
Result<ManagedReturnResponse> advance_managed_return(const std::string& base, const std::string& token,
                                                     const std::string& migration_id,
                                                     const nlohmann::ordered_json& body);

// ---- Coordinator calls --------------------------------------------------------------------------

struct HostIdentity {
  std::string host_id;
  std::string host_key;
};
Result<HostIdentity> local_host_identity();

// Where the last verified discovery document is kept: every new one must continue it.
Result<std::filesystem::path> discovery_path();

Result<cell_contract::CellDiscovery> discovery(const std::string& base, const std::string& token);
// Retries the two refusals of a host that is updating or offline for 120 s, 2 s apart.
std::expected<ElectionResponse, coordinator::CoordinatorRefusal> elect_after_runtime(
    const std::string& base, const std::string& token, const CellSetupState& state,
    const supervisor_port::SupervisorSecrets& secrets);
Status start_transfer(const std::string& base, const std::string& token, const std::string& migration_id);
Status wait_for_state(const std::string& base, const std::string& token, const std::string& migration_id,
                      std::string_view wanted);
Result<ElectionProgress> advance(const std::string& base, const std::string& token, const std::string& migration_id,
                                 bool target_active);
Status report_ready(const std::string& base, const std::string& host_id, const std::string& host_key,
                    const ElectionTarget& target, const nlohmann::ordered_json& proof);
Status report_active(const std::string& base, const std::string& host_id, const std::string& host_key,
                     const ElectionTarget& target);

}  // namespace cell_setup
