// The factory uninstall's Customer Cell as the program wires it: protection runs the real hosting
// flows on a Cell hosted in a temporary HOME, against the fake coordinator and a scripted
// supervisor.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_supervisor_internal.h"
#include "app/platform/bundle.h"
#include "app/shell/cell_wiring.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/replace_prompt.h"
#include "app/uninstall/factory_uninstall_cell.h"
#include "tests/app/cell/hosting_fixture.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace cell_test;
using nlohmann::json;

// The program's wiring while alive, everything it replaced put back afterwards. Built before the
// hosting fixture, which then puts its scripted supervisor in front of the live one.
class Wired {
 protected:
  Wired()
      : cell_(factory_uninstall::customer_cell()), voice_supervise_(cell_supervisor::install_voice_supervise(nullptr)) {
    cell_supervisor::install_voice_supervise(voice_supervise_);
    cell_wiring::install();
  }
  ~Wired() {
    factory_uninstall::install_customer_cell(cell_);
    cell_supervisor::install_voice_supervise(voice_supervise_);
  }

 private:
  std::shared_ptr<factory_uninstall::CustomerCell> cell_;
  std::function<void()> voice_supervise_;
};

const std::string kResuming = "moving_cell: Resuming the Customer Cell move to managed hosting\u2026";
const std::string kPurging = "purging_cell: Removing the drained local Customer Cell recovery copy\u2026";

class WiredCustomerCell : private Wired, public HostingTest {
 protected:
  WiredCustomerCell() {
    // A Cell hosted here after a move, then left in the phase a test puts it in.
    EXPECT_TRUE(cell_setup::start());
    supervisor->calls.clear();
  }
  void put_in_phase(const std::string& phase, std::optional<std::string> migration_id) {
    auto state = stored().value();
    state.phase = phase;
    state.migrationId = std::move(migration_id);
    ASSERT_TRUE(cell_setup::save_state(state));
  }
  Status protect() { return factory_uninstall::protect_customer_cell(app, *factory_uninstall::customer_cell()); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app.events())
      out.push_back(payload["stage"].get<std::string>() + ": " + payload["detail"].get<std::string>());
    return out;
  }

  shell::fake::HeadlessShell app;
  const std::string advance_path = "/me/cell-hosting/managed/ret%2F1/advance";
};

TEST_F(WiredCustomerCell, ARecoveryHoldIsPurgedThroughTheHostingFlow) {
  put_in_phase("managed_recovery_hold", "ret/1");
  fake.on("POST", advance_path, return_answer("complete"));
  const auto result = protect();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(events(), std::vector<std::string>{kPurging});
  EXPECT_EQ(stored()->phase, "managed");
  EXPECT_EQ(supervisor->calls_made(), std::vector<std::string>{"purge_drained_source cell_alpha"});
  const auto advances = fake.requests("POST", advance_path);
  ASSERT_EQ(advances.size(), 1u);
  EXPECT_EQ(advances[0].body, R"({"complete_recovery_hold":true})");
  EXPECT_TRUE(fake.requests("POST", "/me/cell-hosting/managed").empty());
}

TEST_F(WiredCustomerCell, AFlowsRefusalIsTheUninstallsError) {
  put_in_phase("managed_recovery_hold", "ret/1");
  ASSERT_TRUE(coordinator::clear_session(fake.base_url()));
  const auto result = protect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Sign in before removing the local Cell copy");
  EXPECT_EQ(stored()->phase, "managed_recovery_hold");
}

TEST_F(WiredCustomerCell, AnInterruptedMoveResumesOnlyWithAVerificationTime) {
  put_in_phase("moving_to_managed", "ret/1");
  fake.on("POST", "/me/cell-hosting/managed", return_answer("recovery_hold"));
  fake.on("POST", advance_path, return_answer("complete"));

  // Verified by its state and id, but never given the time it was verified.
  ASSERT_TRUE(cell_backup::save_status({.configured = true, .state = "verified", .backupId = "bk_1"}));
  ASSERT_EQ(cell_backup::current_status().backupId, "bk_1");
  auto refused = protect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The in-progress Cell move has no verified hosted backup; resume it before uninstalling");
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(stored()->phase, "moving_to_managed");
  EXPECT_TRUE(fake.requests("POST", "/me/cell-hosting/managed").empty());
  EXPECT_TRUE(supervisor->calls_made().empty());

  ASSERT_TRUE(
      cell_backup::save_status({.configured = true, .state = "verified", .backupId = "bk_1", .verifiedAt = kNow - 60}));
  const auto resumed = protect();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(events(), (std::vector<std::string>{kResuming, kPurging}));
  EXPECT_EQ(stored()->phase, "managed");
  EXPECT_EQ(fake.requests("POST", "/me/cell-hosting/managed").size(), 1u);
  EXPECT_EQ(supervisor->calls_made(),
            (std::vector<std::string>{"refresh_if_outdated", "purge_drained_source cell_alpha"}));
}

class WiredReplacePrompt : private Wired, public test_support::TempHomeTest {
 protected:
  fs::path executable = home() / "app/quorl-host-app";
  platform::bundle::ScopedLayout layout{{.executable = executable}};
  fakes::FakeLaunchd launchd{home() / "launchd"};
};

// The prompt's texts follow the supervisor's LaunchAgent service itself.
TEST_F(WiredReplacePrompt, AsksLaunchdWhetherTheSupervisorServiceRuns) {
  EXPECT_FALSE(replace_prompt::supervisor_service_running());
  fakes::write_executable(executable, "#!/bin/sh\nexec sleep 3600\n");
  ASSERT_TRUE(cell_supervisor::install_supervisor_service(data_dir() / "cells/supervisor.json"));
  EXPECT_TRUE(replace_prompt::supervisor_service_running());
  ASSERT_TRUE(cell_supervisor::stop_supervisor_service());
  EXPECT_FALSE(replace_prompt::supervisor_service_running());
}

}  // namespace
