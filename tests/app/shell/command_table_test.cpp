// The commands whose handlers live in other subsystems, called through the router as the page
// calls them: each reaches its own handler with its arguments and answers with that handler's
// outcome. What the handlers do is tested with their modules; here only the wiring is.
#include <gtest/gtest.h>

#include <thread>

#include "app/cell/cell_setup.h"
#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/foundation/removal_flag.h"
#include "app/host_service/daemon_update.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/platform/page_events.h"
#include "app/shell/fake/headless_shell.h"
#include "common/files.h"
#include "tests/app/coordinator/signin_support.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

class WiredCommandsTest : public test_support::TempHomeTest {
 protected:
  ~WiredCommandsTest() override { tasks::background().wait_idle(); }

  router::Answer call(const std::string& name, json args = json::object()) {
    return shell.call_and_wait(name, std::move(args));
  }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  shell::fake::HeadlessShell shell;
  // The pages' emitter, as the entry sets it.
  platform::page_events::ScopedEmitter pages{shell};
};

TEST_F(WiredCommandsTest, CoordinatorCommandsReachTheCoordinatorWithTheStoredSession) {
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake(coordinator);

  auto physical = call("host_agent_physical", {{"name", "ada"}});
  ASSERT_FALSE(physical);
  EXPECT_EQ(physical.error(), "sign in first");

  ASSERT_TRUE(coordinator::save_session(coordinator.base_url(), "vses_router-test"));
  coordinator.on("GET", "/fleet/agent-physical",
                 fakes::Reply{.status = 200, .body = R"({"agents":[{"name":"Ada","placement_state":"settled"}]})"});
  physical = call("host_agent_physical", {{"name", "ada"}});
  ASSERT_TRUE(physical) << physical.error();
  EXPECT_EQ((*physical)["placement_state"], "settled");
  const auto sent = coordinator.requests("GET", "/fleet/agent-physical");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer vses_router-test");
  EXPECT_EQ(sent[0].query, "names=ada");

  // Not listed: null, not an error.
  coordinator.on("GET", "/fleet/agent-physical", fakes::Reply{.status = 200, .body = R"({"agents":[]})"});
  physical = call("host_agent_physical", {{"name", "bob"}});
  ASSERT_TRUE(physical) << physical.error();
  EXPECT_TRUE(physical->is_null());

  // The argument reaches the handler: the request says whether the VMs go too.
  test_support::write_text(data_dir() / "host_daemon.json", json{{"host_id", "host_abc"}}.dump());
  coordinator.on("POST", "/me/hosts/host_abc/decommission",
                 fakes::Reply{.status = 200, .body = R"({"state":"pending"})"});
  const auto started = call("decommission_start", {{"deleteVms", true}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["state"], "pending");
  const auto posted = coordinator.requests("POST", "/me/hosts/host_abc/decommission");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body), (json{{"delete_vms", true}}));

  // No host id any more: the host is as good as decommissioned.
  std::filesystem::remove(data_dir() / "host_daemon.json");
  const auto status = call("decommission_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, "done");
}

