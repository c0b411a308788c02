#pragma once
// The desktop side of the supervisor's life: install it with rollback, bring it up to this build,
// prove the local Cell's readiness, hand out the Cell's management access, and take it away again.
// Every operation but the readiness proof blocks; callers run them off the interface's thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/cell/cell_supervisor.h"
#include "common/result.h"

namespace cell_supervisor {

// The local Cell's management access, built on demand and never stored.
struct CellLocalManagement {
  std::string cell_id;
  std::string bind_host;
  std::string management_token;  // secret
  std::uint64_t generation = 0;
  std::uint16_t bind_port = 0;
};

// Same Cell, generation, runtime release and coordinator revision.
bool status_matches(const CellSupervisorStatus& status, const CellSupervisorConfig& config);

Result<CellSupervisorStatus> install_supervised(const CellSupervisorConfig& config,
                                                const CellSupervisorSecrets& secrets);
// None when no supervisor is configured.
Result<std::optional<CellSupervisorStatus>> refresh_if_outdated();
Result<CellLocalManagement> local_management();
// The Cell's document keeps its members' order: it is handed on unchanged.
Result<nlohmann::ordered_json> ready_proof(const std::string& migration_id, const std::string& readiness_nonce);
// The drained source's proof for the managed target of this migration, as the Cell wrote it.
Result<nlohmann::ordered_json> drain_proof(const std::string& migration_id, std::uint64_t target_generation,
                                           const std::string& target_public_key_thumbprint);
Status purge_drained_source(std::string_view cell_id);
Status reset_cancelled_target(std::string_view cell_id, std::uint64_t generation);
// Best effort: puts the previous bytes back, or removes the file when there were none.
void restore_optional_file(const std::filesystem::path& path, const std::optional<std::string>& previous,
                           bool private_file);

}  // namespace cell_supervisor
