/*
 * Checks the single status record the interface reads, which is put together from the coordinator,
 * the local host service, files under the home directory, a few command-line tools and the private
 * network. The fixture replaces the outside parties with fakes, and make_healthy fills them so
 * that the record equals kHealthy. The failure tests then break one source and compare the whole
 * record, so a fault that leaks into another field shows. The requests received are compared too,
 * because the record is polled and its cost matters. Other tests cover time limits, refused
 * sessions, the network marker and the counting of agents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_runtime.h"
#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/foundation/install_cleanup.h"
#include "app/host_status/host_status.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/runtimes/exo_runtime.h"
#include "app/runtimes/training_runtime.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/host_service.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

namespace kc = platform::keychain;
using fakes::HostServiceReply;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kSession = "vses_test-session";
constexpr const char* kHostId = "host_abc123";
constexpr const char* kHostKey = "host_abc123.secret";

fakes::Reply json_reply(int status, const std::string& body) {
  return fakes::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

// Keeps the keys in the order of the text, which the comparisons below depend on.
ordered_json parsed(const char* text) { return json_text::parse_ordered(text).value(); }

// The record of a healthy, signed-in host that belongs to the account, with every subsystem's
// record in place (voice not set up, the Cell's supervisor not running). "{base}" stands for the
// fake coordinator's address.
const char* const kHealthy =
    R"({"baseUrl":"{base}","email":"ada@example.com","role":"owner","signedIn":true,"sessionExpired":false,"sessionUnconfirmed":false,)"
    R"("providers":{"google":true,"apple":true,"email":false},"daemonRunning":true,"serviceInstalled":true,)"
    R"("lumeVersion":"0.5.3","lumeReady":true,"hostId":"host_abc123","platform":"macos-aarch64","vmBackend":"lume",)"
    R"("vmProviderReady":null,"vmProviderDetail":null,"hostProfile":"personal","enrollment":"mine",)"
    R"("sharingScope":"workspace","canChangeSharing":true,"ownership":"person",)"
    R"("companyEnrollment":{"state":"approved","detail":"","requestId":"req_1","hostId":"host_abc123","source":"mdm","nextCheckAt":0},)"
    R"("companySetup":"none","computerName":"studio","networkConfigured":true,"networkDeferred":false,)"
    R"("networkState":null,"authState":"active","hostedAgents":2,"daemonUpdateFailure":null,"cleanupWarning":null,"settingsSetAside":null,)"
    R"("runtimePacks":[{"name":"Customer Cell","state":"installed","release":"cell-2026-09-21.2","detail":"","updatedAt":1700000000},)"
    R"({"name":"Exo private inference","state":"installed","release":"v1.0.71-vantor.3","detail":"","updatedAt":1700000001},)"
    R"({"name":"MLX training","state":"error","release":"mlx-training-0.31.3-0.7.3-vantor.4","detail":"disk full","updatedAt":1700000002}],)"
    R"("voice":{"state":"not_installed","detail":"Set up English voice models on this computer. No API key is needed.","release":"","hostName":"studio.local","supported":true,"installed":false,"ready":false,"updateAutomatically":false,"downloadPercent":null},)"
    R"("cellHosting":{"configured":true,"phase":"recovery_hold","cellId":"cell_1","generation":4,"migrationId":null,"ready":false,"runtimeRelease":null,"runtimeUpdateAvailable":true,"detail":"","supervisor":null},)"
    R"("cellHostingError":null,)"
    R"("cellEligibility":{"role":"owner","canElect":true,"reason":"eligible","activeProfile":null,"activeGeneration":3,"activeOnThisHost":false,"electionState":null,"electionOnThisHost":false},)"
    R"("cellEligibilityError":null,)"
    R"("cellBackup":{"configured":true,"state":"verified","backupId":"bk_1","sizeBytes":1024,"ciphertextDigest":null,"verifiedAt":1700000100,"detail":""},)"
    R"("platformHost":false})";

// Every request the record may make: the coordinator's sorted (some are read side by side), the
// host service's in the order it makes them.
const std::vector<std::string> kAllCoordinatorPaths = {"/auth/providers", "/me", "/me/cell-hosting/eligibility",
                                                       "/me/hosts"};
const std::vector<std::string> kAllServicePaths = {"GET /healthz", "GET /vms", "GET /enrollment"};

// A VM row of GET /vms.
std::string vm_row(const char* name, const char* state, const char* agent, bool managed = true,
                   const char* role = "agent") {
  json row = {{"name", name}, {"vm_state", state}, {"managed", managed}, {"role", role}};
  // A null agent leaves the key out altogether instead of writing a JSON null, so the row looks
  // like a VM without an agent.
  if (agent) row["agent_name"] = agent;
  return row.dump();
}

class HostStatusTest : public test_support::TempHomeTest {
 protected:
  HostStatusTest() {
    // One answer feeds two fields: the voice record shows the full "studio.local", and
    // computerName shows "studio", the part before the dot.
    tools.answer("hostname", "studio.local\n");
    // The inference and training runtimes show what they recorded only where they can be checked.
    tools.answer("codesign", "");
  }

  std::string base() const { return coordinator.base_url(); }

  void sign_in() { ASSERT_TRUE(coordinator::save_session(base(), kSession)); }
  void enroll() { ASSERT_TRUE(host_config::write_enrollment(base(), kHostId, kHostKey)); }

  // The coordinator and the host service answer everything; nothing is stored yet.
  void script_peers() {
    coordinator.on("GET", "/auth/providers", json_reply(200, R"({"google":true,"apple":true,"email":false})"));
    coordinator.on("GET", "/me", json_reply(200, R"({"email":"ada@example.com","role":"owner","id":7})"));
    // The list names this host twice, after a row for another one. The record shows "workspace",
    // so the first matching row decides and the later "me" is ignored.
    coordinator.on("GET", "/me/hosts",
                   json_reply(200, R"({"hosts":[{"host_id":"host_other","sharing_scope":"me"},)"
                                   R"({"host_id":"host_abc123","sharing_scope":"workspace","ownership":"person",)"
                                   R"("can_change_sharing":true},{"host_id":"host_abc123","sharing_scope":"me"}]})"));
    // The active profile and the election state are left out here, and the record shows both as
    // null.
    coordinator.on("GET", "/me/cell-hosting/eligibility",
                   json_reply(200, R"({"role":"owner","can_elect":true,"reason":"eligible","active_generation":3,)"
                                   R"("active_on_this_host":false,"election_on_this_host":false})"));
    service.on("GET", "/healthz", HostServiceReply::json(200, R"({"ok":true,"auth_state":"active"})"));
    // Of the seven rows only agent-1 and agent-2 count, which gives hostedAgents 2. The others
    // each miss one condition: the golden image's name, no agent name, stopped, not managed, and a
    // role other than agent.
    service.on(
        "GET", "/vms",
        HostServiceReply::json(
            200, "{\"vms\":[" + vm_row("agent-1", "running", "Ada") + "," + vm_row("agent-2", "running", "Bo") + "," +
                     vm_row("quorl-golden", "running", "Gold") + "," + vm_row("agent-3", "running", nullptr) + "," +
                     vm_row("agent-4", "stopped", "Cy") + "," + vm_row("mine", "running", "Di", false) + "," +
                     vm_row("helper", "running", "Ed", true, "service") + "]}"));
    service.on("GET", "/enrollment",
               HostServiceReply::json(200, R"({"state":"approved","requestId":"req_1","hostId":"host_abc123",)"
                                           R"("source":"mdm"})"));
  }

  // The private network and its proof answer as on a healthy host; Lume, the three runtimes, the
  // Cell's hosting and its backup have their records in place.
  void install_healthy_sources() {
    // The script prints "lume v0.5.3" and the record shows "0.5.3", without the name or the
    // leading v.
    test_support::write_text(home() / ".local/bin/lume", "#!/bin/sh\necho 'lume v0.5.3'\n");
    std::filesystem::permissions(home() / ".local/bin/lume", std::filesystem::perms::owner_all);
    {
      // The three runtimes are stamped one second apart, 1700000000 to 1700000002, so the record
      // shows whether a time ended up with the wrong runtime. The clock is replaced only inside
      // this block.
      clocks::FakeClock at(/*auto_advance=*/false,
                           std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}});
      const clocks::ScopedClock scoped_clock(at);
      cell_runtime::write_status(cell_runtime::cell_root().value(), "installed", nullptr, "");
      at.advance(std::chrono::seconds(1));
      exo_runtime::write_status(exo_runtime::engine_root().value(), "installed", nullptr, "");
      at.advance(std::chrono::seconds(1));
      training_runtime::write_status(training_runtime::training_root().value(), "error", nullptr, "disk full");
    }
    cell_setup::CellSetupState hosting{.phase = "recovery_hold", .hostId = kHostId};
    hosting.sourceAssignment.cell_id = "cell_1";
    // The source assignment is at generation 3, while the record of this held Cell shows 4.
    hosting.sourceAssignment.generation = 3;
    ASSERT_TRUE(cell_setup::save_state(hosting));
    ASSERT_TRUE(cell_backup::save_status(parsed_backup()));
    // From here on the private network is answered by this function and not by the computer
    // running the test. The counter lets a test show that the network was not read at all.
    network.emplace([this] {
      ++network_reads;
      return host_status::PrivateNetworkStatus{.configured = true, .connected = true, .ip = "100.64.0.7"};
    });
    // The answer is read from the member at the time of the call, so a test can change proven
    // after the sources are installed. Each call's arguments are kept for checking.
    proof.emplace([this](const std::string& b, const std::string& host, const host_status::PrivateNetworkStatus& n,
                         const std::optional<std::string>& session) {
      proof_calls.push_back({b, host, n, session});
      return proven;
    });
  }

  // These values come back one for one in cellBackup, with the missing digest shown as null.
  static cell_backup::HostedBackupStatus parsed_backup() {
    return {.configured = true,
            .state = "verified",
            .backupId = "bk_1",
            .sizeBytes = 1024,
            .ciphertextDigest = std::nullopt,
            .verifiedAt = 1700000100,
            .detail = ""};
  }

  void make_healthy() {
    script_peers();
    sign_in();
    enroll();
    // A marker that says the network step is complete for this host makes networkConfigured true,
    // although proven is still false.
    ASSERT_TRUE(host_config::set_network_enrollment(kHostId, true));
    // The content does not matter here: a file at this path is enough for serviceInstalled to be
    // true.
    test_support::write_text(home() / "Library/LaunchAgents/ai.vantorhq.quorl-host-daemon.plist", "<plist/>");
    install_healthy_sources();
  }

  // The fake's address is known only at run time, so it is filled in here. Assigning to a key that
  // exists keeps its place, and the result can still be compared as text.
  ordered_json expected(const char* text) const {
    auto record = parsed(text);
    record["baseUrl"] = base();
    return record;
  }

  std::vector<std::string> coordinator_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : coordinator.requests()) paths.push_back(r.path);
    // Arrival order varies between runs, so it is sorted away. Repeated paths stay in the list, so
    // a request made twice still fails the comparison.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::vector<std::string> service_requests() const {
    std::vector<std::string> got;
    for (const auto& r : service.requests()) got.push_back(r.method + " " + r.path);
    return got;
  }

  // Holds copies of what the proof was asked with, so that a test can look at them after the
  // status call has returned.
  struct ProofCall {
    std::string base, host_id;
    host_status::PrivateNetworkStatus network;
    std::optional<std::string> session;
  };

  kc::InMemoryStore keychain;
  // Declared after the store it refers to, as using_coordinator is after its coordinator. Members
  // are destroyed in reverse order, so each replacement is gone before the object it points to.
  kc::ScopedStore scoped_keychain{keychain};
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_coordinator{coordinator};
  // Gives host keys the same prefix as host ids, which is the shape kHostKey has.
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
  fakes::FakeHostService service;
  fakes::ToolScenario tools{root()};

  bool proven = false;
  int network_reads = 0;
  std::vector<ProofCall> proof_calls;
  // Both replacements stay empty until install_healthy_sources fills them. A test that skips that
  // step reads the network through the normal path.
  std::optional<host_status::ScopedPrivateNetworkSource> network;
  std::optional<host_status::ScopedNetworkProofSource> proof;
};