// The status is the record itself; a sharing change answers a fresh one, and only once the
// coordinator took the change.
TEST_F(WiredCommandsTest, HostStatusAndTheSharingChangeAnswerTheRecord) {
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake(coordinator);

  const auto status = call("host_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->size(), 40u);
  EXPECT_EQ(status->begin().key(), "baseUrl");
  EXPECT_EQ((*status)["signedIn"], false);

  ASSERT_TRUE(coordinator::save_session(coordinator.base_url(), "vses_router-test"));
  test_support::write_text(data_dir() / "host_daemon.json", json{{"host_id", "host_abc"}}.dump());
  coordinator.on("PUT", "/me/hosts/host_abc/sharing", fakes::Reply{.status = 403, .body = R"({"error":"forbidden"})"});
  const auto refused = call("set_host_sharing", {{"scope", "me"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(coordinator.requests("GET", "/me").empty()) << "a status was built for a refused change";

  coordinator.on("PUT", "/me/hosts/host_abc/sharing", fakes::Reply{.status = 204, .body = ""});
  const auto shared = call("set_host_sharing", {{"scope", "workspace"}});
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(shared->size(), 40u);
  EXPECT_EQ(json::parse(coordinator.requests("PUT", "/me/hosts/host_abc/sharing").back().body),
            (json{{"scope", "workspace"}}));
  EXPECT_FALSE(coordinator.requests("GET", "/me").empty());
}

// The runtime-pack commands speak to the windows through the shell they were called from.
TEST_F(WiredCommandsTest, RuntimePackCommandsSendTheirEventsThroughTheShell) {
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake(coordinator);
  // A computer that can check the packs' signatures, where the retry runs the pass.
  fakes::ToolScenario tools(home() / "tools");
  tools.answer("codesign", "");

  const auto waiting = call("retry_runtime_packs");
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(*waiting, "waiting for sign-in; nothing installed yet");
  EXPECT_TRUE(shell.events().empty());

  // The Cell runtime's own installer.
  const auto cell = call("install_cell_runtime_pack");
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error(), "sign in to install the Customer Cell runtime");
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "runtime-pack://failed");
  ASSERT_EQ(events[0].second.size(), 3u);
  EXPECT_EQ(events[0].second[0]["name"], "Customer Cell");
}

TEST_F(WiredCommandsTest, HostServiceSetupCommandsReachTheirHandlers) {
  // Outcomes that need neither a host service nor launchd: each one is its handler's own.
  const struct {
    const char* command;
    json args;
    bool ok;
    std::string answer;
  } cases[] = {
      {"setup_retry_daemon_update", json::object(), true, "host service not installed yet; nothing to update"},
      {"setup_company_computer", json::object(), false,
       "This Mac isn\u2019t set up by your company to join with an enrollment token."},
      {"setup_company_computer",
       {{"requested", true}},
       false,
       "This Mac isn\u2019t set up by your company to join with an enrollment token."},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    ASSERT_EQ(answer.has_value(), c.ok) << c.command << ": " << (answer ? answer->dump() : answer.error());
    EXPECT_EQ(answer ? answer->get<std::string>() : answer.error(), c.answer) << c.command;
  }
  // Without a host service the migration has no version mismatch to act on.
  const auto migrate = call("setup_migrate_daemon");
  ASSERT_FALSE(migrate);
  EXPECT_TRUE(migrate.error().starts_with("the host service is not reporting a version mismatch: ")) << migrate.error();

  const auto wrong = call("setup_company_computer", {{"requested", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "invalid args `requested` for command `setup_company_computer`: invalid type: string \"yes\", expected a "
            "boolean");
}

TEST_F(WiredCommandsTest, DuringRemovalTheSetupCommandsRefuseBeforeDoingAnything) {
  // Not even a running update is waited for.
  std::lock_guard running(daemon_update_sync());
  factory_uninstall::set_uninstalling(true);
  for (const char* command :
       {"setup_install_daemon", "setup_company_computer", "setup_migrate_daemon", "setup_retry_daemon_update"}) {
    const auto answer = call(command);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "Vantor Host is being removed from this Mac.") << command;
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "daemon-releases"));
}

// Sign-in opens its page with the desktop's URL opener, the same one every other page uses, and
// answers the host status once the browser came back.
TEST_F(WiredCommandsTest, SignInGoesThroughTheDesktopOpenerAndAnswersTheHostStatus) {
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake(coordinator);
  coordinator.on("POST", "/auth/app/token", fakes::Reply{.status = 200, .body = R"({"session":"vses_wired"})"});
  coordinator.on("GET", "/me", fakes::Reply{.status = 200, .body = R"({"email":"ada@example.com"})"});
  fakes::ToolScenario tools(home());
  tools.answer("xdg-open", "");
  shell::fake::HeadlessShell desktop({.real_opener = true});

  auto answer = desktop.call("coordinator_sign_in", json{{"provider", "google"}});
  std::vector<std::vector<std::string>> opened;
  for (int i = 0; i < 2000 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    opened = tools.calls("xdg-open");
  }
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(opened[0].size(), 1u);
  const std::string& url = opened[0][0];
  EXPECT_TRUE(url.starts_with(coordinator.base_url() + "/auth/google/login?")) << url;
  const int port = signin_test::redirect_port(*signin_test::query_value(url, "redirect"));
  EXPECT_TRUE(
      signin_test::round_trip(port, signin_test::get("/cb?code=c&state=" + *signin_test::query_value(url, "state")))
          .starts_with("HTTP/1.1 200 OK"));
  const auto status = answer.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->size(), 40u);
  EXPECT_EQ((*status)["signedIn"], true);
  EXPECT_EQ((*status)["email"], "ada@example.com");
  EXPECT_EQ(desktop.windows().at("main").shown, 1);

  // Sign-out answers the signed-out status; the same for forgetting a registration that is none.
  const auto signed_out = call("sign_out");
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ((*signed_out)["signedIn"], false);
  EXPECT_EQ(coordinator.requests("POST", "/auth/logout").size(), 1u);
  const auto forgotten = call("forget_enrollment");
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(forgotten->size(), 40u);

  // A refused settings file is set aside, and the answer says where it went.
  const auto settings = host_config::config_path();
  test_support::write_text(settings, "{\"host_id\":");
  const auto set_aside = call("forget_enrollment");
  ASSERT_TRUE(set_aside) << set_aside.error();
  EXPECT_EQ(set_aside->size(), 40u);
  const std::string aside = (*set_aside)["settingsSetAside"];
  EXPECT_TRUE(aside.starts_with(settings.string() + ".refused-")) << aside;
  EXPECT_TRUE(std::filesystem::exists(aside));
}

// A repair stopped between setting the refused settings file aside and its answer (a quit, a crash)
// leaves the item named: the status and the next repair name it until the page says it showed it.
TEST_F(WiredCommandsTest, AnItemSetAsideIsNamedUntilThePageHasShownIt) {
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake(coordinator);
  test_support::write_text(host_config::config_path(), "{\"host_id\":");
  testing::internal::CaptureStderr();
  const auto stopped = host_config::set_aside_refused_settings();  // and nothing more of that run
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped && *stopped);
  const std::string aside = (*stopped)->string();

  for (int poll = 0; poll < 2; ++poll) {
    const auto status = call("host_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["settingsSetAside"], aside) << poll;
  }
  const auto forgotten = call("forget_enrollment");
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ((*forgotten)["settingsSetAside"], aside);

  const auto shown = call("settings_set_aside_shown", {{"path", aside}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, nullptr);
  const auto after = call("host_status");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["settingsSetAside"], nullptr);
  EXPECT_TRUE(std::filesystem::exists(aside)) << "shown, the item itself stays for support";
}

TEST_F(WiredCommandsTest, EnrollmentAndHostAgentCommandsReachTheirHandlers) {
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake(coordinator);
  const struct {
    const char* command;
    json args;
    std::string error;  // a prefix
  } cases[] = {
      {"enroll_host", {{"attachNetwork", true}, {"deferNetworkForApproval", nullptr}}, "sign in first"},
      {"ensure_host_agent", {{"remembered", "ada"}}, "sign in first"},
      {"park_host_agent", json::object(), "sign in first"},
      {"host_agent_status", json::object(), "host daemon not reachable ("},
      {"prepare_host_agent", json::object(), "host daemon not reachable ("},
      {"company_enrollment_again", json::object(),
       "Vantor Host\u2019s background service isn\u2019t running. Try again in a moment."},
      {"google_sign_in", json::object(), "Vantor Host is being removed from this Mac."},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.command) == "google_sign_in") factory_uninstall::set_uninstalling(true);
    const auto answer = call(c.command, c.args);
    factory_uninstall::set_uninstalling(false);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_TRUE(answer.error().starts_with(json::parse("\"" + c.error + "\"").get<std::string>()))
        << c.command << ": " << answer.error();
  }
  const auto wrong = call("enroll_host", {{"protectHomeNetwork", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "invalid args `protectHomeNetwork` for command `enroll_host`: invalid type: string \"yes\", expected a "
            "boolean");
  EXPECT_TRUE(coordinator.requests().empty());
}

}  // namespace

