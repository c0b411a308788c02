// Every command of the table that reaches the coordinator, against a coordinator that takes each
// request and never answers: the command answers once the clock has passed its stated deadline,
// and no later, with a failure that says what ran out (or, for the status, with its fallbacks).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_setup.h"
#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_enrollment.h"
#include "app/coordinator/coordinator_host_agent.h"
#include "app/coordinator/coordinator_signin.h"
#include "app/foundation/host_config.h"
#include "app/foundation/host_controls.h"
#include "app/host_service/daemon.h"
#include "app/host_status/host_status.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/runtimes/runtime_pack.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/tasks.h"
#include "app/vm/lume_linux_image_internal.h"
#include "app/vm/vm_commands.h"
#include "app/voice/apprentice.h"
#include "app/voice/voice_runtime.h"
#include "common/build_constants.h"
#include "common/fd.h"
#include "common/http.h"
#include "tests/app/cell/fake_supervisor.h"
#include "tests/app/coordinator/signin_support.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/host_service.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSession = "vses_deadline-test";
constexpr const char* kHostId = "host_abc123";
constexpr const char* kHostKey = "host_abc123.secret";

// The owner's browser: it comes back with a code the moment the sign-in page is opened, so that
// the sign-in goes on to the coordinator at once.
class BrowsingShell : public shell::fake::HeadlessShell {
 public:
  Status open_url(std::string_view url) override {
    if (auto opened = HeadlessShell::open_url(url); !opened) return opened;
    const auto redirect = signin_test::query_value(url, "redirect");
    const auto state = signin_test::query_value(url, "state");
    if (redirect && state) {
      browser_ = signin_test::connect_to(signin_test::redirect_port(*redirect));
      signin_test::send_text(browser_, "GET /cb?code=c0de&state=" + *state + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    return {};
  }

 private:
  fd::Owned browser_;
};

struct Row {
  const char* command;
  json args;
  // The deadlines the command runs into, one after another (a change, then the status it answers);
  // together they are its stated deadline.
  std::vector<std::chrono::milliseconds> phases;
  // What the failure says; empty when the command answers all the same.
  std::string failure;
  std::function<void(const json& answer)> check = nullptr;
};

// What a command answered, for a failure's message.
std::string describe(const Result<json>& answer) { return ": " + (answer ? answer->dump() : answer.error()); }

class CommandDeadlines : public test_support::TempHomeTest {
 protected:
  // The commands run on the process's task set: they end before the peers they talk to go.
  ~CommandDeadlines() override { tasks::background().stop_and_wait(); }

  // Signed in and enrolled, as before every row.
  void signed_in_and_enrolled() {
    ASSERT_TRUE(coordinator::save_session(coordinator->base_url(), kSession));
    ASSERT_TRUE(host_config::write_enrollment(coordinator->base_url(), kHostId, kHostKey));
  }

  // Runs the row's command and walks the clock through its phases: each one once the peer (the
  // coordinator, or the host service when one is given) holds a new request. The answer must then
  // come without any more time passing.
  void run(const Row& row, fakes::FakeHostService* service = nullptr) {
    SCOPED_TRACE(row.command);
    signed_in_and_enrolled();
    coordinator->clear_requests();
    const auto requests = [&] { return service ? service->request_count() : coordinator->requests().size(); };
    std::size_t seen = requests();
    auto answer = shell.call(row.command, row.args);
    for (const auto phase : row.phases) {
      const bool reached =
          service ? service->wait_for_requests(seen + 1, 60s) : coordinator->wait_for_requests(seen + 1);
      ASSERT_TRUE(reached) << "no request reached it"
                           << (answer.wait_for(0s) == std::future_status::ready ? describe(answer.get()) : "");
      seen = requests();
      clock.advance(phase);
    }
    if (answer.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer once its deadline had passed";
      // Hangs up on every stalled call, so that the command ends.
      if (service) service->stop();
      coordinator.reset();
      answer.wait();
      return;
    }
    const auto got = answer.get();
    if (row.failure.empty()) {
      ASSERT_TRUE(got) << got.error();
      if (row.check) row.check(*got);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_NE(got.error().find(row.failure), std::string::npos) << got.error() << " / " << row.failure;
    }
  }

  // Every path the commands may ask: taken, and never answered.
  void silent_coordinator() {
    for (const char* method : {"GET", "POST", "PUT"}) {
      for (const char* path : {"/auth/providers",
                               "/me",
                               "/me/hosts",
                               "/me/cell-hosting/eligibility",
                               "/auth/app/token",
                               "/auth/logout",
                               "/me/hosts/host_abc123/sharing",
                               "/me/hosts/host_abc123/decommission",
                               "/fleet/hosts/host_abc123",
                               "/me/private-network",
                               "/fleet/agent-physical",
                               "/fleet/hosts/host_abc123/livekit-desired",
                               "/app-updates/quorl-host/manifest",
                               "/app-updates/quorl-host-runtime-exo/manifest",
                               "/app-updates/quorl-host-runtime-training/manifest",
                               "/me/agents",
                               "/me/hosts/host_abc123/agents",
                               "/app-updates/quorl-host-lume-linux-image/manifest",
                               "/me/cell-backups",
                               "/app-updates/quorl-host-runtime-cell/manifest",
                               "/v1/cells/discovery",
                               "/me/cell-hosting/managed",
                               "/me/cell-hosting/managed/ret_1/advance"}) {
        coordinator->on(method, path, fakes::Reply{.delay = std::chrono::hours(1)});
      }
    }
  }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  std::optional<fakes::FakeCoordinator> coordinator{std::in_place};
  fakes::UsingFakeCoordinator using_fake{*coordinator};
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
  // One call alone would end only after this: what ends the commands here is their deadline.
  http::ScopedDefaultTimeLimit calls_alone{std::chrono::minutes(10)};
  host_daemon::ScopedDefaultTimeLimit exchanges_alone{std::chrono::minutes(10)};
  // Time moves only when the test moves it.
  clocks::FakeClock clock{false, std::chrono::system_clock::now()};
  clocks::ScopedClock scoped_clock{clock};
  // A Customer Cell hosted here, which the voice commands need before they ask anything.
  supervisor_port::Scoped hosted_cell{[this] {
    auto cell = std::make_shared<cell_test::FakeSupervisor>();
    cell->installed = supervisor_port::SupervisorConfig{.cellId = "cell_alpha",
                                                        .customerId = 7,
                                                        .generation = 3,
                                                        .dataHome = home() / ".quorl/cells/instances/cell_alpha/data",
                                                        .bindHost = "127.0.0.1",
                                                        .bindPort = 8787,
                                                        .acceptNewSessions = true,
                                                        .migrationMode = "off"};
    return cell;
  }()};
  BrowsingShell shell;
  // A computer that can check the runtime packs' signatures, so that their retry downloads.
  fakes::ToolScenario tools{home() / "tools"};
};

TEST_F(CommandDeadlines, EachCommandAnswersWithinItsStatedDeadlineAgainstASilentCoordinator) {
  tools.answer("codesign", "");
  silent_coordinator();
  const auto wait_budget = runtime_pack::kWaitBudget;
  const auto status_limit = host_status::kOutsideReadsLimit;
  const auto access_check = voice_runtime::kAccessCheckLimit;
  const std::string after_access_check = fmt::format("timed out after {} s", access_check.count() / 1000);
  const Row rows[] = {
      {"host_status",
       json::object(),
       {status_limit},
       "",
       [](const json& status) {
         EXPECT_EQ(status["providers"], (json{{"google", true}, {"apple", false}, {"email", false}}));
         EXPECT_EQ(status["signedIn"], true);
         EXPECT_EQ(status["enrollment"], "unknown");
         EXPECT_EQ(status["cellEligibilityError"], "check Customer Cell eligibility: timed out after 5 s");
       }},
      {"coordinator_sign_in",
       {{"provider", "google"}},
       {coordinator::kSignInLimit},
       "exchange sign-in code: timed out after 330 s"},
      {"google_sign_in", json::object(), {coordinator::kSignInLimit}, "exchange sign-in code: timed out after 330 s"},
      // The session is forgotten even so, and the status it answers has its own deadline.
      {"sign_out",
       json::object(),
       {coordinator::kCommandLimit, status_limit},
       "",
       [](const json& status) { EXPECT_EQ(status["signedIn"], false); }},
      {"set_host_sharing",
       {{"scope", "me"}},
       {coordinator::kCommandLimit},
       "Could not reach Vantor: sharing: timed out after 30 s"},
      {"decommission_start",
       {{"deleteVms", false}},
       {coordinator::kCommandLimit},
       "decommission: timed out after 30 s"},
      {"decommission_status", json::object(), {coordinator::kCommandLimit}, "host detail: timed out after 30 s"},
      {"private_network_state",
       json::object(),
       {coordinator::kCommandLimit},
       "check the private network: timed out after 30 s"},
      {"host_agent_physical", {{"name", "ada"}}, {coordinator::kCommandLimit}, "agent status: timed out after 30 s"},
      // The checks of the stored registration find the coordinator silent.
      {"enroll_host",
       json::object(),
       {coordinator_commands::kEnrollLimit},
       "could not verify the existing enrollment: "},
      // The access check has its two calls' time; the download (not reached) has its own budget.
      {"install_voice", {{"automaticUpdates", false}}, {access_check}, after_access_check},
      {"remove_voice", json::object(), {access_check}, after_access_check},
      {"set_voice_automatic_updates", {{"enabled", true}}, {access_check}, after_access_check},
      {"ensure_host_agent",
       json::object(),
       {coordinator_commands::kEnsureHostAgentLimit},
       "host detail: timed out after 120 s"},
      {"park_host_agent",
       json::object(),
       {coordinator_commands::kParkHostAgentLimit},
       "host detail: timed out after 30 s"},
      // Without an answer the registration counts as live: kept, and said so.
      {"forget_enrollment",
       json::object(),
       {coordinator::kCommandLimit},
       "For safety, a live Host registration cannot be forgotten locally."},
      {"cell_backup_list_hosted", json::object(), {coordinator::kCommandLimit}, "timed out after 30 s"},
      // Without the catalog's word there is no size to show.
      {"linux_image_download_bytes",
       json::object(),
       {coordinator::kCommandLimit},
       "",
       [](const json& bytes) { EXPECT_TRUE(bytes.is_null()); }},
      {"check_for_update", json::object(), {30s}, "timed out after 30 s"},
      {"install_update", json::object(), {30s}, "timed out after 30 s"},
      // Each runtime's download has a wait budget of its own: the second is not left without one.
      {"retry_runtime_packs",
       json::object(),
       {wait_budget, wait_budget},
       fmt::format("The download was interrupted; what has arrived is kept, so trying again continues from there; "
                   "MLX training: reach runtime-pack catalog: timed out after {} s",
                   wait_budget.count())},
      // The Customer Cell's long flows: every step draws from one budget, from the start.
      {"cell_hosting_start",
       json::object(),
       {cell_setup::kStartLimit},
       fmt::format("discover Customer Cell: timed out after {} s", cell_setup::kStartLimit.count())},
      {"cell_backup_restore_hosted",
       {{"backupId", "cellbackup_" + std::string(32, 'x')}, {"recoveryCode", "VANTOR1-" + std::string(43, 'A')}},
       {cell_setup::kRecoverLimit},
       fmt::format("discover Customer Cell: timed out after {} s", cell_setup::kRecoverLimit.count())},
  };
  for (const auto& row : rows) {
    run(row);
    if (!coordinator) return;
  }
  // A Cell in its managed recovery hold, its supervisor scripted: the return and the purge find
  // the coordinator silent.
  auto supervisor = std::make_shared<cell_test::FakeSupervisor>();
  supervisor->installed = supervisor_port::SupervisorConfig{};
  const supervisor_port::Scoped scripted{supervisor};
  cell_setup::CellSetupState held{.phase = "managed_recovery_hold", .hostId = kHostId, .migrationId = "ret_1"};
  held.sourceAssignment.cell_id = "cell_alpha";
  ASSERT_TRUE(cell_setup::save_state(held));
  // The backup's export comes from the local Cell at once; the coordinator's preparation never.
  fakes::FakeCoordinator cell{{.tls = false}};
  cell.on("POST", "/v1/cell/management/backups/export", fakes::Reply{.status = 200, .body = "ciphertext"});
  supervisor->management = supervisor_port::LocalManagement{
      .cell_id = "cell_alpha", .bind_host = "127.0.0.1", .bind_port = static_cast<std::uint16_t>(cell.port())};
  supervisor->secrets["cell_alpha"] = {};
  const Row cell_rows[] = {
      {"cell_backup_create_hosted",
       json::object(),
       {cell_backup::kCreateHostedLimit},
       "prepare hosted Cell backup: timed out after 230 s"},
      {"cell_hosting_return_to_managed",
       json::object(),
       {cell_setup::kReturnLimit},
       "prepare managed Customer Cell return: timed out after 2070 s"},
      {"cell_hosting_purge_managed_source",
       json::object(),
       {cell_setup::kPurgeLimit},
       "advance managed Customer Cell return: timed out after 35 s"},
  };
  for (const auto& row : cell_rows) {
    run(row);
    if (!coordinator) return;
  }
  // The Customer Cell's runtime pack, on its own, has a budget of its own from its start.
  run({"install_cell_runtime_pack",
       json::object(),
       {wait_budget},
       fmt::format("reach runtime-pack catalog: timed out after {} s. The download was interrupted",
                   wait_budget.count())});
}

// The commands that also ask the host service: its time counts against the same deadline, from
// the moment the command starts. The service here takes its time (on the test's clock) before it
// answers, and the coordinator never does.
TEST_F(CommandDeadlines, TheHostServicesTimeCountsAgainstTheSameDeadline) {
  silent_coordinator();
  constexpr auto kServiceTakes = std::chrono::seconds(5);
  fakes::FakeHostService service;
  std::string environments = R"({"profiles":[]})";
  service.respond_with([this, kServiceTakes, &environments](
                           const fakes::HostServiceRequest& request) -> std::optional<fakes::HostServiceReply> {
    if (request.path == "/vms") {
      clock.advance(kServiceTakes);
      return fakes::HostServiceReply::json(200,
                                           R"({"vms":[{"name":"vm-ada","agent_name":"ada","vm_state":"running"}]})");
    }
    if (request.path == "/environments") {
      clock.advance(kServiceTakes);
      return fakes::HostServiceReply::json(200, environments);
    }
    return std::nullopt;
  });
  const Row rows[] = {
      // The coordinator's view is left out when it does not come in time: the rows stand.
      {"list_vms",
       json::object(),
       {coordinator::kCommandLimit - kServiceTakes},
       "",
       [](const json& rows) {
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0]["name"], "vm-ada");
         EXPECT_EQ(rows[0]["orphaned"], false);
       }},
      // Its checks are bounded; the deletion, never reached here, has a limit of its own.
      {"vm_delete_local",
       {{"name", "vm-ada"}},
       {coordinator::kCommandLimit - kServiceTakes},
       "couldn\u2019t confirm that this computer\u2019s Agent was deleted"},
      {"setup_install_linux_environment",
       json::object(),
       {lume_linux_image::kInstallWaitBudget - kServiceTakes},
       fmt::format("reach runtime-pack catalog: timed out after {} s",
                   lume_linux_image::kInstallWaitBudget.count() / 1000)},
  };
  for (const auto& row : rows) {
    run(row);
    if (!coordinator) return;
  }
  // The refresh of an installed image: the service's read, then the catalog's, on one budget.
  environments = R"({"profiles":[{"guest_profile":"ubuntu-26.04-arm64","qualified":true,"release":"r1","sha256":"ab",)"
                 R"("catalog_sequence":1}]})";
  run({"setup_refresh_linux_environment",
       json::object(),
       {lume_linux_image::kRefreshWaitBudget - kServiceTakes},
       fmt::format("timed out after {} s", lume_linux_image::kRefreshWaitBudget.count() / 1000)});
}

