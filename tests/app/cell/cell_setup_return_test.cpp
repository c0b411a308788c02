/*
 * Covers the move of a locally hosted Cell back to managed hosting and the later removal of the
 * local copy. return_to_managed opens a migration, then advances it until it reaches recovery_hold
 * or complete, pausing between plain advances and draining the local source when the coordinator
 * says so. The saved state carries the result on to purge_managed_source, which works only from
 * the managed recovery hold. The coordinator, the supervisor and the clock are fakes, so the tests
 * script each answer and read back requests, supervisor calls and pauses.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tests/app/cell/hosting_fixture.h"
#include "tests/support/round_trip.h"

namespace {

using namespace cell_test;
using nlohmann::json;

class ReturnTest : public HostingTest {
 protected:
  // A constructor cannot use ASSERT_TRUE, which needs a function returning void, so a failed start
  // is noted and the test body still runs.
  ReturnTest() {
    // A Cell hosted here after a move.
    EXPECT_TRUE(cell_setup::start());
    // Drops what the move here recorded, so calls_made() lists only the calls of the return and
    // the purge.
    supervisor->calls.clear();
  }
  // The migration id is ret/1. Its slash has to travel as %2F, or it would split the id into two
  // path segments and miss this route.
  const std::string advance_path = "/me/cell-hosting/managed/ret%2F1/advance";
};

// The answer "prepared" leads to a plain advance and a pause. The drain instruction that came back
// is then carried out on the supervisor, and its proof goes out with the second advance, whose
// recovery_hold ends the loop.
TEST_F(ReturnTest, DrainsOnRequestAndEndsInTheRecoveryHold) {
  fake.on("POST", "/me/cell-hosting/managed", return_answer("prepared"));
  fake.on("POST", advance_path,
          std::vector<fakes::Reply>{return_answer("draining", "drain_source_locally"), return_answer("recovery_hold")});
  auto status = cell_setup::return_to_managed();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->phase, "managed_recovery_hold");
  EXPECT_EQ(status->migrationId, "ret/1");
  // The proof is asked for only after the drain has been waited for, since it states that the
  // source has stopped.
  EXPECT_EQ(supervisor->calls_made(),
            (std::vector<std::string>{"refresh_if_outdated", "drain_and_wait", "drain_proof"}));
  const auto advances = fake.requests("POST", advance_path);
  ASSERT_EQ(advances.size(), 2u);
  EXPECT_EQ(advances[0].body, "{}");
  // The proof names the migration, the target generation and the target's key thumbprint, which
  // ties it to this one move. Its z_signed member comes first, out of alphabetical order, so the
  // supervisor's member order must survive the forwarding.
  EXPECT_EQ(
      advances[1].body,
      R"({"source_drain_proof":{"z_signed":"by-cell","migration_id":"ret/1","target_generation":9,"thumbprint":"sha256:managed"}})");
  // The opening request has no body but must still state a length of zero.
  EXPECT_EQ(fake.requests("POST", "/me/cell-hosting/managed").at(0).headers.get("Content-Length"), "0");
  // Paused once, after the plain advance; none after the drain.
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(ReturnTest, AMigrationOfAnotherCellChangesNothing) {
  const auto before = stored();
  // Each change breaks one tie between the migration and the local Cell. The last moves both
  // generations together, so a check that merely wanted the target to be one above the source
  // would let it pass.
  for (const json& change : {json{{"target_generation", 8}}, json{{"target_profile", "host"}}, json{{"customer_id", 7}},
                             json{{"source_cell_id", "cell_other"}}, json{{"target_cell_id", "cell_other"}},
                             json{{"source_generation", 7}, {"target_generation", 8}}}) {
    fake.on("POST", "/me/cell-hosting/managed",
            json_reply(200, json({{"migration", managed_return("prepared", change)}, {"next", "wait"}}).dump()));
    EXPECT_EQ(cell_setup::return_to_managed().error(), "Managed Customer Cell return is bound to another Cell")
        << change.dump();
    // The binding is checked before the phase is written, so a refused migration does not leave
    // the record at moving_to_managed.
    EXPECT_EQ(stored(), before);
  }
  fake.on("POST", "/me/cell-hosting/managed", return_answer("complete"));
  auto status = cell_setup::return_to_managed();
  ASSERT_TRUE(status) << status.error();
  // A migration that is already complete in the first answer needs no advance at all.
  EXPECT_TRUE(fake.requests("POST", advance_path).empty());
}

TEST_F(ReturnTest, PausesAsAskedWithinOneToSixtySeconds) {
  fake.on("POST", "/me/cell-hosting/managed", return_answer("prepared"));
  fake.on("POST", advance_path,
          std::vector<fakes::Reply>{return_answer("a", "wait", {{"retry_after_seconds", 0}}),
                                    return_answer("b", "wait", {{"retry_after_seconds", 5}}),
                                    return_answer("c", "wait", {{"retry_after_seconds", 600}}),
                                    return_answer("b", "wait"), return_answer("complete")});
  ASSERT_TRUE(cell_setup::return_to_managed());
  using std::chrono::seconds;
  // An advance is followed by its pause before its answer is acted on. So 0 is raised to 1, 5
  // stays, 600 is cut to 60, a missing value gives 1, and even the final "complete" is followed by
  // 1.
  EXPECT_EQ(clock.sleeps(),
            (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(5), seconds(60), seconds(1), seconds(1)}));
}

// A drain instruction leads straight to the next advance without a pause, so this path must check
// the deadline itself or it would loop for good.
TEST_F(ReturnTest, EndlessDrainInstructionsEndAtTheDeadline) {
  fake.on("POST", "/me/cell-hosting/managed", return_answer("prepared", "drain_source_locally"));
  fake.on("POST", advance_path, [this](const fakes::RecordedRequest&) {
    clock.advance(std::chrono::seconds(100));
    return return_answer("draining", "drain_source_locally");
  });
  auto status = cell_setup::return_to_managed();
  EXPECT_EQ(status.error(), "Managed Customer Cell return did not converge in time");
  // Each advance costs 100 seconds and nothing else here moves the clock, so eighteen of them
  // bring it to 1800 seconds, where the return gives up.
  EXPECT_EQ(fake.requests("POST", advance_path).size(), 18u);
  // The unfinished move stays on record, and its error is what the status shows as detail.
  EXPECT_EQ(stored()->phase, "moving_to_managed");
  EXPECT_EQ(cell_setup::current_status()->detail, status.error());
}

// The drain proof has to name the target's key, so a migration without a thumbprint cannot be
// drained for. Unlike a migration of another Cell, this fails after the move has begun, so the
// phase and the error are stored.
TEST_F(ReturnTest, DrainWithoutATargetIdentityIsRecorded) {
  auto unbound = managed_return("prepared");
  unbound.erase("target_public_key_thumbprint");
  fake.on("POST", "/me/cell-hosting/managed",
          json_reply(200, json({{"migration", unbound}, {"next", "drain_source_locally"}}).dump()));
  EXPECT_EQ(cell_setup::return_to_managed().error(), "Managed Customer Cell target has no bound identity");
  EXPECT_EQ(stored()->phase, "moving_to_managed");
  EXPECT_EQ(stored()->error, "Managed Customer Cell target has no bound identity");
}

TEST_F(ReturnTest, PurgeOnlyFromTheRecoveryHold) {
  EXPECT_EQ(cell_setup::purge_managed_source().error(), "The local Customer Cell is not in managed recovery hold");
  fake.on("POST", "/me/cell-hosting/managed", return_answer("recovery_hold"));
  ASSERT_TRUE(cell_setup::return_to_managed());

  fake.on("POST", advance_path, return_answer("recovery_hold"));
  // The phase stays at the recovery hold when the coordinator does not complete it, which is what
  // lets the same call be made again below.
  EXPECT_EQ(cell_setup::purge_managed_source().error(), "Managed Customer Cell recovery hold did not complete");
  EXPECT_EQ(stored()->phase, "managed_recovery_hold");
  const auto pinned = cell_setup::discovery_path().value();
  ASSERT_TRUE(std::filesystem::exists(pinned)) << "kept from the move here";
  fake.on("POST", advance_path, return_answer("complete"));
  auto purged = cell_setup::purge_managed_source();
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ(purged->phase, "managed");
  // Local hosting has ended: a later move starts from whatever signer the coordinator has then.
  EXPECT_FALSE(std::filesystem::exists(pinned));
  EXPECT_EQ(fake.requests("POST", advance_path).back().body, R"({"complete_recovery_hold":true})");
  // The local removal runs before the coordinator is asked, so the attempt that failed had already
  // purged. The supervisor's purge must therefore bear being repeated.
  EXPECT_EQ(supervisor->calls_made(),
            (std::vector<std::string>{"refresh_if_outdated", "purge_drained_source cell_alpha",
                                      "purge_drained_source cell_alpha"}));
  EXPECT_EQ(cell_setup::purge_managed_source().error(), "The local Customer Cell is not in managed recovery hold");
  // The record is at managed as in the call before, yet the error is now about signing in: the
  // session is checked before the phase.
  ASSERT_TRUE(coordinator::clear_session(fake.base_url()));
  EXPECT_EQ(cell_setup::purge_managed_source().error(), "Sign in before removing the local Cell copy");
  EXPECT_EQ(cell_setup::return_to_managed().error(), "Sign in before moving your Customer Cell to Vantor");
}

// The coordinator's answer is only ever read: written here by the table it is read by.
TEST(ManagedReturnRecords, EveryMemberOfTheAnswerRoundTrips) {
  // Members of the same type hold different values, so two that were swapped in the table could
  // not go unnoticed. The negative customer_id also shows that the sign is kept.
  const cell_setup::ManagedReturnResponse answer{.migration = {.id = "mig_1",
                                                               .customer_id = -2,
                                                               .source_cell_id = "cell_3",
                                                               .source_generation = 4,
                                                               .target_cell_id = "cell_5",
                                                               .target_generation = 6,
                                                               .target_profile = "managed",
                                                               .target_public_key_thumbprint = "thumb",
                                                               .state = "running"},
                                                 .next = "drain_source_locally",
                                                 .retry_after_seconds = 7};
  test_support::expect_every_member_round_trips(
      answer, [](const cell_setup::ManagedReturnResponse& a) { return cell_setup::to_json(a).dump(); },
      cell_setup::managed_return_from_text);
}

TEST_F(ReturnTest, EveryStepAtItsLongestWaitStillCompletes) {
  auto slow = std::make_shared<SlowSupervisor>();
  // The new supervisor needs the Cell that start() installed in the old one, or there would be
  // nothing to drain.
  slow->installed = supervisor->installed;
  supervisor_port::Scoped with_slow{slow};
  const auto almost = cell_setup::kRequestLimit - std::chrono::seconds(1);
  const auto started = clock.steady_now();
  std::optional<std::chrono::steady_clock::time_point> window_end;
  fake.on("POST", "/me/cell-hosting/managed", [&](const fakes::RecordedRequest&) {
    clock.advance(almost);
    // The window is counted from the answer that opens the migration, so that request's own delay
    // falls outside it.
    window_end = clock.steady_now() + cell_setup::kReturnWindow;
    return return_answer("prepared");
  });
  // The coordinator asks for the longest pause for as long as another plain advance would still
  // come back within the window, then for a drain, and holds the source once it is proven.
  fake.on("POST", advance_path, [&](const fakes::RecordedRequest& r) {
    clock.advance(almost);
    if (json::parse(r.body).contains("source_drain_proof")) return return_answer("recovery_hold");
    const json longest_pause = {{"retry_after_seconds", 60}};
    // The clock already includes this request. Another wait is granted only if the longest pause
    // and one more request would still end inside the window, which puts the drain as late as it
    // can come.
    if (clock.steady_now() + cell_setup::kReturnLongestPause + almost < *window_end)
      return return_answer("waiting", "wait", longest_pause);
    // The pause is asked for here as well, because it follows a plain advance whatever the next
    // instruction is.
    return return_answer("waiting", "drain_source_locally", longest_pause);
  });
  auto status = cell_setup::return_to_managed();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->phase, "managed_recovery_hold");
  const auto took = clock.steady_now() - started;
  // Shows that the window and two full convergences were really used up before the upper bound is
  // checked.
  EXPECT_GE(took, cell_setup::kReturnWindow + 2 * cell_supervisor::kConvergence);
  EXPECT_LE(took, cell_setup::kReturnLimit);

  // The purge: its local removal takes its whole wait, and the call still has its own time.
  const auto purge_started = clock.steady_now();
  // Replaces the handler of the return, so each advance from here on completes the migration,
  // again at almost the full request limit.
  fake.on("POST", advance_path, [&](const fakes::RecordedRequest&) {
    clock.advance(almost);
    return return_answer("complete");
  });
  auto purged = cell_setup::purge_managed_source();
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ(purged->phase, "managed");
  EXPECT_LE(clock.steady_now() - purge_started, cell_setup::kPurgeLimit);
}

}  // namespace
