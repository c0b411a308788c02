#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_update.h"
#include "app/platform/bundle.h"
#include "app/platform/fake/recording_shell.h"
#include "app/platform/page_events.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/host_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/round_trip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_text;
using test_support::write_text;

// Records what the pages are told: each failure announced, and the main window brought forward
// after each.
class Announcements {
 public:
  // Returns the failures announced since the object was made; nothing is cleared, so repeated
  // calls give the same list. It also checks that the main window was shown as often as failures
  // were announced, which makes an empty result a check that the window stayed put.
  std::vector<DaemonUpdateFailure> seen() {
    std::vector<DaemonUpdateFailure> out;
    for (const auto& [event, payload] : pages_.events()) {
      if (event != platform::page_events::kDaemonUpdateFailed) continue;
      auto failure = DaemonUpdateFailure::from_json(nlohmann::json::parse(payload.dump()));
      EXPECT_TRUE(failure) << payload.dump();
      if (failure) out.push_back(*failure);
    }
    EXPECT_EQ(static_cast<std::size_t>(pages_.windows().at("main").shown), out.size())
        << "each failure brings the window forward";
    return out;
  }

 private:
  // Declared before the emitter, which holds on to it: members are built in this order and
  // destroyed in reverse.
  platform::shell::RecordingShell pages_;
  platform::page_events::ScopedEmitter emitter_{pages_};
};

class UpdateTest : public test_support::TempHomeTest {
 protected:
  // The members below build on one another: source and layout need app, and scoped_clock needs
  // clock. Reordering them would use a member before it is built.
  fs::path app = home().parent_path() / "Vantor Host.app";
  fs::path source = app / "Contents/Resources/daemon-src";
  fs::path plist = home() / "Library/LaunchAgents/ai.vantorhq.quorl-host-daemon.plist";
  // Names the revision of an unfinished update. A failed run leaves it behind, and finding it
  // forces an install even when the revisions already match.
  fs::path pending = data_dir() / "daemon-update.pending";
  fs::path record = data_dir() / "daemon-update-failure.json";
  platform::bundle::ScopedLayout layout{{app / "Contents/MacOS/quorl-host-app", app / "Contents/Resources"}};
  fakes::QuickClock clock;
  clocks::ScopedClock scoped_clock{clock};
  fakes::FakeLaunchd launchd{home().parent_path() / "launchd"};
  fakes::FakeUv uv{home() / ".local/bin/uv"};
  Announcements announced;

  UpdateTest() {
    fakes::write_daemon_source(source, "r1\n");
    // Both helpers must be in the bundle, since a missing one fails the helper delivery and with
    // it the run.
    for (const char* name : {"glassport-helper", "relay-publisher"})
      fakes::write_executable(app / "Contents/MacOS" / name, fakes::helper_script(fakes::HelperBehaviour::Pong));
  }
  // Signals live in process-wide state, so without this a code raised in one test would still be
  // found by has_signal in the next.
  ~UpdateTest() override { signals::reset_for_tests(); }

  // Installs directly, without going through the update run. A failed ASSERT here ends just this
  // helper, and the calling test goes on.
  void install(std::string_view revision) {
    auto installed = install_daemon_release(source, revision, true);
    ASSERT_TRUE(installed) << installed.error();
  }
  // Changes what the bundle offers; the installed release stays as it is until an update runs.
  void ship(std::string_view revision) { write_text(source / ".bundle-revision", revision); }
  // Needs an earlier install, because iterating a folder that does not exist throws.
  std::size_t release_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir() / "daemon-releases")) ++n;
    return n;
  }
  bool has_signal(std::string_view code) {
    // The lambda returns the groups by value, so the search below works on a copy taken inside
    // with().
    const auto groups = signals::state().with([](const signals::Aggregator& a) { return a.groups; });
    for (const auto& [key, s] : groups)
      if (s.code == code) return true;
    return false;
  }
};

