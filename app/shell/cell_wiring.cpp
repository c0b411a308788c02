#include "app/shell/cell_wiring.h"

#include <memory>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_setup.h"
#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/uninstall/factory_uninstall_cell.h"
#include "app/voice/voice_runtime.h"

namespace cell_wiring {
namespace {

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
  cell_supervisor::install_voice_supervise([] { voice_runtime::supervise(); });
  factory_uninstall::install_customer_cell(std::make_shared<LiveCustomerCell>());
}

}  // namespace cell_wiring
