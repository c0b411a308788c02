// The factory uninstall through the router: once a run has handed over to the cleanup script every
// guarded command refuses, until the script reports that it failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "app/foundation/removal_flag.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/tasks.h"
#include "tests/app/uninstall/uninstall_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The commands that refuse while the application removes itself. stop_learning reads the controls
// first and refuses on saving them; the others refuse before any other step.
constexpr std::string_view kGuarded[] = {"coordinator_sign_in",
                                         "google_sign_in",
                                         "enroll_host",
                                         "company_enrollment_again",
                                         "stop_learning",
                                         "update_host_controls",
                                         "prepare_host_agent",
                                         "ensure_host_agent",
                                         "set_host_sharing",
                                         "setup_install_lume",
                                         "guest_network_set",
                                         "guest_network_remove",
                                         "setup_install_daemon",
                                         "setup_company_computer",
                                         "setup_migrate_daemon",
                                         "setup_retry_daemon_update",
                                         "retry_runtime_packs",
                                         "install_cell_runtime_pack",
                                         "install_voice",
                                         "setup_build_golden",
                                         "setup_install_linux_environment",
                                         "setup_refresh_linux_environment",
                                         "install_update"};

TEST(RemovalGuard, GuardsOnlyTheCommandsThatRefuseFirst) {
  for (const auto& command : router::table()) {
    const bool refuses_first =
        command.name != "stop_learning" && std::ranges::find(kGuarded, command.name) != std::end(kGuarded);
    EXPECT_EQ(command.guard == router::Guard::NotWhileRemoving, refuses_first) << command.name;
  }
}

class UninstallCommand : public factory_uninstall_test::UninstallPreview {
 protected:
  UninstallCommand() {
    fs::create_directories(home() / "tmp");
    tools.answer("nohup", "");  // starts nothing: the test plays the script's report
  }
  ~UninstallCommand() override { tasks::background().stop_and_wait(); }
  router::Answer call(const std::string& name, json args = json::object()) {
    return shell.call_and_wait(name, std::move(args));
  }
  fs::path status_file() const {
    // The cleanup's files are in a private folder of their own.
    for (const auto& entry : fs::recursive_directory_iterator(home() / "tmp"))
      if (entry.path().extension() == ".status") return entry.path();
    return {};
  }

  env::ScopedVar tmpdir{"TMPDIR", (home() / "tmp").string()};
  shell::fake::HeadlessShell shell;
};

TEST_F(UninstallCommand, AStartedRemovalRefusesGuardedCommandsUntilTheScriptFails) {
  const auto controls = call("host_controls");
  ASSERT_TRUE(controls) << controls.error();
  const json update = {{"controls", *controls}, {"expectedControls", *controls}};

  const auto started =
      call("factory_uninstall_start", {{"confirmation", "Uninstall Vantor Host"}, {"resetPrivacyHistory", false}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["outcome"], "started");

  // Every argument the guarded commands take, so that only the guard speaks.
  const json args = {
      {"provider", "google"}, {"allowLan", true},      {"automaticUpdates", true},      {"agent", "a"},
      {"scope", "me"},        {"controls", *controls}, {"expectedControls", *controls}, {"guestProfile", "g"},
      {"enabled", true}};
  const auto asked = fake.requests().size();
  const auto relayed = service->request_count();
  for (const auto guarded : kGuarded) {
    const auto refused = call(std::string(guarded), args);
    ASSERT_FALSE(refused) << guarded;
    EXPECT_EQ(refused.error(), factory_uninstall::kBeingRemoved) << guarded;
  }
  EXPECT_EQ(fake.requests().size(), asked) << "nothing reached the coordinator";
  EXPECT_EQ(service->request_count(), relayed + 1) << "only stop_learning read the controls";
  EXPECT_EQ(call("factory_uninstall_start", {{"confirmation", "uninstall vantor host"}, {"resetPrivacyHistory", true}})
                .error(),
            "Vantor Host is already being removed");

  // The script gives up; its watch, a background task, lets the owner work again.
  ASSERT_FALSE(status_file().empty());
  test_support::write_text(status_file(), "failed: a folder would not go\n");
  tasks::background().wait_idle();
  EXPECT_FALSE(factory_uninstall::uninstalling());
  service->on("POST", "/controls", fakes::HostServiceReply::json(200, controls->dump()));
  const auto saved = call("update_host_controls", update);
  EXPECT_TRUE(saved) << saved.error();
}

TEST_F(UninstallCommand, ARunThatFailsLeavesTheCommandsWorking) {
  enroll();
  fake.on("GET", std::string("/fleet/hosts/") + coordinator_test::kHostId + "/livekit-desired",
          json_reply(401, R"({"detail":"invalid or missing credentials"})"));
  // Signed out with unsaved computers: the owner did not agree to lose them.
  const auto refused = call(
      "factory_uninstall_start",
      {{"confirmation", "uninstall vantor host"}, {"resetPrivacyHistory", false}, {"deleteUnsavedComputers", false}});
  EXPECT_EQ(refused.error(), "Confirm that the Agent computers on this Mac will be deleted without saving their work");
  EXPECT_FALSE(factory_uninstall::uninstalling());
  const auto wrong = call("factory_uninstall_start", {{"confirmation", "uninstall vantor host"}});
  EXPECT_EQ(wrong.error(),
            "invalid args `resetPrivacyHistory` for command `factory_uninstall_start`: command factory_uninstall_start "
            "missing required key resetPrivacyHistory");
}

}  // namespace