// ---- A healthy host ----------------------------------------------------------------------------

TEST_F(HostStatusTest, HealthyHostIsTheWholeRecordInOrderFromOnlyTheListedRequests) {
  make_healthy();
  const auto record = host_status::host_status();
  // The comparison is made on the compact text, so a key in the wrong place fails just as a wrong
  // value does.
  EXPECT_EQ(json_text::to_compact(record), json_text::to_compact(expected(kHealthy)));
  ASSERT_EQ(record.size(), 40u);
  EXPECT_EQ(record.begin().key(), "baseUrl");
  EXPECT_EQ((--record.end()).key(), "platformHost");

  // The cost of one call: these requests and no others, in this order.
  EXPECT_EQ(coordinator_paths(), kAllCoordinatorPaths);
  EXPECT_EQ(service_requests(), kAllServicePaths);
  for (const auto& request : coordinator.requests()) {
    if (request.path == "/auth/providers") {
      EXPECT_FALSE(request.headers.contains("Authorization")) << "the providers are asked without the session";
    } else {
      EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession) << request.path;
    }
    if (request.path == "/me/cell-hosting/eligibility") {
      // Eligibility depends on the computer asking, so the host id goes along in the query.
      EXPECT_EQ(request.query, "host_id=host_abc123");
    }
  }

  // The proof is asked for this host with the network's state and the session.
  ASSERT_EQ(proof_calls.size(), 1u);
  EXPECT_EQ(proof_calls[0].base, base());
  EXPECT_EQ(proof_calls[0].host_id, kHostId);
  EXPECT_EQ(proof_calls[0].network.ip, "100.64.0.7");
  EXPECT_EQ(proof_calls[0].session, kSession);
}

