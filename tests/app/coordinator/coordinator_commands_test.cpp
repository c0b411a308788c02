/*
 * Runs the sharing, decommission, private network and placement commands against the fake
 * coordinator and pins the answer or sentence each reply turns into. A typical test first shows
 * that a signed-out call is refused, then signs in, enrolls, registers a reply for a method and
 * path, and compares the result. Session, settings file and recorded requests are shared within a
 * test, so requests are cleared before a round that counts them. Decommissioning also reads the
 * settings file back, because its final answer erases the host's registration there.
 */
#include "app/coordinator/coordinator_commands.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "app/coordinator/coordinator_enrollment.h"
#include "app/coordinator/coordinator_host_agent.h"
#include "common/files.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace coordinator_test;
using coordinator::CoordinatorRefusal;
using fakes::Reply;
using nlohmann::json;

// ---- Sharing --------------------------------------------------------------------------------

class CoordinatorSharing : public CoordinatorTest {
 protected:
  const std::string path = std::string("/me/hosts/") + kHostId + "/sharing";
};

// The checks run from scope to sign-in to enrollment to the form of the id, and all of them come
// before the network. Each step below satisfies one more check and meets the next refusal.
TEST_F(CoordinatorSharing, RefusesBeforeAskingInTheOrderGiven) {
  // The scope is a std::string so that a NUL can be part of it: built with length 3, "me\0" keeps
  // its last byte, which a C string would lose.
  const struct {
    std::string scope;
    std::string error;
  } scopes[] = {
      {"Workspace", R"(unknown sharing setting "Workspace")"},
      {"", R"(unknown sharing setting "")"},
      {std::string("me\0", 3), R"(unknown sharing setting "me\0")"},
      {"say \"hi\"\\\n", R"(unknown sharing setting "say \"hi\"\\\n")"},
  };
  // Nobody is signed in yet, so getting the scope's error shows that the scope is judged first.
  for (const auto& s : scopes) EXPECT_EQ(coordinator_commands::set_host_sharing(s.scope).error(), s.error);

  EXPECT_EQ(coordinator_commands::set_host_sharing("me").error(), "Sign in first.") << "before the host id is read";
  sign_in();
  EXPECT_EQ(coordinator_commands::set_host_sharing("me").error(), "this computer is not enrolled");
  // Put into the path unchecked, this id would give /me/hosts/host_x/../../me/agents/sharing,
  // which normalises to /me/me/agents/sharing, outside the host's own address.
  enroll("host_x/../../me/agents", "host_x/../../me/agents.k");
  EXPECT_EQ(coordinator_commands::set_host_sharing("me").error(), "sharing: invalid host id");
  EXPECT_TRUE(fake.requests().empty());
}

// A 204 has no body to decode and still counts as success, and the scope the 200 repeats is not
// needed. A success whose body is there but is not JSON fails, as the next test shows.
TEST_F(CoordinatorSharing, PutsTheScopeAndTakesAnySuccessReply) {
  sign_in();
  enroll();
  for (const Reply& ok : {json_reply(200, R"({"sharing_scope":"workspace"})"), Reply{.status = 204}}) {
    // Leaves only this round's request for the check below.
    fake.clear_requests();
    fake.on("PUT", path, ok);
    ASSERT_TRUE(coordinator_commands::set_host_sharing("workspace")) << ok.status;
    const auto request = only_request();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.body, R"({"scope":"workspace"})");
    EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession);
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  }
}

