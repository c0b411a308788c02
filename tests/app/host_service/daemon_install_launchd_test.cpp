/*
 * Checks how a launchd job is loaded, unloaded, awaited and rolled back, against a fake launchctl
 * and a fake clock. LaunchdTest sets up both, so a test compares the exact launchctl calls and the
 * exact pauses without real waiting. Tests that need a job in place call load_job first, which
 * also moves the starting point of what is counted afterwards. The readiness tests add a fake HTTP
 * service, and one of them runs on the system clock because there the time spent in the probes
 * matters.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_service/daemon_install.h"
#include "common/clock.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/host_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::HostServiceReply;
using test_support::read_text;
using test_support::write_text;

const std::string kTarget = "gui/501/ai.vantorhq.quorl-host-daemon";

// The last argument tells two plists apart. The shell takes the word after a -c script as its own
// name and the script does not use it, so "first" and "second" run the same job while
// job_arguments shows which plist was loaded.
std::string sleeper_plist(std::string_view what) {
  return fmt::format(R"(<plist version="1.0"><dict>
  <key>Label</key>
  <string>{}</string>
  <key>ProgramArguments</key>
  <array>
    <string>/bin/sh</string>
    <string>-c</string>
    <string>exec sleep 3600</string>
    <string>{}</string>
  </array>
</dict></plist>
)",
                     kDaemonLabel, what);
}

long count(const std::vector<std::string>& verbs, std::string_view verb) {
  return std::count(verbs.begin(), verbs.end(), verb);
}

class LaunchdTest : public test_support::TempHomeTest {
 protected:
  clocks::FakeClock clock;
  // Must stay declared after clock: members are destroyed in reverse order, so the override ends
  // before the clock it was given.
  clocks::ScopedClock scoped_clock{clock};
  fakes::FakeLaunchd launchd{home().parent_path() / "launchd"};
  fs::path plist = home() / "Library/LaunchAgents/ai.vantorhq.quorl-host-daemon.plist";

  LaunchdTest() { write_text(plist, sleeper_plist("first")); }

  // Starts the job the way an earlier install left it.
  void load_job() {
    ASSERT_TRUE(bootstrap_launchd_with_retry("gui/501", plist, kTarget, "setup"));
    ASSERT_TRUE(launchd.running(kDaemonLabel));
    // Drops the record of the setup bootstrap, so calls() and verbs() afterwards hold only what
    // the test itself triggers.
    fs::remove(launchd.folder() / "launchctl.args");
    clock_start = clock.sleeps().size();
  }
  std::vector<std::chrono::nanoseconds> sleeps_since_start() {
    auto all = clock.sleeps();
    // Both iterators have to come from one vector, hence the local copy above instead of two calls
    // to sleeps().
    return {all.begin() + static_cast<long>(clock_start), all.end()};
  }
  std::size_t clock_start = 0;
};

TEST_F(LaunchdTest, UnloadingAJobThatIsNotLoadedTakesOnePrintAndNoPause) {
  ASSERT_TRUE(bootout_launchd_and_wait(kTarget, "bootout daemon"));
  EXPECT_EQ(launchd.calls(), (std::vector<std::vector<std::string>>{{"bootout", kTarget}, {"print", kTarget}}));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(LaunchdTest, UnloadingStopsTheJobOrGivesUpAfterAHundredAndTwentyChecks) {
  load_job();
  ASSERT_TRUE(bootout_launchd_and_wait(kTarget, "bootout daemon"));
  EXPECT_EQ(launchd.running(kDaemonLabel), std::nullopt);

  // load_job runs again because the job was just unloaded, and it resets the records, so the 120
  // prints below belong to the stuck unload alone.
  load_job();
  launchd.bootout_stuck();
  auto stuck = bootout_launchd_and_wait(kTarget, "bootout daemon");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "bootout daemon: launchd job did not finish unloading");
  EXPECT_EQ(count(launchd.verbs(), "print"), 120);
  // A pause follows each check, the last one included: 120 times 100 ms is 12 seconds of clock
  // time before giving up.
  EXPECT_EQ(sleeps_since_start(), std::vector<std::chrono::nanoseconds>(120, 100ms));
}

TEST_F(LaunchdTest, BootstrapSucceedsAtOnceWhenTheJobIsAlreadyLoaded) {
  load_job();
  ASSERT_TRUE(bootstrap_launchd_with_retry("gui/501", plist, kTarget, "bootstrap daemon"));
  // The bootstrap is attempted even though the job is loaded; a single print that finds the job
  // then ends the call.
  EXPECT_EQ(launchd.verbs(), (std::vector<std::string>{"bootstrap", "print"}));
  EXPECT_TRUE(sleeps_since_start().empty());
}

TEST_F(LaunchdTest, BootstrapRetriesUntilLaunchdTakesTheJob) {
  launchd.fail_bootstrap(3, "Bootstrap failed: 5: Input/output error\n");
  ASSERT_TRUE(bootstrap_launchd_with_retry("gui/501", plist, kTarget, "bootstrap daemon"));
  // Three failed rounds and the fourth that works. Each bootstrap is followed by a print, since
  // the job's presence, not only launchctl's answer, counts as success. The three failed rounds
  // give the three 250 ms pauses.
  EXPECT_EQ(launchd.verbs(), (std::vector<std::string>{"bootstrap", "print", "bootstrap", "print", "bootstrap", "print",
                                                       "bootstrap", "print"}));
  EXPECT_EQ(launchd.calls().front(), (std::vector<std::string>{"bootstrap", "gui/501", plist.string()}));
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, 250ms));
  EXPECT_TRUE(launchd.running(kDaemonLabel));
  EXPECT_EQ(launchd.job_arguments(kDaemonLabel),
            (std::vector<std::string>{"/bin/sh", "-c", "exec sleep 3600", "first"}));
}

TEST_F(LaunchdTest, BootstrapGivesUpWithTheLastFailureAfterForty) {
  // With -1 the bootstrap keeps failing for all 40 attempts, where the 3 in the test above let the
  // fourth through.
  launchd.fail_bootstrap(-1, "Bootstrap failed: 5: Input/output error\n");
  auto failed = bootstrap_launchd_with_retry("gui/501", plist, kTarget, "bootstrap daemon");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bootstrap daemon failed: Bootstrap failed: 5: Input/output error\n");
  EXPECT_EQ(count(launchd.verbs(), "bootstrap"), 40);
  EXPECT_EQ(count(launchd.verbs(), "print"), 40);
  // The fortieth failure is followed by a pause too, so giving up takes 40 times 250 ms, which is
  // 10 seconds.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(40, 250ms));
}

TEST_F(LaunchdTest, ABootstrapWhoseJobNeverShowsIsNotRepeated) {
  launchd.never_start();
  auto failed = bootstrap_launchd_with_retry("gui/501", plist, kTarget, "bootstrap daemon");
  ASSERT_FALSE(failed);
  // Once a bootstrap is accepted, only the checks go on. The wording separates this case from a
  // refused bootstrap, whose error carries launchctl's own output.
  EXPECT_EQ(failed.error(), "bootstrap daemon: launchd job did not finish loading");
  EXPECT_EQ(count(launchd.verbs(), "bootstrap"), 1);
  EXPECT_EQ(count(launchd.verbs(), "print"), 120);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(120, 100ms));
}

TEST_F(LaunchdTest, APlistPathThatIsNotTextIsRefusedBeforeLaunchctlRuns) {
  // The byte FF cannot occur in UTF-8, so this path has no valid text form to pass on.
  auto failed = bootstrap_launchd_with_retry("gui/501", home() / "bad\xFF.plist", kTarget, "bootstrap daemon");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bootstrap daemon: plist path is not valid UTF-8");
  EXPECT_TRUE(launchd.calls().empty());
}

TEST_F(LaunchdTest, ReadinessNeedsTheHealthCheckAndThePermissionsDocument) {
  auto none = wait_for_daemon_ready(0);
  EXPECT_EQ(none.error(), "the service did not answer");
  EXPECT_TRUE(clock.sleeps().empty());

  auto absent = wait_for_daemon_ready(120);
  EXPECT_EQ(absent.error(), "the service did not answer");
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(120, 500ms));

  fakes::FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  auto too_old = wait_for_daemon_ready(120);
  EXPECT_EQ(too_old.error(), "daemon /desktop/permissions -> 404: {\"error\":\"not_found\"}");
  // Each of the 120 attempts asked for both documents, the health check and then the permissions,
  // which makes 240 requests.
  EXPECT_EQ(service.request_count(), 240u);

  service.on("GET", "/desktop/permissions", HostServiceReply::json(200, R"({"available":true})"));
  EXPECT_TRUE(wait_for_daemon_ready(120));
}

// A service that accepts and never answers must not hold the install locks past the schedule:
// with two attempts the whole wait may last one second, so the first silent probe uses it up.
// The system clock is in force here: the probes' own waits must count.
class ReadinessDeadline : public test_support::TempHomeTest {};

TEST_F(ReadinessDeadline, TheScheduleBoundsTheWholeWaitProbesIncluded) {
  fakes::FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::hold());
  auto silent = wait_for_daemon_ready(2);
  EXPECT_EQ(silent.error(), "the service did not answer");
  EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(LaunchdTest, RollbackWithoutAPreviousPlistLeavesNothingRegistered) {
  load_job();
  ASSERT_TRUE(rollback_daemon_launchd(std::nullopt, plist, "gui/501", kTarget));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(launchd.running(kDaemonLabel), std::nullopt);
  // load_job erased the record of its own bootstrap, so zero here speaks for the rollback alone.
  EXPECT_EQ(count(launchd.verbs(), "bootstrap"), 0);
}

TEST_F(LaunchdTest, RollbackRegistersThePreviousServiceAgain) {
  load_job();
  // Stands for the file a newer install wrote; the rollback has to put the earlier text back in
  // its place.
  write_text(plist, sleeper_plist("second"));
  fakes::FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  service.on("GET", "/desktop/permissions", HostServiceReply::json(200, "{}"));
  ASSERT_TRUE(rollback_daemon_launchd(sleeper_plist("first"), plist, "gui/501", kTarget));
  EXPECT_EQ(read_text(plist), sleeper_plist("first"));
  EXPECT_EQ(launchd.job_arguments(kDaemonLabel),
            (std::vector<std::string>{"/bin/sh", "-c", "exec sleep 3600", "first"}));
  EXPECT_TRUE(launchd.running(kDaemonLabel));

  // The health check still answers, so only the permissions document keeps the restored service
  // from counting as ready.
  service.on("GET", "/desktop/permissions", HostServiceReply::json(503, "busy"));
  auto never_ready = rollback_daemon_launchd(sleeper_plist("first"), plist, "gui/501", kTarget);
  EXPECT_EQ(never_ready.error(), "rollback service did not become ready: daemon /desktop/permissions -> 503: busy");
}

TEST_F(LaunchdTest, RollbackReportsAFailedRestoreFirstAndStops) {
  load_job();
  launchd.bootout_stuck();
  // The folder "gone" does not exist, so writing the plist fails. The unload is stuck as well,
  // which shows which of the two errors is reported.
  const fs::path nowhere = home() / "gone/ai.vantorhq.quorl-host-daemon.plist";
  auto failed = rollback_daemon_launchd(sleeper_plist("first"), nowhere, "gui/501", kTarget);
  EXPECT_EQ(failed.error(), "restore previous plist: No such file or directory");
  EXPECT_EQ(count(launchd.verbs(), "bootstrap"), 0);

  launchd.clear_scenario();
  launchd.bootout_stuck();
  // With a plist path that can be written, the stuck unload is the error that remains.
  auto unload_failed = rollback_daemon_launchd(sleeper_plist("first"), plist, "gui/501", kTarget);
  EXPECT_EQ(unload_failed.error(), "rollback bootout: launchd job did not finish unloading");
}

}  // namespace
