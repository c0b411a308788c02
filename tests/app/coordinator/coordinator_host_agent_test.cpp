/*
 * Runs the host agent and enrollment commands against scripted fakes, comparing each answer with
 * the requests the fakes recorded. One half starts from a computer that is signed in, enrolled and
 * ready, and follows how an Agent is found, resumed, hired or parked. The other half starts with
 * neither session nor enrollment and covers what is relayed to the host service and when a stored
 * registration may be forgotten. Tables of cases share one fixture per test, so replies, recorded
 * requests and the settings file carry over from case to case unless the loop resets them.
 */
#include "app/coordinator/coordinator_host_agent.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/coordinator/coordinator_commands.h"
#include "app/coordinator/coordinator_enrollment.h"
#include "common/files.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/fakes/host_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace coordinator_test;
using coordinator_commands::HostAgentEnsure;
using coordinator_commands::HostAgentPark;
using fakes::Reply;
using nlohmann::json;

// The smallest record that reads as ready: the exact name host-native with both flags true. The
// innermost braces form an object and the pair around it an array of one. With one pair fewer,
// guest_profiles would be an object instead of a list, which a case below expects to read as not
// ready.
const json kReadyProfiles = {
    {"guest_profiles", {{{"guest_profile", "host-native"}, {"installed", true}, {"qualified", true}}}}};