TEST_F(HostStatusTest, NothingIsKeptBetweenCalls) {
  make_healthy();
  EXPECT_EQ(host_status::status().email, "ada@example.com");
  // The new answer has no role. The second record must show none, where a value kept from the
  // first call would still say "owner".
  coordinator.on("GET", "/me", json_reply(200, R"({"email":"bo@example.com"})"));
  service.on("GET", "/vms", HostServiceReply::json(200, R"({"vms":[]})"));
  const auto again = host_status::status();
  EXPECT_EQ(again.email, "bo@example.com");
  EXPECT_EQ(again.role, std::nullopt);
  EXPECT_EQ(again.hostedAgents, 0u);
  // Even the providers, whose answer did not change, are asked again: two calls make two requests.
  EXPECT_EQ(coordinator.requests("GET", "/auth/providers").size(), 2u);
}

// The interface polls the record every few seconds: a coordinator that takes every request and
// never answers costs it its one limit, and the account fields keep their fallbacks.
TEST_F(HostStatusTest, ACoordinatorThatNeverAnswersCostsTheRecordItsLimitAndNoMore) {
  make_healthy();
  for (const char* path : {"/auth/providers", "/me", "/me/hosts", "/me/cell-hosting/eligibility"})
    coordinator.on("GET", path, fakes::Reply{.delay = std::chrono::hours(1)});
  // Time stands still until the test moves it, so the limit cannot run out before the expected
  // requests have arrived.
  clocks::FakeClock clock(/*auto_advance=*/false);
  const clocks::ScopedClock scoped_clock(clock);
  // The status is built on a second thread because this one has to move the clock while the call
  // is waiting.
  auto building = std::async(std::launch::async, [] { return host_status::status(); });
  // The providers and the account are asked side by side, and the host service answers at once:
  // the time runs out only after its three reads were made.
  ASSERT_TRUE(coordinator.wait_for_requests(2));
  ASSERT_TRUE(service.wait_for_requests(3));
  clock.advance(host_status::kOutsideReadsLimit);
  // These 60 seconds only keep a hanging call from blocking the test run; they are not the limit
  // being tested.
  ASSERT_EQ(building.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto s = building.get();

  EXPECT_EQ(s.providers, host_status::kFallbackProviders);
  // A check without an answer is not a refusal, so the stored session still counts as signed in,
  // and only the email and role are missing.
  EXPECT_TRUE(s.signedIn);
  EXPECT_FALSE(s.sessionExpired);
  EXPECT_EQ(s.email, std::nullopt);
  EXPECT_EQ(s.enrollment, host_status::Enrollment::unknown);
  EXPECT_EQ(s.cellEligibility, std::nullopt);
  // The eligibility request was never sent, yet the field carries the time-out, so the interface
  // can tell "not known" from "not eligible".
  EXPECT_EQ(s.cellEligibilityError, "check Customer Cell eligibility: timed out after 5 s");
  // What the host service and the local records say is there all the same.
  EXPECT_TRUE(s.daemonRunning);
  EXPECT_EQ(s.hostedAgents, 2u);
  EXPECT_EQ(s.authState, "active");
  EXPECT_TRUE(s.networkConfigured);
  // Nothing was sent once the time was up.
  EXPECT_EQ(coordinator_paths(), (std::vector<std::string>{"/auth/providers", "/me"}));
}

// ---- Each source failing in turn ----------------------------------------------------------------

class SourceFailure;

// One row of the failure table: what to break and which keys then differ from the healthy record.
// The two request lists default to the full ones, so a row gives its own only where the failure
// also changes what is asked.
struct FailureCase {
  const char* name;
  std::function<void(SourceFailure&)> breaks;
  const char* changes;  // the keys whose value differs from the healthy record
  std::vector<std::string> coordinator_paths = kAllCoordinatorPaths;
  std::vector<std::string> service_requests = kAllServicePaths;
};

// The case's name in test output, not its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The functions in the table are not members of the fixture and cannot reach its protected fakes.
// These public methods pass their changes on.
class SourceFailure : public HostStatusTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  void on_coordinator(const char* path, const fakes::Reply& reply) { coordinator.on("GET", path, reply); }
  void on_service(const char* path, const HostServiceReply& reply) { service.on("GET", path, reply); }
  void stop_service() { service.stop(); }
  // The setup state opened to others.
  void fail_cell_hosting() {
    // Read permission for the group is enough for the reader to refuse the file as not private;
    // its content stays valid.
    std::filesystem::permissions(cell_setup::setup_path().value(), std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
  }
};

// The reply is captured by value because the returned function runs long after this call has
// ended. Only the pointer to the path is copied, so the path must be a literal or something else
// that lives as long as the table.
std::function<void(SourceFailure&)> coordinator_answers(const char* path, fakes::Reply reply) {
  return [=](SourceFailure& t) { t.on_coordinator(path, reply); };
}
std::function<void(SourceFailure&)> service_answers(const char* path, HostServiceReply reply) {
  return [=](SourceFailure& t) { t.on_service(path, reply); };
}

// Once the session is refused at /me, the host list and the eligibility are not requested any
// more.
const std::vector<std::string> kNoUserCalls = {"/auth/providers", "/me"};

// Similar failures can have different results. Providers that cannot be read fall back to Google
// alone, while a readable answer turns off those it does not name. A 401 from /me ends the
// sign-in; a 500 or an unreadable body costs only the email and role. A host list that fails gives
// "unknown", and one that is read without this exact id gives "foreign". A 401 from /me/hosts
// counts as a failed list and does not sign the owner out.
const FailureCase kFailures[] = {
    {"ProvidersUnreachable", coordinator_answers("/auth/providers", fakes::Reply{.drop = true}),
     R"({"providers":{"google":true,"apple":false,"email":false}})"},
    {"ProvidersRefused", coordinator_answers("/auth/providers", json_reply(503, "{}")),
     R"({"providers":{"google":true,"apple":false,"email":false}})"},
    {"ProvidersUnreadable", coordinator_answers("/auth/providers", json_reply(200, "<html>down</html>")),
     R"({"providers":{"google":true,"apple":false,"email":false}})"},
    {"ProvidersOfTheWrongType",
     coordinator_answers("/auth/providers", json_reply(200, R"({"google":false,"apple":"yes"})")),
     R"({"providers":{"google":true,"apple":false,"email":false}})"},
    {"ProvidersNotNamedAreOff", coordinator_answers("/auth/providers", json_reply(200, R"({"apple":true})")),
     R"({"providers":{"google":false,"apple":true,"email":false}})"},
    {"SessionNotAccepted", coordinator_answers("/me", json_reply(401, R"({"detail":"expired"})")),
     R"({"email":null,"role":null,"signedIn":false,"sessionExpired":true,"enrollment":"enrolled",)"
     R"("sharingScope":null,"canChangeSharing":false,"ownership":null,"cellEligibility":null})",
     kNoUserCalls},
    {"AccountUnreachable", coordinator_answers("/me", fakes::Reply{.drop = true}), R"({"email":null,"role":null})"},
    {"AccountFails", coordinator_answers("/me", json_reply(500, "{}")), R"({"email":null,"role":null})"},
    {"AccountUnreadable", coordinator_answers("/me", json_reply(200, "not json")), R"({"email":null,"role":null})"},
    {"AccountWithoutTextMembers", coordinator_answers("/me", json_reply(200, R"({"email":42,"role":["owner"]})")),
     R"({"email":null,"role":null})"},
    {"AccountNotAnObject", coordinator_answers("/me", json_reply(200, R"(["ada@example.com"])")),
     R"({"email":null,"role":null})"},
    {"HostListFails", coordinator_answers("/me/hosts", json_reply(500, "{}")),
     R"({"enrollment":"unknown","sharingScope":null,"canChangeSharing":false,"ownership":null})"},
    {"HostListSessionExpired", coordinator_answers("/me/hosts", json_reply(401, "{}")),
     R"({"enrollment":"unknown","sharingScope":null,"canChangeSharing":false,"ownership":null})"},
    {"HostListWithoutThisHost",
     coordinator_answers("/me/hosts", json_reply(200, R"({"hosts":[{"host_id":"host_other"}]})")),
     R"({"enrollment":"foreign","sharingScope":null,"canChangeSharing":false,"ownership":null})"},
    {"HostListWithOnlyACaseVariant",
     coordinator_answers("/me/hosts", json_reply(200, R"({"hosts":[{"host_id":"HOST_ABC123","sharing_scope":"me"}]})")),
     R"({"enrollment":"foreign","sharingScope":null,"canChangeSharing":false,"ownership":null})"},
    {"HostListWithoutAnArray", coordinator_answers("/me/hosts", json_reply(200, R"({"hosts":{}})")),
     R"({"enrollment":"foreign","sharingScope":null,"canChangeSharing":false,"ownership":null})"},
    {"EligibilityFails", coordinator_answers("/me/cell-hosting/eligibility", json_reply(500, "{}")),
     R"({"cellEligibility":null,"cellEligibilityError":"/me/cell-hosting/eligibility returned 500 Internal Server Error"})"},
    {"VmListFails", service_answers("/vms", HostServiceReply::json(500, R"({"error":"boom"})")),
     R"({"hostedAgents":0})"},
    {"VmListUnreadable", service_answers("/vms", HostServiceReply::json(200, "[")), R"({"hostedAgents":0})"},
    {"HealthCheckFails", service_answers("/healthz", HostServiceReply::json(503, R"({"auth_state":"active"})")),
     R"({"daemonRunning":false,"authState":null})"},
    {"HealthCheckWithoutAuthState", service_answers("/healthz", HostServiceReply::json(200, R"({"auth_state":3})")),
     R"({"authState":null})"},
    {"CompanyEnrollmentFails", service_answers("/enrollment", HostServiceReply::json(500, "{}")),
     R"({"companyEnrollment":null})"},
    {"CompanyEnrollmentOfAnUnknownState",
     service_answers("/enrollment", HostServiceReply::json(200, R"({"state":"maybe"})")),
     R"({"companyEnrollment":null})"},
    {"HostServiceDown",
     [](SourceFailure& t) { t.stop_service(); },
     R"({"daemonRunning":false,"authState":null,"companyEnrollment":null,"hostedAgents":0})",
     kAllCoordinatorPaths,
     {}},
    // A refused setup state is said, not read as a Mac without a hosted Cell.
    {"CellHostingUnreadable", [](SourceFailure& t) { t.fail_cell_hosting(); },
     R"({"cellHosting":null,"cellHostingError":"Customer Cell setup state is not a private regular file"})"},
};

TEST_P(SourceFailure, GivesExactlyItsFallback) {
  make_healthy();
  // The break comes after the healthy setup because the reply registered last for a path is the
  // one that is given.
  GetParam().breaks(*this);
  auto want = expected(kHealthy);
  const auto changes = parsed(GetParam().changes);
  for (const auto& [key, value] : changes.items()) {
    // A misspelled key in the table would otherwise add a new field to the expected record and
    // fail with a far less clear message.
    ASSERT_TRUE(want.contains(key)) << key;
    want[key] = value;
  }
  // The whole record is compared, so a failure that changes a field its row does not list is
  // caught as well.
  const auto record = host_status::host_status();
  EXPECT_EQ(json_text::to_compact(record), json_text::to_compact(want));
  EXPECT_EQ(coordinator_paths(), GetParam().coordinator_paths);
  EXPECT_EQ(service_requests(), GetParam().service_requests);
}

// GoogleTest builds the test names from these, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(EachSource, SourceFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Signed out, not enrolled ------------------------------------------------------------------

TEST_F(HostStatusTest, SignedOutAndNotEnrolledAsksOnlyForTheProviders) {
  script_peers();
  install_healthy_sources();
  const auto s = host_status::status();
  EXPECT_FALSE(s.signedIn);
  EXPECT_FALSE(s.sessionExpired);
  EXPECT_EQ(s.email, std::nullopt);
  EXPECT_EQ(s.hostId, std::nullopt);
  EXPECT_EQ(s.enrollment, host_status::Enrollment::unenrolled);
  EXPECT_EQ(s.cellEligibility, std::nullopt);
  // The eligibility was not asked for, which is not the same as a failed request, so there is no
  // error either.
  EXPECT_EQ(s.cellEligibilityError, std::nullopt);
  // An installed, connected private network says nothing about a host that is not registered.
  EXPECT_FALSE(s.networkConfigured);
  EXPECT_FALSE(s.networkDeferred);
  EXPECT_EQ(s.networkState, std::nullopt);
  // Without a registration the network is not even read, although the replaced source would report
  // it as connected.
  EXPECT_EQ(network_reads, 0);
  EXPECT_TRUE(proof_calls.empty());
  // The host service and the local records are still read.
  EXPECT_TRUE(s.daemonRunning);
  EXPECT_EQ(s.hostedAgents, 2u);
  EXPECT_TRUE(s.lumeReady);
  EXPECT_EQ(coordinator_paths(), std::vector<std::string>{"/auth/providers"});
  EXPECT_EQ(service_requests(), kAllServicePaths);
}

TEST_F(HostStatusTest, SignedOutButEnrolledIsEnrolledWithoutAskingTheAccount) {
  script_peers();
  install_healthy_sources();
  enroll();
  const auto s = host_status::status();
  EXPECT_FALSE(s.signedIn);
  EXPECT_EQ(s.hostId, kHostId);
  // The host id on disk is enough for "enrolled". Telling "mine" from "foreign" takes the
  // account's host list, which needs a session.
  EXPECT_EQ(s.enrollment, host_status::Enrollment::enrolled);
  EXPECT_EQ(s.sharingScope, std::nullopt);
  EXPECT_EQ(s.cellEligibility, std::nullopt);
  EXPECT_EQ(s.cellEligibilityError, std::nullopt);
  EXPECT_EQ(coordinator_paths(), std::vector<std::string>{"/auth/providers"});
  ASSERT_EQ(proof_calls.size(), 1u);
  // The proof is still asked for when signed out, only without a session.
  EXPECT_EQ(proof_calls[0].session, std::nullopt);
}

// A settings file that is there but refused says nothing of the registration: "unknown", never
// "unenrolled". One at the cap still gives its host id.
TEST_F(HostStatusTest, RefusedSettingsFileLeavesTheRegistrationUnknown) {
  script_peers();
  install_healthy_sources();
  // The valid host id is placed inside the oversized file too, so the size alone can be the reason
  // it is not used.
  const std::string id = std::string(R"("host_id":")") + kHostId + "\"";
  // Three ways to be refused: one past the size limit, JSON that breaks off, and valid JSON that
  // is not an object.
  for (const std::string& refused :
       {test_support::object_of_size(id, files::kRecordLimit + 1), std::string("{\"host_id\":"), std::string("[]")}) {
    test_support::write_text(host_config::config_path(), refused);
    const auto s = host_status::status();
    EXPECT_EQ(s.hostId, std::nullopt);
    EXPECT_EQ(s.enrollment, host_status::Enrollment::unknown) << refused.substr(0, 20);
  }

  // Exactly at the limit the file is still read, which fixes the boundary between this size and
  // the one above.
  test_support::write_text(host_config::config_path(), test_support::object_of_size(id, files::kRecordLimit));
  const auto at_cap = host_status::status();
  EXPECT_EQ(at_cap.hostId, kHostId);
  EXPECT_EQ(at_cap.enrollment, host_status::Enrollment::enrolled);
}

TEST_F(HostStatusTest, RefusedSessionIsDroppedForTheRestOfTheCall) {
  make_healthy();
  coordinator.on("GET", "/me", json_reply(401, "{}"));
  // The returned record is not looked at here; what counts is the session the proof receives after
  // the refusal.
  host_status::status();
  ASSERT_EQ(proof_calls.size(), 1u);
  EXPECT_EQ(proof_calls[0].session, std::nullopt);
  EXPECT_EQ(coordinator::load_session(base()), kSession) << "the status only reads: the session stays stored";
}

// A slow but honest coordinator refuses the session after 3 s, every time. The session check keeps
// its connection between polls, and the confirmation of a refusal on it cannot fit in what is left
// of the record's limit: the record says what the coordinator last said for sure, on every poll.
TEST_F(HostStatusTest, TheSessionCheckNeverFlipsWhileTheCoordinatorIsSlow) {
  sign_in();
  coordinator.on("GET", "/auth/providers", json_reply(200, R"({"google":true,"apple":false,"email":false})"));
  fakes::Reply slow = json_reply(401, R"({"detail":"expired"})");
  // One answer after 3 s fits into the 5 s limit, but a second one to confirm it would end at 6 s.
  slow.delay = std::chrono::seconds(3);
  coordinator.on("GET", "/me", slow);
  // The first poll has no earlier connection to reuse, so it takes at least a second one to reach
  // the case described above.
  for (int poll = 0; poll < 3; ++poll) {
    const auto s = host_status::status();
    EXPECT_FALSE(s.signedIn) << poll;
    EXPECT_TRUE(s.sessionExpired) << poll;
    EXPECT_FALSE(s.sessionUnconfirmed) << poll;
  }
  const auto asked = coordinator.requests("GET", "/me");
  // Without this check the test could pass with a new connection for every poll, and the case it
  // is meant for would never have occurred.
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& r) { return r.kept_connection; }))
      << "no poll checked the session on a kept connection";
}

