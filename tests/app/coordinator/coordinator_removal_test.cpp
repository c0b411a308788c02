/*
 * Checks how uninstall-request and decommission calls turn coordinator replies into typed
 * outcomes, with a fake server recording what was sent. classify_uninstall_reply is tested first
 * as a plain function of status and body; the fixture tests then run the calls that send requests.
 * Uninstall calls authenticate with the host key, while decommission uses the signed-in session. A
 * fake reply has to be registered before the call it answers, and recorded requests are cleared
 * before a later check looks at them afresh.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/foundation/secrets.h"
#include "common/text.h"
#include "tests/app/coordinator/coordinator_fixture.h"

namespace {

using namespace coordinator_test;
using namespace coordinator::uninstall_reply;
using coordinator::UninstallReply;
using fakes::Reply;
using nlohmann::json;

// Fallback text for refusals whose detail can't be shown: an absent one, a list such as 422's, or
// the terse 404 wordings "Not Found" and "unknown host".
constexpr const char* kGeneric =
    "Vantor couldn't take a request to remove this computer. Try again later, or ask an Admin to remove it in "
    "Vantor Console.";

// The status is judged along with the body. 401 means a rejected key for one exact detail; the
// other 401s count as no answer, so an expired token isn't taken for a bad host key. 409 becomes
// NotCompanyComputer by its code field, not by the same text as a plain detail. 400 and 500 are no
// answer, while 403, 404 and 422 are refusals.
TEST(CoordinatorUninstallReply, EveryStatusAndBodyBecomesOneOutcome) {
  const std::string long_detail(500, 'x');
  const struct {
    int status;
    std::string body;
    // Compared as a whole variant, so a case fails on the wrong alternative as well as on wrong
    // text.
    UninstallReply expected;
  } cases[] = {
      {200, R"({"state":"pending"})", RequestState{"pending", std::nullopt}},
      {200, R"({"state":"pending","decommission_state":""})", RequestState{"pending", std::nullopt}},
      {201, R"({"state":"approved","decommission_state":"draining"})", RequestState{"approved", "draining"}},
      {200, R"({"state":"none","decommission_state":5})", RequestState{"none", std::nullopt}},
      {200, R"({"state":"declined"})", RequestState{"declined", std::nullopt}},
      {200, R"({"state":"Pending"})", NoAnswer{"Vantor sent an answer this app doesn't understand"}},
      {200, R"({"state":1})", NoAnswer{"Vantor sent an answer this app doesn't understand"}},
      {200, "<html>", NoAnswer{"Vantor sent an answer this app doesn't understand"}},
      {204, "", NoAnswer{"Vantor sent an answer this app doesn't understand"}},
      {401, R"({"detail":"invalid or missing credentials"})", KeyRejected{}},
      {401, R"({"detail":"token expired"})", NoAnswer{"Vantor couldn't be reached"}},
      {401, "", NoAnswer{"Vantor couldn't be reached"}},
      {409, R"({"detail":{"code":"not_a_company_computer","message":"  Personal Mac.  "}})",
       NotCompanyComputer{"Personal Mac."}},
      {409, R"({"detail":{"code":"not_a_company_computer"}})",
       NotCompanyComputer{"This computer isn't a company computer. Remove it from Vantor Host while signed in."}},
      {409, R"({"detail":{"code":"other","message":"Already asked."}})", Refused{"Already asked."}},
      {409, R"({"detail":"not_a_company_computer"})", Refused{"not_a_company_computer"}},
      {404, R"({"detail":"Not Found"})", Refused{kGeneric}},
      {404, R"({"detail":"unknown host"})", Refused{kGeneric}},
      {404, R"({"detail":" unknown host "})", Refused{kGeneric}},
      {404, R"({"detail":"This host was deleted."})", Refused{"This host was deleted."}},
      {403, R"({"detail":")" + long_detail + R"("})", Refused{std::string(300, 'x')}},
      {422, R"({"detail":[{"loc":["body"]}]})", Refused{kGeneric}},
      {403, "", Refused{kGeneric}},
      {500, R"({"detail":"boom"})", NoAnswer{"Vantor answered 500"}},
      {400, "", NoAnswer{"Vantor answered 400"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coordinator::classify_uninstall_reply(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

class CoordinatorUninstall : public CoordinatorTest {
 protected:
  const std::string path = std::string("/fleet/hosts/") + kHostId + "/uninstall-request";
};

TEST_F(CoordinatorUninstall, FilesWithAReasonAndReadsWithoutOneUsingTheHostKey) {
  fake.on("POST", path, json_reply(202, R"({"state":"pending"})"));
  fake.on("GET", path, json_reply(200, R"({"state":"approved","decommission_state":"draining"})"));

  EXPECT_EQ(coordinator::uninstall_request_call(base(), kHostId, kHostKey, "leaving the company"),
            UninstallReply(RequestState{"pending", std::nullopt}));
  auto filed = only_request();
  EXPECT_EQ(filed.headers.get("Authorization"), std::string("Bearer ") + kHostKey);
  EXPECT_EQ(filed.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(filed.body, R"({"reason":"leaving the company"})");

  fake.clear_requests();
  EXPECT_EQ(coordinator::host_uninstall_status(base(), kHostId, kHostKey),
            UninstallReply(RequestState{"approved", "draining"}));
  auto read = only_request();
  EXPECT_EQ(read.method, "GET");
  EXPECT_EQ(read.body, "");
  EXPECT_EQ(read.headers.get("Authorization"), std::string("Bearer ") + kHostKey);
}

// A refusal that echoes the stored host key or the session, plainly or escaped, repeats neither.
TEST_F(CoordinatorUninstall, ARefusalEchoingTheSecretsRepeatsNeither) {
  // classify_uninstall_reply gets just a status and a body, so the key and session it must
  // withhold have to be in place beforehand; these three calls come first for that reason.
  enroll();
  sign_in();
  coordinator::install_session_lookup();
  const std::string key = kHostKey, session = kSession;
  const std::string escaped_key = key.substr(0, 1) + fmt::format("\\u{:04x}", key[1]) + key.substr(2);
  const std::string escaped_session = fmt::format("\\u{:04X}", session[0]) + session.substr(1);
  // The host id before the key's "." is public, and stays.
  for (const int status : {403, 404, 409, 422}) {
    for (const std::string& detail :
         {"key " + key + " session " + session, "key " + escaped_key + " session " + escaped_session}) {
      const std::string body = R"({"detail":")" + detail + R"("})";
      EXPECT_EQ(coordinator::classify_uninstall_reply(status, body),
                UninstallReply(Refused{"key " + std::string(kHostId) + ".[withheld] session [withheld]"}))
          << body;
    }
  }
  EXPECT_EQ(coordinator::classify_uninstall_reply(
                409, json{{"detail", {{"code", "not_a_company_computer"}, {"message", "not " + key}}}}.dump()),
            UninstallReply(NotCompanyComputer{"not " + std::string(kHostId) + ".[withheld]"}));
  // The tokens live outside the fixture object, so the test empties them itself rather than leave
  // its session behind.
  secrets::set_session_tokens({});
}

TEST_F(CoordinatorUninstall, IncompleteRegistrationSendsNothingAndNoAnswerNamesTheCause) {
  // In order: a key that belongs to another host id, a key with nothing after the id, an id
  // holding path separators, and an empty id. The last two keys do begin with their ids, so the id
  // itself has to be checked too.
  for (const auto& [id, key] : std::vector<std::pair<std::string, std::string>>{
           {kHostId, "host_other.key"}, {kHostId, "host_abc123"}, {"host_a/../b", "host_a/../b.key"}, {"", ".k"}}) {
    EXPECT_EQ(coordinator::uninstall_request_call(base(), id, key, "why"),
              UninstallReply(Refused{"This Mac's saved registration is incomplete, so it can't ask to be removed."}))
        << id << " " << key;
  }
  EXPECT_TRUE(fake.requests().empty());

  // A dropped connection gives no status to judge, so NoAnswer carries the transport error behind
  // a fixed prefix. Just the prefix is compared, as the rest depends on the HTTP client.
  fake.on("GET", path, Reply{.drop = true});
  const auto reply = coordinator::host_uninstall_status(base(), kHostId, kHostKey);
  ASSERT_TRUE(std::holds_alternative<NoAnswer>(reply));
  EXPECT_TRUE(std::get<NoAnswer>(reply).message.starts_with("uninstall request: "))
      << std::get<NoAnswer>(reply).message;
}

TEST_F(CoordinatorUninstall, RequestTrimsAndCutsTheReasonByCharacters) {
  fake.on("POST", path, json_reply(202, R"({"state":"pending"})"));
  std::string long_reason;
  // 300 one-byte and 300 two-byte characters make 900 bytes. A cut at 500 characters leaves 750
  // bytes; a cut at 500 bytes would stop after 333 characters, in the middle of the next one.
  for (int i = 0; i < 600; ++i) long_reason += (i % 2 != 0) ? "\u00e9" : "a";  // two-byte characters in between
  const struct {
    std::optional<std::string> reason;
    std::string sent;
  } cases[] = {
      {"  \t\n ", ""},
      {std::nullopt, ""},
      {"\n moving teams \t", "moving teams"},
      {"  " + long_reason, text::truncate_chars(long_reason, 500)},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    EXPECT_EQ(coordinator::request_host_uninstall(base(), kHostId, kHostKey, c.reason),
              UninstallReply(RequestState{"pending", std::nullopt}));
    const auto filed = only_request();
    EXPECT_EQ(filed.method, "POST");
    EXPECT_EQ(json::parse(filed.body), (json{{"reason", c.sent}})) << c.sent;
  }
  // The table's expected text comes from truncate_chars itself, so this checks separately that it
  // holds exactly 500 characters.
  EXPECT_EQ(text::char_count(text::truncate_chars(long_reason, 500)), 500u);
}

// ---- Decommission request -------------------------------------------------------------------

class CoordinatorDecommission : public CoordinatorTest {
 protected:
  const std::string path = std::string("/me/hosts/") + kHostId + "/decommission";
};

// Success returns the parsed body. Failure returns a message and the not_this_account flag, which
// sets a host of another account apart from other errors.
TEST_F(CoordinatorDecommission, PostsTheFlagAndWordsEachReply) {
  fake.on("POST", path, json_reply(202, R"({"decommission_state":"draining"})"));
  // The extra parentheses keep the macro from splitting the braced JSON at its comma.
  EXPECT_EQ(coordinator::decommission_host(base(), kSession, kHostId, false).value(),
            (json{{"decommission_state", "draining"}}));
  const auto request = only_request();
  EXPECT_EQ(request.body, R"({"delete_vms":false})");
  EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession);
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");

  const struct {
    Reply reply;
    std::string error;  // empty: success
  } cases[] = {
      {json_reply(404, R"({"detail":"Not Found"})"), "This Mac's registration isn't part of the signed-in account."},
      {json_reply(401, "{}"), "session expired — sign in again"},
      {json_reply(409, R"({"detail":"busy"})"), "decommission returned 409 Conflict"},
      {json_reply(503, ""), "decommission returned 503 Service Unavailable"},
      {Reply{.status = 204}, ""},
      {Reply{.status = 200, .body = "ok"}, "error decoding response body: "},
  };
  for (const auto& c : cases) {
    fake.on("POST", path, c.reply);
    auto result = coordinator::decommission_host(base(), kSession, kHostId, true);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      // Reached by the 204 case, which has no body; the 200 case with the body "ok" must fail
      // instead, as that isn't JSON.
      EXPECT_TRUE(result->is_null()) << "an empty success answers null";
      continue;
    }
    ASSERT_FALSE(result) << c.reply.status;
    EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    // Only the coordinator's 404 says the host is another account's.
    EXPECT_EQ(result.error().not_this_account, c.reply.status == 404) << c.reply.status;
  }

  fake.on("POST", path, Reply{.drop = true});
  auto dropped = coordinator::decommission_host(base(), kSession, kHostId, true);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message.starts_with("decommission: ")) << dropped.error().message;
  EXPECT_FALSE(dropped.error().not_this_account);

  fake.clear_requests();
  // An id with slashes would change the request path, so it must be refused before sending; the
  // cleared log shows that nothing went out.
  auto hostile = coordinator::decommission_host(base(), kSession, "host_x/../../me/agents", true);
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message, "decommission: invalid host id");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
