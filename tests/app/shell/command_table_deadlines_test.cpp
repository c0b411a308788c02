// Every command of the table that reaches the coordinator, against a coordinator that takes each
// request and never answers: the command answers once the clock has passed its stated deadline,
// and no later, with a failure that says what ran out (or, for the status, with its fallbacks).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_host_agent.h"
#include "app/coordinator/coordinator_signin.h"
#include "app/foundation/host_config.h"
#include "app/host_status/host_status.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/runtimes/runtime_pack.h"
#include "app/shell/fake/headless_shell.h"
#include "common/build_constants.h"
#include "common/fd.h"
#include "common/http.h"
#include "tests/app/coordinator/signin_support.h"
#include "tests/fakes/coordinator.h"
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
  std::vector<std::chrono::seconds> phases;
  // What the failure says; empty when the command answers all the same.
  std::string failure;
  std::function<void(const json& answer)> check = nullptr;
};

class CommandDeadlines : public test_support::TempHomeTest {
 protected:
  // Signed in and enrolled, as before every row.
  void signed_in_and_enrolled() {
    ASSERT_TRUE(coordinator::save_session(coordinator->base_url(), kSession));
    ASSERT_TRUE(host_config::write_enrollment(coordinator->base_url(), kHostId, kHostKey));
  }

  // Runs the row's command and walks the clock through its phases: each one once the coordinator
  // holds a new request. The answer must then come without any more time passing.
  void run(const Row& row) {
    SCOPED_TRACE(row.command);
    signed_in_and_enrolled();
    coordinator->clear_requests();
    auto answer = shell.call(row.command, row.args);
    std::size_t seen = 0;
    for (const auto phase : row.phases) {
      ASSERT_TRUE(coordinator->wait_for_requests(seen + 1)) << "no request reached it";
      seen = coordinator->requests().size();
      clock.advance(phase);
    }
    if (answer.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer once its deadline had passed";
      coordinator.reset();  // hangs up on every stalled call, so that the command ends
      answer.wait();
      return;
    }
    const auto got = answer.get();
    if (row.failure.empty()) {
      ASSERT_TRUE(got) << got.error();
      if (row.check) row.check(*got);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_NE(got.error().find(row.failure), std::string::npos) << got.error();
    }
  }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  std::optional<fakes::FakeCoordinator> coordinator{std::in_place};
  fakes::UsingFakeCoordinator using_fake{*coordinator};
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
  // One call alone would end only after this: what ends the commands here is their deadline.
  http::ScopedDefaultTimeLimit calls_alone{std::chrono::minutes(10)};
  // Time moves only when the test moves it.
  clocks::FakeClock clock{false, std::chrono::system_clock::now()};
  clocks::ScopedClock scoped_clock{clock};
  BrowsingShell shell;
  // A computer that can check the runtime packs' signatures, so that their retry downloads.
  fakes::ToolScenario tools{home() / "tools"};
};

TEST_F(CommandDeadlines, EachCommandAnswersWithinItsStatedDeadlineAgainstASilentCoordinator) {
  tools.answer("codesign", "");
  // Every path it may ask: taken, and never answered.
  for (const char* method : {"GET", "POST", "PUT"}) {
    for (const char* path :
         {"/auth/providers", "/me", "/me/hosts", "/me/cell-hosting/eligibility", "/auth/app/token", "/auth/logout",
          "/me/hosts/host_abc123/sharing", "/me/hosts/host_abc123/decommission", "/fleet/hosts/host_abc123",
          "/me/private-network", "/fleet/agent-physical", "/fleet/hosts/host_abc123/livekit-desired",
          "/app-updates/quorl-host/manifest", "/app-updates/quorl-host-runtime-exo/manifest",
          "/app-updates/quorl-host-runtime-training/manifest"}) {
      coordinator->on(method, path, fakes::Reply{.delay = std::chrono::hours(1)});
    }
  }
  const auto wait_budget = runtime_pack::kWaitBudget;
  const auto status_limit = host_status::kOutsideReadsLimit;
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
      {"check_for_update", json::object(), {30s}, "timed out after 30 s"},
      {"install_update", json::object(), {30s}, "timed out after 30 s"},
      // Both runtimes' downloads share one wait budget: the second finds it spent.
      {"retry_runtime_packs",
       json::object(),
       {wait_budget},
       "Exo private inference: reach runtime-pack catalog: timed out after 60 s. The download was interrupted"},
  };
  for (const auto& row : rows) {
    run(row);
    if (!coordinator) return;
  }
  // The second runtime asked nothing once the budget was spent.
  EXPECT_EQ(coordinator->requests("GET", "/app-updates/quorl-host-runtime-training/manifest").size(), 0u);
}

}  // namespace