// The peer's own words win when there are any. A blank detail or a bare code is replaced by a
// sentence chosen by status, and a 200 that cannot be decoded is reported like a connection that
// dropped.
TEST_F(CoordinatorSharing, EachRefusalBecomesOneSentence) {
  sign_in();
  enroll();
  const struct {
    Reply reply;
    std::string error;  // a prefix
  } cases[] = {
      {json_reply(403, R"({"detail":{"code":"owner_only"}})"),
       "Only the person who set up this computer can change this."},
      {json_reply(403, R"({"detail":"Ask Ada, who owns this Mac."})"), "Ask Ada, who owns this Mac."},
      {json_reply(401, R"({"detail":""})"), "Your sign-in expired. Sign in again, then try again."},
      {Reply{.status = 409}, "sharing returned 409"},
      {json_reply(500, R"({"detail":{"code":"internal"}})"), "Vantor couldn\u2019t change this (500)."},
      {json_reply(422, R"({"detail":"   "})"), "Vantor couldn\u2019t change this (422)."},
      {Reply{.status = 200, .body = "<html>"}, "Could not reach Vantor: error decoding response body: "},
      {Reply{.drop = true}, "Could not reach Vantor: sharing: "},
  };
  for (const auto& c : cases) {
    fake.on("PUT", path, c.reply);
    auto result = coordinator_commands::set_host_sharing("me");
    ASSERT_FALSE(result) << c.reply.status;
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    // An expectation ending in ": " is followed by the decoder's or transport's own text, which is
    // not pinned; the others must match in full.
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Status 0 stands for a request that got no usable reply, and its message is always shown after
// the prefix. Otherwise the message is kept, spaces included, unless it is blank or equal to the
// code: "owner_only" with the code "owner_only" becomes the sentence, while "Not yours" with the
// same code is shown.
TEST(CoordinatorFriendlySharingError, ACodeAloneOrABlankTextIsReplacedByTheStatusSentence) {
  const struct {
    CoordinatorRefusal refusal;
    const char* expected;
  } cases[] = {
      {{0, "sharing: timed out", std::nullopt}, "Could not reach Vantor: sharing: timed out"},
      {{0, "", std::nullopt}, "Could not reach Vantor: "},
      {{401, "", std::nullopt}, "Your sign-in expired. Sign in again, then try again."},
      {{401, "Your token was revoked.", std::nullopt}, "Your token was revoked."},
      {{403, "owner_only", "owner_only"}, "Only the person who set up this computer can change this."},
      {{403, "Not yours", "owner_only"}, "Not yours"},
      {{404, " \n", std::nullopt}, "Vantor couldn\u2019t change this (404)."},
      {{409, " keep  ", std::nullopt}, " keep  "},
  };
  for (const auto& c : cases) EXPECT_EQ(coordinator_commands::friendly_sharing_error(c.refusal), c.expected);
}

TEST(CoordinatorQuotedLiteral, EscapesWhatWouldNotShow) {
  // Some inputs are split into two literals because a hex escape takes every hex digit after it:
  // written in one piece, `\xa0` followed by "b" would be read as `\xa0b`.
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {"Workspace", R"("Workspace")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"a\xc2\xa0"
       "b",
       R"("a\u{a0}b")"},
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u{200b}b")"},
      {"a\xe2\x80\xa8", R"("a\u{2028}")"},
      {"\xcc\x81"
       "a\xcc\x81",
       R"("\u{301}a\u{301}")"},
      {"\xc2\x85", R"("\u{85}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(coordinator_commands::quoted_literal(c.text), c.expected) << c.text;
}

// ---- Decommission ---------------------------------------------------------------------------

class CoordinatorDecommissioning : public CoordinatorTest {
 protected:
  // Starting goes to the owner's path under /me, while the state is read from the fleet's record
  // of the host, so each needs its own reply in the fake.
  const std::string start_path = std::string("/me/hosts/") + kHostId + "/decommission";
  const std::string detail_path = std::string("/fleet/hosts/") + kHostId;
  // Reads the file again at each call, so a test sees what the command just wrote.
  host_config::Obj settings() { return host_config::read_obj_at(host_config::config_path()); }
};

// The host is enrolled here, so only the absent session can cause the refusal, and the status must
// not fall through to a request.
TEST_F(CoordinatorDecommissioning, BothCommandsNeedASignIn) {
  enroll();
  EXPECT_EQ(coordinator_commands::decommission_start(true).error(), "sign in first");
  EXPECT_EQ(coordinator_commands::decommission_status().error(), "sign in first");
  EXPECT_TRUE(fake.requests().empty());
}

// The two commands read a missing registration differently: there is nothing to start, but for
// someone polling it means the work is over. Neither needs to ask the coordinator.
TEST_F(CoordinatorDecommissioning, NotEnrolledCannotStartAndIsAlreadyDone) {
  sign_in();
  EXPECT_EQ(coordinator_commands::decommission_start(false).error(), "this computer is not enrolled");
  EXPECT_EQ(coordinator_commands::decommission_status().value(), "done");
  EXPECT_TRUE(fake.requests().empty());
}

// A settings file that is there but cannot be read says nothing of the registration: every command
// that needs the host id reports it, naming the repair, and none asks the coordinator; stopping
// never reads as done. Forgetting the registration then lets the status finish. One at the cap
// still reads.
TEST_F(CoordinatorDecommissioning, RefusedSettingsFileIsReportedNotTakenForNoRegistration) {
  sign_in();
  // Each refused form is built around this member, so the right id may sit in the file and the
  // command must still not use it.
  const std::string id = std::string(R"("host_id":")") + kHostId + "\"";
  const auto settings = host_config::config_path();
  for (const auto& form : test_support::refused_settings_forms(id)) {
    SCOPED_TRACE(form.name);
    // Each form starts from an empty directory; what the previous one and the forgetting after it
    // left behind would otherwise mix in.
    std::filesystem::remove_all(data_dir());
    form.make(settings);
    // Compared again after the four commands, to show that refusing a file does not rewrite it
    // either.
    const std::string before = test_support::snapshot(settings);
    EXPECT_TRUE(
        test_support::is_settings_refusal(coordinator_commands::enrolled_host_id().error(), settings, form.fault));
    EXPECT_TRUE(test_support::is_settings_refusal(coordinator_commands::decommission_start(false).error(), settings,
                                                  form.fault));
    EXPECT_TRUE(
        test_support::is_settings_refusal(coordinator_commands::decommission_status().error(), settings, form.fault));
    EXPECT_TRUE(
        test_support::is_settings_refusal(coordinator_commands::set_host_sharing("me").error(), settings, form.fault));
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(test_support::snapshot(settings), before);

    // Forgetting must work on a file that cannot be read, as it is the way out of this state. The
    // status then finds no registration and answers "done" with no request.
    ASSERT_TRUE(coordinator_commands::forget_enrollment());
    EXPECT_EQ(coordinator_commands::decommission_status(), "done");
    EXPECT_TRUE(fake.requests().empty());
  }

  test_support::write_text(settings, test_support::object_of_size(id, files::kRecordLimit));
  EXPECT_EQ(coordinator_commands::enrolled_host_id(), kHostId);
}

// The reply is handed on whole, including members the app does not know and a null, and any 2xx
// such as 202 will do. The reply is registered once and serves both rounds, since clearing the
// requests leaves it in place.
TEST_F(CoordinatorDecommissioning, StartSendsTheFlagAndAnswersTheReplyUnchanged) {
  sign_in();
  enroll();
  fake.on("POST", start_path, json_reply(202, R"({"decommission_state":"draining","z":[1],"a":null})"));
  for (bool delete_vms : {false, true}) {
    fake.clear_requests();
    auto started = coordinator_commands::decommission_start(delete_vms);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, json::parse(R"({"decommission_state":"draining","z":[1],"a":null})"));
    EXPECT_EQ(only_request().body, delete_vms ? R"({"delete_vms":true})" : R"({"delete_vms":false})");
  }
  EXPECT_EQ(host_config::current_host_id(), kHostId) << "nothing changes locally";

  // A 404 means failure here, but for the status command below it means that the host is gone and
  // the work is done.
  fake.on("POST", start_path, json_reply(404, "{}"));
  EXPECT_EQ(coordinator_commands::decommission_start(true).error(),
            "This Mac's registration isn't part of the signed-in account.");
}

// Only a string state is passed on; a number, a missing member or a reply that is no object reads
// as "none". Neither these nor an error such as 401 touches the registration. Just "done" and 404
// erase it, so a new reply shape must not be mapped to either lightly.
TEST_F(CoordinatorDecommissioning, StatusPassesTheStateOnAndForgetsTheEnrollmentWhenDone) {
  sign_in();
  enroll();
  const struct {
    Reply reply;
    std::string state;
  } cases[] = {
      {json_reply(200, R"({"decommission_state":"draining"})"), "draining"},
      {json_reply(200, R"({"decommission_state":7})"), "none"},
      {json_reply(200, R"({"host_id":"host_abc123"})"), "none"},
      {json_reply(200, R"([])"), "none"},
  };
  for (const auto& c : cases) {
    fake.on("GET", detail_path, c.reply);
    EXPECT_EQ(coordinator_commands::decommission_status().value(), c.state);
    EXPECT_EQ(host_config::current_host_id(), kHostId);
  }
  fake.on("GET", detail_path, json_reply(401, "{}"));
  EXPECT_EQ(coordinator_commands::decommission_status().error(), "/fleet/hosts/host_abc123 returned 401 Unauthorized");
  EXPECT_EQ(host_config::current_host_id(), kHostId);

  // The coordinator may have dropped the host's record by the time of the last poll, so 404 ends
  // the decommission just as "done" does.
  for (const Reply& finished : {json_reply(200, R"({"decommission_state":"done"})"), json_reply(404, "{}")}) {
    // The round before erased the registration, and without one the status would answer "done"
    // without asking.
    enroll();
    fake.on("GET", detail_path, finished);
    EXPECT_EQ(coordinator_commands::decommission_status().value(), "done") << finished.status;
    const auto obj = settings();
    // Id and key are blanked, not removed, and a blank id then reads as not enrolled.
    EXPECT_EQ(obj["host_id"], "");
    EXPECT_EQ(obj["api_key"], "");
    EXPECT_EQ(obj["coordinator_url"], base()) << "the other settings stay";
  }
}

// An answer on a kept connection may have been written for no request of ours (a server or proxy
// at fault): the host's record, whose "done" or 404 erases the registration, is asked on a
// connection of its own, so that only the coordinator's answer to it counts, as the page polls.
TEST_F(CoordinatorDecommissioning, OnlyTheRecordsOwnAnswerEndsTheRegistration) {
  sign_in();
  enroll();
  fake.on("GET", "/auth/providers", json_reply(200, "{}"));
  for (const Reply& stray : {json_reply(200, R"({"decommission_state":"done"})"), json_reply(404, "{}")}) {
    SCOPED_TRACE(stray.status);
    // The fake answers by connection: a reused one gets the stray reply, a fresh one the true
    // state. A poll that borrowed the open connection would therefore see "done" or 404 and erase
    // the registration. The reply is captured by copy because the fake keeps the handler.
    fake.on("GET", detail_path, [stray](const fakes::RecordedRequest& request) {
      return request.kept_connection ? stray : json_reply(200, R"({"decommission_state":"draining"})");
    });
    // Every poll is preceded by a fetch that leaves a connection to borrow, so the rule is tested
    // each time and not just on the first poll.
    for (int poll = 0; poll < 3; ++poll) {
      ASSERT_TRUE(coordinator::fetch_auth_providers(base()));  // leaves a connection open
      EXPECT_EQ(coordinator_commands::decommission_status(), "draining") << poll;
    }
    EXPECT_EQ(host_config::current_host_key(), kHostKey);
  }
}

// Erasing the registration is part of being done: if the write fails, the command reports an error
// and not "done", so the caller polls again. The old file must survive the failed write, as the
// next poll needs its id.
TEST_F(CoordinatorDecommissioning, DoneThatCannotBeWrittenFailsAndTheNextPollFinishes) {
  sign_in();
  enroll();
  fake.on("GET", detail_path, json_reply(200, R"({"decommission_state":"done"})"));
  // A file-size limit makes the settings rewrite fail while reading and HTTP still work.
  ::signal(SIGXFSZ, SIG_IGN);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with EFBIG instead, the "File too large" expected below.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 16 bytes are fewer than the settings need. Only the soft limit is lowered, so the process may
  // raise it again without privileges.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Only this call runs under the limit. Everything is restored before the first assertion,
  // because a failing ASSERT returns at once and would leave the limit in place for the tests
  // after it.
  auto failed = coordinator_commands::decommission_status();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write host config: File too large");
  EXPECT_EQ(host_config::current_host_id(), kHostId);

  EXPECT_EQ(coordinator_commands::decommission_status().value(), "done");
  EXPECT_EQ(host_config::current_host_id(), std::nullopt);
}

// ---- Private network ----------------------------------------------------------------------

class WorkspaceNetwork : public CoordinatorTest {};

// Values the app does not know are softened, not refused: the state "paused" becomes "unknown",
// and a backend of 7 or a wait of -1 becomes null. A 404 counts as an answer too, the unknown
// state, whatever its body says. Other statuses outside 2xx are errors, a redirect included, and
// 401 has its own sentence.
TEST_F(WorkspaceNetwork, AnswersTheCoordinatorsStateOrItsRefusal) {
  EXPECT_EQ(coordinator_commands::private_network_state().error(), "sign in first");
  EXPECT_TRUE(fake.requests().empty());
  sign_in();
  const struct {
    fakes::Reply reply;
    std::string answer;
  } cases[] = {
      {json_reply(200, R"({"state":"ready","backend":"wellmere","retry_after_s":30,"extra":1})"),
       R"({"backend":"wellmere","state":"ready","retryAfterS":30})"},
      {json_reply(200, R"({"state":"paused","backend":7,"retry_after_s":-1})"),
       R"({"backend":null,"state":"unknown","retryAfterS":null})"},
      // Every success is read as the state.
      {json_reply(202, R"({"state":"ready"})"), R"({"backend":null,"state":"ready","retryAfterS":null})"},
      {json_reply(404, R"({"state":"ready","backend":"wellmere"})"),
       R"({"backend":null,"state":"unknown","retryAfterS":null})"},
      {json_reply(401, "{}"), "error: session expired — sign in again"},
      {json_reply(503, "busy"), "error: /me/private-network returned 503 Service Unavailable"},
      {json_reply(302, ""), "error: /me/private-network returned 302 Found"},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/me/private-network", c.reply);
    const auto answer = coordinator_commands::private_network_state();
    // Compares the dumped text, so the order and spelling of the members count as well as their
    // values.
    EXPECT_EQ(answer ? coordinator::to_json(*answer).dump() : "error: " + answer.error(), c.answer)
        << c.reply.status << " " << c.reply.body;
  }
  // A success that is no JSON: the decoder's message alone.
  fake.on("GET", "/me/private-network", json_reply(200, "<html>"));
  const auto broken = coordinator_commands::private_network_state();
  ASSERT_FALSE(broken);
  // "parse error" is how the JSON library words it; no path or status is put in front.
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  EXPECT_EQ(fake.requests().back().headers.get("Authorization"), std::string("Bearer ") + kSession);
}

// A reply that fails in transit is reported with the command's prefix, one that arrives but is cut
// short with the parser's text. Neither may repeat the grant from the body.
TEST_F(WorkspaceNetwork, StalledShortAndBrokenRepliesEndWithAShortMessage) {
  sign_in();
  // Long enough for a new TLS connection on a loaded machine under the sanitizers: the last case
  // follows a stall, whose connection is closed.
  http::ScopedDefaultTimeLimit limit(std::chrono::seconds(2));
  // Dropping the last 8 bytes, `-token"}`, ends the body inside the string at "secret-grant, right
  // where a parser's message would tend to quote what it had read.
  const std::string body = R"({"state":"ready","grant":"secret-grant-token"})";
  // The first reply promises ten bytes more than it sends, and the second is held for 20 seconds
  // against a limit of 2, so neither is ever complete.
  const struct {
    const char* name;
    fakes::Reply reply;
    std::string starts;
  } cases[] = {
      {"ten bytes short", fakes::Reply{.headers = {{"Content-Length", std::to_string(body.size() + 10)}}, .body = body},
       "check the private network: "},
      {"stalled", fakes::Reply{.body = body, .delay = std::chrono::seconds(20)}, "check the private network: "},
      {"cut in the secret", fakes::Reply{.body = body.substr(0, body.size() - 8)}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", "/me/private-network", c.reply);
    const auto answer = coordinator_commands::private_network_state();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(c.starts)) << answer.error();
    // Searches for the shorter "secret-grant", since that is all the cut body still holds.
    EXPECT_EQ(answer.error().find("secret-grant"), std::string::npos) << answer.error();
  }
}

// ---- Placement command and the host-agent sentences ----------------------------------------

class CoordinatorHostAgentPhysical : public CoordinatorTest {};

// The name is matched without regard to case, so "ada" finds "Ada", and the record comes back with
// its own spelling. Members the coordinator left out are filled in as null, so the caller finds
// the same set each time.
TEST_F(CoordinatorHostAgentPhysical, AnswersTheRecordNullOrTheQueryFailure) {
  EXPECT_EQ(coordinator_commands::host_agent_physical("ada").error(), "sign in first");
  sign_in();
  fake.on(
      "GET", "/fleet/agent-physical",
      json_reply(200, R"({"agents":[{"name":"Ada","placement_state":"settled","desired_placement_kind":"parked"}]})"));
  EXPECT_EQ(json_text::to_compact(coordinator_commands::host_agent_physical("ada").value()),
            R"({"name":"Ada","desired_placement_kind":"parked","desired_guest_profile":null,"desired_host_id":null,)"
            R"("placement_state":"settled","placement_error":null})");
  // An agent missing from the list is a JSON null inside a success, which keeps "no such agent"
  // apart from a query that failed.
  EXPECT_TRUE(coordinator_commands::host_agent_physical("grace").value().is_null());
  fake.on("GET", "/fleet/agent-physical", json_reply(401, "{}"));
  EXPECT_EQ(coordinator_commands::host_agent_physical("ada").error(), "session expired — sign in again");
}

// 402 and 403 are decided by status alone. A 409 is decided by words in the message, with case,
// and the code is not consulted: "limit: agent_plan_limit_reached" gets the plan sentence, while
// "Limit reached" with that same code gets the general one, as does "IS OFFLINE". Rewording these
// messages on the coordinator's side therefore changes what the user reads.
TEST(CoordinatorFriendlyHostAgentError, StatusAndMessageChooseTheSentence) {
  const struct {
    CoordinatorRefusal refusal;
    const char* expected;
  } cases[] = {
      {{0, "hire: connection refused", std::nullopt}, "Could not reach the fleet console: hire: connection refused"},
      {{402, "anything", std::nullopt},
       "Your plan has no room for another Agent. Add a seat in the fleet console, then try again."},
      {{403, "anything", std::nullopt},
       "Only a workspace owner or admin can create Agents. Sign in to Vantor Host with that account."},
      {{409, "host host_abc is offline right now", std::nullopt},
       "The fleet console has not seen \u201cAda\u2019s Mac\u201d report ready yet."},
      {{409, "this host is not enabled as an Agent computer", std::nullopt},
       "The fleet console has not seen \u201cAda\u2019s Mac\u201d report ready yet."},
      {{409, "limit: agent_plan_limit_reached", std::nullopt},
       "Your plan's Agent limit is reached. Retire an Agent or upgrade in the fleet console, then try again."},
      {{409, "Limit reached", "agent_plan_limit_reached"}, "The fleet console refused (409): Limit reached"},
      {{409, "IS OFFLINE", std::nullopt}, "The fleet console refused (409): IS OFFLINE"},
      {{500, "hire returned 500", std::nullopt}, "The fleet console refused (500): hire returned 500"},
  };
  for (const auto& c : cases) {
    // The computer's name is passed for every row but shows only in the two "report ready"
    // sentences.
    EXPECT_EQ(coordinator_commands::friendly_host_agent_error(c.refusal, "Ada\u2019s Mac"), c.expected);
  }
}

}  // namespace
