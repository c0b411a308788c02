#pragma once
// What the hosting flows and the voice runtime take from the Cell supervisor side: the Cell root,
// the supervisor's configuration and status, the Cell's secret record in the keychain and the
// supervisor's lifecycle. They reach them only through this interface, so that the supervisor's
// own module plugs in behind it and tests put a double in its place.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_lifecycle.h"
#include "common/http.h"
#include "common/result.h"
#include "common/seam.h"

namespace supervisor_port {

// The Cell's secret record, its supervisor's configuration and the local management access are
// the supervisor's own records.
using SupervisorSecrets = cell_supervisor::CellSupervisorSecrets;
using SupervisorConfig = cell_supervisor::CellSupervisorConfig;
using LocalManagement = cell_supervisor::CellLocalManagement;

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // `~/.quorl/cells`, or "no $HOME for Customer Cell".
  virtual Result<std::filesystem::path> cell_root() = 0;
  // The supervisor's status record as it reported it (live, else its status file), or none.
  virtual std::optional<cell_supervisor::CellSupervisorStatus> current_status() = 0;
  virtual Result<SupervisorSecrets> read_secrets(const std::string& cell_id) = 0;
  virtual Status save_bootstrap_secrets(const std::string& cell_id, const SupervisorSecrets& secrets) = 0;
  // The stored backup root key, made and stored first when the record has none; the first
  // creation is serialised, so every caller sees the one key that stays.
  virtual Result<std::string> ensure_backup_root_key(const std::string& cell_id) = 0;
  virtual Result<LocalManagement> local_management() = 0;

  // The pinned Cell runtime, downloaded and installed when it is not current.
  virtual Status sync_runtime(const std::string& base, const std::string& token) = 0;
  // Installs and starts the supervisor on this configuration; the first matching, ready status.
  virtual Result<nlohmann::ordered_json> install_supervised(const SupervisorConfig& config,
                                                            const SupervisorSecrets& secrets) = 0;
  // The local Cell's readiness proof for the migration, as the Cell wrote it.
  virtual Result<nlohmann::ordered_json> ready_proof(const std::string& migration_id, const std::string& nonce) = 0;
  // Clears the dark target of a cancelled election.
  virtual Status reset_cancelled_target(const std::string& cell_id, std::uint64_t generation) = 0;
  // Restarts the Cell, or switches it to mode "off", and waits until the supervisor converged.
  virtual Result<nlohmann::ordered_json> restart_and_wait() = 0;
  virtual Result<nlohmann::ordered_json> activate_and_wait() = 0;
  // Asks the supervisor to restart the Cell and its voice services, without waiting for them.
  virtual Status restart() = 0;

  // Sends a request to the local Cell's management endpoint, which carries its token: only to a
  // listener that belongs to this user.
  virtual Result<http::Response> management_send(const http::Request& request) = 0;

  // Brings an outdated supervisor up to this build; nothing to do without supervisor.json.
  virtual Status refresh_if_outdated() = 0;
  virtual Result<SupervisorConfig> load_config() = 0;
  // Switches the Cell to mode "source" and waits until it converged.
  virtual Result<nlohmann::ordered_json> drain_and_wait() = 0;
  // The drained Cell's proof for the managed target of this migration.
  virtual Result<nlohmann::ordered_json> drain_proof(const std::string& migration_id, std::uint64_t target_generation,
                                                     const std::string& target_public_key_thumbprint) = 0;
  // Removes the drained local copy: supervisor, data, secrets.
  virtual Status purge_drained_source(const std::string& cell_id) = 0;
};

// The supervisor module itself, in force from the start.
class Live : public Supervisor {
 public:
  Result<std::filesystem::path> cell_root() override;
  std::optional<cell_supervisor::CellSupervisorStatus> current_status() override;
  Result<SupervisorSecrets> read_secrets(const std::string& cell_id) override;
  Status save_bootstrap_secrets(const std::string& cell_id, const SupervisorSecrets& secrets) override;
  Result<std::string> ensure_backup_root_key(const std::string& cell_id) override;
  Result<LocalManagement> local_management() override;
  Status sync_runtime(const std::string& base, const std::string& token) override;
  Result<nlohmann::ordered_json> install_supervised(const SupervisorConfig& config,
                                                    const SupervisorSecrets& secrets) override;
  Result<nlohmann::ordered_json> ready_proof(const std::string& migration_id, const std::string& nonce) override;
  Status reset_cancelled_target(const std::string& cell_id, std::uint64_t generation) override;
  Result<nlohmann::ordered_json> restart_and_wait() override;
  Result<nlohmann::ordered_json> activate_and_wait() override;
  Status restart() override;
  // Only to the configured Cell address: a request naming any other goes nowhere.
  Result<http::Response> management_send(const http::Request& request) override;
  Status refresh_if_outdated() override;
  Result<SupervisorConfig> load_config() override;
  Result<nlohmann::ordered_json> drain_and_wait() override;
  Result<nlohmann::ordered_json> drain_proof(const std::string& migration_id, std::uint64_t target_generation,
                                             const std::string& target_public_key_thumbprint) override;
  Status purge_drained_source(const std::string& cell_id) override;
};

// The implementation in force; held for the length of a call.
std::shared_ptr<Supervisor> current();

// Test seam: another implementation while alive.
class Scoped : seam::Scoped<std::shared_ptr<Supervisor>> {
 public:
  explicit Scoped(std::shared_ptr<Supervisor> supervisor);
};

}  // namespace supervisor_port