// A refusal on the kept connection that no answer of a new one confirms, with nothing known of a
// refusal before: the record shows neither a signed-in owner nor an expired sign-in, and says so.
TEST_F(HostStatusTest, AnUnconfirmedRefusalIsNeitherSignedInNorExpired) {
  sign_in();
  coordinator.on("GET", "/auth/providers", json_reply(200, R"({"google":true,"apple":false,"email":false})"));
  // Counts the /me requests that arrive on new connections. The first poll gets a 200. The second
  // is refused on the kept connection, and its confirmation, the next new connection, is dropped.
  // The handler holds this variable by reference, so it has to outlive the requests.
  int fresh = 0;
  coordinator.on("GET", "/me", [&](const fakes::RecordedRequest& request) {
    if (request.kept_connection) return json_reply(401, R"({"detail":"expired"})");
    return fresh++ == 0 ? json_reply(200, R"({"email":"ada@example.com"})") : fakes::Reply{.drop = true};
  });
  const auto first = host_status::status();
  EXPECT_TRUE(first.signedIn);
  const auto second = host_status::status();
  EXPECT_FALSE(second.signedIn);
  EXPECT_FALSE(second.sessionExpired);
  // This flag is what sets the case apart from a plain sign-out, where signedIn and sessionExpired
  // are false as well.
  EXPECT_TRUE(second.sessionUnconfirmed);
  EXPECT_EQ(second.email, std::nullopt);
  EXPECT_EQ(coordinator::load_session(base()), kSession) << "the status only reads: the session stays stored";
}

