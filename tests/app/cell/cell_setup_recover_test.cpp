/*
 * Runs cell_backup::recover_hosted from start to finish against two fake HTTP servers and a fake
 * supervisor. In a successful run, `fake` answers the election with a download address and serves
 * the ciphertext, the restore posts those bytes to `cell` on the supervisor's management port, and
 * the advance calls carry the migration to recovery_hold. The saved setup state links one attempt
 * to the next, so the tests read its phase, error and keys after a failure as well as the returned
 * answer. Waits are made by moving a fake clock, which lets hours pass in an instant.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/cell/cell_backup.h"
#include "common/crypto.h"
#include "tests/app/cell/hosting_fixture.h"

namespace {

using namespace cell_test;
using nlohmann::json;

// Exactly 32 characters must follow the prefix; the argument test below shows 31 and 33 being
// refused.
const std::string kBackupId = "cellbackup_" + std::string(32, 'x');

class RecoveryTest : public HostingTest {
 protected:
  RecoveryTest() {
    // The restore is sent to whatever port the supervisor reports, so this line is what makes it
    // arrive at `cell`, where the tests can read its headers and body.
    supervisor->management_port = static_cast<std::uint16_t>(cell.port());
    recoveries_answer("mig_r1");
    fake.serve_bytes("/download/bk", ciphertext);
    cell.on("POST", "/v1/cell/management/backups/restore", fakes::Reply{.status = 200});
  }
  // Prepares both halves of an election under one id: the answer that names the migration and the
  // advance path built from that id. An empty download means the ciphertext served by `fake`.
  // Calling it again with a new id is how a test offers a second election.
  void recoveries_answer(const std::string& id, std::string download = {}) {
    auto answer = election_json(id);
    answer["downloadUrl"] = download.empty() ? fake.base_url() + "/download/bk" : download;
    fake.on("POST", "/me/cell-hosting/recoveries", json_reply(200, answer.dump()));
    // The order matters: the first advance has to answer reconnect and a later one recovery_hold.
    // CommitAndCertification shows that a hold straight away counts as no commit, and reconnect
    // without end as no certification.
    fake.on(
        "POST", "/me/cell-hosting/recoveries/" + id + "/advance",
        std::vector<fakes::Reply>{json_reply(200, progress("reconnect")), json_reply(200, progress("recovery_hold"))});
    on_election(id);
  }
  // Takes the code first and the id second, the reverse of recover_hosted, so that the id can
  // default. The answer passes through text so that the tests compare plain json values.
  Result<json> recover(const std::string& code, const std::string& id = kBackupId) {
    auto answer = cell_backup::recover_hosted(id, code);
    if (!answer) return fail(answer.error());
    return json::parse(answer->dump());
  }

  fakes::FakeCoordinator cell{{.tls = false}};
  // Must stay above `code`, which is computed from it, since members are initialized in the order
  // they are declared.
  const std::string key = std::string(32, '\x42');
  const std::string code = "VANTOR1-" + crypto::base64url(key);
  // 3 << 20 is 3,145,728 bytes, and the tail makes 3,145,732. That is well past the 1 << 20 bytes
  // after which a later test cuts the download, so the cut falls inside the body.
  const std::string ciphertext = std::string(3 << 20, 'e') + "tail";
};

TEST_F(RecoveryTest, RestoresTheBackupIntoTheLocalCellAndHolds) {
  auto answer = recover(code);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "recovery_hold");
  EXPECT_EQ((*answer)["detail"], "");
  EXPECT_EQ((*answer)["migrationId"], "mig_r1");
  // Ready before the restore, ready again after it, then active.
  EXPECT_EQ(seen_phases, (std::vector<std::string>{"recovery_elected", "restoring_backup", "restoring_backup"}));
  // The supervisor keeps the key without the VANTOR1- prefix, in the same encoding that the
  // restore request carries below.
  EXPECT_EQ(supervisor->secrets.at("cell_alpha").backupRootKey, crypto::base64url(key));

  const auto prepare = json::parse(fake.requests("POST", "/me/cell-hosting/recoveries").at(0).body);
  EXPECT_EQ(prepare["recovery_backup_id"], kBackupId);
  EXPECT_EQ(prepare["bind_port"], 19466);
  // Pins the number of members, so a field added to or dropped from the request fails here even if
  // no other line names it.
  EXPECT_EQ(prepare.size(), 11u);
  const auto restore = cell.requests("POST", "/v1/cell/management/backups/restore").at(0);
  EXPECT_EQ(restore.headers.get("X-Vantor-Recovery-Key"), crypto::base64url(key));
  EXPECT_EQ(restore.headers.get("Authorization"), "Bearer management-token");
  EXPECT_EQ(restore.headers.get("Content-Type"), "application/vnd.vantor.cell-backup-v1");
  // Comparing digests keeps a failure message to two short strings instead of two bodies of 3 MiB.
  EXPECT_EQ(crypto::sha256_hex(restore.body), crypto::sha256_hex(ciphertext));
  // The download carried no credentials.
  const auto download = fake.requests("GET", "/download/bk").at(0);
  EXPECT_FALSE(download.headers.contains("Authorization"));
}

// The order of the checks is fixed too: a bad id together with a bad code reports the id. The
// code's prefix is case-sensitive, and neither refusal sends a request or writes a state.
TEST_F(RecoveryTest, ArgumentsAreCheckedBeforeAnythingElse) {
  // One character short, one too long, the right length without the underscore, and a string
  // shorter than the prefix itself.
  for (const std::string& id : {"cellbackup_" + std::string(31, 'x'), "cellbackup_" + std::string(33, 'x'),
                                "cellbackupx" + std::string(32, 'x'), std::string("cell")}) {
    EXPECT_EQ(recover("not a code", id).error(), "Hosted Cell recovery backup ID is invalid") << id;
  }
  EXPECT_EQ(recover("vantor1-abc").error(), "Recovery code must start with VANTOR1-");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(stored());
}

// Once an attempt has failed partway, its record accepts only the code it began with. The same
// code starts over under a new migration but keeps the Cell's key.
TEST_F(RecoveryTest, AnInProgressRecoveryKeepsItsCode) {
  fake.on("GET", "/download/bk", fakes::Reply{.status = 404});
  EXPECT_EQ(recover(code).error(), "Encrypted Cell backup download returned 404 Not Found");
  auto state = stored();
  EXPECT_EQ(state->phase, "restoring_backup");
  EXPECT_EQ(state->error, "Encrypted Cell backup download returned 404 Not Found");

  const std::string other = "VANTOR1-" + crypto::base64url(std::string(32, '\x43'));
  EXPECT_EQ(recover(other).error(), "This in-progress Cell setup uses another recovery code");
  // The whole record is compared, so the refusal must not replace the earlier download error with
  // its own.
  EXPECT_EQ(stored(), state);

  // Mended, the same code runs the recovery again from its first step with a new election.
  fake.serve_bytes("/download/bk", ciphertext);
  recoveries_answer("mig_r2");
  commits = 0;
  auto answer = recover(code);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["migrationId"], "mig_r2");
  EXPECT_EQ(stored()->cellPublicKey, state->cellPublicKey);
}

TEST_F(RecoveryTest, TheElectionIsRetriedForTwoMinutesWhileTheHostIsOffline) {
  fake.on("POST", "/me/cell-hosting/recoveries", json_reply(409, R"({"code":"cell_host_offline"})"));
  const auto answer = recover(code);
  EXPECT_EQ(answer.error(),
            R"(Customer Cell recovery preparation returned 409 Conflict: {"code":"cell_host_offline"})");
  // Sixty requests in two minutes means the pauses average two seconds at most.
  EXPECT_GE(fake.requests("POST", "/me/cell-hosting/recoveries").size(), 60u);
  // No election was won, so the phase stays at the step before the restore while the last refusal
  // is recorded as the error.
  EXPECT_EQ(stored()->phase, "recovery_runtime_installed");
  EXPECT_EQ(stored()->error, answer.error());
}

// Each request takes just under its limit, the election hears "offline" for as long as it would
// ask again, the supervisor takes its whole convergence, and the backup's bytes flow for an hour:
// the recovery still completes within its budget, which moving bytes do not spend.
TEST_F(RecoveryTest, EveryStepAtItsLongestWaitStillCompletes) {
  auto slow = std::make_shared<SlowSupervisor>();
  // The slow supervisor is a new object, so it needs the port of `cell` that the fixture gave to
  // the one it replaces.
  slow->management_port = supervisor->management_port;
  supervisor_port::Scoped with_slow{slow};
  const auto almost = cell_setup::kRequestLimit - std::chrono::seconds(1);
  // Wraps a fixed reply so that giving it costs almost a full request limit on the fake clock. The
  // inner lambda copies `reply`, because the parameter is gone by the time a request arrives.
  const auto slowly = [this, almost](fakes::Reply reply) {
    return [this, almost, reply](const fakes::RecordedRequest&) {
      clock.advance(almost);
      return reply;
    };
  };
  auto answer = election_json("mig_r1");
  answer["downloadUrl"] = fake.base_url() + "/download/bk";
  std::optional<std::chrono::steady_clock::time_point> election_start;
  fake.on("GET", "/v1/cells/discovery",
          slowly(json_reply(200, cell_contract::to_json(signed_document(sample_assignment(), signer)).dump())));
  fake.on("POST", "/me/cell-hosting/recoveries", [&](const fakes::RecordedRequest&) {
    // The window is counted from the arrival of the first election request, before that request's
    // own delay is added.
    if (!election_start) election_start = clock.steady_now();
    clock.advance(almost);
    // Tested after the delay, so the election is granted by the first answer that leaves at or
    // after the end of the window.
    if (clock.steady_now() < *election_start + cell_setup::kElectionWindow)
      return json_reply(409, R"({"code":"cell_host_offline"})");
    return json_reply(200, answer.dump());
  });
  fake.on(
      "POST", "/me/cell-hosting/recoveries/mig_r1/advance",
      std::vector<fakes::Reply>{json_reply(200, progress("reconnect")), json_reply(200, progress("recovery_hold"))});
  fake.on("POST", "/fleet/hosts/host_abc/cell-status", slowly(json_reply(204, "")));
  cell.on("POST", "/v1/cell/management/backups/restore", [this](const fakes::RecordedRequest&) {
    clock.advance(std::chrono::hours(1));
    return fakes::Reply{.status = 200};
  });
  const auto started = clock.steady_now();
  const auto recovered = recover(code);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ((*recovered)["phase"], "recovery_hold");
  const auto took = clock.steady_now() - started;
  // The lower bound proves that the waits were really spent; without it the test would also pass
  // if the slow parts took no time.
  EXPECT_GE(took, cell_setup::kElectionWindow + 3 * cell_supervisor::kConvergence + std::chrono::hours(1));
  EXPECT_LE(took, cell_setup::kRecoverLimit + std::chrono::hours(1));
}

// Plain HTTP is refused even for a loopback address, and text that is no URL has an error of its
// own. Both are found before the phase moves to restoring_backup.
TEST_F(RecoveryTest, DownloadAddressAndStream) {
  recoveries_answer("mig_r1", "http://127.0.0.1:1/download");
  EXPECT_EQ(recover(code).error(), "Customer Cell recovery download must use HTTPS");
  EXPECT_EQ(stored()->phase, "recovery_runtime_installed");
  recoveries_answer("mig_r1", "no url");
  EXPECT_EQ(recover(code).error(), "Global returned an invalid Cell recovery URL");

  recoveries_answer("mig_r1");
  fake.serve_bytes("/download/bk", ciphertext, fakes::Reply{.cut_after = 1 << 20});
  const auto broken = recover(code);
  ASSERT_FALSE(broken);
  // A body that breaks off midway is reported as a failure of the restore, unlike the 404 above,
  // which is reported as a failed download.
  EXPECT_TRUE(broken.error().starts_with("restore encrypted Customer Cell backup: ")) << broken.error();
  EXPECT_EQ(stored()->phase, "restoring_backup");
}

// The status report to the coordinator comes after the install and before the restore, so its
// handler is the place to swap the generation between the two.
TEST_F(RecoveryTest, ARestoreGoesOnlyToTheElectedTarget) {
  // Something replaced the supervisor's configuration after the install.
  fake.on("POST", "/fleet/hosts/host_abc/cell-status", [this](const fakes::RecordedRequest&) {
    std::lock_guard lock(supervisor->mutex);
    if (supervisor->management) supervisor->management->generation = 99;
    return json_reply(204, "");
  });
  EXPECT_EQ(recover(code).error(), "Local recovery target no longer matches Global");
  // Not one request reached the Cell, so neither the recovery key nor the backup went to the wrong
  // target.
  EXPECT_TRUE(cell.requests().empty());
}

TEST_F(RecoveryTest, AfterAPurgeTheRecoveryStartsAfresh) {
  cell_setup::CellSetupState purged{.phase = "managed",
                                    .hostId = kHostId,
                                    .sourceAssignment = sample_assignment(),
                                    .cellPublicKey = "old",
                                    .migrationPublicKey = "old"};
  ASSERT_TRUE(cell_setup::save_state(purged));
  auto answer = recover(code);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "recovery_hold");
  // Phase managed marks the old record as finished, so new keys are made instead of the stored
  // ones being used again, as they are for an attempt in progress.
  EXPECT_NE(stored()->cellPublicKey, "old");

  // A record of another enrollment stays as it is, purged or not.
  purged.hostId = "host_other";
  ASSERT_TRUE(cell_setup::save_state(purged));
  EXPECT_EQ(recover(code).error(), "Customer Cell recovery belongs to another Host enrollment");
  EXPECT_EQ(stored(), purged);
}

// A single reply answers each advance alike, which holds the migration at one stage. The second
// recovery can follow the first because it uses the same code.
TEST_F(RecoveryTest, CommitAndCertification) {
  fake.on("POST", "/me/cell-hosting/recoveries/mig_r1/advance", json_reply(200, progress("recovery_hold")));
  EXPECT_EQ(recover(code).error(), "Recovered Customer Cell generation did not commit");
  fake.on("POST", "/me/cell-hosting/recoveries/mig_r1/advance", json_reply(200, progress("reconnect")));
  EXPECT_EQ(recover(code).error(), "Recovered Customer Cell did not certify");
  EXPECT_EQ(stored()->phase, "restoring_backup");
}

}  // namespace