TEST_F(UpdateTest, WithoutALaunchAgentThereIsNothingToUpdateOrRecord) {
  EXPECT_EQ(sync_bundled_daemon_update().value(), "host service not installed yet; nothing to update");
  EXPECT_FALSE(fs::exists(data_dir() / "glassport-helper")) << "no helper delivery";
  EXPECT_FALSE(fs::exists(data_dir() / "host-app-runtime-manifest.json"));
  EXPECT_FALSE(fs::exists(record));
  // With no home the run fails instead of reporting nothing to do, yet this failure is not
  // announced either.
  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(sync_bundled_daemon_update().error(), "no $HOME");
  EXPECT_TRUE(announced.seen().empty());
}

TEST_F(UpdateTest, LeavesAServiceItDoesNotManageAlone) {
  // Leftovers of an earlier update. Neither of the two early exits below may clear them, since no
  // update has been carried out.
  write_text(record, R"({"revision":"r0","detail":"old","occurredAt":1,"logPath":""})");
  write_text(pending, "r0\n");
  write_text(plist, "<string>/Users/dev/src/quorl-agent/.venv/bin/python</string>");
  EXPECT_EQ(sync_bundled_daemon_update().value(), "developer daemon left unchanged");
  // The Python path in the launch agent decides who owns the service. This one points into
  // daemon-current, so it counts as managed, but no release exists there yet.
  write_text(plist, "<string>" + (data_dir() / "daemon-current/.venv/bin/python").string() + "</string>");
  EXPECT_EQ(sync_bundled_daemon_update().value(), "managed daemon not installed yet");
  EXPECT_EQ(read_text(pending), "r0\n");
  EXPECT_TRUE(fs::exists(record));
}

TEST_F(UpdateTest, InstallsTheShippedRevisionVerifiesItAndClearsTheRecord) {
  install("r1");
  write_text(record, R"({"revision":"r2","detail":"earlier failure","occurredAt":1,"logPath":""})");
  // The newline is trimmed for comparing and reporting, so the message says "r2", while the
  // installed copy of the file keeps it.
  ship("r2\n");
  auto updated = sync_bundled_daemon_update();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, "daemon updated to r2: host service updated + launched (r2)");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(current_daemon_update_failure(), std::nullopt);
  EXPECT_EQ(read_text(fs::read_symlink(data_dir() / "daemon-current") / ".bundle-revision"), "r2\n");

  // The next run finds the service current and only verifies.
  const auto releases = release_count();
  // An unchanged release count shows that no second install took place.
  EXPECT_EQ(sync_bundled_daemon_update().value(), "daemon already current (r2)");
  EXPECT_EQ(release_count(), releases);
}

TEST_F(UpdateTest, RevisionsCompareTrimmedAndAPendingMarkerForcesAnInstall) {
  install("r1");
  const auto releases = release_count();
  ship("  r1 \n");
  EXPECT_EQ(sync_bundled_daemon_update().value(), "daemon already current (r1)");
  EXPECT_EQ(release_count(), releases);

  write_text(pending, "r1\n");  // left by an interrupted run
  // The marker alone triggers this install, as the shipped and installed revisions are both r1. It
  // adds a release folder and does not reuse the one already there for r1.
  EXPECT_EQ(sync_bundled_daemon_update().value(), "daemon updated to r1: host service updated + launched (r1)");
  EXPECT_EQ(release_count(), releases + 1);
  EXPECT_FALSE(fs::exists(pending));
}

TEST_F(UpdateTest, AFailedInstallIsRecordedAnnouncedAndStaysPending) {
  install("r1");
  ship("r2");
  // Makes the step that creates the virtual environment fail, so the run stops before r2 is in
  // place.
  uv.fail("venv", "error: no Python 3.12.11 found\n");
  auto failed = sync_bundled_daemon_update();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("create venv failed: ")) << failed.error();
  // The marker stays, so the next run tries r2 again.
  EXPECT_EQ(read_text(pending), "r2\n");
  const auto stored = current_daemon_update_failure();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, "r2");
  EXPECT_EQ(stored->detail, failed.error());
  EXPECT_EQ(stored->logPath, (home() / "Library/Logs/quorl-host-daemon.launchd.error.log").string());
  ASSERT_EQ(announced.seen().size(), 1u);
  // The pages get the same record that is on disk, so a page that reads it later shows the same
  // failure.
  EXPECT_EQ(announced.seen()[0], *stored);
}