// ---- The emptiest record: every source failing or absent ----------------------------------------

TEST_F(HostStatusTest, WithNothingAnsweringEveryFieldHasItsFallback) {
  service.stop();
  // Nobody is signed in, so this is the only coordinator path that needs a scripted reply.
  coordinator.on("GET", "/auth/providers", fakes::Reply{.drop = true});
  const auto record = host_status::host_status();
  // The subsystems' readers answer what they answer with nothing on disk.
  const char* const empty =
      R"({"baseUrl":"{base}","email":null,"role":null,"signedIn":false,"sessionExpired":false,"sessionUnconfirmed":false,)"
      R"("providers":{"google":true,"apple":false,"email":false},"daemonRunning":false,"serviceInstalled":false,)"
      R"("lumeVersion":null,"lumeReady":false,"hostId":null,"platform":"macos-aarch64","vmBackend":"lume",)"
      R"("vmProviderReady":null,"vmProviderDetail":null,"hostProfile":"personal","enrollment":"unenrolled",)"
      R"("sharingScope":null,"canChangeSharing":false,"ownership":null,"companyEnrollment":null,)"
      R"("companySetup":"none","computerName":"studio","networkConfigured":false,"networkDeferred":false,)"
      R"("networkState":null,"authState":null,"hostedAgents":0,"daemonUpdateFailure":null,"cleanupWarning":null,"settingsSetAside":null,)"
      R"("runtimePacks":[{"name":"Customer Cell","state":"not_installed","release":"cell-2026-09-21.2","detail":"","updatedAt":0},)"
      R"({"name":"Exo private inference","state":"not_installed","release":"v1.0.71-vantor.3","detail":"","updatedAt":0},)"
      R"({"name":"MLX training","state":"not_installed","release":"mlx-training-0.31.3-0.7.3-vantor.4","detail":"","updatedAt":0}],)"
      R"("voice":{"state":"not_installed","detail":"Set up English voice models on this computer. No API key is needed.","release":"","hostName":"studio.local","supported":true,"installed":false,"ready":false,"updateAutomatically":false,"downloadPercent":null},)"
      R"("cellHosting":{"configured":false,"phase":"not_configured","cellId":null,"generation":null,"migrationId":null,"ready":false,"runtimeRelease":null,"runtimeUpdateAvailable":false,"detail":"","supervisor":null},)"
      R"("cellHostingError":null,)"
      R"("cellEligibility":null,"cellEligibilityError":null,)"
      R"("cellBackup":{"configured":false,"state":"not_configured","backupId":null,"sizeBytes":null,"ciphertextDigest":null,"verifiedAt":null,"detail":""},)"
      R"("platformHost":false})";
  // Cell hosting and backup appear as "not_configured" objects and not as null: nothing on disk is
  // a valid state. Null together with an error is kept for a setup state that exists and is
  // refused. The three runtimes are listed even when they are not installed, with a time of 0.
  EXPECT_EQ(json_text::to_compact(record), json_text::to_compact(expected(empty)));
  EXPECT_EQ(coordinator_paths(), std::vector<std::string>{"/auth/providers"});
  EXPECT_EQ(tools.calls("hostname").size(), 1u) << "the voice record and the computer's name share one run";
}

