/*
 * Runs cell_setup::start() against a fake coordinator and a fake supervisor, and checks the move
 * from discovery through election, transfer and cutover to the recovery hold. Each test programs
 * the coordinator's replies by method and path, calls start(), then compares the returned JSON,
 * the stored record, the requests received and the supervisor calls made. Failed moves are often
 * followed by a second start(), because the record left by the first decides how the next one
 * resumes. The replies share the counters `reads` and `commits`, which have to go back to zero
 * before a second move in the same test. Timeouts are reached by advancing the test clock inside
 * the replies, and special supervisors are put in place for one test through
 * supervisor_port::Scoped.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/app/cell/hosting_fixture.h"

namespace {

using namespace cell_test;
using nlohmann::json;
using namespace std::chrono_literals;

class CellMoveTest : public HostingTest {};

TEST_F(CellMoveTest, MovesTheCellToItsRecoveryHold) {
  auto answer = cell_setup::start();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "recovery_hold");
  EXPECT_EQ((*answer)["configured"], true);
  EXPECT_EQ((*answer)["migrationId"], "mig_1");
  EXPECT_EQ((*answer)["ready"], true);
  EXPECT_EQ((*answer)["runtimeUpdateAvailable"], false);
  // Readiness proven after the supervisor came up and after each transfer pass; active at the end.
  EXPECT_EQ(seen_phases,
            (std::vector<std::string>{"supervisor_ready", "base_transfer", "catching_up", "cutting_over"}));
  // The whole list is compared, so an added, missing or reordered call fails. A readiness proof
  // has to follow the install and each of the two restarts, and activation comes last, after the
  // third proof.
  EXPECT_EQ(supervisor->calls_made(),
            (std::vector<std::string>{"sync_runtime", "install_supervised", "ready_proof", "restart_and_wait",
                                      "ready_proof", "restart_and_wait", "ready_proof", "activate_and_wait"}));
  const auto state = stored();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->hostId, kHostId);
  EXPECT_EQ(state->readinessNonce, std::string(40, 'n'));
  EXPECT_FALSE(state->error);
  EXPECT_EQ(state->sourceAssignment.cell_id, "cell_alpha");
  ASSERT_TRUE(supervisor->installed);
  EXPECT_EQ(supervisor->installed->migrationMode, "target");
  // The secrets stored under the Cell belong to the public key in the record.
  const auto& secrets = supervisor->secrets.at("cell_alpha");
  // The stored private key has ten characters in front of its base64url seed. Deriving the public
  // key from that seed shows that the secret and the record hold two halves of one pair.
  const auto seed = crypto::base64url_decode(secrets.identityPrivateKey.substr(10)).value();
  EXPECT_EQ(crypto::base64url(crypto::ed25519_public_key(seed).value()), state->cellPublicKey);

  const auto elections = fake.requests("POST", "/me/cell-hosting/elections");
  ASSERT_EQ(elections.size(), 1u);
  // The coordinator has to be given the same management token that is stored for the Cell.
  EXPECT_EQ(json::parse(elections[0].body)["management_token"], secrets.managementToken);
  EXPECT_EQ(elections[0].headers.get("Authorization"), std::string("Bearer ") + kSession);
  const auto ready = fake.requests("POST", "/fleet/hosts/host_abc/cell-status").front();
  // The readiness report is authenticated with the Host key, while the election above used the
  // signed-in session.
  EXPECT_EQ(ready.headers.get("X-Host-Key"), kHostKey);
  EXPECT_EQ(json::parse(ready.body)["proof"], (json{{"migration_id", "mig_1"}, {"nonce", std::string(40, 'n')}}));
}

TEST_F(CellMoveTest, RefusesBeforeTouchingAnything) {
  // Signed out.
  ASSERT_TRUE(coordinator::clear_session(fake.base_url()));
  EXPECT_EQ(cell_setup::start().error(), "Sign in before choosing this Host as your Customer Cell");
  // An empty request list shows that the missing session is noticed before anything is sent.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "cells" / "setup.json"));
  ASSERT_TRUE(coordinator::save_session(fake.base_url(), kSession));

  // A discovery that does not verify: no identity, no secret, no record.
  auto d = signed_document(sample_assignment(), signer);
  // Changing a field after signing leaves a well-formed document whose signature no longer matches
  // its content.
  d.assignment.customer_id = 43;
  fake.on("GET", "/v1/cells/discovery", json_reply(200, cell_contract::to_json(d).dump()));
  EXPECT_EQ(cell_setup::start().error(), "reject Customer Cell discovery: invalid_cell_signature");
  EXPECT_TRUE(supervisor->secrets.empty());
  EXPECT_FALSE(stored());

  // A record of another enrollment stays as it is.
  cell_setup::CellSetupState other{.phase = "elected", .hostId = "host_other", .sourceAssignment = sample_assignment()};
  ASSERT_TRUE(cell_setup::save_state(other));
  EXPECT_EQ(cell_setup::start().error(), "Customer Cell setup belongs to another Host enrollment");
  // Comparing the whole record also shows that this refusal isn't written into its error field,
  // unlike a failure during the host's own move.
  EXPECT_EQ(stored(), other);
}

TEST_F(CellMoveTest, AFailedTransferIsRecordedAndTheNextRunCancelsTheOpenElection) {
  // Fails the move after its election was accepted, so the record already names mig_1 and the
  // coordinator side is still open.
  fake.on("POST", "/me/cell-hosting/elections/mig_1/transfer", json_reply(500, "storage down"));
  auto first = cell_setup::start();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Customer Cell transfer returned 500 Internal Server Error: storage down");
  auto state = stored();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, "base_transfer");
  EXPECT_EQ(state->error, first.error());
  // The status reads the same message back, so the reason for the failure outlives the call that
  // returned it.
  EXPECT_EQ(cell_setup::current_status()->detail, first.error());
  // Kept to show that the retry goes on with the same key pairs instead of making new ones.
  const auto keys = std::pair{state->cellPublicKey, state->migrationPublicKey};

  // The coordinator still holds the first election open; cancelled with 404 counts as done.
  fake.on("POST", "/me/cell-hosting/elections",
          std::vector<fakes::Reply>{json_reply(409, R"({"code":"host_has_another_cell_election"})"),
                                    json_reply(200, election_json("mig_2").dump())});
  fake.on("DELETE", "/me/cell-hosting/elections/mig_1", json_reply(404, ""));
  on_election("mig_2");
  // Starts the count of progress reads over, so the new election's first read is answered as a
  // first read.
  reads = 0;
  auto second = cell_setup::start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["phase"], "recovery_hold");
  EXPECT_EQ((*second)["migrationId"], "mig_2");
  state = stored();
  EXPECT_EQ(std::pair(state->cellPublicKey, state->migrationPublicKey), keys);
  const auto deleted = fake.requests("DELETE", "/me/cell-hosting/elections/mig_1");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].headers.get("Content-Length"), "0");
  const auto calls = supervisor->calls_made();
  // The reset names the generation the cancelled election was to create: the source runs 7, so the
  // target is 8.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reset_cancelled_target cell_alpha 8"), calls.end());
}

TEST_F(CellMoveTest, AnElectionThisHostRefusedIsCancelledOnTheNextRun) {
  // Misbound: the coordinator names the source generation, not the next one.
  auto misbound = election_json("mig_bad");
  // The source is at generation 7, so a valid election has to name 8. Naming 7 again makes the
  // answer misbound.
  misbound["target"]["generation"] = 7;
  fake.on("POST", "/me/cell-hosting/elections", json_reply(200, misbound.dump()));
  EXPECT_EQ(cell_setup::start().error(), "Global returned a misbound Customer Cell election");
  auto state = stored();
  ASSERT_TRUE(state);
  // The phase stays at the step before the election, because the answer was refused.
  EXPECT_EQ(state->phase, "runtime_installed");
  // The id is kept although the election was refused. Without it the next run couldn't tell which
  // election to cancel.
  EXPECT_EQ(state->migrationId, "mig_bad");

  // The replies are used in turn: the first attempt meets the open election, and the attempt after
  // the cancellation gets a new one.
  fake.on("POST", "/me/cell-hosting/elections",
          std::vector<fakes::Reply>{json_reply(409, R"({"code":"host_has_another_cell_election"})"),
                                    json_reply(200, election_json("mig_1").dump())});
  fake.on("DELETE", "/me/cell-hosting/elections/mig_bad", json_reply(204, ""));
  auto again = cell_setup::start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fake.requests("DELETE", "/me/cell-hosting/elections/mig_bad").size(), 1u);
}

// The supervisor's own reset of a cancelled target: with no supervisor configured yet (the first
// run failed before installing one) there is nothing to reset, and the move goes on.
class RealReset : public FakeSupervisor {
 public:
  // The fake runs first so that the call is recorded, then the live reset decides the result. A
  // failure of the fake is returned at once.
  Status reset_cancelled_target(const std::string& cell_id, std::uint64_t generation) override {
    if (auto s = FakeSupervisor::reset_cancelled_target(cell_id, generation); !s) return s;
    return supervisor_port::Live().reset_cancelled_target(cell_id, generation);
  }
};

TEST_F(CellMoveTest, AStaleElectionWithoutSupervisorConfigurationIsCancelledAndTheMoveGoesOn) {
  auto real = std::make_shared<RealReset>();
  supervisor_port::Scoped with_real_reset{real};
  fake.on("POST", "/me/cell-hosting/elections/mig_1/transfer", json_reply(500, "storage down"));
  ASSERT_FALSE(cell_setup::start());
  // Makes sure the case is the intended one: the live reset must find no supervisor configuration
  // on the second run.
  ASSERT_FALSE(std::filesystem::exists(home() / ".quorl" / "cells" / "supervisor.json"));

  fake.on("POST", "/me/cell-hosting/elections",
          std::vector<fakes::Reply>{json_reply(409, R"({"code":"host_has_another_cell_election"})"),
                                    json_reply(200, election_json("mig_2").dump())});
  fake.on("DELETE", "/me/cell-hosting/elections/mig_1", json_reply(204, ""));
  on_election("mig_2");
  reads = 0;
  auto second = cell_setup::start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["phase"], "recovery_hold");
  EXPECT_EQ(fake.requests("DELETE", "/me/cell-hosting/elections/mig_1").size(), 1u);
  // The calls are read from `real`, since it stands in for the fixture's own supervisor during
  // this test.
  const auto calls = real->calls_made();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reset_cancelled_target cell_alpha 8"), calls.end());
}

TEST_F(CellMoveTest, AStaleElectionWithoutAnIdEndsWithItsMessage) {
  fake.on("POST", "/me/cell-hosting/elections", json_reply(409, R"({"code":"host_has_another_cell_election"})"));
  auto answer = cell_setup::start();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            R"(Customer Cell election returned 409 Conflict: {"code":"host_has_another_cell_election"})");
  // No earlier run left an election id in the record, so there is nothing to cancel and the
  // conflict is returned as the error.
  EXPECT_TRUE(fake.requests("DELETE", "/me/cell-hosting/elections/mig_1").empty());
}

TEST_F(CellMoveTest, CutoverEndsAtItsDeadlineOrWithoutACommit) {
  fake.on("POST", "/me/cell-hosting/elections/mig_1/advance", [this](const fakes::RecordedRequest&) {
    clock.advance(std::chrono::seconds(99));  // with the 1 s wait, 100 s per round
    return json_reply(200, progress("prepare_drain"));
  });
  EXPECT_EQ(cell_setup::start().error(), "managed source did not drain before the cutover deadline");
  // Counted from the first request, the rounds begin at 0, 100, 200 and so on up to 900 s. The
  // tenth is over at 1000 s and no eleventh is sent.
  EXPECT_EQ(fake.requests("POST", "/me/cell-hosting/elections/mig_1/advance").size(), 10u);
  EXPECT_EQ(stored()->phase, "cutting_over");

  // Drained, but the coordinator never commits the new generation.
  fake.on("POST", "/me/cell-hosting/elections",
          std::vector<fakes::Reply>{json_reply(409, R"({"code":"host_has_another_cell_election"})"),
                                    json_reply(200, election_json("mig_1").dump())});
  fake.on("DELETE", "/me/cell-hosting/elections/mig_1", json_reply(204, ""));
  fake.on("POST", "/me/cell-hosting/elections/mig_1/advance", [](const fakes::RecordedRequest& r) {
    // The request itself says which half of the cutover is running: false while the source drains,
    // true once the target is active. Answering "drain" lets the first half finish, and the
    // constant "cutover" keeps the second from seeing a commit.
    const bool active = nlohmann::json::parse(r.body)["target_active"];
    return json_reply(200, progress(active ? "cutover" : "drain"));
  });
  reads = 0;
  EXPECT_EQ(cell_setup::start().error(), "Customer Cell generation did not commit");
  EXPECT_EQ(stored()->phase, "cutting_over");
}

TEST_F(CellMoveTest, AManagedRecordStartsAfresh) {
  ASSERT_TRUE(cell_setup::start());
  auto state = stored();
  // Turns the finished record into one whose Cell has gone back to the managed service.
  state->phase = "managed";
  const auto old_key = state->cellPublicKey;
  ASSERT_TRUE(cell_setup::save_state(*state));
  // Both counters were used up by the first move. Left as they are, the second would be answered
  // as if it had already passed its first steps.
  commits = 0;
  reads = 0;
  auto again = cell_setup::start();
  ASSERT_TRUE(again) << again.error();
  // A managed record isn't resumed: the new move makes a new identity, where a retry after a
  // failure keeps the old one.
  EXPECT_NE(stored()->cellPublicKey, old_key);
  // One discovery for each of the two moves, so the second doesn't rely on the assignment stored
  // by the first.
  EXPECT_EQ(fake.requests("GET", "/v1/cells/discovery").size(), 2u);
}

class CellMoveBudgetTest : public CellMoveTest {
 protected:
  // Each request takes just under its limit before `reply` answers it.
  fakes::Handler slowly(fakes::Handler reply) {
    // `reply` is captured by copy because the handler runs long after this function has returned.
    return [this, reply](const fakes::RecordedRequest& r) {
      clock.advance(cell_setup::kRequestLimit - 1s);
      return reply(r);
    };
  }
  fakes::Handler slowly(fakes::Reply reply) {
    return slowly([reply](const fakes::RecordedRequest&) { return reply; });
  }
  // Whether a loop that began at `start` with `window` would ask once more after this answer.
  bool another_try_fits(std::chrono::steady_clock::time_point start, std::chrono::seconds window) {
    // The comparison is strict: an answer that arrives exactly at the end of the window counts as
    // the last one.
    return clock.steady_now() < start + window;
  }
};

TEST_F(CellMoveBudgetTest, EveryStepAtItsLongestWaitStillCompletes) {
  auto slow = std::make_shared<SlowSupervisor>();
  supervisor_port::Scoped with_slow{slow};
  using Time = std::chrono::steady_clock::time_point;
  const Time started = clock.steady_now();
  // Each loop hears "not yet" for as long as it would ask again, and is answered by the request
  // begun just before its window ends.
  std::optional<Time> election_start, pass_start, drain_start;
  int passes = 0;
  fake.on("GET", "/v1/cells/discovery",
          slowly(json_reply(200, cell_contract::to_json(signed_document(sample_assignment(), signer)).dump())));
  fake.on("POST", "/me/cell-hosting/elections", [&](const fakes::RecordedRequest&) {
    // The window is measured from the start of the first request, so the time is taken before the
    // clock moves and only once.
    if (!election_start) election_start = clock.steady_now();
    clock.advance(cell_setup::kRequestLimit - 1s);
    if (another_try_fits(*election_start, cell_setup::kElectionWindow))
      return json_reply(503, R"({"code":"cell_host_update_required"})");
    return json_reply(200, election_json("mig_1").dump());
  });
  const std::string path = "/me/cell-hosting/elections/mig_1";
  // Each transfer opens a new pass. Clearing pass_start makes the next progress read begin a
  // window of its own instead of using up the previous pass's.
  fake.on("POST", path + "/transfer", slowly([&](const fakes::RecordedRequest&) {
            ++passes;
            pass_start.reset();
            return json_reply(202, "{}");
          }));
  fake.on("GET", path, [&](const fakes::RecordedRequest&) {
    if (!pass_start) pass_start = clock.steady_now();
    clock.advance(cell_setup::kRequestLimit - 1s);
    if (another_try_fits(*pass_start, cell_setup::kProgressWindow)) return json_reply(200, progress("copying"));
    // After the window, the first pass is answered with the base import and the later one with
    // parity, which is what lets each loop end.
    return json_reply(200, progress(passes == 1 ? "base_import" : "parity_check"));
  });
  fake.on("POST", path + "/advance", [&](const fakes::RecordedRequest& r) {
    const bool active = json::parse(r.body)["target_active"];
    // Only requests with an inactive target belong to the drain, so only they may start its
    // window.
    if (!active && !drain_start) drain_start = clock.steady_now();
    clock.advance(cell_setup::kRequestLimit - 1s);
    // Requests for the active target are answered before the window check, which concerns the
    // drain alone. The first gets "reconnect", the next "recovery_hold".
    if (active) return json_reply(200, progress(commits++ == 0 ? "reconnect" : "recovery_hold"));
    if (another_try_fits(*drain_start, cell_setup::kCutoverWindow)) return json_reply(200, progress("prepare_drain"));
    return json_reply(200, progress("drain"));
  });
  fake.on("POST", "/fleet/hosts/host_abc/cell-status", slowly(json_reply(204, "")));

  auto answer = cell_setup::start();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "recovery_hold");
  const auto took = clock.steady_now() - started;
  // The lower bound proves that the waits really were stretched. Without it, a run that skipped
  // them would also meet the upper limit.
  EXPECT_GE(took, cell_setup::kElectionWindow + 2 * cell_setup::kProgressWindow + cell_setup::kCutoverWindow +
                      3 * cell_supervisor::kConvergence);
  // The limit for the whole move has to leave room for these step windows together, so lengthening
  // one of them may call for a larger kStartLimit.
  EXPECT_LE(took, cell_setup::kStartLimit);
}

// A supervisor whose restart hangs far past its convergence.
class StalledRestart : public FakeSupervisor {
 public:
  Result<nlohmann::ordered_json> restart_and_wait() override {
    // Sleeping for the whole start limit uses up the budget however little time the earlier steps
    // took. The restart then returns the fake's usual result, so the timeout surfaces in the step
    // after it.
    clocks::current().sleep_for(cell_setup::kStartLimit);
    return FakeSupervisor::restart_and_wait();
  }
};

TEST_F(CellMoveBudgetTest, AMoveWhoseBudgetRunsOutFailsSayingSoAndKeepsItsRecord) {
  auto stalled = std::make_shared<StalledRestart>();
  supervisor_port::Scoped with_stalled{stalled};
  const auto answer = cell_setup::start();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            fmt::format("report Customer Cell readiness: timed out after {} s", cell_setup::kStartLimit.count()));
  const auto state = stored();
  ASSERT_TRUE(state);
  // The first restart belongs to the base transfer, so the record still shows that phase.
  EXPECT_EQ(state->phase, "base_transfer");
  // The election id has to survive the timeout, as a later run needs it to cancel the election
  // left open.
  EXPECT_EQ(state->migrationId, "mig_1");
  EXPECT_EQ(state->error, answer.error());
}

}  // namespace
