/*
 * Checks the coordinator client's placement, wake and hire calls against a fake server: a test
 * sets the reply for a route, makes the call, then compares the result and the request that
 * arrived. Lookup and wake fail with plain text, while placement changes and hires fail with a
 * refusal made of status, message and optional code, where status 0 marks a failure that carries
 * no HTTP status. Setting a route again replaces its earlier reply, and clearing the recorded
 * requests lets a later step count just its own. Wake runs on a fake clock whose recorded sleeps
 * stand for the waiting.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/coordinator/coordinator_internal.h"
#include "common/clock.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace coordinator_test;
using coordinator::AgentPhysical;
using coordinator::CoordinatorRefusal;
using fakes::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

class CoordinatorPlacement : public CoordinatorTest {};

TEST_F(CoordinatorPlacement, QueryFindsTheFirstEntryWhoseNameMatchesIgnoringCase) {
  // Entries that are not objects or whose name is not a string are passed over without failing the
  // lookup. Two entries match when case is ignored, including the accented letters, and the first
  // one wins: the result is "parked", not "mac".
  fake.on("GET", "/fleet/agent-physical", json_reply(200, R"({"agents": [
      "not an entry",
      {"name": 5},
      {"name": "ÉMILE Büro", "desired_placement_kind": "parked", "desired_guest_profile": "host-native",
       "desired_host_id": "host_abc123", "placement_state": 3, "placement_error": null},
      {"name": "émile büro", "desired_placement_kind": "mac"}
  ]})"));
  auto found = coordinator::agent_physical(base(), kSession, "émile BÜRO");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  // The number in placement_state and the null in placement_error both come out as null, so a
  // value of the wrong type is dropped while its key stays.
  EXPECT_EQ(json_text::to_compact(coordinator::to_json(**found)),
            R"({"name":"ÉMILE Büro","desired_placement_kind":"parked","desired_guest_profile":"host-native",)"
            R"("desired_host_id":"host_abc123","placement_state":null,"placement_error":null})");
  const auto request = only_request();
  // The name goes out in the caller's own case with form encoding: é is the bytes C3 A9, Ü is C3
  // 9C, and the space becomes a plus sign. Path segments encode a space differently, as the
  // placement change test shows.
  EXPECT_EQ(request.query, "names=%C3%A9mile+B%C3%9CRO");
  EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession);

  // A list of the wrong type, a missing list, no matching name and a top-level array all count as
  // a successful lookup that found nothing, which differs from an error.
  for (const char* body : {R"({"agents": {}})", R"({})", R"({"agents": [{"name": "someone else"}]})", "[]"}) {
    fake.on("GET", "/fleet/agent-physical", json_reply(200, body));
    auto none = coordinator::agent_physical(base(), kSession, "émile büro");
    ASSERT_TRUE(none) << body;
    EXPECT_FALSE(*none) << body;
  }
}

TEST_F(CoordinatorPlacement, QueryFailuresArePlainTexts) {
  // The 401 has its own text ahead of the general status line. An empty 200 is an error here,
  // though an empty success is accepted for a placement change. The expected texts are prefixes,
  // because decoding and transport errors go on with details.
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {json_reply(401, "{}"), "session expired — sign in again"},
      {json_reply(500, "{}"), "/fleet/agent-physical returned 500 Internal Server Error"},
      {json_reply(404, "{}"), "/fleet/agent-physical returned 404 Not Found"},
      {Reply{.status = 200, .body = ""}, "error decoding response body: "},
      {Reply{.drop = true}, "agent status: "},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/fleet/agent-physical", c.reply);
    auto result = coordinator::agent_physical(base(), kSession, "a");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  }
}

TEST_F(CoordinatorPlacement, ChangeSendsTheBodyUnderOneEncodedSegment) {
  fake.on("PUT", "/fleet/agents/ada/placement", json_reply(200, R"({"ok":true})"));
  const json body = {{"kind", "mac"}, {"host_id", kHostId}, {"guest_profile", "host-native"}};
  EXPECT_EQ(coordinator::set_agent_placement(base(), kSession, "ada", body).value(), (json{{"ok", true}}));
  const auto request = only_request();
  // nlohmann::json orders keys by name, so kind, written first above, is sent last.
  EXPECT_EQ(request.body, R"({"guest_profile":"host-native","host_id":"host_abc123","kind":"mac"})");
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");

  // The name has to stay one path segment. Dots are encoded as well, because a bare ".." segment
  // means the parent directory and could be resolved away before routing. A space becomes %20
  // here, not the plus sign of a query.
  const struct {
    const char* name;
    const char* path;
  } hostile[] = {
      {"../../me/hosts", "/fleet/agents/%2E%2E%2F%2E%2E%2Fme%2Fhosts/placement"},
      {"a?steal=1#x", "/fleet/agents/a%3Fsteal%3D1%23x/placement"},
      {"..", "/fleet/agents/%2E%2E/placement"},
      {"Ada Lovelace", "/fleet/agents/Ada%20Lovelace/placement"},
  };
  for (const auto& h : hostile) {
    // Clearing first lets only_request see this call alone. The result is discarded because no
    // reply is set for these paths; the target that was sent is all that matters.
    fake.clear_requests();
    (void)coordinator::set_agent_placement(base(), kSession, h.name, json{{"kind", "parked"}});
    EXPECT_EQ(only_request().target, h.path) << h.name;
  }
}

TEST_F(CoordinatorPlacement, EveryChangeFailureIsARefusal) {
  const std::string path = "/fleet/agents/ada/placement";
  // A text detail becomes the message. A detail object with a code but no message uses the code
  // for both, so "seats" appears twice. An error body that cannot be read gives the general text
  // with the status, while an undecodable 200 gets status 0 because its own status was a success.
  const struct {
    Reply reply;
    CoordinatorRefusal expected;  // message compared as a prefix when status is 0
  } cases[] = {
      {json_reply(409, R"({"detail":"host is offline"})"), {409, "host is offline", std::nullopt}},
      {json_reply(402, R"({"detail":{"code":"seats"}})"), {402, "seats", "seats"}},
      {Reply{.status = 502, .body = "<html>"}, {502, "placement returned 502", std::nullopt}},
      {Reply{.status = 200, .body = "not json"}, {0, "error decoding response body: ", std::nullopt}},
      {Reply{.drop = true}, {0, "placement: ", std::nullopt}},
  };
  for (const auto& c : cases) {
    fake.on("PUT", path, c.reply);
    auto result = coordinator::set_agent_placement(base(), kSession, "ada", json{{"kind", "parked"}});
    ASSERT_FALSE(result) << c.reply.status;
    EXPECT_EQ(result.error().status, c.expected.status);
    EXPECT_EQ(result.error().code, c.expected.code);
    // Status 0 messages end in decoder or transport details, so just their start is fixed; the
    // others are compared whole.
    if (c.expected.status == 0) {
      EXPECT_TRUE(result.error().message.starts_with(c.expected.message)) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.expected.message);
    }
  }
  // There is no body to decode in a 204, so the result is json null; the 200 with bad text above
  // was an error.
  fake.on("PUT", path, Reply{.status = 204});
  auto applied = coordinator::set_agent_placement(base(), kSession, "ada", json{{"kind", "parked"}});
  ASSERT_TRUE(applied) << "an empty success means the change was applied";
  EXPECT_TRUE(applied->is_null());
}

// ---- Wake -----------------------------------------------------------------------------------

class CoordinatorWake : public CoordinatorTest {
 protected:
  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
  // Counts requests as the server received them, so a resend after a dropped connection counts as
  // another poll.
  std::size_t status_polls() { return fake.requests("GET", "/v1/cells/wake/status").size(); }
};

TEST_F(CoordinatorWake, ReadyAtOnceNeedsNoStatusRequest) {
  fake.on("POST", "/v1/cells/wake", json_reply(200, R"({"state":"ready"})"));
  ASSERT_TRUE(coordinator::wake_customer_cell(base(), kSession));
  const auto request = only_request();
  EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession);
  // The key is built from the clock's time in nanoseconds. Nothing sleeps on this path, so the
  // clock still shows the time the client used and the test can work out the same key.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  EXPECT_EQ(request.body, json_text::to_compact(json{{"idempotency_key", fmt::format("host-app-wake:{}", nanos)},
                                                     {"reason", "interactive"}}));
}

TEST_F(CoordinatorWake, PollsEveryTwoSecondsUntilReady) {
  fake.on("POST", "/v1/cells/wake", Reply{.status = 202});
  // The replies are served in order, one for each poll. A "waking" state and a bare 202 both mean
  // keep waiting; only the third ends the loop.
  fake.on("GET", "/v1/cells/wake/status",
          std::vector<Reply>{json_reply(200, R"({"state":"waking"})"), json_reply(202, "{}"),
                             json_reply(200, R"({"state":"ready"})")});
  ASSERT_TRUE(coordinator::wake_customer_cell(base(), kSession));
  EXPECT_EQ(status_polls(), 3u);
  // Three sleeps for three polls: the client waits before each poll, including the first, and does
  // not ask again right after the wake request.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
  for (const auto& poll : fake.requests("GET", "/v1/cells/wake/status")) {
    EXPECT_EQ(poll.headers.get("Authorization"), std::string("Bearer ") + kSession);
  }
}

TEST_F(CoordinatorWake, GivesUpAfterNinetySecondsOfWaking) {
  fake.on("POST", "/v1/cells/wake", json_reply(202, R"({"state":"starting"})"));
  // A single reply is served to every poll, so only the time limit can end this wait.
  fake.on("GET", "/v1/cells/wake/status", json_reply(200, R"({"state":"starting"})"));
  auto woken = coordinator::wake_customer_cell(base(), kSession);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), "your workspace is still waking up; try again in a minute");
  // Polls at 2, 4, … 90 s and one more after 90.000 s still counted as within.
  EXPECT_EQ(status_polls(), 46u);
}

TEST_F(CoordinatorWake, EachFailingReplyEndsTheWaitAtOnce) {
  // The status is judged before the body's state: a 201 that says "ready" is still a failure.
  // Under a 202 the state counts too, so "lifecycle_error" ends the wait although 202 by itself
  // means keep waiting.
  const struct {
    Reply reply;
    std::string error;  // a prefix
  } cases[] = {
      {json_reply(404, "{}"), "your workspace could not be woken yet (404)"},
      {json_reply(401, "{}"), "session expired — sign in again"},
      {json_reply(200, R"({"state":"failed"})"), "your workspace could not be woken; try again in a minute"},
      {json_reply(202, R"({"state":"lifecycle_error"})"), "your workspace could not be woken; try again in a minute"},
      {Reply{.status = 200, .body = "<html>"}, "error decoding response body: "},
      {json_reply(201, R"({"state":"ready"})"), "your workspace could not be woken yet (201)"},
      {Reply{.drop = true}, "wake: "},
  };
  // A connection dropped without an answer may have been one closed while kept: the request goes
  // once more on a new connection, and that one's drop ends the wait.
  const auto polls = [](const Reply& reply) { return reply.drop ? 3u : 2u; };
  for (const auto& c : cases) {
    fake.clear_requests();
    fake.on("POST", "/v1/cells/wake", json_reply(202, "{}"));
    // The empty object holds no state and keeps the wait going, so the failure arrives in the
    // middle of polling. The last reply is served again when more requests come, which lets the
    // resend be dropped as well.
    fake.on("GET", "/v1/cells/wake/status", std::vector<Reply>{json_reply(200, "{}"), c.reply});
    auto woken = coordinator::wake_customer_cell(base(), kSession);
    ASSERT_FALSE(woken) << c.reply.status;
    EXPECT_TRUE(woken.error().starts_with(c.error)) << woken.error();
    EXPECT_EQ(status_polls(), polls(c.reply));
  }
  // The wake request itself reports a lost connection under the same "wake: " prefix as the status
  // polls.
  fake.on("POST", "/v1/cells/wake", Reply{.drop = true});
  auto woken = coordinator::wake_customer_cell(base(), kSession);
  ASSERT_FALSE(woken);
  EXPECT_TRUE(woken.error().starts_with("wake: ")) << woken.error();
}

// ---- Hire -----------------------------------------------------------------------------------

class CoordinatorHire : public CoordinatorTest {
 protected:
  const json body = coordinator::hire_body("Ada's Mac", "ada-s-mac", kHostId);
  static constexpr const char* kCellRoute = "/v1/cells/proxy/me/agents/hire";
  static constexpr const char* kDirectRoute = "/me/agents/hire";
  // The code inside the detail is what opens the second route; a 409 with another code, such as
  // agent_exists, does not.
  const Reply not_active = json_reply(409, R"({"detail":{"code":"customer_cell_not_active","message":"asleep"}})");
};

TEST_F(CoordinatorHire, BodyHasSortedKeysAndTheFixedRoleBrief) {
  // Comparing the compact text fixes the key order at both levels as well as the values. The role
  // brief takes nothing from the arguments.
  EXPECT_EQ(json_text::to_compact(body),
            R"({"display_name":"Ada's Mac","display_name_conflict":"number","id":"ada-s-mac",)"
            R"("placement":{"guest_profile":"host-native","host_id":"host_abc123","kind":"mac"},)"
            R"("role_brief":"You work directly on your owner's own computer, the one this Agent runs on. Use its )"
            R"(screen, apps, files, and tools to help with whatever the owner asks, keep their work organised, and )"
            R"(check with them before doing anything that is hard to undo."})");
}

TEST_F(CoordinatorHire, CellRouteFirstThenDirectOnlyWhenTheCellIsNotActive) {
  fake.on("POST", kCellRoute, json_reply(201, R"({"agent_id":"ada-s-mac"})"));
  EXPECT_EQ(coordinator::hire_agent(base(), kSession, body).value(), (json{{"agent_id", "ada-s-mac"}}));
  // only_request also shows that the direct route was not tried after the Cell route succeeded.
  EXPECT_EQ(only_request().body, json_text::to_compact(body));

  // Without this the recorded requests would still include the first hire.
  fake.clear_requests();
  fake.on("POST", kCellRoute, not_active);
  fake.on("POST", kDirectRoute, json_reply(201, R"({"agent":{"name":"ada-s-mac"}})"));
  EXPECT_EQ(coordinator::hire_agent(base(), kSession, body).value(), (json{{"agent", {{"name", "ada-s-mac"}}}}));
  const auto direct = fake.requests("POST", kDirectRoute);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].body, json_text::to_compact(body));
  EXPECT_EQ(direct[0].headers.get("Authorization"), std::string("Bearer ") + kSession);

  // The Cell route still answers not active from the step above, so both routes now decline. The
  // client then reports its own refusal with status 0 and no code, and neither 409 is passed on.
  fake.on("POST", kDirectRoute, not_active);
  EXPECT_EQ(coordinator::hire_agent(base(), kSession, body).error(),
            (CoordinatorRefusal{0, "hire: no route to your workspace", std::nullopt}));
}

TEST_F(CoordinatorHire, OtherRefusalsAndFailuresStopAtTheFirstRoute) {
  // The first case shares its 409 status with not_active but has a different code, so it ends the
  // hire and its message and code are handed on.
  const struct {
    Reply reply;
    CoordinatorRefusal expected;  // message compared as a prefix when status is 0
  } cases[] = {
      {json_reply(409, R"({"detail":{"code":"agent_exists","message":"agent 'ada-s-mac' already exists"}})"),
       {409, "agent 'ada-s-mac' already exists", "agent_exists"}},
      {json_reply(402, R"({"detail":"no seats"})"), {402, "no seats", std::nullopt}},
      {json_reply(500, ""), {500, "hire returned 500", std::nullopt}},
      {Reply{.status = 201, .body = "{"}, {0, "error decoding response body: ", std::nullopt}},
      {Reply{.drop = true}, {0, "hire: ", std::nullopt}},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    fake.on("POST", kCellRoute, c.reply);
    // The direct route is set to succeed, so a wrong fallback would turn the expected failure into
    // a success and be noticed.
    fake.on("POST", kDirectRoute, json_reply(201, R"({"agent_id":"x"})"));
    auto result = coordinator::hire_agent(base(), kSession, body);
    ASSERT_FALSE(result) << c.reply.status;
    EXPECT_EQ(result.error().status, c.expected.status);
    EXPECT_EQ(result.error().code, c.expected.code);
    // The prefix check holds for every case; those with a real status are then compared whole as
    // well.
    EXPECT_TRUE(result.error().message.starts_with(c.expected.message)) << result.error().message;
    if (c.expected.status != 0) {
      EXPECT_EQ(result.error().message, c.expected.message);
    }
    EXPECT_TRUE(fake.requests("POST", kDirectRoute).empty());
  }
  // An empty success gives json null, for which hired_agent_id below finds no id.
  fake.on("POST", kCellRoute, Reply{.status = 204});
  auto empty = coordinator::hire_agent(base(), kSession, body);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
}

TEST(CoordinatorHiredAgentId, AgentIdFirstThenAgentName) {
  // The presence of agent_id decides: when it is a number, blank or null the result is empty, even
  // though agent.name holds "ada". The name is used only when the key is absent. Surrounding white
  // space is trimmed, so "  ada-2 \n" gives "ada-2", and text that is empty after trimming counts
  // as no id. A reply or an agent that is not an object gives none either.
  const struct {
    json reply;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"agent_id", "  ada-2 \n"}}, "ada-2"},
      {{{"agent_id", 7}, {"agent", {{"name", "ada"}}}}, std::nullopt},
      {{{"agent_id", "   "}, {"agent", {{"name", "ada"}}}}, std::nullopt},
      {{{"agent_id", nullptr}, {"agent", {{"name", "ada"}}}}, std::nullopt},
      {{{"agent", {{"name", " ada "}}}}, "ada"},
      {{{"agent", {{"name", ""}}}}, std::nullopt},
      {{{"agent", "ada"}}, std::nullopt},
      {json::object(), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coordinator::hired_agent_id(c.reply), c.expected) << c.reply.dump();
}

}  // namespace