TEST_F(HostStatusTest, WithoutReplacementsThePrivateNetworkIsReadWhereItLives) {
  script_peers();
  sign_in();
  enroll();
  // Registered, with a postponed network step and no network on this computer: the marker
  // decides, and an unconnected network has nothing to prove.
  auto marker = host_config::read_network_marker();
  // The step is recorded as not complete, with "approval" as the reason; that reason becomes
  // networkState and makes networkDeferred true.
  host_config::mark_network_enrollment(marker, kHostId, false, "approval");
  ASSERT_TRUE(host_config::write_network_marker(marker));
  auto s = host_status::status();
  EXPECT_FALSE(s.networkConfigured);
  EXPECT_EQ(s.networkState, "approval");
  EXPECT_TRUE(s.networkDeferred);
  EXPECT_EQ(coordinator_paths(), kAllCoordinatorPaths) << "no host detail is asked for a proof";

  // Without a marker the network's own state decides: its status file says it is configured.
  std::filesystem::remove(host_config::network_marker_path());
  test_support::write_text(root() / "wellmere-status.json",
                           R"({"schema_version":1,"backend":"wellmere","connected":true,"address":"10.8.0.9",)"
                           R"("mode":"hybrid","nebula_version":"1.10.3"})");
  // Points the reader at the file just written, for the rest of this test only.
  env::ScopedVar status_file("WELLMERE_STATUS_FILE", (root() / "wellmere-status.json").string());
  // The three values are configured, connected and the address, which is taken from the file's
  // "address" member.
  EXPECT_EQ(host_status::private_network_status(), (host_status::PrivateNetworkStatus{true, true, "10.8.0.9"}));
  s = host_status::status();
  EXPECT_TRUE(s.networkConfigured);
  EXPECT_EQ(s.networkState, std::nullopt);
}

