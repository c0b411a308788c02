/*
 * Runs the coordinator client against a fake HTTP server and pins down what callers see for each
 * kind of answer. Most tests register a reply for a route, make the call against base(), then
 * compare the value or error text and, where it matters, the request the fake recorded. A later
 * registration for a route takes over from the earlier one, so a loop can walk one call through
 * many replies. The remaining tests hand a status or body straight to the decoders and the probe
 * classifier, with no server. Error texts are often compared whole, so changing a word in the
 * client breaks tests here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/coordinator/coordinator.h"
#include "app/foundation/secrets.h"
#include "common/clock.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace coordinator_test;
using coordinator::HostKeyProbe;
using fakes::Reply;
using nlohmann::json;

// An empty subclass, so that these tests get a suite name of their own while sharing the base
// fixture's fake server and helpers.
class CoordinatorQueries : public CoordinatorTest {};

// A coordinator that stalls, or announces more body than it sends and keeps the connection, must
// not hold a caller (and the locks it holds) for good: the calls end at the client's default limit.
TEST_F(CoordinatorQueries, StalledAndShortRepliesEndAtTheDefaultLimit) {
  // Lowers the default for this scope only. The stalled reply waits 20 seconds, so without the 300
  // ms limit the test would sit through that delay for each call.
  http::ScopedDefaultTimeLimit limit(std::chrono::milliseconds(300));
  // A valid answer of 12 bytes: the short case announces 22 and sends 12. As the body itself
  // decodes, a failure here can come only from how it is delivered.
  const std::string hosts = R"({"hosts":[]})";
  const struct {
    const char* name;
    // The trickling reply uses steps of 100 ms, shorter than the 300 ms limit, so it ends in time
    // only if the limit covers the whole call and not merely the silence between pieces.
    Reply reply;
  } replies[] = {
      {"stalled", Reply{.body = hosts, .delay = std::chrono::seconds(20)}},
      {"ten bytes short", Reply{.headers = {{"Content-Length", std::to_string(hosts.size() + 10)}}, .body = hosts}},
      {"trickling", Reply{.body = hosts, .trickle = std::chrono::milliseconds(100)}},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    fake.on("GET", "/me", r.reply);
    fake.on("GET", "/me/hosts", r.reply);
    auto me = coordinator::me(base(), kSession);
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().starts_with("reach coordinator: ")) << me.error();
    auto listed = coordinator::my_hosts(base(), kSession);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("list hosts: ")) << listed.error();
  }
}

// Every read-only user call: its request, and its text for each kind of reply.
TEST_F(CoordinatorQueries, EachCallWordsEachReplyClassItsOwnWay) {
  using Run = std::function<std::optional<std::string>()>;  // the failure text, or nullopt
  // The calls return different value types. Reducing each result to its optional error text lets
  // one table and one loop serve them all.
  auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  const struct {
    const char* path;
    const char* query;
    Run run;
    // transport is a prefix that the client's own description follows, while on_401 and on_404 are
    // complete texts. returned is the start of the generic text: "/me" plus " returned 503 Service
    // Unavailable". Host detail is the odd one out, giving 404 a word of its own and leaving 401
    // to the generic form.
    std::string transport, on_401, on_404, returned;
  } calls[] = {
      {"/me", "", [&] { return error_of(coordinator::me(base(), kSession)); }, "reach coordinator",
       "session not accepted by the coordinator", "/me returned 404 Not Found", "/me"},
      {"/me/hosts", "", [&] { return error_of(coordinator::my_hosts(base(), kSession)); }, "list hosts",
       "session expired — sign in again", "/me/hosts returned 404 Not Found", "/me/hosts"},
      {"/me/hosts", "", [&] { return error_of(coordinator::my_host_ids(base(), kSession)); }, "list hosts",
       "session expired — sign in again", "/me/hosts returned 404 Not Found", "/me/hosts"},
      {"/fleet/hosts/host_abc123", "", [&] { return error_of(coordinator::host_detail(base(), kSession, kHostId)); },
       "host detail", "/fleet/hosts/host_abc123 returned 401 Unauthorized", "gone", "/fleet/hosts/host_abc123"},
      {"/me/cell-hosting/eligibility", "host_id=host_abc123",
       [&] { return error_of(coordinator::cell_hosting_eligibility(base(), kSession, kHostId)); },
       "check Customer Cell eligibility", "session expired — sign in again",
       "/me/cell-hosting/eligibility returned 404 Not Found", "/me/cell-hosting/eligibility"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.path);
    // The connection ends without a reply, which takes the transport path: no status exists, so
    // the text can only name the operation and the client's reason.
    fake.on("GET", call.path, Reply{.drop = true});
    auto error = call.run();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(call.transport + ": ")) << *error;
    // The 2 stands for the colon and the space, so a bare prefix with nothing behind it fails.
    EXPECT_GT(error->size(), call.transport.size() + 2) << "the client's description follows";

    // Forgets the dropped attempt, since only_request() below must find just the request that gets
    // the 401.
    fake.clear_requests();
    fake.on("GET", call.path, json_reply(401, R"({"detail":"expired"})"));
    EXPECT_EQ(call.run(), call.on_401);
    const auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    // The query is recorded apart from the path, which is why the table keeps them in separate
    // fields.
    EXPECT_EQ(request.query, call.query);
    EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession);
    EXPECT_EQ(request.body, "");

    fake.on("GET", call.path, json_reply(404, R"({"detail":"Not Found"})"));
    EXPECT_EQ(call.run(), call.on_404);
    fake.on("GET", call.path, json_reply(503, R"({"detail":"down"})"));
    EXPECT_EQ(call.run(), call.returned + " returned 503 Service Unavailable");
    // An empty object is a full answer for some of these calls and an undecodable one for
    // eligibility, which has required members. The check therefore accepts either outcome and
    // rules out only the status error.
    fake.on("GET", call.path, Reply{.status = 299, .body = "{}"});
    EXPECT_NE(call.run().value_or(""), call.returned + " returned 299 <unknown status code>")
        << "every 2xx is a success";
    fake.on("GET", call.path, Reply{.status = 200, .body = "<html>maintenance</html>"});
    // value_or("") turns an unexpected success into an empty string, which fails the prefix check
    // instead of reading an empty optional.
    EXPECT_TRUE(call.run().value_or("").starts_with("error decoding response body: "));
  }
}

// Callers branch on the kind (a refused session counts as none, an unknown host as decommissioned),
// so only the reply class that means it may carry it, whatever the texts say.
TEST_F(CoordinatorQueries, OnlyTheMeaningfulReplyCarriesAKind) {
  using Kind = coordinator::QueryFailure::Kind;
  using Run = std::function<coordinator::Query<json>()>;
  // Each call has one status that carries a meaning, paired here with the kind it must produce.
  const struct {
    const char* path;
    Run run;
    int status;
    Kind kind;
  } calls[] = {
      {"/me", [&] { return coordinator::try_me(base(), kSession); }, 401, Kind::SessionNotAccepted},
      {"/fleet/hosts/host_abc123", [&] { return coordinator::try_host_detail(base(), kSession, kHostId); }, 404,
       Kind::Gone},
  };
  // Each refusal's body says the other one's text: only the status decides.
  const struct {
    int status;  // 0: no reply, or one that cannot be read
    Reply reply;
  } replies[] = {
      {401, json_reply(401, R"({"detail":"gone"})")},
      {404, json_reply(404, R"({"detail":"session not accepted by the coordinator"})")},
      {503, json_reply(503, R"({"detail":"gone"})")},
      {0, Reply{.drop = true}},
      {0, Reply{.status = 200, .body = "gone"}},
  };
  // Every call meets every reply, so a status that means something to one call is also tried on
  // the other: 404 gives Gone for the host detail but Other for /me, and 401 gives
  // SessionNotAccepted for /me but Other for the host detail.
  for (const auto& call : calls) {
    for (const auto& r : replies) {
      SCOPED_TRACE(::testing::Message() << call.path << " " << r.status);
      fake.on("GET", call.path, r.reply);
      auto query = call.run();
      ASSERT_FALSE(query);
      EXPECT_EQ(query.error().kind, r.status == call.status ? call.kind : Kind::Other) << query.error().message;
    }
  }
  // An id refused for its form must not come back as Gone, or a caller would take a malformed id
  // for a decommissioned host.
  EXPECT_EQ(coordinator::try_host_detail(base(), kSession, "../me").error().kind, Kind::Other);
}

// The session check keeps its connection between polls. A refusal on it is the session's only once a
// new connection says it too; one that no answer of a new connection confirms is told apart, so
// that nobody takes the session for refused, nor for accepted.
TEST_F(CoordinatorQueries, ARefusalOnAKeptConnectionCountsOnceConfirmed) {
  using Kind = coordinator::QueryFailure::Kind;
  const Reply refused = json_reply(401, R"({"detail":"expired"})");
  const struct {
    const char* what;
    Reply on_new;  // the answer a new connection gets; a kept one gets `refused`
    // nullopt means that the query must succeed, because the new connection's answer replaces the
    // refusal.
    std::optional<Kind> kind;
  } cases[] = {
      {"confirmed", refused, Kind::SessionNotAccepted},
      {"contradicted", json_reply(200, R"({"email":"ada@example.com"})"), std::nullopt},
      {"unconfirmed", Reply{.drop = true}, Kind::RefusalUnconfirmed},
  };
  fake.on("GET", "/auth/providers", json_reply(200, "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reply depends on the connection the request came in on, so one query can see both
    // answers: the kept connection refuses, and the new one gives the case's reply.
    fake.on("GET", "/me",
            [&](const fakes::RecordedRequest& request) { return request.kept_connection ? refused : c.on_new; });
    // Has to come before the session check. Without an open connection left over, the first /me
    // request would already be on a new one and there would be no refusal to confirm.
    ASSERT_TRUE(coordinator::fetch_auth_providers(base()));  // leaves a connection open
    fake.clear_requests();
    const auto query = coordinator::try_me(base(), kSession);
    // Two requests prove that the path under test was taken: one refused on the kept connection,
    // then one on a new connection. A count of one would mean that the other expectations tested
    // something else.
    EXPECT_EQ(fake.requests("GET", "/me").size(), 2u) << "the session check did not keep its connection";
    if (!c.kind) {
      EXPECT_TRUE(query);
      continue;
    }
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().kind, *c.kind) << query.error().message;
  }
}

// The value is passed on as parsed, with no check of its structure, so even an array is a success.
// Callers have to check for the members they need.
TEST_F(CoordinatorQueries, MeAnswersTheReplyWhateverItsShape) {
  fake.on("GET", "/me", json_reply(200, R"(["any", {"shape": 1}])"));
  EXPECT_EQ(coordinator::me(base(), kSession).value(), json::parse(R"(["any", {"shape": 1}])"));
}

// An entry survives if it is an object whose host_id is a string, even an empty one. So the entry
// without an id, the bare string and the numeric id are dropped, and the other entries stay in
// their order.
TEST_F(CoordinatorQueries, MyHostsKeepsUsableEntriesAndOnlyKnownWords) {
  fake.on("GET", "/me/hosts", json_reply(200, R"({"hosts": [
      {"host_id": "host_a", "sharing_scope": "workspace", "can_change_sharing": true, "ownership": "person"},
      {"sharing_scope": "me"},
      "host_b",
      {"host_id": 7},
      {"host_id": "", "sharing_scope": "me", "can_change_sharing": "yes", "ownership": "workspace"},
      {"host_id": "host_c", "sharing_scope": "Workspace", "can_change_sharing": true, "ownership": "team"},
      {"host_id": "host_d", "sharing_scope": "me"}
  ]})"));
  // Words must match exactly: "Workspace" and "team" both read as nullopt, and "yes" is not a
  // true. host_c also sends can_change_sharing as true but reads false, so that flag does not
  // stand on its own when the scope and ownership words are unknown.
  const std::vector<coordinator::MyHost> expected = {
      {"host_a", "workspace", true, "person"},
      {"", "me", false, "workspace"},
      {"host_c", std::nullopt, false, std::nullopt},
      {"host_d", "me", false, std::nullopt},
  };
  EXPECT_EQ(coordinator::my_hosts(base(), kSession).value(), expected);
  // The id list follows the same filter and order as the full list, including the empty id.
  EXPECT_EQ(coordinator::my_host_ids(base(), kSession).value(),
            (std::vector<std::string>{"host_a", "", "host_c", "host_d"}));

  // A readable body without a hosts array counts as no hosts, not as an error, so a caller cannot
  // tell the two apart from the result.
  for (const char* body : {R"({})", R"({"hosts": {"host_id": "x"}})", R"({"hosts": null})", R"([])"}) {
    fake.on("GET", "/me/hosts", json_reply(200, body));
    auto hosts = coordinator::my_hosts(base(), kSession);
    ASSERT_TRUE(hosts) << body;
    EXPECT_TRUE(hosts->empty()) << body;
  }
}

TEST_F(CoordinatorQueries, HostDetailSendsOnlyHostIdsOfTheCoordinatorsForm) {
  fake.on("GET", "/fleet/hosts/host_abc123", json_reply(200, R"({"decommission_state": "draining"})"));
  EXPECT_EQ(coordinator::host_detail(base(), kSession, kHostId).value()["decommission_state"], "draining");
  // Drops the valid lookup above, so that the final check for no requests covers the refused ids
  // alone.
  fake.clear_requests();
  // Pasted into the URL, each of these would alter the path, start a query or fragment, or leave
  // the host part empty. They are refused before sending, not escaped.
  for (const char* hostile : {"host_x/../../me", "host_x?steal=1", "host_x#frag", "..", "", "host_x%2F"}) {
    auto detail = coordinator::host_detail(base(), kSession, hostile);
    ASSERT_FALSE(detail) << hostile;
    EXPECT_EQ(detail.error(), "host detail: invalid host id");
  }
  EXPECT_TRUE(fake.requests().empty()) << "no session went anywhere";
}

TEST_F(CoordinatorQueries, EligibilityIsReadStrictlyAndWrittenInInterfaceForm) {
  // The reply uses snake_case and the written form camelCase. The null election_state stays as a
  // null, and the unknown key "extra" is dropped without an error.
  fake.on("GET", "/me/cell-hosting/eligibility",
          json_reply(200, R"({"role": "owner", "can_elect": true, "reason": "eligible", "active_profile": "mac",
                              "active_generation": 12, "active_on_this_host": false, "election_state": null,
                              "election_on_this_host": true, "extra": [1]})"));
  auto eligibility = coordinator::cell_hosting_eligibility(base(), kSession, kHostId);
  ASSERT_TRUE(eligibility) << eligibility.error();
  // Comparing compact text also fixes the order of the keys, which a comparison of parsed JSON
  // would let slip.
  EXPECT_EQ(json_text::to_compact(coordinator::to_json(*eligibility)),
            R"({"role":"owner","canElect":true,"reason":"eligible","activeProfile":"mac","activeGeneration":12,)"
            R"("activeOnThisHost":false,"electionState":null,"electionOnThisHost":true})");

  // The required members without their braces, so that a case can append to them. Appending a
  // second "reason" makes the duplicate, and appending an optional member tests that one alone.
  const std::string required =
      R"("can_elect": false, "reason": "r", "active_on_this_host": false, "election_on_this_host": false)";
  const struct {
    std::string body;
    std::string error_part;  // empty: decodes
  } cases[] = {
      {"{" + required + "}", ""},
      {R"({"can_elect": false, "active_on_this_host": false, "election_on_this_host": false})",
       "missing field `reason`"},
      {R"({"reason": "r", "active_on_this_host": false, "election_on_this_host": false})", "missing field `can_elect`"},
      {"{" + required + R"(, "reason": "again"})", "duplicate field `reason`"},
      {"{" + required + R"(, "active_generation": -1})", "active_generation"},
      {"{" + required + R"(, "active_generation": 1.5})", "active_generation"},
      {"{" + required + R"(, "role": 3})", "invalid type: integer `3`, expected a string for `role`"},
      {"{" + required + R"(, "active_generation": -1})",
       "invalid value: integer `-1`, expected u64 for `active_generation`"},
      {R"([1])", "expected struct CellHostingEligibility"},
      // A null is read as an absent key: an empty optional, a missing required member.
      {"{" + required + R"(, "role": null, "active_profile": null, "active_generation": null})", ""},
      {R"({"can_elect": null, "reason": "r", "active_on_this_host": false, "election_on_this_host": false})",
       "error decoding response body: missing field `can_elect`"},
      {R"({"can_elect": true, "reason": null, "active_on_this_host": false, "election_on_this_host": false})",
       "error decoding response body: missing field `reason`"},
  };
  for (const auto& c : cases) {
    // Decodes the body directly, so these cases depend on neither the server nor a status.
    auto decoded = coordinator::cell_hosting_eligibility_from(c.body);
    if (c.error_part.empty()) {
      ASSERT_TRUE(decoded) << c.body << ": " << decoded.error();
      // Holds for both decodable cases: one leaves these members out and the other sends them as
      // null.
      EXPECT_EQ(decoded->role, std::nullopt);
      EXPECT_EQ(decoded->active_generation, std::nullopt);
      continue;
    }
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_TRUE(decoded.error().starts_with("error decoding response body: ")) << decoded.error();
    // A search, not an equality, since some cases name just the member and leave the rest of the
    // wording open.
    EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << decoded.error();
  }
}

// A success reply that cannot be read is described by the reader's words, which quote the reply's
// values and keys: a coordinator that fills them with our key or session gets neither into them.
TEST_F(CoordinatorQueries, UnreadableTypedRepliesWithholdTheSecretsTheyQuote) {
  const std::string part = "Kd8Jf2Hs6Ga0Lp4Oq7Wz";
  // A key is the host id, a dot and the private part. The texts expected below keep the id and the
  // dot and withhold what follows.
  const std::string key = std::string(kHostId) + "." + part;
  const std::string session = "vses_Ty5Ur9Ie3Wo7Qp1As4Df";
  enroll(kHostId, key);
  sign_in(session);
  // The key and session are stored, and the lookup installed, before the first call, because the
  // error text is composed inside the call.
  coordinator::install_session_lookup();
  const std::string required = R"("reason": "r", "active_on_this_host": false, "election_on_this_host": false)";
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"can_elect": ")" + key + R"(", )" + required + "}", "error decoding response body: invalid type: string \"" +
                                                                   std::string(kHostId) +
                                                                   ".[withheld]\", expected a boolean for `can_elect`"},
      {R"({"can_elect": true, "role": 1, ")" + part + R"(": 1, ")" + part + R"(": 2, )" + required + "}",
       "error decoding response body: duplicate field `[withheld]`"},
      // The session under another case, and the key's private part with a mark inside.
      {R"({"can_elect": "VSES_TY5UR9IE3WO7QP1AS4DF", )" + required + "}",
       "error decoding response body: invalid type: string \"[withheld]\", expected a boolean for `can_elect`"},
      {R"({"can_elect": "<Kd8Jf2Hs\u200e6Ga0Lp4Oq7Wz>", )" + required + "}",
       "error decoding response body: invalid type: string \"<[withheld]>\", expected a boolean for `can_elect`"},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/me/cell-hosting/eligibility", json_reply(200, c.body));
    const auto read = coordinator::cell_hosting_eligibility(base(), session, kHostId);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.error) << c.body;
  }
  // This call takes no session argument, so the session can be recognised in the reply only
  // through the installed lookup.
  fake.on("GET", "/auth/providers", json_reply(200, R"({"google": "x )" + session + R"("})"));
  EXPECT_EQ(coordinator::fetch_auth_providers(base()).error(),
            "error decoding response body: invalid type: string \"x [withheld]\", expected a boolean for `google`");
  // The tokens are set through a free function and not a fixture member, so the test empties them
  // itself for the tests that follow.
  secrets::set_session_tokens({});
}

TEST_F(CoordinatorQueries, EligibilityQueryValueIsFormEncoded) {
  // The answer does not matter here; any reply lets the request be recorded.
  fake.on("GET", "/me/cell-hosting/eligibility", json_reply(401, "{}"));
  (void)coordinator::cell_hosting_eligibility(base(), kSession, "host_x&y=z #1");
  // Here the id is encoded, not refused as in the host detail call. & becomes %26, = becomes %3D,
  // the space + and # %23. Left raw, y would turn into a parameter of its own and the part from #
  // would be cut off.
  EXPECT_EQ(only_request().query, "host_id=host_x%26y%3Dz+%231");
  auto result = coordinator::cell_hosting_eligibility("not a url", kSession, kHostId);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("bad coordinator url: ")) << result.error();
}

// ---- Host-key probe -------------------------------------------------------------------------

TEST(CoordinatorHostKeyProbe, ClassifiesStatusAndDetail) {
  // A rejection needs both a 401 and the exact detail string. A change of case, a trailing space
  // or a nested object leaves it inconclusive, as does a 404 with the right text. A 403 counts as
  // accepted even with that text, since the status is decided first.
  const struct {
    int status;
    const char* body;
    HostKeyProbe expected;
  } cases[] = {
      {200, "", HostKeyProbe::accepted},
      {204, "", HostKeyProbe::accepted},
      {403, R"({"detail":"invalid or missing credentials"})", HostKeyProbe::accepted},
      {401, R"({"detail":"invalid or missing credentials"})", HostKeyProbe::rejected},
      {401, R"({"detail":"Invalid or missing credentials"})", HostKeyProbe::inconclusive},
      {401, R"({"detail":"invalid or missing credentials "})", HostKeyProbe::inconclusive},
      {401, R"({"detail":{"message":"invalid or missing credentials"}})", HostKeyProbe::inconclusive},
      {401, "", HostKeyProbe::inconclusive},
      {404, R"({"detail":"invalid or missing credentials"})", HostKeyProbe::inconclusive},
      {500, "", HostKeyProbe::inconclusive},
  };
  for (const auto& c : cases)
    EXPECT_EQ(coordinator::classify_host_key_probe(c.status, c.body), c.expected) << c.status << c.body;
}

class CoordinatorProbe : public CoordinatorTest {
 protected:
  // Must be declared before scoped_clock: members are built in this order and destroyed in
  // reverse, so the clock outlives the scope that refers to it.
  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
  const std::string path = std::string("/fleet/hosts/") + kHostId + "/livekit-desired";
  const Reply rejected = json_reply(401, R"({"detail":"invalid or missing credentials"})");
};

TEST_F(CoordinatorProbe, RejectedOnlyWhenEveryProbeSaysSo) {
  enroll();
  fake.on("GET", path, rejected);
  // The last argument is the number of probes, and all three must be rejected for a true result.
  EXPECT_TRUE(coordinator::stored_host_registration_rejected(base(), kHostId, 3));
  // The rejection erases the registration: each probe goes out on a connection of its own.
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(fake.connections_accepted(), 3u);
  // Three probes have two pauses of two seconds between them and none after the last. The fake
  // clock records the pauses, so the test does not wait four seconds.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
  const auto request = fake.requests().front();
  EXPECT_EQ(request.headers.get("x-host-key"), kHostKey);
  EXPECT_FALSE(request.headers.contains("Authorization")) << "a plain header, not the bearer scheme";

  fake.clear_requests();
  EXPECT_TRUE(coordinator::stored_host_registration_rejected(base(), kHostId, 0));
  EXPECT_EQ(fake.requests().size(), 1u) << "no attempts still probes once";

  fake.clear_requests();
  // The replies are served in turn. The second, a 403, is not a rejection, so probing stops there
  // and the third reply is never asked for.
  fake.on("GET", path, std::vector<Reply>{rejected, json_reply(403, "{}"), rejected});
  EXPECT_FALSE(coordinator::stored_host_registration_rejected(base(), kHostId, 3));
  EXPECT_EQ(fake.requests().size(), 2u) << "the first doubt ends the probing";

  for (const Reply& doubt :
       {Reply{.drop = true}, json_reply(401, R"({"detail":"Invalid or missing credentials"})"), json_reply(500, "")}) {
    fake.on("GET", path, doubt);
    // With a single attempt, each doubtful reply decides the result by itself: no answer, a detail
    // in another case, and a server error.
    EXPECT_FALSE(coordinator::stored_host_registration_rejected(base(), kHostId, 1)) << doubt.status;
  }
}

TEST_F(CoordinatorProbe, NothingIsSentWithoutAWellFormedStoredKey) {
  // A rejecting reply stands ready, so a probe that did go out would show up as a true result as
  // well as in the request list.
  fake.on("GET", path, rejected);
  EXPECT_FALSE(coordinator::stored_host_registration_rejected(base(), kHostId, 2)) << "no settings file";
  // The stored key begins with another host's id, so it does not belong to the host asked about.
  enroll(kHostId, "host_other.secret");
  EXPECT_FALSE(coordinator::stored_host_registration_rejected(base(), kHostId, 2));
  // Here the key does begin with the id, which leaves the form of the id itself as the ground for
  // refusing.
  enroll("host_x/../y", "host_x/../y.secret");
  EXPECT_FALSE(coordinator::stored_host_registration_rejected(base(), "host_x/../y", 2));
  EXPECT_TRUE(fake.requests().empty());
}

// ---- Session check --------------------------------------------------------------------------

TEST_F(CoordinatorQueries, AcceptedSessionKeepsTheSessionUnlessTheCoordinatorRefusesIt) {
  EXPECT_EQ(coordinator::accepted_session(base()), std::nullopt);
  EXPECT_TRUE(fake.requests().empty()) << "nothing to prove without a session";
  sign_in();
  // Only a 401 withdraws the session. A server error, a dropped connection or an unreadable
  // success says nothing about it, so an outage does not sign the user out.
  const struct {
    Reply reply;
    std::optional<std::string> expected;
  } cases[] = {
      {json_reply(200, R"({"id": 1})"), kSession},
      {json_reply(500, ""), kSession},
      {Reply{.drop = true}, kSession},
      {Reply{.status = 200, .body = "not json"}, kSession},
      {json_reply(401, R"({"detail":"expired"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/me", c.reply);
    EXPECT_EQ(coordinator::accepted_session(base()), c.expected) << c.reply.status;
  }
  // The refusal is the last case in the table, so this reads the stored session after a 401.
  EXPECT_EQ(coordinator::load_session(base()), kSession) << "a refused session is not cleared";
}

// ---- Records the callers fetch themselves ---------------------------------------------------

TEST_F(CoordinatorQueries, ProvidersAreAskedWithoutCredentials) {
  fake.on("GET", "/auth/providers", json_reply(200, R"({"google": false, "apple": true, "email": true})"));
  // The initialiser order is google, apple, email.
  EXPECT_EQ(coordinator::fetch_auth_providers(base()).value(), (coordinator::AuthProviders{false, true, true}));
  EXPECT_FALSE(only_request().headers.contains("Authorization"));
  fake.on("GET", "/auth/providers", json_reply(500, "{}"));
  EXPECT_EQ(coordinator::fetch_auth_providers(base()).error(), "/auth/providers returned 500 Internal Server Error");
}

// An absent flag reads as off and an unknown key is ignored, but a flag that is present must be a
// boolean given once. Unlike in the eligibility reply, a null is an error here and not the same as
// an absent key.
TEST(CoordinatorAuthProviders, ThreeBooleansMissingOnesOff) {
  auto providers = coordinator::auth_providers_from(R"({"google": true, "apple": false, "email": true, "sso": 1})");
  ASSERT_TRUE(providers) << providers.error();
  EXPECT_EQ(json_text::to_compact(coordinator::to_json(*providers)), R"({"google":true,"apple":false,"email":true})");
  EXPECT_EQ(coordinator::auth_providers_from(R"({"apple": true})").value(),
            (coordinator::AuthProviders{false, true, false}));
  EXPECT_EQ(coordinator::auth_providers_from("{}").value(), (coordinator::AuthProviders{}));
  for (const char* body : {R"({"google": 1, "apple": false, "email": true})", R"({"google": true, "email": null})",
                           R"({"google": true, "google": true, "apple": false, "email": true})", "[]", ""}) {
    auto bad = coordinator::auth_providers_from(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().starts_with("error decoding response body: ")) << bad.error();
  }
}

// The reader never fails: each member falls back by itself. A state outside the known lower-case
// words becomes "unknown" while its neighbours are kept, and a retry that is negative, fractional
// or a string becomes null.
TEST(CoordinatorWorkspacePrivateNetwork, ReadOnlyFromA200) {
  // Even a 201 is ignored, body and all, so the status has to be exactly 200 and not just any
  // success.
  const struct {
    int status;
    const char* body;
    const char* expected;
  } cases[] = {
      {200, R"({"backend":"wellmere","state":"ready","retry_after_s":30})",
       R"({"backend":"wellmere","state":"ready","retryAfterS":30})"},
      {404, R"({"backend":"wellmere","state":"ready","retry_after_s":30})",
       R"({"backend":null,"state":"unknown","retryAfterS":null})"},
      {201, R"({"state":"ready"})", R"({"backend":null,"state":"unknown","retryAfterS":null})"},
      {200, R"({"backend":"wellmere","state":"Ready","retry_after_s":5})",
       R"({"backend":"wellmere","state":"unknown","retryAfterS":5})"},
      {200, R"({"backend":7,"state":"provisioning","retry_after_s":-1})",
       R"({"backend":null,"state":"provisioning","retryAfterS":null})"},
      {200, R"({"state":"unavailable","retry_after_s":2.5})",
       R"({"backend":null,"state":"unavailable","retryAfterS":null})"},
      {200, R"({"state":"unavailable","retry_after_s":"30"})",
       R"({"backend":null,"state":"unavailable","retryAfterS":null})"},
      {200, "null", R"({"backend":null,"state":"unknown","retryAfterS":null})"},
  };
  for (const auto& c : cases) {
    // The reader takes parsed JSON, so a body that is not JSON is the caller's concern. The
    // literal null does parse, and gives the default record.
    const auto network = coordinator::workspace_private_network_from(c.status, json::parse(c.body));
    EXPECT_EQ(json_text::to_compact(coordinator::to_json(network)), c.expected) << c.status << c.body;
  }
}

// The coordinator's eligibility is only ever read: every member set apart from the default.
TEST(CoordinatorEligibility, EveryMemberIsRead) {
  // The strict reading test sends active_on_this_host as false and election_state as null, values
  // that would look the same if the reader skipped them. Here both are set, so a forgotten member
  // shows in the comparison of the whole struct. A new member needs a value in both places.
  const auto read = coordinator::cell_hosting_eligibility_from(
      R"({"role":"owner","can_elect":true,"reason":"eligible","active_profile":"mac","active_generation":12,)"
      R"("active_on_this_host":true,"election_state":"running","election_on_this_host":true})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (coordinator::CellHostingEligibility{.role = "owner",
                                                        .can_elect = true,
                                                        .reason = "eligible",
                                                        .active_profile = "mac",
                                                        .active_generation = 12,
                                                        .active_on_this_host = true,
                                                        .election_state = "running",
                                                        .election_on_this_host = true}));
}

}  // namespace
