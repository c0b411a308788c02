// Customer Cell protection through the real hosting flows, on a Cell hosted in a temporary HOME
// against the fake coordinator and a scripted supervisor: what each phase does, in which order,
// and that every refusal comes before any event.
#include <gtest/gtest.h>

#include <functional>

#include "app/cell/cell_backup.h"
#include "app/platform/fake/recording_shell.h"
#include "app/uninstall/factory_uninstall_cell.h"
#include "tests/app/cell/hosting_fixture.h"
#include "tests/app/uninstall/hosted_cell.h"

namespace {

using Lines = std::vector<std::string>;

// Each progress constant is one "stage: detail" string, the form stages() builds, so a single
// comparison covers both fields. The detail text must match character for character, including the
// closing ellipsis.
const std::string kBackingUp = "backing_up_cell: Creating and verifying an encrypted hosted Customer Cell backup\u2026";
const std::string kMoving = "moving_cell: Moving the active Customer Cell back to managed hosting\u2026";
const std::string kResuming = "moving_cell: Resuming the Customer Cell move to managed hosting\u2026";
const std::string kPurging = "purging_cell: Removing the drained local Customer Cell recovery copy\u2026";
const std::string kReturnPath = "/me/cell-hosting/managed";
// The stored migration id is "ret/1". Its slash is sent as %2F, so the id stays one path segment
// instead of splitting the route.
const std::string kAdvancePath = "/me/cell-hosting/managed/ret%2F1/advance";

class CellProtection : public cell_test::HostingTest {
 public:
  // The cases below script the peers themselves.
  using cell_test::HostingTest::fake;
  using cell_test::HostingTest::supervisor;

  // Members are built before this body runs, so the cell's port is already known here.
  CellProtection() {
    // The hosted Cell's management endpoint listens here.
    supervisor->management_port = static_cast<std::uint16_t>(cell.port());
    factory_uninstall_test::answer_protection(fake, cell);
  }

  // A Cell hosted here after a move, then left in `phase`.
  void host_in(const std::string& phase) {
    // A failed ASSERT leaves only this helper, not the calling test. The test then goes on with a
    // half-built state, so look for the first failure when several are reported.
    ASSERT_TRUE(cell_setup::start());
    auto state = stored().value();
    state.phase = phase;
    state.migrationId = "ret/1";
    ASSERT_TRUE(cell_setup::save_state(state));
    // Drops whatever the supervisor recorded while the Cell was being hosted, so a case's expected
    // calls hold protection's own steps only.
    supervisor->calls.clear();
  }
  // Passing nullopt keeps the "verified" state and the id but leaves out the time, which is the
  // one difference the refused move depends on.
  void backup_verified_at(std::optional<std::uint64_t> when) {
    ASSERT_TRUE(
        cell_backup::save_status({.configured = true, .state = "verified", .backupId = "bk_1", .verifiedAt = when}));
  }
  Status protect() { return factory_uninstall::protect_customer_cell(app); }
  // Gives nullopt both when no Cell is hosted and when the stored state can't be read, so
  // NoCellHostedHere and StatusUnreadable expect the same value for different reasons.
  std::optional<std::string> phase() {
    const auto state = stored();
    return state ? std::optional(state->phase) : std::nullopt;
  }
  Lines stages() const {
    Lines out;
    for (const auto& [name, payload] : app.events()) {
      EXPECT_EQ(name, "factory-uninstall://progress");
      out.push_back(payload["stage"].get<std::string>() + ": " + payload["detail"].get<std::string>());
    }
    return out;
  }