TEST_F(HostStatusTest, LocalRecordsComeFromTheirReaders) {
  make_healthy();
  test_support::write_text(data_dir() / "daemon-update-failure.json",
                           R"({"revision":"abc","detail":"boom","occurredAt":17,"logPath":"/tmp/x.log"})");
  // A leftover that could not be removed is recorded here, and the status later shows it as
  // cleanupWarning.
  install_cleanup::report(home() / "stale", fail("remove: busy"));
  const auto s = host_status::status();
  ASSERT_TRUE(s.daemonUpdateFailure);
  EXPECT_EQ(s.daemonUpdateFailure->revision, "abc");
  EXPECT_EQ(s.cleanupWarning, install_cleanup::warning());
  // The comparison above would also hold if both sides were empty, so this makes sure there is a
  // warning at all.
  EXPECT_TRUE(s.cleanupWarning.has_value());
}

// ---- The private network ------------------------------------------------------------------------

TEST_F(HostStatusTest, NetworkFieldsFollowTheMarkerTheNetworkAndTheProof) {
  // With no marker, the installed network's own flag decides and the proof changes nothing. A
  // marker for another host gives false whatever the network says, and a complete one for this
  // host gives true even with no network. An incomplete marker gives false and shows its reason,
  // unless the proof succeeds, which makes the network configured and clears the reason. Without a
  // reason the state stays null.
  const struct {
    const char* marker_host;  // nullptr: no marker
    bool complete;
    const char* deferred;
    bool configured;  // the installed network's own flag
    bool proven;
    bool want_configured;
    const char* want_state;
  } cases[] = {
      {nullptr, false, nullptr, true, false, true, nullptr},
      {nullptr, false, nullptr, false, true, false, nullptr},
      {"host_other", true, nullptr, true, true, false, nullptr},
      {kHostId, true, nullptr, false, false, true, nullptr},
      {kHostId, false, "approval", true, false, false, "approval"},
      {kHostId, false, "unavailable", false, false, false, "unavailable"},
      {kHostId, false, "provisioning", false, false, false, "provisioning"},
      {kHostId, false, "approval", false, true, true, nullptr},
      {kHostId, false, nullptr, true, false, false, nullptr},
  };
  script_peers();
  sign_in();
  enroll();
  install_healthy_sources();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.marker_host ? c.marker_host : "no marker") << " deferred "
                                    << (c.deferred ? c.deferred : "-") << " proven " << c.proven);
    // Removes the marker of the previous case, since a case without one depends on the file being
    // absent.
    std::filesystem::remove(host_config::network_marker_path());
    if (c.marker_host) {
      host_config::Obj marker = host_config::Obj::object();
      host_config::mark_network_enrollment(marker, c.marker_host, c.complete,
                                           c.deferred ? std::optional<std::string>(c.deferred) : std::nullopt);
      ASSERT_TRUE(host_config::write_network_marker(marker));
    }
    // Takes the place of the source set by install_healthy_sources, so it has to come after that
    // call. The network is connected in every case, because an unconnected one has nothing to
    // prove.
    network.emplace([&] { return host_status::PrivateNetworkStatus{.configured = c.configured, .connected = true}; });
    proven = c.proven;
    const auto s = host_status::status();
    EXPECT_EQ(s.networkConfigured, c.want_configured);
    EXPECT_EQ(s.networkState, c.want_state ? std::optional<std::string>(c.want_state) : std::nullopt);
    // The network counts as deferred exactly when there is a reason to show.
    EXPECT_EQ(s.networkDeferred, c.want_state != nullptr);
  }
}

