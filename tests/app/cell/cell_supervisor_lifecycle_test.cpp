// The desktop side of the supervisor's life against the fake launchctl, with a stand-in supervisor
// on the control socket where a test needs one, and the injected clock for the 75 s waits.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/platform/bundle.h"
#include "common/json.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/host_service.h"
#include "tests/support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cell_supervisor::CellSupervisorStatus;
using fakes::HostServiceReply;
using test_support::read_text;
using test_support::write_text;

using clocks::kFakeClockStart;

// Copies the identity fields from the given configuration, so a test gets a mismatched status by
// passing an altered configuration or another revision, and an old one by lowering `at`. The
// default revision is the one the refresh tests treat as current.
CellSupervisorStatus status_for(const cell_supervisor::CellSupervisorConfig& c, bool ready, std::uint64_t at,
                                std::string revision = "2fa97f1") {
  CellSupervisorStatus s;
  s.supervisorRevision = std::move(revision);
  s.state = ready ? "ready" : "starting";
  s.cellId = c.cellId;
  s.customerId = c.customerId;
  s.generation = c.generation;
  s.runtimeRelease = c.runtimeRelease;
  s.coordinatorRevision = c.coordinatorRevision;
  s.ready = ready;
  s.updatedAt = at;
  return s;
}

// Sends a status as a bare HTTP/1.0 answer. There is no Content-Length, so the client knows the
// body is complete only when the connection closes.
HostServiceReply reply(const CellSupervisorStatus& s) {
  return HostServiceReply::raw_bytes("HTTP/1.0 200 OK\r\n\r\n" +
                                     json_text::to_compact(cell_supervisor::status_to_json(s)));
}

// The supervisor's job only sleeps, so that launchd lists it while it lives; the stand-in on the
// control socket answers for it.
class Lifecycle : public cell_test::CellTest {
 protected:
  // Members are built before this body runs, so layout_ already names the path written here. The
  // exec turns the shell into the sleep itself, so the job is one process and ending it leaves no
  // child behind.
  Lifecycle() { fakes::write_executable(home() / "app/quorl-host-app", "#!/bin/sh\nexec sleep 3600\n"); }
  fs::path plist() const { return home() / "Library/LaunchAgents/ai.vantorhq.quorl-cell.plist"; }
  fs::path socket() const { return cells() / "supervisor.sock"; }
  cell_supervisor::CellSupervisorConfig config() const { return cell_test::valid_config(home()); }
  // Counts only exact "bootstrap" verbs, that is, starts of the service. The count runs from the
  // beginning of the test and is never reset, so a later check has to include earlier starts.
  std::size_t bootstraps() const {
    const auto verbs = launchd_.verbs();
    return static_cast<std::size_t>(std::count(verbs.begin(), verbs.end(), "bootstrap"));
  }

  // clock_ must stay declared before scoped_clock_, which takes a reference to it: members are
  // built in this order and destroyed in reverse, so the override ends before the clock it points
  // at.
  clocks::FakeClock clock_;
  clocks::ScopedClock scoped_clock_{clock_};
  fakes::FakeLaunchd launchd_{home() / "launchd"};
  platform::bundle::ScopedLayout layout_{{.executable = home() / "app/quorl-host-app"}};
};

// ---- install -----------------------------------------------------------------------------------

TEST_F(Lifecycle, InstallReturnsTheFirstFreshMatchingReadyStatus) {
  fakes::FakeHostService supervisor(socket());
  const auto c = config();
  auto other = c;
  other.generation = 9;
  // The replies are handed out one per poll, and each of the first three breaks just one
  // condition: age, generation or readiness. The last carries exactly the start time and is
  // accepted, so the lower bound for freshness is inclusive; one less, as in the first, is too
  // old.
  supervisor.on_sequence("GET", "/status",
                         {reply(status_for(c, true, kFakeClockStart - 1)),  // stale
                          reply(status_for(other, true, kFakeClockStart)),  // another generation
                          reply(status_for(c, false, kFakeClockStart)),     // not ready
                          reply(status_for(c, true, kFakeClockStart))});
  auto installed = cell_supervisor::install_supervised(c, cell_test::valid_secrets());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->generation, 3u);
  EXPECT_TRUE(installed->ready);
  // Success also has to leave the configuration and secrets readable as they were passed in, the
  // definition in place and the data folder created.
  EXPECT_EQ(*cell_supervisor::read_config(config_file()), c);
  EXPECT_EQ(*cell_supervisor::read_secrets(c.cellId), cell_test::valid_secrets());
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_TRUE(fs::is_directory(c.dataHome));
}

