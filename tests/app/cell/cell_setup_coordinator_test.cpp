/*
 * Runs the HTTP calls of cell setup against a fake coordinator: discovery, election, waiting for a
 * migration, transfer, advance and host reports. A test scripts the replies for a route, makes the
 * call, then compares the result or the exact error text, and often the recorded requests as well.
 * Home is a temporary directory and time comes from a fake clock, so kept documents start out
 * absent and long waits need not pass in real time. Registering a route again replaces its earlier
 * reply, which lets one test walk through several situations in turn.
 */
#include <gtest/gtest.h>

#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/app/cell/cell_hosting_fixture.h"
#include "tests/app/cell/fake_supervisor.h"
#include "tests/app/cell/hosting_fixture.h"
#include "tests/fakes/coordinator.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace cell_setup;
using cell_test::json_reply;
using fakes::Reply;
using nlohmann::json;

constexpr const char* kToken = "vses_token";

// Member order matters here: each scoped installer refers to the object declared before it, and
// C++ destroys members in reverse, so an installer is gone before the thing it installed.
class CellCoordinatorTest : public test_support::TempHomeTest {
 protected:
  std::string base() const { return fake.base_url(); }
  void serve(const cell_contract::CellDiscovery& d) {
    fake.on("GET", "/v1/cells/discovery", json_reply(200, cell_contract::to_json(d).dump()));
  }
  // Turns the result into one comparable string. The call has a side effect: when it yields "ok",
  // the served document becomes the kept one that later calls are measured against.
  std::string discovery_error() {
    auto found = discovery(base(), kToken);
    return found ? "ok" : found.error();
  }

  fakes::FakeCoordinator fake;
  fakes::UsingFakeCoordinator using_fake{fake};
  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
  std::shared_ptr<cell_test::FakeSupervisor> supervisor = std::make_shared<cell_test::FakeSupervisor>();
  supervisor_port::Scoped scoped{supervisor};
  // Shared by the documents of one test, so they carry the same key unless a test makes a second
  // signer.
  fakes::Ed25519Signer signer;
};

// The steps build on each other through the kept discovery file, so they can't be reordered. The
// sample assignment has generation 7, which is the baseline for the refusals that follow.
TEST_F(CellCoordinatorTest, DiscoveryVerifiesAndKeepsTheDocumentForNextTime) {
  const auto first = cell_test::signed_document(cell_test::sample_assignment(), signer);
  serve(first);
  auto found = discovery(base(), kToken);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, first);
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kToken);
  // Only the owner may read or write the kept document.
  EXPECT_EQ(test_support::mode_of(discovery_path().value()), 0600u);

  // Later documents must continue the kept one.
  auto a = cell_test::sample_assignment();
  // One below the kept generation of 7.
  a.generation = 6;
  serve(cell_test::signed_document(a, signer));
  EXPECT_EQ(discovery_error(), "reject Customer Cell discovery: stale_cell_generation");
  a = cell_test::sample_assignment();
  // The generation is back at 7 here, so the lower route revision alone causes the refusal.
  a.route_revision = 2;
  serve(cell_test::signed_document(a, signer));
  EXPECT_EQ(discovery_error(), "reject Customer Cell discovery: stale_cell_route_revision");
  // Someone else answering with a key of their own, under a new id or the known one.
  const fakes::Ed25519Signer stranger;
  a = cell_test::sample_assignment();
  // A new key ID is refused because the kept document doesn't know it, even though the document is
  // properly signed with the stranger's key.
  a.signer_key_id = "k9";
  serve(cell_test::signed_document(a, stranger));
  EXPECT_EQ(discovery_error(), "reject Customer Cell discovery: unknown_cell_signing_key");
  // Now the ID is the known one but the key behind it differs, which gets an error of its own.
  serve(cell_test::signed_document(cell_test::sample_assignment(), stranger));
  EXPECT_EQ(discovery_error(), "reject Customer Cell discovery: cell_signing_key_changed");
  // None of the refused ones replaced the kept document; a newer generation does.
  a = cell_test::sample_assignment();
  // A higher generation is accepted even when it names another cell, provided the known key signed
  // it.
  a.generation = 8;
  a.cell_id = "cell_moved";
  const auto newer = cell_test::signed_document(a, signer);
  serve(newer);
  EXPECT_EQ(discovery_error(), "ok");
  // Generation 7 was current until the last step. Its refusal as stale proves that generation 8
  // was really stored.
  a.generation = 7;
  serve(cell_test::signed_document(a, signer));
  EXPECT_EQ(discovery_error(), "reject Customer Cell discovery: stale_cell_generation");
}

