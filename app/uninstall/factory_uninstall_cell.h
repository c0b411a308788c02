#pragma once
// Keeping the owner's Customer Cell alive with managed hosting before the factory uninstall removes
// anything. The Cell's own operations sit behind `CustomerCell`, which the program's entry fills in.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/seam.h"

namespace platform::shell {
class Shell;
}

namespace factory_uninstall {

struct CellStatus {
  bool configured = false;  // false: hosting is not set up on this Mac
  std::string phase = "not_configured";
};

struct HostedBackupStatus {
  std::string state;
  std::optional<std::string> backup_id;
  std::optional<std::uint64_t> verified_at;
  // Verified: state "verified" with a backup id and a verification time.
  bool verified() const { return state == "verified" && backup_id && verified_at; }
};

// The longest the Cell's status read may take: its supervisor may hold a request through its
// start gate, up to the supervisor's own request limit.
inline constexpr std::chrono::seconds kCellStatusLimit{90};

// What protection needs of the Customer Cell. Each error is the stage's error as it is.
class CustomerCell {
 public:
  virtual ~CustomerCell() = default;
  virtual Result<CellStatus> current_status() = 0;
  virtual Result<HostedBackupStatus> backup_status() = 0;
  // Backs the running Cell up to hosted storage under the backup lock; the new backup status.
  virtual Result<HostedBackupStatus> create_hosted_backup() = 0;
  // Moves the Cell to managed hosting and drains the local copy; the status it ends in.
  virtual Result<CellStatus> return_to_managed() = 0;
  // Purges the drained local copy under the setup lock; the status it ends in.
  virtual Result<CellStatus> purge_managed_source() = 0;
};

// The Customer Cell of this process. Until one is installed, this Mac hosts none.
std::shared_ptr<CustomerCell> customer_cell();
void install_customer_cell(std::shared_ptr<CustomerCell> cell);
class ScopedCustomerCell : seam::Scoped<std::shared_ptr<CustomerCell>> {
 public:
  explicit ScopedCustomerCell(std::shared_ptr<CustomerCell> cell);
};

// Backs up, moves and purges as the Cell's phase requires; refuses, before any event, a phase it
// cannot handle safely.
Status protect_customer_cell(platform::shell::Shell& app, CustomerCell& cell);

}  // namespace factory_uninstall

namespace factory_uninstall {

// Home network protection's removal, then the whole private-network removal when `with_private`.
std::string system_removal_script(bool with_private);
// Removes the private network and home network protection under one password prompt; nothing
// when neither is present.
Status remove_private_network(platform::shell::Shell& app);

}  // namespace factory_uninstall