namespace {

// Hosting and backup reads answer from the Cell's files, here none yet.
TEST_F(WiredCommandsTest, CellHostingAndBackupReadsReachTheirHandlers) {
  const auto hosting = call("cell_hosting_status");
  ASSERT_TRUE(hosting) << hosting.error();
  EXPECT_EQ((*hosting)["phase"], "not_configured");
  const auto backup = call("cell_backup_status");
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ((*backup)["state"], "not_configured");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "cells" / "backups"));
  const auto code = call("cell_backup_recovery_code");
  ASSERT_FALSE(code);
  // No Cell is hosted here: there is no supervisor configuration to find the Cell by.
  EXPECT_EQ(code.error(), "inspect Customer Cell config: No such file or directory");
}

// A Cell setup state that is there but refused is said in the host status where the page looks,
// in the words of cell_hosting_status, never read as a computer without a hosted Cell.
TEST_F(WiredCommandsTest, HostStatusSaysWhyTheCellSetupStateIsRefused) {
  const auto setup = data_dir() / "cells" / "setup.json";
  cell_setup::CellSetupState state{.phase = "recovery_hold", .hostId = "host_abc"};
  state.sourceAssignment.cell_id = "cell_alpha";
  ASSERT_TRUE(cell_setup::save_state(state));
  const std::string whole = test_support::read_text(setup);
  const struct {
    const char* name;
    std::string bytes;
    std::filesystem::perms mode;
    const char* says;
  } cases[] = {
      {"over its cap", test_support::object_of_size(R"("schema":1)", files::kRecordLimit + 1),
       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
       "read Cell setup state: too large: more than 4194304 bytes"},
      {"open to others", whole,
       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
           std::filesystem::perms::others_read,
       "Customer Cell setup state is not a private regular file"},
      {"cut short", whole.substr(0, whole.size() / 2),
       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, "parse Cell setup state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_text(setup, c.bytes);
    std::filesystem::permissions(setup, c.mode);
    const auto hosting = call("cell_hosting_status");
    ASSERT_FALSE(hosting);
    EXPECT_TRUE(hosting.error().starts_with(c.says)) << hosting.error();
    const auto status = call("host_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE((*status)["cellHosting"].is_null());
    EXPECT_EQ((*status)["cellHostingError"], hosting.error());
  }
  // Read again once it is whole and private.
  test_support::write_text(setup, whole);
  std::filesystem::permissions(setup, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto status = call("host_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["cellHosting"]["phase"], "recovery_hold");
  EXPECT_TRUE((*status)["cellHostingError"].is_null());
}

}  // namespace