// The running supervisor leaves its last status behind. For the same Cell, generation and release,
// written in the second the install began, it still is not the new supervisor's: an install whose
// supervisor never comes up fails instead of reporting the old one's Cell as converged.
TEST_F(Lifecycle, InstallDoesNotTakeTheStatusTheOldSupervisorLeft) {
  const auto c = config();
  install(c);
  // The time equals the start of the install and every identity field matches, so comparing fields
  // cannot tell this status from a new one. Nothing listens on the control socket here, so the
  // file is the only place a ready status could come from.
  cell_supervisor::write_status(status_for(c, true, kFakeClockStart));
  const auto installed = cell_supervisor::install_supervised(c, cell_test::valid_secrets());
  ASSERT_FALSE(installed) << "took the old supervisor's status";
  EXPECT_EQ(installed.error(), "Customer Cell supervisor did not converge before the health deadline");
}

// Covers the rollback from both starting points. Nothing answers on the socket in either half, so
// both installs run into the deadline, which passes on the fake clock.
TEST_F(Lifecycle, InstallThatNeverConvergesPutsThePreviousInstallationBack) {
  const auto c = config();
  // First without any earlier installation: all three are gone afterwards, nothing restarted.
  auto failed = cell_supervisor::install_supervised(c, cell_test::valid_secrets());
  EXPECT_EQ(failed.error(), "Customer Cell supervisor did not converge before the health deadline");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(stored_secret());
  EXPECT_FALSE(fs::exists(plist()));
  // The single start belongs to the failed attempt itself. With no earlier definition to return
  // to, the rollback starts nothing.
  EXPECT_EQ(bootstraps(), 1u);

  // Then over an earlier one: its bytes, secret and definition return and it is started again.
  auto earlier = c;
  // Generation 2 against the 3 being installed makes the two configuration files differ, so the
  // byte comparison below can tell a restored file from the new one.
  earlier.generation = 2;
  install(earlier);
  const std::string earlier_definition =
      "<plist><dict><key>Label</key><string>ai.vantorhq.quorl-cell</string>"
      "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>60</string></array></dict></plist>";
  // This definition runs /bin/sleep 60 instead of the app's executable, so the arguments launchd
  // reports reveal which definition is loaded.
  write_text(plist(), earlier_definition);
  const std::string earlier_config = read_text(config_file());
  const auto earlier_secret = stored_secret();
  auto next_secrets = cell_test::valid_secrets();
  // A token unlike the stored one is needed here: with equal secrets, a rollback that forgot the
  // secret would go unnoticed.
  next_secrets.managementToken = std::string(64, 'n');
  failed = cell_supervisor::install_supervised(c, next_secrets);
  EXPECT_EQ(failed.error(), "Customer Cell supervisor did not converge before the health deadline");
  EXPECT_EQ(read_text(config_file()), earlier_config);
  EXPECT_EQ(stored_secret(), earlier_secret);
  EXPECT_EQ(read_text(plist()), earlier_definition);
  // Restoring the file alone is not enough. These arguments come from the loaded job, so they show
  // that the earlier definition was started again and replaced the failed one.
  EXPECT_EQ(launchd_.job_arguments("ai.vantorhq.quorl-cell"), (std::vector<std::string>{"/bin/sleep", "60"}));
  EXPECT_TRUE(launchd_.running("ai.vantorhq.quorl-cell"));
}

TEST_F(Lifecycle, FailedConfigurationWriteKeepsTheKeychainValue) {
  const auto c = config();
  install(c);
  const auto before = stored_secret();
  // A folder where the configuration goes: the write fails.
  fs::remove(config_file());
  // The inner folder keeps the outer one from being empty, so a plain remove cannot clear the way
  // for the write either.
  fs::create_directories(config_file() / "x");
  auto next_secrets = cell_test::valid_secrets();
  next_secrets.managementToken = std::string(64, 'n');
  const auto failed = cell_supervisor::install_supervised(c, next_secrets);
  ASSERT_FALSE(failed);
  // The install was given a different token, so equality means the old secret survived the
  // failure. The zero count after it shows that the failure came before any start of the service.
  EXPECT_EQ(stored_secret(), before);
  EXPECT_EQ(bootstraps(), 0u);

  auto invalid = c;
  invalid.cellId = "bad";
  EXPECT_FALSE(cell_supervisor::install_supervised(invalid, cell_test::valid_secrets()));
  // Other launchctl calls are tolerated for a rejected configuration; only a start would fail this
  // check.
  EXPECT_TRUE(launchd_.calls().empty() || bootstraps() == 0u);
}