// Label and agent come back trimmed. A label that is blank, absent or not a string gives way to
// the host id passed as the first argument, and a blank agent becomes nullopt. Readiness takes no
// near misses: a qualified of "yes" or a name spelled Host-Native both read as false.
TEST(HostAgentHost, ReadsLabelNativeAgentAndReadiness) {
  const struct {
    json record;
    coordinator::HostAgentHost host;
  } cases[] = {
      {{{"label", "  Ada's Mac "}, {"host_native_agent", " ada "}, {"capabilities", kReadyProfiles}},
       {"host_1", "Ada's Mac", "ada", true}},
      {{{"label", "   "}, {"host_native_agent", ""}}, {"host_1", "host_1", std::nullopt, false}},
      {{{"label", 5},
        {"capabilities",
         {{"guest_profiles", {{{"guest_profile", "host-native"}, {"installed", true}, {"qualified", "yes"}}}}}}},
       {"host_1", "host_1", std::nullopt, false}},
      {{{"capabilities",
         {{"guest_profiles", {{{"guest_profile", "Host-Native"}, {"installed", true}, {"qualified", true}}}}}}},
       {"host_1", "host_1", std::nullopt, false}},
      {{{"capabilities", {{"guest_profiles", {{"guest_profile", "host-native"}}}}}},
       {"host_1", "host_1", std::nullopt, false}},
      {json::array(), {"host_1", "host_1", std::nullopt, false}},
      // Capabilities of another shape than the coordinator's read as not ready, never as a fault.
      {{{"capabilities", json::array({kReadyProfiles})}}, {"host_1", "host_1", std::nullopt, false}},
      {{{"capabilities", "guest_profiles"}}, {"host_1", "host_1", std::nullopt, false}},
      {{{"capabilities", 7}}, {"host_1", "host_1", std::nullopt, false}},
      {{{"capabilities", nullptr}}, {"host_1", "host_1", std::nullopt, false}},
      {{{"capabilities", {{"guest_profiles", "host-native"}}}}, {"host_1", "host_1", std::nullopt, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(coordinator::parse_host_agent_host("host_1", c.record), c.host) << c.record;
}

// Letters are lowercased, each run of other characters becomes one hyphen, and everything before
// the first letter is dropped, so "2024 Studio" gives studio. A label without a usable letter
// gives computer. The limit is 40 characters, and a hyphen left at the cut goes too: 39 letters, a
// space and b would make 41, the cut leaves 39 letters and a hyphen, and the result is the 39
// letters.
TEST(HostAgentHost, TheAgentIdComesFromTheLabel) {
  const struct {
    std::string label, id;
  } cases[] = {
      {"Ada's MacBook Pro (2)", "ada-s-macbook-pro-2"},
      {"2024 Studio", "studio"},
      {"Mac \u2014 B\u00fcro", "mac-b-ro"},
      {"123", "computer"},
      {"", "computer"},
      {"-- 7 ~ 9 --", "computer"},
      {"  x  ", "x"},
      {std::string(39, 'a') + " b", std::string(39, 'a')},
      {std::string(45, 'Z'), std::string(40, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(coordinator::agent_id_for_computer(c.label), c.id) << c.label;
}

// Starts each test where a hire would succeed: session, enrollment, a ready host record without an
// Agent, a workspace that wakes at once and a hire endpoint that accepts. A test then changes just
// the part it is about.
class HostAgentFlows : public CoordinatorTest {
 protected:
  HostAgentFlows() {
    sign_in();
    enroll();
    host_record({{"label", "Ada's Mac"}, {"capabilities", kReadyProfiles}});
    fake.on("POST", "/v1/cells/wake", json_reply(200, R"({"state":"ready"})"));
    // The handler reads the fixture's members at the time of the request, so a test can change
    // taken or hire_reply between two commands without registering the endpoint again.
    fake.on("POST", "/v1/cells/proxy/me/agents/hire", [this](const fakes::RecordedRequest& r) { return hire(r); });
  }
  void host_record(const json& record) {
    fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(200, record.dump()));
  }
  // The same single entry is returned whatever names the query asks for. Tests therefore check the
  // query themselves, and can list a stranger to see that the command compares names.
  void physical(const json& entry) {
    fake.on("GET", "/fleet/agent-physical", json_reply(200, json{{"agents", json::array({entry})}}.dump()));
  }
  // Notes the id before deciding, so refused attempts appear in hired_ids as well, in the order
  // they were tried. The 409 names the very id that was asked for; the command goes on to the next
  // name on such a refusal, but not on one that names another Agent.
  Reply hire(const fakes::RecordedRequest& request) {
    const auto id = json::parse(request.body)["id"].get<std::string>();
    hired_ids.push_back(id);
    if (taken.contains(id)) return json_reply(409, json{{"detail", "agent '" + id + "' already exists"}}.dump());
    return hire_reply;
  }
  std::size_t count(const char* method, const std::string& path) { return fake.requests(method, path).size(); }

  std::set<std::string> taken;
  std::vector<std::string> hired_ids;
  // The spaces around the id are deliberate: the expected answers hold ada-s-mac, so the command
  // has to trim what the coordinator returns.
  Reply hire_reply = json_reply(201, R"({"agent_id":" ada-s-mac "})");
  clocks::FakeClock clock;
  // Declared after the clock so that it is destroyed first, while the clock it was given still
  // exists.
  clocks::ScopedClock scoped_clock{clock};
};

// The Agent in the host record beats the remembered bob. A host that is not ready ends the command
// just as early: without the qualified flag it answers waiting_for_host.
TEST_F(HostAgentFlows, EnsureAnswersFromTheHostRecordFirst) {
  host_record({{"label", "Ada's Mac"}, {"host_native_agent", " ada "}, {"capabilities", kReadyProfiles}});
  EXPECT_EQ(coordinator_commands::ensure_host_agent("bob"), (HostAgentEnsure{"assigned", "ada", "Ada's Mac"}));
  host_record({{"label", "Ada's Mac"},
               {"capabilities", {{"guest_profiles", {{{"guest_profile", "host-native"}, {"installed", true}}}}}}});
  const auto waiting = coordinator_commands::ensure_host_agent(std::nullopt);
  EXPECT_EQ(waiting, (HostAgentEnsure{"waiting_for_host", std::nullopt, "Ada's Mac"}));
  // Comparing the text fixes two things a comparison of values would miss: the order of the keys,
  // and that a missing agent is written as null instead of being left out.
  EXPECT_EQ(waiting->to_json().dump(), R"({"state":"waiting_for_host","agent":null,"computer":"Ada's Mac"})");
  // Both counts are unsigned, so a sum of zero means that neither the Agent list nor the wake
  // endpoint was called.
  EXPECT_EQ(count("GET", "/fleet/agent-physical") + count("POST", "/v1/cells/wake"), 0u);
}

// What the listing says decides the step. Parked and settled is moved back here with a PUT, parked
// but not settled has to wait for the pause to finish, and wanted here is already assigned. When
// the PUT is refused because the host is offline, the answer is a state to wait in, while a 402
// becomes a sentence for the user.
TEST_F(HostAgentFlows, EnsureFollowsTheRememberedAgent) {
  // The request body is compared as text, so key order counts. The json type sorts its keys, which
  // gives guest_profile, host_id, kind.
  const std::string mac_placement =
      json{{"guest_profile", "host-native"}, {"host_id", kHostId}, {"kind", "mac"}}.dump();
  const struct {
    const char* what;
    json entry;
    // An empty reply doubles as a marker: where its body is empty, the loop expects that no PUT is
    // sent. A case that does expect one needs a body, even if it is just {}.
    Reply put;
    Result<HostAgentEnsure> answer;
  } cases[] = {
      {"parked and settled",
       {{"name", "Mac"}, {"desired_placement_kind", "parked"}, {"placement_state", "settled"}},
       json_reply(200, "{}"),
       HostAgentEnsure{"resumed", "Mac", "Ada's Mac"}},
      {"parked, host offline",
       {{"name", "Mac"}, {"desired_placement_kind", "parked"}, {"placement_state", "settled"}},
       json_reply(409, R"({"detail":"host Ada's Mac is offline"})"),
       HostAgentEnsure{"waiting_for_host", std::nullopt, "Ada's Mac"}},
      {"parked, refused",
       {{"name", "Mac"}, {"desired_placement_kind", "parked"}, {"placement_state", "settled"}},
       json_reply(402, "{}"),
       fail("Your plan has no room for another Agent. Add a seat in the fleet console, then try again.")},
      {"still pausing",
       {{"name", "Mac"}, {"desired_placement_kind", "parked"}},
       {},
       HostAgentEnsure{"waiting_for_pause", "Mac", "Ada's Mac"}},
      {"wanted here",
       {{"name", "Mac"}, {"desired_host_id", kHostId}, {"desired_guest_profile", "host-native"}},
       {},
       HostAgentEnsure{"assigned", "Mac", "Ada's Mac"}},
  };
  for (const auto& c : cases) {
    physical(c.entry);
    fake.on("PUT", "/fleet/agents/mac/placement", c.put);
    // Drops the requests of the case before, so that at(0) and the counts below speak of this case
    // alone.
    fake.clear_requests();
    // The remembered name is trimmed before use, hence names=mac and the path with mac. It matches
    // the listed Mac despite the capital, and the answer carries the listing's spelling.
    EXPECT_EQ(coordinator_commands::ensure_host_agent(" mac "), c.answer) << c.what;
    EXPECT_EQ(fake.requests("GET", "/fleet/agent-physical").at(0).query, "names=mac") << c.what;
    const auto puts = fake.requests("PUT", "/fleet/agents/mac/placement");
    EXPECT_EQ(puts.size(), c.put.body.empty() ? 0u : 1u) << c.what;
    if (!puts.empty()) {
      EXPECT_EQ(puts[0].body, mac_placement);
    }
    EXPECT_EQ(count("POST", "/v1/cells/wake"), 0u) << c.what;
  }
}

TEST_F(HostAgentFlows, EnsureHiresWhenNothingIsHereAndRetriesTakenIds) {
  // No remembered name and a blank one have to behave alike: straight to hiring, with the first id
  // accepted.
  for (const std::optional<std::string>& remembered :
       {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    hired_ids.clear();
    EXPECT_EQ(coordinator_commands::ensure_host_agent(remembered),
              (HostAgentEnsure{"created", "ada-s-mac", "Ada's Mac"}));
    EXPECT_EQ(hired_ids, std::vector<std::string>{"ada-s-mac"});
  }
  EXPECT_EQ(count("GET", "/fleet/agent-physical"), 0u) << "a blank remembered name is no name";
  const auto body = json::parse(fake.requests("POST", "/v1/cells/proxy/me/agents/hire").at(0).body);
  EXPECT_EQ(body["display_name"], "Ada's Mac");
  EXPECT_EQ(body["placement"], (json{{"guest_profile", "host-native"}, {"host_id", kHostId}, {"kind", "mac"}}));

  // The remembered Agent is wanted elsewhere: a new one is hired, the remembered one left alone.
  physical({{"name", "old"}, {"desired_host_id", "host_other"}, {"desired_guest_profile", "host-native"}});
  // With the plain id and -2 both taken, the third attempt succeeds as ada-s-mac-3.
  taken = {"ada-s-mac", "ada-s-mac-2"};
  hired_ids.clear();
  // A success without a body names no Agent, so the answer falls back to the id that was asked
  // for.
  hire_reply = json_reply(201, "");
  EXPECT_EQ(coordinator_commands::ensure_host_agent("old"), (HostAgentEnsure{"created", "ada-s-mac-3", "Ada's Mac"}));
  EXPECT_EQ(hired_ids, (std::vector<std::string>{"ada-s-mac", "ada-s-mac-2", "ada-s-mac-3"}));
  EXPECT_TRUE(fake.requests("PUT", "/fleet/agents/old/placement").empty());

  // The plain id and the suffixes -2 to -5 make five attempts. The fake would accept ada-s-mac-6,
  // so the failure shows that the command stops after the fifth.
  taken = {"ada-s-mac", "ada-s-mac-2", "ada-s-mac-3", "ada-s-mac-4", "ada-s-mac-5"};
  EXPECT_EQ(
      coordinator_commands::ensure_host_agent(std::nullopt),
      fail("Every Agent name based on \u201cAda's Mac\u201d is already taken. Rename this computer in Vantor Host "
           "and try again."));

  // A label of digits yields no id of its own, so the base is computer and, that being taken,
  // computer-2. The answer still shows the label 2024 as the computer's name.
  host_record({{"label", "2024"}, {"capabilities", kReadyProfiles}});
  taken = {"computer"};
  hired_ids.clear();
  EXPECT_EQ(coordinator_commands::ensure_host_agent(std::nullopt), (HostAgentEnsure{"created", "computer-2", "2024"}));
}

// Status 409 alone does not decide the outcome. A clash over an id that was not asked for is
// reported as it stands, since another suffix would not help, while a host not enabled for Agents
// becomes waiting_for_host.
TEST_F(HostAgentFlows, EnsureTurnsHireRefusalsIntoStatesOrSentences) {
  const struct {
    Reply reply;
    Result<HostAgentEnsure> answer;
  } cases[] = {
      {json_reply(409, R"({"detail":"agent 'someone-else' already exists"})"),
       fail("The fleet console refused (409): agent 'someone-else' already exists")},
      {json_reply(402, "{}"),
       fail("Your plan has no room for another Agent. Add a seat in the fleet console, then try again.")},
      {json_reply(409, R"({"detail":"host is not enabled as an Agent computer"})"),
       HostAgentEnsure{"waiting_for_host", std::nullopt, "Ada's Mac"}},
  };
  for (const auto& c : cases) {
    hire_reply = c.reply;
    EXPECT_EQ(coordinator_commands::ensure_host_agent(std::nullopt), c.answer) << c.reply.body;
  }
  // Waking comes before hiring, so its failure ends the command with the status of the wake call,
  // whatever hire_reply holds.
  fake.on("POST", "/v1/cells/wake", json_reply(500, "{}"));
  EXPECT_EQ(coordinator_commands::ensure_host_agent(std::nullopt), fail("your workspace could not be woken yet (500)"));
}

// Takes away one precondition after another. At the end both session and enrollment are gone and
// the answer is "sign in first", which shows that the session is checked before the enrollment.
TEST_F(HostAgentFlows, EnsureNeedsASessionAndAnEnrollment) {
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(404, "{}"));
  EXPECT_EQ(coordinator_commands::ensure_host_agent(std::nullopt), fail("gone"));
  EXPECT_EQ(coordinator_commands::park_host_agent(std::nullopt), fail("gone"));
  ASSERT_TRUE(host_config::clear_enrollment());
  EXPECT_EQ(coordinator_commands::ensure_host_agent(std::nullopt), fail("this computer is not enrolled"));
  ASSERT_TRUE(coordinator::clear_session(base()));
  EXPECT_EQ(coordinator_commands::ensure_host_agent(std::nullopt), fail("sign in first"));
  EXPECT_EQ(coordinator_commands::park_host_agent(std::nullopt), fail("sign in first"));
}

// Parking sends a PUT just for an Agent wanted on this host under host-native. One already parked
// gets the same parking answer without a request, and one in a VM, on another host or not in the
// listing yields none, which is no error.
TEST_F(HostAgentFlows, ParkPausesOnlyThisMacsNativeAgent) {
  EXPECT_EQ(coordinator_commands::park_host_agent(std::nullopt), (HostAgentPark{"none", std::nullopt}));
  EXPECT_EQ(coordinator_commands::park_host_agent("  "), (HostAgentPark{"none", std::nullopt}));
  EXPECT_EQ(count("GET", "/fleet/agent-physical"), 0u);

  const struct {
    const char* what;
    json entry;
    Reply put;
    Result<HostAgentPark> answer;
  } cases[] = {
      {"already parked",
       {{"name", " bo "}, {"desired_placement_kind", "parked"}},
       {},
       HostAgentPark{"parking", " bo "}},
      {"here, native",
       {{"name", " bo "}, {"desired_host_id", kHostId}, {"desired_guest_profile", "host-native"}},
       json_reply(200, "{}"),
       HostAgentPark{"parking", " bo "}},
      {"here, refused",
       {{"name", " bo "}, {"desired_host_id", kHostId}, {"desired_guest_profile", "host-native"}},
       json_reply(403, "{}"),
       fail("Only a workspace owner or admin can create Agents. Sign in to Vantor Host with that account.")},
      {"here in a VM",
       {{"name", " bo "}, {"desired_host_id", kHostId}, {"desired_guest_profile", "macos-arm64"}},
       {},
       HostAgentPark{"none", std::nullopt}},
      {"elsewhere",
       {{"name", " bo "}, {"desired_host_id", "host_other"}, {"desired_guest_profile", "host-native"}},
       {},
       HostAgentPark{"none", std::nullopt}},
      {"not listed", {{"name", "someone"}}, {}, HostAgentPark{"none", std::nullopt}},
  };
  for (const auto& c : cases) {
    physical(c.entry);
    // Unlike ensuring, parking uses the remembered name with its spaces: as %20 in the path and as
    // + in the query.
    fake.on("PUT", "/fleet/agents/%20bo%20/placement", c.put);
    fake.clear_requests();
    EXPECT_EQ(coordinator_commands::park_host_agent(" bo "), c.answer) << c.what;
    EXPECT_EQ(fake.requests("GET", "/fleet/agent-physical").at(0).query, "names=+bo+") << "sent untrimmed";
    const auto puts = fake.requests("PUT", "/fleet/agents/%20bo%20/placement");
    EXPECT_EQ(puts.size(), c.put.body.empty() ? 0u : 1u) << c.what;
    if (!puts.empty()) {
      EXPECT_EQ(puts[0].body, R"({"kind":"parked"})");
    }
  }
  // The host record's Agent wins over the remembered name.
  host_record({{"host_native_agent", "ada"}, {"capabilities", kReadyProfiles}});
  // ADA in the listing matches ada from the host record regardless of case. The answer keeps the
  // spelling of the name that was looked up, not the listing's.
  physical({{"name", "ADA"}, {"desired_placement_kind", "parked"}});
  const auto parked = coordinator_commands::park_host_agent("bo");
  EXPECT_EQ(parked, (HostAgentPark{"parking", "ada"}));
  EXPECT_EQ(parked->to_json().dump(), R"({"state":"parking","agent":"ada"})");
}

// A peer's refusal may be a megabyte long: each command that repeats it keeps an excerpt, so that
// no message (and no page that shows it) carries the whole of it.
TEST_F(HostAgentFlows, APeersRefusalOfAMegabyteReachesNoMessageWhole) {
  const std::string big(1'000'000, 'x');
  const std::string sharing = std::string("/me/hosts/") + kHostId + "/sharing";
  fakes::FakeHostService service;
  // The script sets up the refusal and the command returns its error text. The sharing cases go
  // through the shapes a detail can take: plain text, an object with message, one with reason, and
  // one with neither.
  const struct {
    const char* what;
    std::function<void()> script;
    std::function<std::string()> command;
  } cases[] = {
      {"sharing, detail text",
       [&] {
         fake.on("PUT", sharing, json_reply(403, json{{"detail", big}}.dump()));
       },
       [] { return coordinator_commands::set_host_sharing("me").error(); }},
      {"sharing, detail message",
       [&] {
         fake.on("PUT", sharing, json_reply(409, json{{"detail", {{"message", big}, {"code", "c"}}}}.dump()));
       },
       [] { return coordinator_commands::set_host_sharing("me").error(); }},
      {"sharing, detail reason",
       [&] {
         fake.on("PUT", sharing, json_reply(409, json{{"detail", {{"reason", big}}}}.dump()));
       },
       [] { return coordinator_commands::set_host_sharing("me").error(); }},
      {"sharing, detail object",
       [&] {
         fake.on("PUT", sharing, json_reply(409, json{{"detail", {{"other", big}}}}.dump()));
       },
       [] { return coordinator_commands::set_host_sharing("me").error(); }},
      {"hire",
       [&] {
         hire_reply = json_reply(500, json{{"detail", big}}.dump());
       },
       [] { return coordinator_commands::ensure_host_agent(std::nullopt).error(); }},
      {"park",
       [&] {
         // This has to come after the hire case. The record now names a native Agent, so
         // ensure_host_agent would answer assigned and there would be no error to read.
         host_record({{"host_native_agent", "ada"}, {"capabilities", kReadyProfiles}});
         physical({{"name", "ada"}, {"desired_host_id", kHostId}, {"desired_guest_profile", "host-native"}});
         fake.on("PUT", "/fleet/agents/ada/placement", json_reply(500, json{{"detail", {{"message", big}}}}.dump()));
       },
       [] { return coordinator_commands::park_host_agent(std::nullopt).error(); }},
      {"host service", [&] { service.on("GET", "/host-agent", fakes::HostServiceReply::json(503, big)); },
       [] { return coordinator_commands::host_agent_status().error(); }},
  };
  for (const auto& c : cases) {
    c.script();
    const std::string message = c.command();
    // The three checks belong together: the text is short, it still holds part of the peer's own
    // words, and the ellipsis at its end shows that it was cut.
    EXPECT_LT(message.size(), 1000u) << c.what;
    EXPECT_NE(message.find("xxxxxxxxxx"), std::string::npos) << c.what << ": " << message;
    EXPECT_TRUE(message.ends_with("\u2026")) << c.what << ": " << message;
  }
}

// ---- Relays to the host service and registration repair --------------------------------------

class HostServiceRelays : public CoordinatorTest {};

TEST_F(HostServiceRelays, StatusAndPreparationPassTheReplyOn) {
  // Has to run before the fake host service is constructed below, since it relies on nothing
  // answering.
  auto down = coordinator_commands::host_agent_status();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("host daemon not reachable (")) << down.error();

  fakes::FakeHostService service;
  service.on("GET", "/host-agent", fakes::HostServiceReply::json(200, R"({"phase":"idle","runtime_ready":false})"));
  service.on("POST", "/host-agent/prepare", fakes::HostServiceReply::json(200, R"({"phase":"preparing"})"));
  EXPECT_EQ(coordinator_commands::host_agent_status(), json({{"phase", "idle"}, {"runtime_ready", false}}));
  EXPECT_EQ(coordinator_commands::prepare_host_agent(), json({{"phase", "preparing"}}));
  EXPECT_EQ(service.last_request()->body, "{}");

  service.on("GET", "/host-agent", fakes::HostServiceReply::json(200, ""));
  EXPECT_FALSE(coordinator_commands::host_agent_status()) << "an empty body is no object";
  service.on("GET", "/host-agent", fakes::HostServiceReply::json(503, "busy"));
  EXPECT_EQ(coordinator_commands::host_agent_status(), fail("daemon /host-agent -> 503: busy"));
  service.on("POST", "/host-agent/prepare", fakes::HostServiceReply::json(409, R"({"error":"x"})"));
  EXPECT_EQ(coordinator_commands::prepare_host_agent(), fail(R"(daemon /host-agent/prepare -> 409: {"error":"x"})"));
}

TEST_F(HostServiceRelays, CompanyEnrollmentAgainNeedsTheHostService) {
  EXPECT_EQ(coordinator_commands::company_enrollment_again(),
            fail("Vantor Host\u2019s background service isn\u2019t running. Try again in a moment."));
  fakes::FakeHostService service;
  // A 404 here means a host service that does not know this path. That counts as a successful
  // answer with supported set to false, not as a failure.
  service.on("POST", "/enrollment/again", fakes::HostServiceReply::json(404, R"({"error":"not_found"})"));
  auto again = coordinator_commands::company_enrollment_again();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->supported);
  EXPECT_EQ(service.last_request()->body, "{}");
}

// The checks go from cheap to costly. With nothing stored there is nothing to protect, and a host
// service that says revoked settles it; otherwise the coordinator is probed, and its 401 clears
// the registration. A dropped connection proves nothing, so the registration stays. No session is
// stored here, so forgetting does not depend on being signed in.
TEST_F(HostServiceRelays, ForgettingClearsOnlyARegistrationTheCoordinatorNoLongerAccepts) {
  const std::string probe = std::string("/fleet/hosts/") + kHostId + "/livekit-desired";
  const Reply rejected = json_reply(401, R"({"detail":"invalid or missing credentials"})");
  const struct {
    const char* what;
    bool stored;
    std::optional<std::string> auth_state;
    Reply probe;
    bool forgotten;
    bool coordinator_asked;
  } cases[] = {
      {"nothing stored", false, std::nullopt, json_reply(200, "{}"), true, false},
      {"host service says revoked", true, "revoked", json_reply(200, "{}"), true, false},
      {"host service down, key rejected", true, std::nullopt, rejected, true, true},
      {"host service down, coordinator unreachable", true, std::nullopt, Reply{.drop = true}, false, true},
      {"key still accepted", true, "active", json_reply(200, "{}"), false, true},
  };
  for (const auto& c : cases) {
    // Removes what the case before left behind; otherwise the case with nothing stored could find
    // an old registration.
    std::filesystem::remove(host_config::config_path());
    if (c.stored) enroll();
    // Lives for one pass of the loop, so a case without auth_state really runs with no host
    // service, even right after one that had it.
    std::optional<fakes::FakeHostService> service;
    if (c.auth_state) {
      service.emplace();
      service->on("GET", "/healthz", fakes::HostServiceReply::json(200, json{{"auth_state", *c.auth_state}}.dump()));
    }
    fake.on("GET", probe, c.probe);
    fake.clear_requests();
    auto forgotten = coordinator_commands::forget_enrollment();
    EXPECT_EQ(forgotten.has_value(), c.forgotten) << c.what;
    if (!forgotten) {
      EXPECT_EQ(forgotten.error(),
                "For safety, a live Host registration cannot be forgotten locally. Decommission this Mac from the "
                "owning account first.");
      EXPECT_EQ(host_config::current_host_id(), kHostId) << c.what;
    } else if (c.stored) {
      // Forgetting blanks the two values and leaves their keys in the file. Blank values then read
      // as no enrollment.
      const auto settings = host_config::read_obj_at(host_config::config_path());
      EXPECT_EQ(settings["host_id"], "") << c.what;
      EXPECT_EQ(settings["api_key"], "") << c.what;
      EXPECT_EQ(settings["coordinator_url"], base()) << "other keys stay";
    }
    EXPECT_EQ(!fake.requests().empty(), c.coordinator_asked) << c.what;
    if (service) {
      EXPECT_EQ(service->requests().at(0).path, "/healthz");
    }
  }
}

// A 401 the coordinator wrote for no request of ours, on a connection kept from an earlier call,
// never erases a registration it still accepts: neither one written after a whole answer (waiting on
// the connection when the probe would go out) nor one a kept connection carries as the probe goes
// out on it: the probe goes out on a connection of its own. A probe whose own answer is the
// rejection still clears it.
TEST_F(HostServiceRelays, ForgettingActsOnlyOnTheProbesOwnAnswer) {
  const std::string probe = std::string("/fleet/hosts/") + kHostId + "/livekit-desired";
  // A complete response, so that a client reading it from the connection would take it for a real
  // answer. The length of 43 is the body's byte count: 11 up to the opening quote of the text, 30
  // for the text and 2 to close. Change it along with the body.
  const std::string rejection =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 43\r\n\r\n"
      R"({"detail":"invalid or missing credentials"})";
  const Reply rejected = json_reply(401, R"({"detail":"invalid or missing credentials"})");
  // Answers according to the connection the request came in on. The handler copies both replies
  // because the ones passed in the table are temporaries, gone by the time a request arrives.
  const auto on_kept = [&](const Reply& there, const Reply& otherwise) -> fakes::Handler {
    return [=](const fakes::RecordedRequest& request) { return request.kept_connection ? there : otherwise; };
  };
  const struct {
    const char* what;
    std::string stray;  // written after the answer to the earlier call
    fakes::Handler probe;
    bool forgotten;
  } cases[] = {
      {"a stray 401 after an earlier answer", rejection, on_kept(json_reply(200, "{}"), json_reply(200, "{}")), false},
      {"a 401 on a kept connection", "", on_kept(rejected, json_reply(200, "{}")), false},
      {"the probe's own 401", "", on_kept(rejected, rejected), true},
  };
  std::size_t strays = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(host_config::config_path());
    enroll();
    fake.on("GET", "/auth/providers", Reply{.body = "{}", .stray = c.stray});
    fake.on("GET", probe, c.probe);
    // This call is there to leave a connection that a later request could reuse. Without it the
    // cases about kept connections would prove nothing.
    ASSERT_TRUE(coordinator::fetch_auth_providers(base()));
    if (!c.stray.empty()) {
      // Waits until the stray bytes have been written, as the probe could otherwise run ahead of
      // them and the case would pass for the wrong reason. The argument is a running total over
      // all cases, hence the counter outside the loop.
      ASSERT_TRUE(fake.wait_for_unasked_writes(++strays));
    }
    fake.clear_requests();
    const auto forgotten = coordinator_commands::forget_enrollment();
    EXPECT_EQ(forgotten.has_value(), c.forgotten);
    EXPECT_EQ(host_config::current_host_id(), c.forgotten ? std::nullopt : std::optional<std::string>(kHostId));
    EXPECT_EQ(host_config::current_host_key().has_value(), !c.forgotten);
    EXPECT_EQ(fake.requests("GET", probe).size(), 1u);
  }
}

// A slow but honest coordinator: the rejection of the stored key comes after more than half the
// probe's limit, while a connection of an earlier call is kept. It is heard, once, and acted on.
TEST_F(HostServiceRelays, ForgettingHearsASlowRejectionWithinTheProbesLimit) {
  const std::string probe = std::string("/fleet/hosts/") + kHostId + "/livekit-desired";
  enroll();
  fake.on("GET", "/auth/providers", json_reply(200, "{}"));
  Reply slow = json_reply(401, R"({"detail":"invalid or missing credentials"})");
  // The delay has to stay below the probe's limit. Past it the command would have no answer, and
  // the registration would stay as it does for an unreachable coordinator.
  slow.delay = std::chrono::seconds(8);
  fake.on("GET", probe, slow);
  ASSERT_TRUE(coordinator::fetch_auth_providers(base()));
  const auto forgotten = coordinator_commands::forget_enrollment();
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(host_config::current_host_id(), std::nullopt);
  // A count of two would mean that the probe was sent again instead of being waited for.
  EXPECT_EQ(fake.requests("GET", probe).size(), 1u);
}

// Forgetting is a way back from a refused settings file, which may hold a live registration: nothing
// of it can be checked, so nobody is asked; the file is never rewritten but kept aside whole, where
// support can still read it, and the Mac is left with no registration.
TEST_F(HostServiceRelays, ForgettingSetsARefusedSettingsFileAsideWhole) {
  namespace fs = std::filesystem;
  const fs::path settings = host_config::config_path();
  const std::string stored = std::string(R"("api_key":")") + kHostKey + R"(","host_id":")" + kHostId + "\"";
  fakes::FakeHostService service;
  service.on("GET", "/healthz", fakes::HostServiceReply::json(200, R"({"auth_state":"active"})"));
  for (const auto& form : test_support::refused_settings_forms(stored)) {
    SCOPED_TRACE(form.name);
    // Clears the files set aside for the form before, so that exactly one is found below.
    fs::remove_all(data_dir());
    form.make(settings);
    const std::string before = test_support::snapshot(settings);
    EXPECT_TRUE(
        test_support::is_settings_refusal(coordinator_commands::enrolled_host_id().error(), settings, form.fault));
    fake.clear_requests();
    // Capturing starts after the enrolled_host_id check, so the text holds just what forgetting
    // itself logs.
    testing::internal::CaptureStderr();
    const auto forgotten = coordinator_commands::forget_enrollment();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(forgotten) << forgotten.error();
    const auto aside = test_support::set_aside_beside(settings);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*forgotten, aside[0]) << "the answer names where the file went";
    EXPECT_EQ(test_support::snapshot(aside[0]), before);
    EXPECT_TRUE(logged.ends_with("; set aside unchanged as " + aside[0].string() + "\n")) << logged;
    EXPECT_FALSE(test_support::present(settings)) << "nothing is written in its place";
    EXPECT_EQ(coordinator_commands::enrolled_host_id(), fail("this computer is not enrolled"));
    EXPECT_TRUE(fake.requests().empty());
  }
}

}  // namespace