  // Stands in for the hosted Cell's own endpoint, apart from the coordinator in `fake`. The
  // requests it receives are what a case counts as exports.
  fakes::FakeCoordinator cell{{.tls = false}};
  platform::shell::RecordingShell app;
};

const Lines kPurge = {"purge_drained_source cell_alpha"};
const Lines kMoveAndPurge = {"refresh_if_outdated", "purge_drained_source cell_alpha"};
// The backup's export reaches the Cell through the supervisor first.
const Lines kBackupMoveAndPurge = {"management_send", "refresh_if_outdated", "purge_drained_source cell_alpha"};

// One case: the Cell as a test leaves it, what protection then ends in (an empty error: success),
// and the steps on the way.
struct Case {
  std::string name;
  std::function<void(CellProtection&)> set_up;
  std::string error;
  // The stored phase after protection returns. For a refusal it shows how far the saved state had
  // moved before the failure.
  std::optional<std::string> ends_in;
  Lines events;
  Lines supervisor;
  // Compared with the total number of requests at the Cell, so an extra request of another kind
  // would fail the case too.
  std::size_t exports = 0;
  std::size_t returns = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name. Without it, a
// failure would show the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CellProtectionCase : public CellProtection, public ::testing::WithParamInterface<Case> {};

TEST_P(CellProtectionCase, RunsItsStepsInOrderAndStopsWhereTheyFail) {
  const Case& c = GetParam();
  c.set_up(*this);
  const auto result = protect();
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    // ASSERT rather than EXPECT: the next line reads error(), which only means something on a
    // failed result.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // These checks run for successes and refusals alike, so a refusal must also leave the expected
  // phase, events and calls behind it.
  EXPECT_EQ(phase(), c.ends_in);
  EXPECT_EQ(stages(), c.events);
  EXPECT_EQ(supervisor->calls_made(), c.supervisor);
  EXPECT_EQ(cell.requests().size(), c.exports);
  EXPECT_EQ(fake.requests("POST", kReturnPath).size(), c.returns);
}

// The rows copy the string constants above while the program starts. Initialisation follows the
// order within a file, so the table must stay below those constants.
const Case kPhases[] = {
    {"NoCellHostedHere", [](CellProtection&) {}, "", std::nullopt, {}, {}},
    {"Managed", [](CellProtection& t) { t.host_in("managed"); }, "", "managed", {}, {}},
    {"NotConfigured", [](CellProtection& t) { t.host_in("not_configured"); }, "", "not_configured", {}, {}},
    {"RecoveryHold",
     [](CellProtection& t) { t.host_in("recovery_hold"); },
     "",
     "managed",
     {kBackingUp, kMoving, kPurging},
     kBackupMoveAndPurge,
     1,
     1},
    {"MoveWithAVerifiedBackup",
     [](CellProtection& t) {
       // With a dated backup on record the move resumes from it: no export is made, but the return
       // is still requested once.
       t.host_in("moving_to_managed");
       t.backup_verified_at(cell_test::kNow - 60);
     },
     "",
     "managed",
     {kResuming, kPurging},
     kMoveAndPurge,
     0,
     1},
    {"ManagedRecoveryHold",
     [](CellProtection& t) { t.host_in("managed_recovery_hold"); },
     "",
     "managed",
     {kPurging},
     kPurge,
     0,
     0},
};

// The events and supervisor calls of a row show where protection stopped. The first three rows
// stop before any stage is announced, the later ones after the last stage they list.
const Case kRefusals[] = {
    {"StatusUnreadable",
     [](CellProtection& t) {
       t.host_in("recovery_hold");
       // One added group-read bit makes the file no longer private. phase() reads the same file
       // and fails as well, hence the nullopt below.
       std::filesystem::permissions(cell_setup::setup_path().value(), std::filesystem::perms::group_read,
                                    std::filesystem::perm_options::add);
     },
     "Customer Cell setup state is not a private regular file",
     std::nullopt,
     {},
     {}},
    {"UnknownPhase",
     [](CellProtection& t) { t.host_in("moving_to_host"); },
     "Customer Cell setup is in phase moving_to_host; finish or repair that operation before factory uninstall",
     "moving_to_host",
     {},
     {}},
    // Verified by its state and id, but never given the time it was verified.
    {"MoveWithoutAVerificationTime",
     [](CellProtection& t) {
       t.host_in("moving_to_managed");
       t.backup_verified_at(std::nullopt);
     },
     "The in-progress Cell move has no verified hosted backup; resume it before uninstalling",
     "moving_to_managed",
     {},
     {}},
    {"BackupSignedOut",
     [](CellProtection& t) {
       t.host_in("recovery_hold");
       // The backup stage is announced before the session is found missing, so its event is
       // expected although the supervisor and the Cell are never reached.
       ASSERT_TRUE(coordinator::clear_session(t.fake.base_url()));
     },
     "Sign in before creating a hosted Cell backup",
     "recovery_hold",
     {kBackingUp},
     {}},
    {"ReturnBoundToAnotherCell",
     [](CellProtection& t) {
       t.host_in("recovery_hold");
       // Replaces the usual answer with one naming cell_beta, while the hosted Cell is cell_alpha.
       // The request has gone out by then, so one return is counted, but the phase stays put and
       // nothing is purged.
       t.fake.on("POST", kReturnPath,
                 cell_test::json_reply(
                     200, nlohmann::json{{"migration", cell_test::managed_return("recovery_hold",
                                                                                 {{"source_cell_id", "cell_beta"}})},
                                         {"next", "wait"}}
                              .dump()));
     },
     "Managed Customer Cell return is bound to another Cell",
     "recovery_hold",
     {kBackingUp, kMoving},
     {"management_send", "refresh_if_outdated"},
     1,
     1},
    {"PurgeRefused",
     [](CellProtection& t) {
       t.host_in("managed_recovery_hold");
       // Failures are keyed by the full call text, argument included. The failing call is still
       // recorded, so kPurge is expected here too.
       t.supervisor->failures["purge_drained_source cell_alpha"] = "remove drained Customer Cell: busy";
     },
     "remove drained Customer Cell: busy",
     "managed_recovery_hold",
     {kPurging},
     kPurge},
    {"HoldNotCompleted",
     [](CellProtection& t) {
       t.host_in("recovery_hold");
       // The local purge succeeds, but the coordinator keeps answering recovery_hold. The phase
       // therefore stays at managed_recovery_hold instead of reaching managed.
       t.fake.on("POST", kAdvancePath, cell_test::return_answer("recovery_hold"));
     },
     "Managed Customer Cell recovery hold did not complete",
     "managed_recovery_hold",
     {kBackingUp, kMoving, kPurging},
     kBackupMoveAndPurge,
     1,
     1},
    {"SignedOutBeforeThePurge",
     [](CellProtection& t) {
       t.host_in("managed_recovery_hold");
       // No supervisor call is expected: the session is checked before the local copy is touched.
       ASSERT_TRUE(coordinator::clear_session(t.fake.base_url()));
     },
     "Sign in before removing the local Cell copy",
     "managed_recovery_hold",
     {kPurging},
     {}},
};

// GoogleTest accepts only letters, digits and underscores here, and the names must be unique
// within one instantiation.
const auto kName = [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; };
INSTANTIATE_TEST_SUITE_P(Phases, CellProtectionCase, ::testing::ValuesIn(kPhases), kName);
INSTANTIATE_TEST_SUITE_P(Refusals, CellProtectionCase, ::testing::ValuesIn(kRefusals), kName);

// Leaving the hold completes it at the coordinator, and asks for no second return.
TEST_F(CellProtection, ARecoveryHoldIsCompletedAtTheCoordinator) {
  host_in("managed_recovery_hold");
  ASSERT_TRUE(protect());
  const auto advances = fake.requests("POST", kAdvancePath);
  // ASSERT, because the next line indexes the first request.
  ASSERT_EQ(advances.size(), 1u);
  EXPECT_EQ(advances[0].body, R"({"complete_recovery_hold":true})");
}

}  // namespace