// ---- refresh -----------------------------------------------------------------------------------

TEST_F(Lifecycle, RefreshLeavesACurrentSupervisorAlone) {
  // The result has two layers: an error, or a success that may hold no status. With no
  // configuration there is nothing to refresh, which counts as success without a status and
  // without a call to launchctl.
  auto none = cell_supervisor::refresh_if_outdated();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(launchd_.calls().empty());

  const auto c = config();
  install(c);
  {
    // This build's revision, matching, not ready: returned at once.
    fakes::FakeHostService supervisor(socket());
    // The time 5 lies far before the fake clock's start, yet the status is accepted. Freshness
    // matters only after a reinstall; here the revision and identity decide.
    supervisor.on("GET", "/status", reply(status_for(c, false, 5)));
    auto current = cell_supervisor::refresh_if_outdated();
    ASSERT_TRUE(current && *current) << (current ? "none" : current.error());
    EXPECT_FALSE((*current)->ready);
  }
  // No supervisor answering, but a status file that is current.
  fs::remove(socket());
  // With the socket gone, the status file has to serve as the fallback. The empty call list below
  // covers both ways of finding the supervisor current.
  cell_supervisor::write_status(status_for(c, false, 5));
  auto from_file = cell_supervisor::refresh_if_outdated();
  ASSERT_TRUE(from_file && *from_file) << (from_file ? "none" : from_file.error());
  EXPECT_TRUE(launchd_.calls().empty());
}

TEST_F(Lifecycle, RefreshReinstallsAnotherRevisionAndTakesOnlyAFresherStatus) {
  const auto c = config();
  install(c);
  fakes::FakeHostService supervisor(socket());
  // The first reply has the right identity but revision 0000000, which triggers the reinstall. The
  // second has the right revision but is one older than the start, so it is passed over, and the
  // third ends the wait.
  supervisor.on_sequence("GET", "/status",
                         {reply(status_for(c, true, kFakeClockStart, "0000000")),
                          reply(status_for(c, true, kFakeClockStart - 1)),  // older than the start
                          reply(status_for(c, true, kFakeClockStart))});
  auto refreshed = cell_supervisor::refresh_if_outdated();
  ASSERT_TRUE(refreshed && *refreshed) << (refreshed ? "none" : refreshed.error());
  EXPECT_EQ((*refreshed)->updatedAt, kFakeClockStart);
  EXPECT_EQ(bootstraps(), 1u);

  // From here every poll reports the old revision, so the refresh starts the service again and
  // waits until the deadline. Unlike a failed install, a failed refresh does not take its
  // definition away.
  supervisor.on("GET", "/status", reply(status_for(c, true, kFakeClockStart, "0000000")));
  EXPECT_EQ(cell_supervisor::refresh_if_outdated().error(),
            "Customer Cell supervisor update did not converge before the health deadline");
  EXPECT_TRUE(fs::exists(plist())) << "the new LaunchAgent stays";
}

// ---- readiness proof refusals, management access --------------------------------------------------

TEST_F(Lifecycle, ReadyProofNeedsAMatchingReadyStatus) {
  const auto c = config();
  install(c);
  EXPECT_EQ(cell_supervisor::ready_proof("m", "n").error(), "Customer Cell supervisor status is unavailable");
  cell_supervisor::write_status(status_for(c, false, 5));
  EXPECT_EQ(cell_supervisor::ready_proof("m", "n").error(), "Customer Cell has not converged on its elected runtime");
  auto other = c;
  other.runtimeRelease = "cell-2026-01-01.1";
  cell_supervisor::write_status(status_for(other, true, 5));
  EXPECT_EQ(cell_supervisor::ready_proof("m", "n").error(), "Customer Cell has not converged on its elected runtime");

  // The status on disk still names another release at this point, so management access does not
  // depend on convergence. The values compared below are those of the stored configuration and
  // secrets.
  auto access = cell_supervisor::local_management();
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(access->cell_id, c.cellId);
  EXPECT_EQ(access->bind_host, "127.0.0.1");
  EXPECT_EQ(access->bind_port, c.bindPort);
  EXPECT_EQ(access->generation, 3u);
  EXPECT_EQ(access->management_token, cell_test::valid_secrets().managementToken);
}

// ---- purge -------------------------------------------------------------------------------------

