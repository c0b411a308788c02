/*
 * Drives the coordinator client in two halves. The session half loads, saves and clears a bearer
 * token against the fixture's keychain, where `memory` holds the items and injects failures, and
 * `counting.opened` shows whether a call went to the store or was answered from the cache. The
 * other half pins what a request carries and how replies become text: status phrases, decode
 * errors, refusals and the form of host credentials. Within a session test the cache and the store
 * outlive each call, so the order of storing, loading and clearing decides what each expectation
 * sees.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "common/http.h"
#include "common/text.h"
#include "tests/app/coordinator/coordinator_fixture.h"

namespace {

using namespace coordinator_test;
using coordinator::CoordinatorRefusal;
using nlohmann::json;

class CoordinatorSessionStore : public CoordinatorTest {};

// Absence is an answer worth caching, but a record that cannot be understood is not. A missing
// item or a null token gives nullopt and is remembered, so the second lookup leaves the count at
// 1; text that is not JSON, or a token of 7, also gives nullopt but is read again, so the count
// reaches 2.
TEST_F(CoordinatorSessionStore, FirstLookupReadsTheKeychainAndRemembersWhatItFound) {
  const struct {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no item
    std::optional<std::string> expected;
    bool remembered;
  } cases[] = {
      {"no item", std::nullopt, std::nullopt, true},
      {"a session", R"({"bearer_token":"vses_a"})", "vses_a", true},
      {"a null token", R"({"bearer_token":null,"client_id":null})", std::nullopt, true},
      {"no token", R"({"client_id":"x"})", std::nullopt, true},
      {"not JSON", "vses_plain", std::nullopt, false},
      {"a token of the wrong type", R"({"bearer_token":7})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the cached answer of the row before, which would otherwise satisfy the first lookup
    // with no open at all.
    coordinator::reset_for_tests();
    memory.set_failures({});
    (void)memory.open(kc::kService, coordinator::session_account(base())).value()->remove();
    // Rows without a stored value depend on the removal above; the item of an earlier row would be
    // found instead.
    if (c.stored) memory.put(kc::kService, coordinator::session_account(base()), *c.stored);
    // Counting starts after the setup, so only the two lookups below are measured.
    counting.opened = 0;
    EXPECT_EQ(coordinator::load_session(base()), c.expected);
    EXPECT_EQ(counting.opened, 1);
    EXPECT_EQ(coordinator::load_session(base()), c.expected);
    EXPECT_EQ(counting.opened, c.remembered ? 1 : 2);
  }
}

// A keychain failure gives the same nullopt as a missing session but is not cached, so a keychain
// unlocked later is noticed without a restart. The three lookups open the store three times, the
// failed open included.
TEST_F(CoordinatorSessionStore, UnreadableKeychainLooksSignedOutOnlyUntilItCanBeRead) {
  store_session();
  // Here the store opens and the read fails; the next case fails a step earlier, at the open
  // itself.
  memory.set_failures({.read = "locked"});
  EXPECT_EQ(coordinator::load_session(base()), std::nullopt);
  memory.set_failures({.open = "no store"});
  EXPECT_EQ(coordinator::load_session(base()), std::nullopt);
  memory.set_failures({});
  EXPECT_EQ(coordinator::load_session(base()), kSession);
  EXPECT_EQ(counting.opened, 3);
}

// Account and cache are both keyed by the base: the absence found for the other address must not
// hide the session stored for this one.
TEST_F(CoordinatorSessionStore, EachBaseHasItsOwnAccount) {
  store_session("vses_here");
  EXPECT_EQ(coordinator::session_account(base()), "coordinator-session:" + base());
  EXPECT_EQ(coordinator::load_session("https://other.example"), std::nullopt);
  EXPECT_EQ(coordinator::load_session(base()), "vses_here");
}

// Commands start from this: the refusal is the command's own words, and a session found is the
// one stored for the base the command then talks to.
TEST_F(CoordinatorSessionStore, SignedInAnswersTheBaseAndItsSessionOrTheCommandsRefusal) {
  EXPECT_EQ(coordinator::signed_in().error(), "sign in first");
  EXPECT_EQ(coordinator::signed_in("Sign in to set up voice").error(), "Sign in to set up voice");
  sign_in("vses_here");
  const auto session = coordinator::signed_in("unused");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->base, base());
  EXPECT_EQ(session->token, "vses_here");
}

// The keychain is written before the cache, so a save that fails at either step leaves the earlier
// token in use. The error's prefix tells the steps apart: "keychain entry" for opening, "keychain
// save" for writing.
TEST_F(CoordinatorSessionStore, SaveWritesTheRecordThenTheCacheAndAFailedSaveChangesNothing) {
  ASSERT_TRUE(coordinator::save_session(base(), "vses_one"));
  EXPECT_EQ(memory.secret(kc::kService, coordinator::session_account(base())), R"({"bearer_token":"vses_one"})");
  // The save opened the store too, so the count is zeroed before the lookup that must not.
  counting.opened = 0;
  EXPECT_EQ(coordinator::load_session(base()), "vses_one");
  EXPECT_EQ(counting.opened, 0) << "a saved session is answered from the cache";

  memory.set_failures({.set = "denied"});
  auto saved = coordinator::save_session(base(), "vses_two");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "keychain save: denied");
  EXPECT_EQ(coordinator::load_session(base()), "vses_one");

  // Each call replaces the whole set of failures, so the denied write no longer applies and the
  // open is what fails.
  memory.set_failures({.open = "no store"});
  saved = coordinator::save_session(base(), "vses_two");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "keychain entry: no store");
  EXPECT_EQ(coordinator::load_session(base()), "vses_one");
}

// Clearing caches the absence instead of just emptying the cache. An emptied cache would send the
// next lookup to the keychain, and it would pick up the item put there afterwards.
TEST_F(CoordinatorSessionStore, ClearedSessionStaysAbsentWithoutReadingTheKeychainAgain) {
  store_session();
  ASSERT_EQ(coordinator::load_session(base()), kSession);
  ASSERT_TRUE(coordinator::clear_session(base()));
  EXPECT_EQ(memory.item_count(), 0u);
  // Goes straight into the store, past the client's cache, as a second process would.
  store_session("vses_stored-by-another-process");
  counting.opened = 0;
  EXPECT_EQ(coordinator::load_session(base()), std::nullopt);
  EXPECT_EQ(counting.opened, 0);
  EXPECT_TRUE(coordinator::clear_session("https://never-stored.example")) << "a missing item counts as deleted";
}

// The item is removed first and the cache changes only once that worked. Otherwise the app would
// look signed out while the token was still stored, and would be signed in again after a restart.
TEST_F(CoordinatorSessionStore, FailedClearKeepsTheCachedSession) {
  store_session();
  ASSERT_EQ(coordinator::load_session(base()), kSession);
  memory.set_failures({.remove = "denied"});
  auto cleared = coordinator::clear_session(base());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "keychain forget: denied");
  EXPECT_EQ(coordinator::load_session(base()), kSession);
}

// The threads that arrive during the first read must wait for its result. If each checked the
// cache and then read on its own, the store could be opened up to eight times.
TEST_F(CoordinatorSessionStore, ConcurrentFirstLookupsReadTheKeychainOnce) {
  store_session();
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    // The lambda captures locals by reference, which holds because every thread is joined before
    // they go out of scope; `found` is atomic because the threads increment it together.
    threads.emplace_back([&] {
      if (coordinator::load_session(base()) == kSession) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_EQ(counting.opened, 1);
}

TEST_F(CoordinatorSessionStore, CompanySetupAsksTheStoreWhetherASessionIsStored) {
  store_session();
  EXPECT_TRUE(coordinator::session_stored(base()));
  EXPECT_FALSE(coordinator::session_stored("https://other.example"));
  ASSERT_TRUE(coordinator::clear_session(base()));
  EXPECT_FALSE(coordinator::session_stored(base()));
}

// ---- Requests and replies -----------------------------------------------------------------

class CoordinatorRequests : public CoordinatorTest {};

// An empty POST must still state its length. Comparing the full list of values also catches a
// Content-Length sent twice, which a plain lookup could miss.
TEST_F(CoordinatorRequests, EmptyAuthenticatedPostCarriesTheBearerAndAZeroLength) {
  fake.on("POST", "/me/cell-hosting/transfer", json_reply(200, "{}"));
  auto reply = coordinator::internal::send(
      {.method = "POST", .url = base() + "/me/cell-hosting/transfer", .bearer = kSession, .empty_body = true});
  ASSERT_TRUE(reply) << reply.error();
  const auto seen = only_request();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers.get("Authorization"), std::string("Bearer ") + kSession);
  EXPECT_EQ(seen.headers.get_all("Content-Length"), std::vector<std::string>{"0"});
  EXPECT_FALSE(seen.headers.contains("Transfer-Encoding"));
  EXPECT_EQ(seen.body, "");
}

// A code without a standard phrase keeps its number, so the text still tells 299 from 599.
TEST(CoordinatorStatusText, NumberAndStandardPhraseOrUnknown) {
  EXPECT_EQ(coordinator::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(coordinator::status_text(401), "401 Unauthorized");
  EXPECT_EQ(coordinator::status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(coordinator::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(coordinator::status_text(599), "599 <unknown status code>");
}

// A repeated member takes its last value. On failure the parser's own text would normally quote
// the last piece it read, so that part must not reach the error: it could hold page content, or
// the bytes ff fe that would make the message invalid UTF-8.
TEST(CoordinatorDecodeBody, FailureNamesTheDecodingButNeverEchoesTheBody) {
  EXPECT_EQ(coordinator::decode_body(R"({"a":1,"a":2})").value(), (json{{"a", 2}}));
  for (const char* body : {"<html>secret page</html>", "", "{\"a\":\"\xff\xfe", "{\"unterminated"}) {
    auto decoded = coordinator::decode_body(body);
    ASSERT_FALSE(decoded) << body;
    EXPECT_TRUE(decoded.error().starts_with("error decoding response body: ")) << decoded.error();
    EXPECT_EQ(decoded.error().find("secret"), std::string::npos) << decoded.error();
    EXPECT_EQ(decoded.error().find("unterminated"), std::string::npos) << decoded.error();
    EXPECT_TRUE(text::is_utf8(decoded.error()));
  }
}

// A string detail is taken as it stands, blank or not. In an object a string `message` wins,
// `reason` is read only when `message` is absent, then comes the code, and last the object's own
// JSON. So `{"message":5,"reason":"ignored","code":"c"}` gives "c". Other shapes fall back to the
// label and status, as in "sharing returned 500".
TEST(CoordinatorRefusal, MessageAndCodeFromEachBodyShape) {
  const struct {
    int status;
    std::string body;
    std::string message;
    std::optional<std::string> code;
  } cases[] = {
      {403, R"({"detail":"You may not."})", "You may not.", std::nullopt},
      {403, R"({"detail":"  spaced  "})", "  spaced  ", std::nullopt},
      {401, R"({"detail":""})", "", std::nullopt},
      {403, R"({"detail":{"code":"owner_only"}})", "owner_only", "owner_only"},
      {409, R"({"detail":{"code":"c","message":"Readable.","reason":"r"}})", "Readable.", "c"},
      {409, R"({"detail":{"reason":"Because."}})", "Because.", std::nullopt},
      {409, R"({"detail":{"message":5,"reason":"ignored","code":"c"}})", "c", "c"},
      {409, R"({"detail":{"message":5,"reason":"ignored"}})", R"({"message":5,"reason":"ignored"})", std::nullopt},
      {409, R"({"detail":{"code":7,"reason":"r"}})", "r", std::nullopt},
      {409, R"({"detail":{}})", "{}", std::nullopt},
      {502, "<html><body>Bad gateway</body></html>", "sharing returned 502", std::nullopt},
      {409, "", "sharing returned 409", std::nullopt},
      {500, R"({"detail":null})", "sharing returned 500", std::nullopt},
      {500, R"({"detail":[1,2]})", "sharing returned 500", std::nullopt},
      {500, R"({"detail":false})", "sharing returned 500", std::nullopt},
      {500, R"({"message":"top level is not read"})", "sharing returned 500", std::nullopt},
      {500, R"(["detail"])", "sharing returned 500", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto refusal =
        CoordinatorRefusal::from_response(http::Response{.status = c.status, .body = c.body}, "sharing");
    // The cast is required: braces refuse to narrow a run-time int to 16 bits.
    EXPECT_EQ(refusal, (CoordinatorRefusal{static_cast<std::uint16_t>(c.status), c.message, c.code})) << c.body;
  }
}

// Unlike `from_response`, this never falls back to `reason`, the code or a status sentence;
// nullopt leaves the wording to the caller. Inside the text a line break becomes spaces, one for
// each of CR and LF, and other controls become U+FFFD.
TEST(CoordinatorRefusal, RefusalMessageIsTheTrimmedDetailTextCutAt300Characters) {
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "\xc3\xa9";  // "é": two bytes, one character
  std::string first_300;
  // 300 characters are 600 bytes here; a cut at 300 bytes would leave only 150 of them.
  for (int i = 0; i < 300; ++i) first_300 += "\xc3\xa9";
  const struct {
    json body;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"detail", "  Try later.\n"}}, "Try later."},
      {{{"detail", " \t\n "}}, std::nullopt},
      {{{"detail", long_text}}, first_300},
      // Controls from the peer never reach the owner's screen as they are.
      {{{"detail", "Busy\x07 now\r\n\x1b[2Jbye"}}, "Busy\uFFFD now  \uFFFD[2Jbye"},
      {{{"detail", {{"message", " Inside. "}, {"code", "c"}}}}, "Inside."},
      {{{"detail", {{"reason", "not read"}, {"code", "c"}}}}, std::nullopt},
      {{{"message", "top level"}}, std::nullopt},
      {{{"detail", 5}}, std::nullopt},
      {json::array({1}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coordinator::refusal_message(c.body), c.expected) << c.body.dump();
}

// The id needs something after "host_", and a slash, question mark, dot, space or non-ASCII letter
// spoils it, since it becomes part of a request path. The key must be that same id, a dot and at
// least one more character: "host_abcd.k" begins with "host_abc" but fails because a "d" stands
// where the dot belongs.
TEST(CoordinatorHostCredentials, OnlyTheCoordinatorsFormIsWellFormed) {
  const struct {
    const char* id;
    const char* key;
    bool id_ok;
    bool pair_ok;
  } cases[] = {
      {"host_abc", "host_abc.k", true, true},
      {"host_A-b_9", "host_A-b_9.key.more", true, true},
      {"host_", "host_.k", false, false},
      {"hosts_abc", "hosts_abc.k", false, false},
      {"Host_abc", "Host_abc.k", false, false},
      {"host_a/b", "host_a/b.k", false, false},
      {"host_a?b", "host_a?b.k", false, false},
      {"host_..", "host_...k", false, false},
      {"host_a b", "host_a b.k", false, false},
      {"host_\xc3\xa9t\xc3\xa9", "host_\xc3\xa9t\xc3\xa9.k", false, false},
      {"host_abc", "host_abc.", true, false},
      {"host_abc", "host_abc", true, false},
      {"host_abc", "host_abcd.k", true, false},
      {"host_abc", "other.k", true, false},
      {"host_abc", "", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coordinator::is_host_id(c.id), c.id_ok) << c.id;
    EXPECT_EQ(coordinator::well_formed_host_credentials(c.id, c.key), c.pair_ok) << c.id << " / " << c.key;
  }
}

}  // namespace
