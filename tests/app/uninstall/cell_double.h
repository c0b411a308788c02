#pragma once
// A Customer Cell whose every answer a test sets, recording the calls made to it in order.
#include <functional>
#include <string>
#include <vector>

#include "app/uninstall/factory_uninstall_cell.h"

namespace factory_uninstall_test {

using factory_uninstall::CellStatus;
using factory_uninstall::HostedBackupStatus;

inline const HostedBackupStatus kVerified{"verified", "bk_1", 1764583200};

class CellDouble final : public factory_uninstall::CustomerCell {
 public:
  Result<CellStatus> current_status() override {
    if (on_status) on_status();
    return note("status", status);
  }
  Result<HostedBackupStatus> backup_status() override { return note("backup_status", backup); }
  Result<HostedBackupStatus> create_hosted_backup() override { return note("backup", created); }
  Result<CellStatus> return_to_managed() override { return note("move", moved); }
  Result<CellStatus> purge_managed_source() override { return note("purge", purged); }

  Result<CellStatus> status = CellStatus{true, "recovery_hold"};
  Result<HostedBackupStatus> backup = kVerified;
  Result<HostedBackupStatus> created = kVerified;
  Result<CellStatus> moved = CellStatus{true, "managed_recovery_hold"};
  Result<CellStatus> purged = CellStatus{true, "managed"};
  std::vector<std::string> calls;
  // Runs as the status is read (a read that takes its time, say).
  std::function<void()> on_status;

 private:
  template <typename T>
  T note(const char* name, const T& value) {
    calls.push_back(name);
    return value;
  }
};

}  // namespace factory_uninstall_test