class Purge : public Lifecycle {
 protected:
  // The state a purge accepts: both kinds of traffic closed and the mode set to source. The
  // refusal test changes one of these fields at a time to show that a partly drained Cell is
  // refused.
  cell_supervisor::CellSupervisorConfig drained() const {
    auto c = config();
    c.acceptNewSessions = false;
    c.acceptAgentTunnels = false;
    c.migrationMode = "source";
    return c;
  }
  // Creates what a purge has to remove, apart from the configuration and the secret, which
  // install() supplies. The definition is only a placeholder text, so a test that starts the
  // service must overwrite it first.
  void fill() {
    write_text(cells() / "instances" / cell_test::kCellId / "data" / "db", "data");
    write_text(cells() / "runtimes" / "cell-2026-09-21.2" / "python", "py");
    write_text(cells() / "backups" / "hosted-backup-status.json", "{}");
    for (const char* name : {"supervisor-status.json", "vantor-cell-runtime.json", "runtime-status.json"})
      write_text(cells() / name, "{}");
    write_text(plist(), "definition");
  }
};

TEST_F(Purge, RefusesMalformedIdsAndUndrainedCells) {
  // The identifiers lack the underscore part, use a hyphen, contain a slash or are empty. A slash
  // matters because the identifier is also a folder name below instances, where it would change
  // the path.
  for (const char* id : {"cell", "cell-abc", "cell_a/b", ""})
    EXPECT_EQ(cell_supervisor::purge_drained_source(id).error(), "Customer Cell identifier is invalid") << id;
  auto open = drained();
  open.acceptNewSessions = true;
  auto active = drained();
  active.migrationMode = "off";
  // Each configuration differs from a drained one in a single field. The refusal must come before
  // the first deletion, so data, configuration and secret are all checked afterwards.
  for (const auto& c : {open, active}) {
    install(c);
    fill();
    EXPECT_EQ(cell_supervisor::purge_drained_source(cell_test::kCellId).error(),
              "Customer Cell must be drained before local data removal");
    EXPECT_TRUE(fs::exists(cells() / "instances"));
    EXPECT_TRUE(fs::exists(config_file()));
    EXPECT_TRUE(stored_secret());
  }
  // This identifier is well formed, so it passes the first check and meets the drain refusal
  // instead. The configuration on disk is still the undrained one from the last loop round.
  EXPECT_EQ(cell_supervisor::purge_drained_source("cell_other").error(),
            "Customer Cell must be drained before local data removal");
}

TEST_F(Purge, RemovesEverythingButWhatLinksPointAt) {
  install(drained());
  fill();
  // Links inside the data and a linked `runtimes` folder: their targets stay.
  test_support::TempDir outside;
  write_text(outside.path() / "keep" / "file", "keep");
  fs::create_symlink(outside.path() / "keep", cells() / "instances" / "linked");
  // The real folder has to go first, since a symlink cannot be created over an existing entry.
  fs::remove_all(cells() / "runtimes");
  fs::create_symlink(outside.path() / "keep", cells() / "runtimes");
  ASSERT_TRUE(cell_supervisor::purge_drained_source(cell_test::kCellId));
  // symlink_status looks at the entry itself, so a link left behind is noticed even if its target
  // no longer exists.
  for (const char* name : {"instances", "runtimes", "backups", "supervisor.json", "supervisor-status.json",
                           "vantor-cell-runtime.json", "runtime-status.json"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(cells() / name))) << name;
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(stored_secret());
  EXPECT_EQ(read_text(outside.path() / "keep" / "file"), "keep");

  // Half removed, and without supervisor.json: what is left goes, missing items are skipped.
  write_text(cells() / "backups" / "x", "x");
  // The first purge removed the configuration, so there is no drained mode left to check. A
  // missing configuration does not block the purge, which lets an interrupted one be finished by
  // calling it again.
  ASSERT_TRUE(cell_supervisor::purge_drained_source(cell_test::kCellId));
  EXPECT_FALSE(fs::exists(cells() / "backups"));
}

TEST_F(Purge, SupervisorThatDoesNotStopKeepsTheData) {
  install(drained());
  fill();
  // Makes the fake launchctl's bootout fail to end the job. The purge must see the supervisor as
  // stopped before it deletes, because a live one could still be using the data.
  launchd_.bootout_stuck();
  write_text(plist(),
             "<plist><dict><key>Label</key><string>ai.vantorhq.quorl-cell</string>"
             "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>60</string></array>"
             "</dict></plist>");
  ASSERT_TRUE(cell_supervisor::start_existing_supervisor_service(plist()));
  EXPECT_EQ(cell_supervisor::purge_drained_source(cell_test::kCellId).error(),
            "Customer Cell supervisor did not stop before local data removal");
  EXPECT_TRUE(fs::exists(cells() / "instances"));
  EXPECT_TRUE(fs::exists(config_file()));
  // The stuck scenario has to be cleared before the final stop, or the sleep job started above
  // would keep running after the test.
  launchd_.clear_scenario();
  (void)cell_supervisor::stop_supervisor_service();
}

