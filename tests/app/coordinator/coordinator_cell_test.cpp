// The Customer Cell's calls against the fake coordinator: what a refusal says and which code the
// Cell's flows act on.
#include <gtest/gtest.h>

#include "tests/app/coordinator/coordinator_fixture.h"

namespace {

using coordinator_test::CoordinatorTest;
using coordinator_test::kHostId;
using coordinator_test::kSession;

class CoordinatorCell : public CoordinatorTest {};

TEST_F(CoordinatorCell, ARefusedElectionCarriesTheStartOfTheBodyAndTheCodeItNames) {
  const struct {
    std::string body;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"detail":"busy","code":"host_has_another_cell_election"})", "host_has_another_cell_election"},
      // Only the compact member names the unfinished election; the bare word does not.
      {R"({"code": "host_has_another_cell_election"})", std::nullopt},
      {"host_has_another_cell_election", std::nullopt},
      {R"({"code":"cell_host_offline"})", "cell_host_offline"},
      {"cell_host_update_required", "cell_host_update_required"},
      {R"({"detail":{"code":"plan_limit","message":"full"}})", "plan_limit"},
      {std::string(600, 'x') + "cell_host_offline", std::nullopt},  // past the start of the body
  };
  for (const auto& c : cases) {
    fake.on("POST", "/me/cell-hosting/elections", json_reply(409, c.body));
    const auto refused = coordinator::elect_cell_host(base(), kSession, nlohmann::json::object());
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().code, c.code) << c.body;
    EXPECT_EQ(refused.error().message, "Customer Cell election returned 409 Conflict: " + c.body.substr(0, 500));
  }
}

// The start of a refusal's body that the message repeats never holds the host key the coordinator
// may echo; the code it names is still read.
TEST_F(CoordinatorCell, TheRepeatedBodyWithholdsEchoedSecrets) {
  const std::string part = "Xc5Vb9Nm3Qw7Er1Ty4Ui";
  enroll(kHostId, std::string(kHostId) + "." + part);
  const std::string body =
      std::string(R"({"code":"host_has_another_cell_election","detail":"key HOST_ABC123.)") + part + "\x07\"}";
  fake.on("POST", "/me/cell-hosting/elections", json_reply(409, body));
  const auto refused = coordinator::elect_cell_host(base(), kSession, nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "host_has_another_cell_election");
  EXPECT_EQ(refused.error().message,
            R"(Customer Cell election returned 409 Conflict: {"code":"host_has_another_cell_election","detail":"key )"
            "HOST_ABC123.[withheld]\uFFFD\"}");
}

TEST_F(CoordinatorCell, CancellingAnElectionTheCoordinatorNoLongerKnowsSucceeds) {
  fake.on("DELETE", "/me/cell-hosting/elections/mig%2F1", json_reply(404, "{}"));
  EXPECT_TRUE(coordinator::cancel_cell_election(base(), kSession, "mig/1"));
  fake.on("DELETE", "/me/cell-hosting/elections/mig%2F1", json_reply(500, "boom"));
  EXPECT_EQ(coordinator::cancel_cell_election(base(), kSession, "mig/1").error().message,
            "Customer Cell election replacement returned 500 Internal Server Error: boom");
  EXPECT_EQ(fake.requests().back().headers.get_all("Content-Length"), std::vector<std::string>{"0"});
}

}  // namespace
