#include "app/shell/cell_wiring.h"

#include <memory>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_runtime.h"
#include "app/cell/cell_setup.h"
#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/cell/supervisor_port.h"
#include "app/shell/replace_prompt.h"
#include "app/uninstall/factory_uninstall_cell.h"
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
    return voice_runtime::CellStatus{
        .ready = status->ready, .cell_id = status->cellId, .generation = status->generation};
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

namespace fu = factory_uninstall;

Result<fu::CellStatus> uninstall_view(const Result<cell_setup::CellHostingStatus>& status) {
  if (!status) return fail(status.error());
  return fu::CellStatus{.configured = status->configured, .phase = status->phase};
}

fu::HostedBackupStatus uninstall_view(const cell_backup::HostedBackupStatus& status) {
  return fu::HostedBackupStatus{.state = status.state, .backup_id = status.backupId, .verified_at = status.verifiedAt};
}

// The uninstall preview counts the status read at the supervisor's request limit.
static_assert(fu::kCellStatusLimit == cell_supervisor::kRequestLimit);

// The factory uninstall's view of the hosted Cell: the hosting flows themselves, with their locks.
class LiveCustomerCell final : public fu::CustomerCell {
 public:
  Result<fu::CellStatus> current_status() override { return uninstall_view(cell_setup::current_status()); }
  Result<fu::HostedBackupStatus> backup_status() override { return uninstall_view(cell_backup::current_status()); }
  Result<fu::HostedBackupStatus> create_hosted_backup() override {
    auto created = cell_backup::create_hosted();
    if (!created) return fail(created.error());
    return uninstall_view(*created);
  }
  Result<fu::CellStatus> return_to_managed() override { return uninstall_view(cell_setup::return_to_managed()); }
  Result<fu::CellStatus> purge_managed_source() override { return uninstall_view(cell_setup::purge_managed_source()); }
};

}  // namespace

void install() {
  supervisor_port::install(std::make_shared<supervisor_port::Live>());
  voice_runtime::install_cell_services(real_cell_services());
  cell_supervisor::install_voice_supervise([] { voice_runtime::supervise(); });
  factory_uninstall::install_customer_cell(std::make_shared<LiveCustomerCell>());
  replace_prompt::set_supervisor_probe(cell_supervisor::supervisor_service_running);
}

}  // namespace cell_wiring