// Nothing is kept at the start, so these failures concern a first discovery, with no earlier
// document to compare against.
TEST_F(CellCoordinatorTest, DiscoveryFailures) {
  fake.on("GET", "/v1/cells/discovery", json_reply(401, "{}"));
  EXPECT_EQ(discovery_error(), "Customer Cell discovery returned 401 Unauthorized");
  fake.on("GET", "/v1/cells/discovery", json_reply(200, "{\"assignment\":{}}"));
  EXPECT_EQ(discovery_error(), "parse Customer Cell discovery: missing field `type`");
  auto d = cell_test::signed_document(cell_test::sample_assignment(), signer);
  // The keys are swapped after signing, leaving the assignment's own signer ID out of the list. A
  // document must contain the key it names, even on first contact.
  d.signing_keys = {{"other", signer.public_key()}};
  serve(d);
  EXPECT_EQ(discovery_error(), "reject Customer Cell discovery: unknown_cell_signing_key");
  // A refused document must leave no file behind, or the next discovery would be measured against
  // it.
  EXPECT_FALSE(std::filesystem::exists(discovery_path().value()));
}

// The state from which an election request is built. The source assignment supplies the expected
// cell and generation, and the host ID and both public keys go into the body as they are.
CellSetupState state() {
  CellSetupState s;
  s.phase = "runtime_installed";
  s.hostId = "host_abc";
  s.sourceAssignment = cell_test::sample_assignment();
  s.cellPublicKey = "cpk";
  s.migrationPublicKey = "mpk";
  return s;
}

TEST_F(CellCoordinatorTest, ElectionRequestAndRetries) {
  supervisor_port::SupervisorSecrets secrets;
  secrets.managementToken = "management-token";
  // This reply stays in place for every attempt, so the call retries until it gives up and then
  // reports the last status together with its body.
  fake.on("POST", "/me/cell-hosting/elections", json_reply(503, R"({"code":"cell_host_offline"})"));
  auto elected = elect_after_runtime(base(), kToken, state(), secrets);
  ASSERT_FALSE(elected);
  EXPECT_EQ(elected.error().message,
            R"(Customer Cell election returned 503 Service Unavailable: {"code":"cell_host_offline"})");
  // About sixty attempts are expected, and the range leaves room for one or two more at the end of
  // the retry period.
  const auto attempts = fake.requests().size();
  EXPECT_GE(attempts, 60u);
  EXPECT_LE(attempts, 62u);
  // Compared as parsed JSON, so the member order of the request is free. The release, revision,
  // schema version and port are spelled out instead of taken from constants, so a change to them
  // shows up here.
  const auto body = json::parse(fake.requests().at(0).body);
  EXPECT_EQ(body, json::parse(R"({"host_id":"host_abc","expected_cell_id":"cell_alpha","expected_generation":7,
    "cell_public_key":"cpk","migration_public_key":"mpk","management_token":"management-token",
    "runtime_release":"cell-2026-09-21.2","coordinator_revision":"6d338bffa40fede699407f63fdde140c264bafab",
    "coordinator_schema_version":"2026-07-22.2","bind_port":19466})"));

  // Without this the count below would include the sixty or so earlier attempts. A conflict must
  // be sent once only, as it is not retried.
  fake.clear_requests();
  fake.on("POST", "/me/cell-hosting/elections", json_reply(409, R"({"code":"host_has_another_cell_election"})"));
  elected = elect_after_runtime(base(), kToken, state(), secrets);
  ASSERT_FALSE(elected);
  EXPECT_TRUE(has_stale_incomplete_election(elected.error()));
  EXPECT_EQ(fake.requests().size(), 1u);

  // The retry code arrives as bare text this time, not inside JSON, and must still be recognised.
  // The parse error for `{}` shows that the second reply was reached.
  fake.on("POST", "/me/cell-hosting/elections",
          std::vector<Reply>{json_reply(503, "cell_host_update_required"), json_reply(200, "{}")});
  elected = elect_after_runtime(base(), kToken, state(), secrets);
  ASSERT_FALSE(elected);
  EXPECT_EQ(elected.error().message, "parse Customer Cell election: missing field `target`");
}

TEST_F(CellCoordinatorTest, WaitingForAMigrationState) {
  // The migration ID is `mig/1`. Its slash has to be escaped, or it would split the path into
  // another segment.
  const std::string path = "/me/cell-hosting/elections/mig%2F1";
  // `reads` separates waiting from stopping: `base_import` leads to another read, while a failed
  // transfer, an aborted migration, an HTTP error or an unreadable body ends the wait at once. A
  // failed transfer without an error code gets the fallback `controller_action_failed`.
  const struct {
    std::vector<Reply> replies;
    std::string expected;
    std::size_t reads;
  } cases[] = {
      {{json_reply(200, R"({"migration":{"state":"parity_check"}})")}, "ok", 1},
      {{json_reply(200, R"({"migration":{"state":"base_import"}})"),
        json_reply(200, R"({"migration":{"state":"parity_check"}})")},
       "ok",
       2},
      {{json_reply(200, R"({"migration":{"state":"failed"},"transfer":{"state":"failed"}})")},
       "Customer Cell transfer failed: controller_action_failed",
       1},
      {{json_reply(200, R"({"migration":{"state":"x"},"transfer":{"state":"failed","error_code":"disk_full"}})")},
       "Customer Cell transfer failed: disk_full",
       1},
      {{json_reply(200, R"({"migration":{"state":"abort_to_source"}})")},
       "Customer Cell migration stopped in abort_to_source",
       1},
      {{json_reply(502, "")}, "Customer Cell migration progress returned 502 Bad Gateway", 1},
      {{json_reply(200, "[]")},
       "parse Customer Cell migration progress: invalid type: sequence, expected struct ElectionProgress",
       1},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    fake.on("GET", path, c.replies);
    auto waited = wait_for_state(base(), kToken, "mig/1", "parity_check");
    EXPECT_EQ(waited ? "ok" : waited.error(), c.expected);
    EXPECT_EQ(fake.requests().size(), c.reads) << c.expected;
  }
  // Every read takes 100 s of the 1800: the deadline ends the wait after the nineteenth.
  fake.clear_requests();
  // The handler uses up 99 of the 100 seconds, and the pause between reads accounts for the last
  // one. Eighteen rounds make 18 × 100 = 1800 seconds, and one more read still goes out.
  fake.on("GET", path, [this](const fakes::RecordedRequest&) {
    clock.advance(std::chrono::seconds(99));
    return json_reply(200, R"({"migration":{"state":"base_import"}})");
  });
  auto waited = wait_for_state(base(), kToken, "mig/1", "parity_check");
  EXPECT_EQ(waited.error(), "Customer Cell migration did not reach parity_check before the deadline");
  EXPECT_EQ(fake.requests().size(), 19u);
}