TEST_F(UpdateTest, AFailedLinkSwitchIsRecordedAndTheNextRunFinishesTheUpdate) {
  install("r1");
  ship("r2");
  // A folder where the switch stages its link: the new release runs but is not made current.
  const fs::path staging = data_dir() / (".daemon-current-" + std::to_string(::getpid()));
  write_text(staging / "inside", "in the way");
  auto failed = sync_bundled_daemon_update();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("activate daemon release: ")) << failed.error();
  EXPECT_EQ(read_text(pending), "r2\n");
  const auto stored = current_daemon_update_failure();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, "r2");
  EXPECT_EQ(stored->detail, failed.error());
  EXPECT_EQ(announced.seen().size(), 1u);

  fs::remove_all(staging);
  // No reset is needed in between: r2 is still pending, and with the folder gone the same call
  // completes the switch and clears both files.
  auto updated = sync_bundled_daemon_update();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(read_text(fs::read_symlink(data_dir() / "daemon-current") / ".bundle-revision"), "r2");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(UpdateTest, AServiceThatNeverReportsThisAppsProvenanceFailsAfterFortyAttempts) {
  const struct {
    const char* mode;
    std::string reason;
  } cases[] = {
      {"no-provenance", "host service is healthy but did not report current app provenance"},
      {"stale", "host service reports app 0.0.1 (a1b2c3d) while this app is 0.2.330 (a1b2c3d)"},
  };
  for (const auto& c : cases) {
    uv.service_mode(c.mode);
    // Installing again after the mode change starts a service that answers in the new mode.
    install("r1");
    // The clock keeps its sleeps across cases and the install may add some, so only those after
    // this point belong to the run. They must be 40 pauses of 250 ms, 10 s in all, which includes
    // a pause after the last attempt.
    const auto before = clock.sleeps().size();
    auto failed = sync_bundled_daemon_update();
    ASSERT_FALSE(failed) << c.mode;
    EXPECT_EQ(failed.error(), "Host provenance did not converge: " + c.reason);
    const auto sleeps = clock.sleeps();
    EXPECT_EQ(std::vector(sleeps.begin() + static_cast<long>(before), sleeps.end()),
              std::vector<std::chrono::nanoseconds>(40, 250ms));
    EXPECT_EQ(current_daemon_update_failure()->detail, failed.error());
  }
}

// With the shipped revision in place the run only checks provenance, and that check is one
// schedule: a service that answers its health check but takes a probe's time over every /info ends
// it with the schedule, not after 40 probe limits; one whose requests together take no more than a
// probe's limit is asked all 40 times.
TEST_F(UpdateTest, TheProvenanceCheckIsBoundAsOneSchedule) {
  // A plain folder is enough here: with the Python path, the revision file and the launch agent in
  // place, the run sees r1 as current and goes straight to the provenance check.
  const fs::path current = data_dir() / "daemon-current";
  write_text(current / ".venv/bin/python", "");
  write_text(current / ".bundle-revision", "r1\n");
  write_text(plist, "<string>" + (current / ".venv/bin/python").string() + "</string>");
  fakes::FakeHostService service;
  // These are atomic because the test sets and reads them while the service's handler may be
  // running on another thread.
  std::atomic<int> asked{0};
  std::atomic<std::chrono::milliseconds> takes{0ms};
  std::atomic<int> reports_at{0};  // the attempt that reports this app's provenance; 0: none does
  // Returning nothing leaves the other paths, such as the health check, to the fake's own replies.
  service.respond_with([&](const fakes::HostServiceRequest& request) -> std::optional<fakes::HostServiceReply> {
    if (request.path != "/info") return std::nullopt;
    const int attempt = ++asked;
    // Sleeps on the fake clock, so a slow answer uses up the schedule without holding up the test.
    clocks::current().sleep_for(takes.load());
    nlohmann::json info = {{"version", "fake"}};
    // Attempts count from 1, so a reports_at of 0 matches none. The manifest is read at answer
    // time, after the run has written it.
    if (attempt == reports_at)
      info["runtime_manifest"] = nlohmann::json::parse(read_text(data_dir() / "host-app-runtime-manifest.json"));
    return fakes::HostServiceReply::json(200, info.dump());
  });

  // Each answer stays 100 ms under the probe limit, so no single probe times out and only the
  // overall schedule can end the check.
  takes = std::chrono::milliseconds(kReadinessProbeLimit) - 100ms;
  auto started = clock.steady_now();
  auto failed = daemon_update::setup_retry_daemon_update();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Host provenance did not converge: ")) << failed.error();
  // Allows for one pause that begins just before the schedule ends, plus a second of slack for
  // real time.
  EXPECT_LE(clock.steady_now() - started, kProvenanceWait + kProvenancePause + 1s);
  EXPECT_LT(asked.load(), kProvenanceAttempts);

  asked = 0;
  // Well inside a probe's limit together (this clock also counts the real time each exchange takes).
  takes = 60ms;
  // The provenance arrives on the last permitted attempt, so stopping even one early would fail.
  // The 40 answers take 40 x 60 ms = 2.4 s of fake time.
  reports_at = kProvenanceAttempts;
  auto verified = daemon_update::setup_retry_daemon_update();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, "daemon already current (r1)");
  EXPECT_EQ(asked.load(), kProvenanceAttempts);
  EXPECT_FALSE(fs::exists(record)) << "the failure recorded before is cleared";
}

