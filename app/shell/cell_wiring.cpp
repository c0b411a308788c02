#include "app/shell/cell_wiring.h"

#include <memory>

#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/cell/supervisor_port.h"
#include "app/voice/voice_runtime.h"

namespace cell_wiring {
namespace {

voice_runtime::CellConfig voice_view(const cell_supervisor::CellSupervisorConfig& c) {
  return voice_runtime::CellConfig{.cell_id = c.cellId,
                                   .customer_id = c.customerId,
                                   .generation = c.generation,
                                   .data_home = c.dataHome,
                                   .bind_host = c.bindHost,
                                   .bind_port = c.bindPort,
                                   .accept_new_sessions = c.acceptNewSessions,
                                   .migration_mode = c.migrationMode};
}

Result<voice_runtime::CellConfig> voice_view(const Result<cell_supervisor::CellSupervisorConfig>& config) {
  if (!config) return fail(config.error());
  return voice_view(*config);
}

voice_runtime::CellServices real_cell_services() {
  voice_runtime::CellServices s;
  s.cell_root = [] { return cell_supervisor::cell_root(); };
  s.read_config = [](const std::filesystem::path& path) { return voice_view(cell_supervisor::read_config(path)); };
  s.load_config = [] { return voice_view(cell_supervisor::load_config()); };
  s.current_status = []() -> Result<voice_runtime::CellStatus> {
    auto status = cell_supervisor::current_status();
    if (!status) return fail("Customer Cell supervisor status is unavailable");
    return voice_runtime::CellStatus{.ready = status->ready, .cell_id = status->cellId, .generation = status->generation};
  };
  s.atomic_private_write = [](const std::filesystem::path& path, std::string_view bytes) {
    return cell_supervisor::atomic_private_write(path, bytes);
  };
  s.refresh_if_outdated = []() -> Status {
    auto refreshed = cell_supervisor::refresh_if_outdated();
    if (!refreshed) return fail(refreshed.error());
    return {};
  };
  s.restart = []() -> Status {
    auto restarted = cell_supervisor::restart();
    if (!restarted) return fail(restarted.error());
    return {};
  };
  s.installed_runtime_root = [] { return cell_runtime::installed_runtime_root(); };
  s.preflight_archive = [](const std::filesystem::path& archive) { return cell_runtime::preflight_archive(archive); };
  s.validate_codesign_metadata = [](std::string_view text, std::string_view team) {
    return cell_runtime::validate_codesign_metadata(text, team);
  };
  return s;
}

}  // namespace

void install() {
  supervisor_port::install(std::make_shared<supervisor_port::Live>());
  voice_runtime::cell_services().exchange(real_cell_services());
  cell_supervisor::voice_supervise.exchange([] { voice_runtime::supervise(); });
}

}  // namespace cell_wiring