// The commands whose peer is the host service (the coordinator's catalog too, for the update
// check), against a service that takes every request and never answers: each answers once the
// clock has passed its stated deadline, and no later.
TEST_F(CommandDeadlines, EachCommandAnswersWithinItsStatedDeadlineAgainstASilentHostService) {
  silent_coordinator();
  fakes::FakeHostService service;
  service.respond_with([](const fakes::HostServiceRequest&) { return fakes::HostServiceReply::hold(); });
  const auto limit = host_daemon::kCommandLimit;
  const auto apprentice = apprentice::kExchangeLimit;
  const std::string after_30s = "host daemon did not answer: timed out after 30 s";
  const json controls = host_config::HostControls{}.to_json();
  const Row rows[] = {
      {"vm_adopt", {{"name", "vm-ada"}}, {limit}, after_30s},
      {"vm_rebind_vnc", {{"name", "vm-ada"}}, {limit}, after_30s},
      {"vm_open_viewer", {{"name", "vm-ada"}}, {vm_commands::kOpenViewerLimit}, "timed out after 90 s"},
      // Without the service's answer the controls come from the settings file, at the deadline.
      {"host_controls", json::object(), {limit}, ""},
      // Its read of the controls spends the deadline: the save after it finds none left.
      {"stop_learning", json::object(), {limit}, after_30s},
      {"update_host_controls", {{"controls", controls}, {"expectedControls", controls}}, {limit}, after_30s},
      {"apprentice_narration", {{"lesson", "l1"}, {"action", "start"}}, {apprentice}, after_30s},
      {"apprentice_narration_clip",
       {{"lesson", "l1"}, {"wavBase64", "UklGRg=="}},
       {apprentice::kClipLimit},
       "timed out after 60 s"},
      {"apprentice_run_status", json::object(), {apprentice}, after_30s},
      {"apprentice_run_action", {{"run", "r1"}, {"revision", "1"}, {"action", "stop"}}, {apprentice}, after_30s},
      {"apprentice_lessons", json::object(), {apprentice}, after_30s},
      {"apprentice_discard_lesson", {{"lessonId", "l1"}}, {apprentice}, after_30s},
      {"apprentice_forget", json::object(), {apprentice}, after_30s},
      {"glassport_status", json::object(), {limit}, after_30s},
      {"glassport_request_permission", json::object(), {limit}, after_30s},
      {"glassport_request_input_permission", json::object(), {limit}, after_30s},
      {"glassport_request_watch_permission", json::object(), {limit}, after_30s},
      {"glassport_request_all_permissions", json::object(), {limit}, after_30s},
      {"setup_build_golden", json::object(), {limit}, after_30s},
      {"setup_golden_status", json::object(), {limit}, after_30s},
      {"setup_golden_permissions", json::object(), {limit}, after_30s},
      {"setup_golden_open_permission", {{"pane", "screen"}}, {limit}, after_30s},
      {"setup_golden_credential", json::object(), {limit}, after_30s},
      {"setup_golden_finalize", json::object(), {limit}, after_30s},
      {"setup_golden_requalify", json::object(), {limit}, after_30s},
      {"setup_golden_reset", json::object(), {limit}, after_30s},
      {"host_auth_state", json::object(), {limit}, ""},
      {"host_platform_status", json::object(), {limit}, after_30s},
      {"host_agent_status", json::object(), {limit}, after_30s},
      {"prepare_host_agent", json::object(), {limit}, after_30s},
      {"company_enrollment_again", json::object(), {limit}, "background service isn\u2019t running"},
      // The tray's own read, a command too: its short limit is its deadline.
      {"host_activity_status", json::object(), {2s}, "Activity timeout"},
      {"setup_environments", json::object(), {limit}, after_30s},
      {"setup_migrate_daemon", json::object(), {limit}, after_30s},
      {"remove_guest_environment", {{"guestProfile", "other-guest"}}, {limit}, after_30s},
      // Ubuntu's removal: the reads, the stop of its VM with its wait and the removal, in all.
      {"remove_guest_environment",
       {{"guestProfile", lume_linux_image::kEnvironmentId}},
       {lume_linux_image::kRemoveUbuntuLimit},
       "host daemon did not answer: timed out after 105 s"},
      // The service's read and then the catalog's: one command's time from the start.
      {"setup_check_linux_environment_update", json::object(), {coordinator::kCommandLimit}, after_30s},
  };
  for (const auto& row : rows) {
    run(row, &service);
    if (!coordinator) return;
  }
}

}  // namespace
