/*
 * Puts the Supervisor interface in front of the supervisor's free functions: Live keeps no state
 * and passes each call on, mostly to cell_supervisor, with the runtime sync going to cell_runtime
 * and management requests to cell_management. Where those return more than the interface promises,
 * the success value is turned into JSON or dropped, while the error text passes through as it is.
 * The one shared state is the slot, which starts with a Live; callers fetch the implementation
 * through current(), and Scoped puts another one into the same slot.
 */
#include "app/cell/supervisor_port.h"

#include <fmt/format.h>

#include "app/cell/cell_management.h"
#include "app/cell/cell_runtime.h"
#include "common/json.h"

namespace supervisor_port {
namespace {

// Built on first use, so a caller that runs during static initialisation still finds a Live in
// place.
seam::Slot<std::shared_ptr<Supervisor>>& slot() {
  static seam::Slot<std::shared_ptr<Supervisor>> s(std::make_shared<Live>());
  return s;
}

Result<nlohmann::ordered_json> as_reply(const Result<cell_supervisor::CellSupervisorStatus>& status) {
  if (!status) return fail(status.error());
  return cell_supervisor::status_to_json(*status);
}

}  // namespace

Result<std::filesystem::path> Live::cell_root() { return cell_supervisor::cell_root(); }

std::optional<cell_supervisor::CellSupervisorStatus> Live::current_status() {
  return cell_supervisor::current_status();
}

Result<SupervisorSecrets> Live::read_secrets(const std::string& cell_id) {
  return cell_supervisor::read_secrets(cell_id);
}

Status Live::save_bootstrap_secrets(const std::string& cell_id, const SupervisorSecrets& secrets) {
  return cell_supervisor::save_bootstrap_secrets(cell_id, secrets);
}

Result<std::string> Live::ensure_backup_root_key(const std::string& cell_id) {
  return cell_supervisor::ensure_backup_root_key(cell_id);
}

Result<LocalManagement> Live::local_management() { return cell_supervisor::local_management(); }

// Only success or failure crosses the interface; the value that a successful sync returns is
// dropped.
Status Live::sync_runtime(const std::string& base, const std::string& token) {
  auto synced = cell_runtime::sync_runtime(base, token);
  if (!synced) return fail(synced.error());
  return {};
}

Result<nlohmann::ordered_json> Live::install_supervised(const SupervisorConfig& config,
                                                        const SupervisorSecrets& secrets) {
  return as_reply(cell_supervisor::install_supervised(config, secrets));
}

Result<nlohmann::ordered_json> Live::ready_proof(const std::string& migration_id, const std::string& nonce) {
  return cell_supervisor::ready_proof(migration_id, nonce);
}

Status Live::reset_cancelled_target(const std::string& cell_id, std::uint64_t generation) {
  return cell_supervisor::reset_cancelled_target(cell_id, generation);
}

Result<nlohmann::ordered_json> Live::restart_and_wait() { return as_reply(cell_supervisor::restart_and_wait()); }
Result<nlohmann::ordered_json> Live::activate_and_wait() { return as_reply(cell_supervisor::activate_and_wait()); }
Result<nlohmann::ordered_json> Live::drain_and_wait() { return as_reply(cell_supervisor::drain_and_wait()); }

Result<http::Response> Live::management_send(const http::Request& request) {
  auto management = cell_supervisor::local_management();
  if (!management) return fail(management.error());
  // The token goes to the configured Cell only; the path is all a caller chooses.
  const std::string& host = management->bind_host;
  for (const std::string& origin : {fmt::format("http://{}:{}", host, management->bind_port),
                                    fmt::format("http://[{}]:{}", host, management->bind_port)}) {
    if (request.url.size() > origin.size() && request.url.compare(0, origin.size(), origin) == 0 &&
        request.url[origin.size()] == '/')
      return cell_management::send(host, management->bind_port, std::string_view(request.url).substr(origin.size()),
                                   request);
  }
  return fail("request is not addressed to the local Customer Cell");
}

Status Live::refresh_if_outdated() {
  auto refreshed = cell_supervisor::refresh_if_outdated();
  if (!refreshed) return fail(refreshed.error());
  return {};
}

Result<SupervisorConfig> Live::load_config() { return cell_supervisor::load_config(); }

Status Live::restart() {
  auto restarted = cell_supervisor::restart();
  if (!restarted) return fail(restarted.error());
  return {};
}

Result<nlohmann::ordered_json> Live::drain_proof(const std::string& migration_id, std::uint64_t target_generation,
                                                 const std::string& target_public_key_thumbprint) {
  return cell_supervisor::drain_proof(migration_id, target_generation, target_public_key_thumbprint);
}

Status Live::purge_drained_source(const std::string& cell_id) { return cell_supervisor::purge_drained_source(cell_id); }

// The returned pointer shares ownership, so the implementation outlives a swap of the slot in
// mid-call.
std::shared_ptr<Supervisor> current() { return slot().get(); }

Scoped::Scoped(std::shared_ptr<Supervisor> supervisor)
    : seam::Scoped<std::shared_ptr<Supervisor>>(slot(), std::move(supervisor)) {}

}  // namespace supervisor_port
