// The network commands against the fake coordinator, fake system files and scripted steps.
#include "app/network/network_commands.h"

#include <gtest/gtest.h>

#include "tests/app/coordinator/coordinator_fixture.h"

namespace {

using coordinator_test::CoordinatorTest;
using coordinator_test::kSession;

// Adds nothing to the coordinator fixture and only gives these tests their own name.
class WorkspaceNetwork : public CoordinatorTest {};

// Goes through the outcomes in turn: signed out, answered, refused, and a success that can't be
// parsed.
TEST_F(WorkspaceNetwork, AnswersTheCoordinatorsStateOrItsRefusal) {
  EXPECT_EQ(network_commands::private_network_state().error(), "sign in first");
  // Being signed out is noticed locally, before any request is sent.
  EXPECT_TRUE(fake.requests().empty());
  sign_in();
  // Fields of the wrong type or range become null and an unlisted state becomes unknown, while
  // extra fields are dropped. A 404 counts as an answer, but its body is ignored: ready in it
  // still gives unknown.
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
      {json_reply(404, R"({"state":"ready","backend":"wellmere"})"), R"({"backend":null,"state":"unknown","retryAfterS":null})"},
      {json_reply(401, "{}"), "error: session expired — sign in again"},
      {json_reply(503, "busy"), "error: /me/private-network returned 503 Service Unavailable"},
      {json_reply(302, ""), "error: /me/private-network returned 302 Found"},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/me/private-network", c.reply);
    const auto answer = network_commands::private_network_state();
    // Answers and errors are folded into one string, so an unexpected error shows up as a mismatch
    // with its text.
    EXPECT_EQ(answer ? answer->dump() : "error: " + answer.error(), c.answer) << c.reply.status << " " << c.reply.body;
  }
  // A success that is no JSON: the decoder's message alone.
  fake.on("GET", "/me/private-network", json_reply(200, "<html>"));
  const auto broken = network_commands::private_network_state();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  EXPECT_EQ(fake.requests().back().headers.get("Authorization"), std::string("Bearer ") + kSession);
}

// Each reply carries a grant, and no error message may repeat any of it.
TEST_F(WorkspaceNetwork, StalledShortAndBrokenRepliesEndWithAShortMessage) {
  sign_in();
  // Far below the 20 second delay of the stalled case, so that case ends by timeout and the test
  // stays quick.
  http::ScopedDefaultTimeLimit limit(std::chrono::milliseconds(300));
  const std::string body = R"({"state":"ready","grant":"secret-grant-token"})";
  // The first reply promises ten bytes more than it sends. The last loses its final eight,
  // -token"}, and so ends inside the string right after secret-grant.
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
    const auto answer = network_commands::private_network_state();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(c.starts)) << answer.error();
    // Looks for the part that survives the cut. The JSON parser's own messages quote the last text
    // read, so passing one on unchanged would show it.
    EXPECT_EQ(answer.error().find("secret-grant"), std::string::npos) << answer.error();
  }
}

}  // namespace