// ---- reset -------------------------------------------------------------------------------------

class Reset : public Lifecycle {
 protected:
  // The state a reset accepts: a migration target that takes no sessions or tunnels.
  // valid_config() supplies generation 3, which the caller must also name.
  cell_supervisor::CellSupervisorConfig dark() const {
    auto c = config();
    c.acceptNewSessions = false;
    c.acceptAgentTunnels = false;
    c.migrationMode = "target";
    return c;
  }
};

TEST_F(Reset, RemovesTheCancelledTargetOnly) {
  // Nothing configured: nothing to reset, nothing touched.
  write_text(cells() / "instances" / cell_test::kCellId / "db", "x");
  // The folder carries the very identifier being reset and still survives: without a configuration
  // there is no proof that it belongs to a cancelled target, so the call succeeds without acting.
  ASSERT_TRUE(cell_supervisor::reset_cancelled_target(cell_test::kCellId, 3));
  EXPECT_TRUE(fs::exists(cells() / "instances" / cell_test::kCellId / "db"));
  EXPECT_TRUE(launchd_.calls().empty());

  EXPECT_EQ(cell_supervisor::reset_cancelled_target(cell_test::kCellId, 0).error(),
            "Customer Cell cancelled-target identity is invalid");
  // Three refusals in order: generation 0 is invalid in itself, a Cell that is not a dark target
  // is refused even with the right generation, and a dark one is refused when the caller says 4
  // but the configuration says 3.
  install(config());
  EXPECT_EQ(cell_supervisor::reset_cancelled_target(cell_test::kCellId, 3).error(),
            "refusing to reset a Customer Cell that is not the cancelled dark target");
  install(dark());
  EXPECT_EQ(cell_supervisor::reset_cancelled_target(cell_test::kCellId, 4).error(),
            "refusing to reset a Customer Cell that is not the cancelled dark target");

  write_text(cells() / "runtime-status.json", "{}");
  write_text(plist(), "definition");
  ASSERT_TRUE(cell_supervisor::reset_cancelled_target(cell_test::kCellId, 3));
  // Narrower than a purge: this Cell's folder, the configuration and the definition go, while the
  // runtime status and the secret, which a purge would delete, stay.
  EXPECT_FALSE(fs::exists(cells() / "instances" / cell_test::kCellId));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(fs::exists(cells() / "runtime-status.json"));
  EXPECT_TRUE(stored_secret()) << "the keychain record stays";
}

TEST_F(Reset, LinkedTargetAndRunningSupervisorAreRefused) {
  install(dark());
  test_support::TempDir outside;
  write_text(outside.path() / "file", "keep");
  fs::create_directories(cells() / "instances");
  // Here the Cell's own folder is the link. A purge removes links and spares their targets, but a
  // reset refuses outright and leaves the link in place as well.
  fs::create_symlink(outside.path(), cells() / "instances" / cell_test::kCellId);
  EXPECT_EQ(cell_supervisor::reset_cancelled_target(cell_test::kCellId, 3).error(),
            "refusing unsafe cancelled Customer Cell target path");
  EXPECT_EQ(read_text(outside.path() / "file"), "keep");
  EXPECT_TRUE(fs::is_symlink(cells() / "instances" / cell_test::kCellId));

  launchd_.bootout_stuck();
  write_text(plist(),
             "<plist><dict><key>Label</key><string>ai.vantorhq.quorl-cell</string>"
             "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>60</string></array>"
             "</dict></plist>");
  ASSERT_TRUE(cell_supervisor::start_existing_supervisor_service(plist()));
  // The link is still there, yet the error is now about the supervisor, so the stop is attempted
  // before the target path is examined.
  EXPECT_EQ(cell_supervisor::reset_cancelled_target(cell_test::kCellId, 3).error(),
            "Customer Cell supervisor did not stop before target reset");
  EXPECT_TRUE(fs::exists(config_file()));
  launchd_.clear_scenario();
  (void)cell_supervisor::stop_supervisor_service();
}

}  // namespace