// ---- Hosted Agents ------------------------------------------------------------------------------

TEST(HostedAgents, CountOnlyRunningManagedAgentsWithANameOtherThanTheGoldenImage) {
  // State and agent are optional so that a case can tell a missing value from an empty one; only
  // the missing agent name rules a VM out.
  const auto vm = [](const char* name, std::optional<std::string> state, std::optional<std::string> agent, bool managed,
                     const char* role) {
    host_daemon::Vm row;
    row.name = name;
    row.vm_state = std::move(state);
    row.agent_name = std::move(agent);
    row.managed = managed;
    row.role = role;
    return row;
  };
  // Each refused row differs from the first in one value. The comparison is exact: "Running" and
  // "Agent" do not count because of their capitals, and "quorl-golden-2" does count because only
  // the full name marks the golden image.
  const struct {
    host_daemon::Vm vm;
    bool counts;
  } cases[] = {
      {vm("agent-1", "running", "Ada", true, "agent"), true},
      {vm("agent-1", "running", "", true, "agent"), true},  // present, even if empty
      {vm("quorl-golden", "running", "Ada", true, "agent"), false},
      {vm("quorl-golden-2", "running", "Ada", true, "agent"), true},
      {vm("agent-1", "running", std::nullopt, true, "agent"), false},
      {vm("agent-1", "stopped", "Ada", true, "agent"), false},
      {vm("agent-1", "Running", "Ada", true, "agent"), false},
      {vm("agent-1", std::nullopt, "Ada", true, "agent"), false},
      {vm("agent-1", "running", "Ada", false, "agent"), false},
      {vm("agent-1", "running", "Ada", true, "Agent"), false},
      {vm("agent-1", "running", "Ada", true, "golden"), false},
  };
  std::vector<host_daemon::Vm> all;
  std::uint32_t counted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(host_status::counts_as_hosted_agent(c.vm), c.counts) << c.vm.to_json().dump();
    all.push_back(c.vm);
    // The total comes from the expected flags and not from the function under test; here it is
    // three of the eleven rows.
    counted += c.counts ? 1 : 0;
  }
  // Rows are counted one by one, so the two counting rows that share the name agent-1 add two.
  EXPECT_EQ(host_status::hosted_agents(all), counted);
}

}  // namespace