TEST_F(UpdateTest, HelperAndManifestFailuresAreRecordedOnlyWhenVerificationIsDue) {
  install("r1");
  fs::remove(app / "Contents/MacOS/relay-publisher");
  auto failed = sync_bundled_daemon_update();
  EXPECT_EQ(failed.error(), "host sidecar delivery failed: relay-publisher: missing from the installed Host app");
  EXPECT_TRUE(has_signal("host_app.sidecar.sync_failed"));

  // Puts the helper back so that the broken manifest is the one remaining fault.
  fakes::write_executable(app / "Contents/MacOS/relay-publisher", fakes::helper_script(fakes::HelperBehaviour::Pong));
  write_text(source / "quorl_agent/_host_runtime_manifest.json", "{}");
  failed = sync_bundled_daemon_update();
  EXPECT_EQ(failed.error(), "parse bundled Host provenance: missing field `schema`");
  EXPECT_TRUE(has_signal("host_app.runtime_manifest.invalid"));
  EXPECT_EQ(current_daemon_update_failure()->detail, failed.error());

  // Without verification (a developer's service), the same failures are not recorded.
  fs::remove(record);
  write_text(plist, "<string>/Users/dev/src/quorl-agent/.venv/bin/python</string>");
  EXPECT_EQ(sync_bundled_daemon_update().value(), "developer daemon left unchanged");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(UpdateTest, RunsNeverOverlap) {
  // Takes the lock that a run holds, so the retry has to wait. With no launch agent the retry has
  // nothing to do, so still being unfinished after 200 ms shows it is blocked. The unlock must
  // come before get(), which would otherwise wait forever.
  std::unique_lock running(daemon_update_sync());
  auto retry = std::async(std::launch::async, [] { return daemon_update::setup_retry_daemon_update(); });
  EXPECT_EQ(retry.wait_for(200ms), std::future_status::timeout);
  running.unlock();
  EXPECT_EQ(retry.get().value(), "host service not installed yet; nothing to update");
}

// ---- the failure record -------------------------------------------------------------------------

class FailureRecordTest : public test_support::TempHomeTest {
 protected:
  fs::path record = data_dir() / "daemon-update-failure.json";
  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
  Announcements announced;
};

TEST_F(FailureRecordTest, SurfacingWritesTheRecordAndAnnouncesIt) {
  // Returns the detail it was given, so a caller can record a failure and pass on its text in one
  // step.
  EXPECT_EQ(surface_daemon_update_failure("r2", "install failed"), "install failed");
  const std::string log = (home() / "Library/Logs/quorl-host-daemon.launchd.error.log").string();
  EXPECT_EQ(read_text(record), fmt::format(R"({{
  "revision": "r2",
  "detail": "install failed",
  "occurredAt": 1800000000,
  "logPath": "{}"
}}
)",
                                           log));
  ASSERT_EQ(announced.seen().size(), 1u);
  EXPECT_EQ(announced.seen()[0], (DaemonUpdateFailure{"r2", "install failed", 1'800'000'000, log}));
}

TEST_F(FailureRecordTest, AFailureThatCannotBePersistedIsStillAnnounced) {
  env::ScopedHome no_home(std::nullopt);
  // The reason for the failed write is added to the returned text, so neither problem is lost.
  // Without a home, the log path in the announcement is the relative one.
  EXPECT_EQ(surface_daemon_update_failure("r2", "install failed"),
            "install failed; the failure also could not be persisted: no $HOME");
  ASSERT_EQ(announced.seen().size(), 1u);
  EXPECT_EQ(announced.seen()[0].logPath, "Library/Logs/quorl-host-daemon.launchd.error.log");
  EXPECT_EQ(current_daemon_update_failure(), std::nullopt);
}

TEST_F(FailureRecordTest, ADamagedRecordStillReadsAsAFailure) {
  EXPECT_EQ(current_daemon_update_failure(), std::nullopt);
  // A damaged record still counts as a failure, with revision "unknown", time 0 and no log path.
  // Treating it as no failure would hide an update that went wrong. Unknown members are ignored,
  // but a missing member, a negative time, trailing text or an empty file makes the record
  // invalid.
  const std::string invalid = "the Host service update status at " + record.string() + " is invalid; retry the update";
  const struct {
    std::string text;
    DaemonUpdateFailure expected;
  } cases[] = {
      {R"({"revision":"r2","detail":"d","occurredAt":5,"logPath":"/l","extra":true})", {"r2", "d", 5, "/l"}},
      {R"({"revision":"r2","detail":"d","occurredAt":5})", {"unknown", invalid, 0, ""}},
      {R"({"revision":"r2","detail":"d","occurredAt":-5,"logPath":"/l"})", {"unknown", invalid, 0, ""}},
      {R"({"revision":"r2","detail":"d","occurredAt":5,"logPath":"/l"} trailing)", {"unknown", invalid, 0, ""}},
      {"", {"unknown", invalid, 0, ""}},
  };
  for (const auto& c : cases) {
    write_text(record, c.text);
    EXPECT_EQ(current_daemon_update_failure(), c.expected) << c.text;
  }
}

TEST_F(FailureRecordTest, AnUnreadableRecordStillReadsAsAFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions";
  write_text(record, R"({"revision":"r2","detail":"d","occurredAt":5,"logPath":"/l"})");
  ::chmod(record.c_str(), 0);
  // A file that cannot be opened gets different wording from a damaged one, ending in the system's
  // reason.
  EXPECT_EQ(
      current_daemon_update_failure(),
      (DaemonUpdateFailure{
          "unknown", "the Host service update status could not be read from " + record.string() + ": Permission denied",
          0, ""}));
}

TEST_F(FailureRecordTest, ClearingAMissingRecordSucceeds) {
  // Clearing a record that does not exist is a success, so callers need not check for one first.
  EXPECT_TRUE(clear_daemon_update_failure_at(record));
  write_text(record, "{}");
  EXPECT_TRUE(clear_daemon_update_failure_at(record));
  EXPECT_FALSE(fs::exists(record));
  // Writing a file below the record's path turns that path into a folder with something in it,
  // which a plain remove refuses.
  write_text(record / "inside", "x");
  EXPECT_EQ(clear_daemon_update_failure_at(record).error(), "remove " + record.string() + ": Directory not empty");
}

TEST(DaemonUpdateFailureRecord, EveryMemberRoundTrips) {
  // No value here is empty or zero, so a member lost in writing or parsing would come back
  // different.
  test_support::expect_every_member_round_trips(
      DaemonUpdateFailure{.revision = "abc", .detail = "d", .occurredAt = 7, .logPath = "/tmp/err.log"},
      [](const DaemonUpdateFailure& f) { return f.to_json().dump(); }, DaemonUpdateFailure::parse);
}

}  // namespace