TEST_F(CellCoordinatorTest, TransferAdvanceAndHostReports) {
  fake.on("POST", "/me/cell-hosting/elections/mig%2F1/transfer", json_reply(200, ""));
  ASSERT_TRUE(start_transfer(base(), kToken, "mig/1"));
  auto transfer = fake.requests().back();
  // The request has no body but must still state its length as zero.
  EXPECT_EQ(transfer.headers.get("Content-Length"), "0");
  EXPECT_EQ(transfer.headers.get("Authorization"), std::string("Bearer ") + kToken);

  fake.on("POST", "/me/cell-hosting/elections/mig%2F1/advance",
          json_reply(200, R"({"migration":{"state":"cutover"}})"));
  auto progress = advance(base(), kToken, "mig/1", true);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->migration_state, "cutover");
  // The last argument of `advance` becomes `target_active` in the body.
  EXPECT_EQ(fake.requests().back().body, R"({"target_active":true})");
  fake.on("POST", "/me/cell-hosting/elections/mig%2F1/advance", json_reply(409, "too early"));
  EXPECT_EQ(advance(base(), kToken, "mig/1", false).error(),
            "Customer Cell migration advance returned 409 Conflict: too early");

  ElectionTarget target{.migration_id = "mig/1", .generation = 8};
  fake.on("POST", "/fleet/hosts/host_abc/cell-status", json_reply(204, ""));
  // An ordered object with `z` before `a`: the text comparison below fails if the proof is sorted
  // on its way into the report.
  nlohmann::ordered_json proof = {{"z", 1}, {"a", 2}};
  ASSERT_TRUE(report_ready(base(), "host_abc", "host_abc.key", target, proof));
  auto ready = fake.requests().back();
  // Host reports identify themselves with the host key and must not carry a bearer token, unlike
  // the calls above.
  EXPECT_EQ(ready.headers.get("X-Host-Key"), "host_abc.key");
  EXPECT_FALSE(ready.headers.contains("Authorization"));
  EXPECT_EQ(ready.body,
            R"({"migration_id":"mig/1","generation":8,"state":"ready","health_code":"ok","proof":{"z":1,"a":2}})");
  // An active report has no proof and sends `ready` as false, though the state is `active`.
  ASSERT_TRUE(report_active(base(), "host_abc", "host_abc.key", target));
  EXPECT_EQ(
      json::parse(fake.requests().back().body),
      json::parse(R"({"migration_id":"mig/1","generation":8,"state":"active","ready":false,"health_code":"ok"})"));
  // With an empty reply body the message ends after the status, where the 409 above had its body
  // appended.
  fake.on("POST", "/fleet/hosts/host_abc/cell-status", json_reply(500, ""));
  EXPECT_EQ(report_active(base(), "host_abc", "host_abc.key", target).error(),
            "Customer Cell active report returned 500 Internal Server Error");
}

TEST_F(CellCoordinatorTest, LocalHostIdentity) {
  EXPECT_EQ(local_host_identity().error(), "Enroll this Host before choosing it as your Customer Cell");
  // The key used below begins with the host ID, so the expected key prefix is set to the host ID
  // prefix for this test.
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
  ASSERT_TRUE(host_config::write_enrollment(base(), "host_abc", "host_abc.secret"));
  auto id = local_host_identity();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->host_id, "host_abc");
  EXPECT_EQ(id->host_key, "host_abc.secret");

  // A settings file over the record cap is reported, not taken for no registration.
  test_support::write_text(host_config::config_path(),
                           test_support::object_of_size(R"("host_id":"host_abc")", files::kRecordLimit + 1));
  // The limit is 4 × 1024 × 1024 = 4194304 bytes and the file is one byte longer.
  EXPECT_EQ(
      local_host_identity().error(),
      test_support::settings_refusal(host_config::config_path(), "cannot be read: too large: more than 4194304 bytes"));
}

}  // namespace
