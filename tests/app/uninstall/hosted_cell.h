#pragma once
// A Customer Cell hosted in the test's HOME as the hosting flows leave it: its setup state, the
// scripted supervisor in front of the live one, and its management endpoint on a local fake. The
// uninstall's protection then runs the real hosting flows against the test's fake coordinator.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/cell/cell_setup_internal.h"
#include "tests/app/cell/hosting_fixture.h"

namespace factory_uninstall_test {

// The scripted supervisor, with a hook run as its status is read (a read that takes its time, say).
class CellSupervisor final : public cell_test::FakeSupervisor {
 public:
  std::optional<cell_supervisor::CellSupervisorStatus> current_status() override {
    if (on_status) on_status();
    return FakeSupervisor::current_status();
  }
  std::function<void()> on_status;
};

// The Cell's export of a backup at its management endpoint `management`, and the coordinator's side
// of that backup and of a return to managed hosting that reaches its hold and completes.
inline void answer_protection(fakes::FakeCoordinator& coordinator, fakes::FakeCoordinator& management) {
  management.on("POST", "/v1/cell/management/backups/export", fakes::Reply{.status = 200, .body = "ciphertext"});
  coordinator.on(
      "POST", "/me/cell-backups",
      cell_test::json_reply(201, nlohmann::json{{"backupId", "bk/1"},
                                                {"uploadUrl", coordinator.base_url() + "/upload/bk1"},
                                                {"uploadHeaders", {{"Content-Type", "application/octet-stream"}}}}
                                     .dump()));
  coordinator.on("PUT", "/upload/bk1", fakes::Reply{.status = 200});
  coordinator.on("POST", "/me/cell-backups/bk%2F1/complete", cell_test::json_reply(200, "{}"));
  coordinator.on("POST", "/me/cell-hosting/managed", cell_test::return_answer("recovery_hold"));
  coordinator.on("POST", "/me/cell-hosting/managed/ret%2F1/advance", cell_test::return_answer("complete"));
}

class HostedCell {
 public:
  // The sample Cell at generation 8 on this host, its backups and its return to managed hosting
  // answered by `coordinator`.
  explicit HostedCell(fakes::FakeCoordinator& coordinator) {
    supervisor->installed =
        supervisor_port::SupervisorConfig{.cellId = "cell_alpha", .customerId = 42, .generation = 8};
    supervisor->management =
        supervisor_port::LocalManagement{.cell_id = "cell_alpha",
                                         .bind_host = "127.0.0.1",
                                         .management_token = "management-token",
                                         .generation = 8,
                                         .bind_port = static_cast<std::uint16_t>(management.port())};
    supervisor->secrets["cell_alpha"] = {};
    answer_protection(coordinator, management);
  }

  // Leaves the Cell's setup in `phase`, mid-way through the return "ret/1".
  static void host_in(const std::string& phase) {
    ASSERT_TRUE(cell_setup::save_state({.phase = phase,
                                        .hostId = "host_abc",
                                        .sourceAssignment = cell_test::sample_assignment(),
                                        .migrationId = "ret/1"}));
  }
  static std::optional<std::string> phase() {
    const auto state = cell_setup::load_state();
    return state && *state ? std::optional((*state)->phase) : std::nullopt;
  }

  std::shared_ptr<CellSupervisor> supervisor = std::make_shared<CellSupervisor>();
  supervisor_port::Scoped scoped{supervisor};
  fakes::FakeCoordinator management{{.tls = false}};
};

}  // namespace factory_uninstall_test
