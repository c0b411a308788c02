/*
 * Runs complete installs of the host service against a fake launchd, a fake uv and a fake HTTP
 * service, and then the setup commands built on them. An install stages a release folder, builds
 * and preflights its Python environment, registers the launchd job, waits until the service is
 * ready and only then moves the daemon-current link. The tests break one step at a time and check
 * the returned error together with what is left behind: plist, job, link, release folders and
 * setup log. InstallTest holds the shared environment, and SetupCommandTest adds a bundle layout
 * so that the commands find the source by themselves.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/foundation/host_config.h"
#include "app/foundation/uv_ownership.h"
#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_install_commands.h"
#include "app/host_service/runtime_manifest.h"
#include "app/platform/bundle.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/files.h"
#include "common/text.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/host_service.h"
#include "tests/support/setup_log_recorder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::HostServiceReply;
using test_support::read_text;
using test_support::write_text;

constexpr std::string_view kLabel = "ai.vantorhq.quorl-host-daemon";

bool ends_with(const std::string& text, std::string_view tail) { return text.ends_with(tail); }

class InstallTest : public test_support::TempHomeTest {
 protected:
  // The app, its source and the launchd records lie beside the home and not inside it, so they do
  // not mix with what an install writes there.
  fs::path outside = home().parent_path();
  fs::path app = outside / "Vantor Host.app";
  fs::path source = app / "Contents/Resources/daemon-src";
  fs::path releases = data_dir() / "daemon-releases";
  fs::path plist = home() / "Library/LaunchAgents/ai.vantorhq.quorl-host-daemon.plist";
  fakes::QuickClock clock;
  clocks::ScopedClock scoped_clock{clock};
  fakes::FakeLaunchd launchd{outside / "launchd"};
  fakes::FakeUv uv{home() / ".local/bin/uv"};
  setup_log::Recorder log;

  InstallTest() { fakes::write_daemon_source(source); }
  // Signals live in state shared by the whole process, so what one test raises would otherwise
  // show up in the next.
  ~InstallTest() override { signals::reset_for_tests(); }

  std::vector<fs::path> release_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code a missing releases folder gives an empty list instead of an exception.
    // The entries are sorted afterwards because iteration has no fixed order.
    for (const auto& entry : fs::directory_iterator(releases, ec)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // read_symlink throws when there is no link, so this is for tests in which an install has
  // already succeeded.
  fs::path current() const { return fs::read_symlink(data_dir() / "daemon-current"); }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    // Tool output goes to the same log. Progress lines are told apart by the ellipsis character at
    // their end, and the helper result by its first words.
    for (const auto& line : log.lines())
      if (line.line.ends_with("\u2026") || line.line.starts_with("Host helpers")) out.push_back(line.line);
    return out;
  }
  std::optional<signals::Signal> signal(std::string_view code) {
    // The lambda returns the groups by value, so the copy is made inside with() and the loop below
    // runs on data that no longer changes.
    const auto groups = signals::state().with([](const signals::Aggregator& a) { return a.groups; });
    for (const auto& [key, s] : groups)
      if (s.code == code) return s;
    return std::nullopt;
  }
  // A first install that succeeds, as the starting point of later ones.
  fs::path installed_first() {
    auto first = install_daemon_release(source, "r1", false);
    // An ASSERT is not possible in a function that returns a value. If the install failed,
    // current() then throws and ends the test there.
    EXPECT_TRUE(first) << first.error();
    return current();
  }
};

TEST_F(InstallTest, CleanInstallEndToEnd) {
  auto installed = install_daemon_release(source, "r1", false);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "daemon installed + launched (r1)");

  const auto folders = release_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path release = folders[0];
  // Only the revision is compared, because the number after the dash differs from one install to
  // the next.
  EXPECT_TRUE(release.filename().string().starts_with("r1-"));
  EXPECT_EQ(current(), release);
  // The marker shields a folder from pruning, so a finished install has to take it away; left in
  // place, it would keep the release forever.
  EXPECT_FALSE(fs::exists(release / ".installing"));
  EXPECT_EQ(read_text(release / ".bundle-revision"), "r1\n") << "hidden files are copied";
  EXPECT_TRUE(fs::exists(release / "quorl_agent/fleet_client.py"));
  EXPECT_FALSE(fs::exists(data_dir() / std::string(factory_uninstall::kUvMarkerName))) << "uv was found";

  const std::string python = (release / ".venv/bin/python").string();
  // The order matters: the environment must exist before the locked dependencies go in, and the
  // release itself comes last. It is installed with -e, so the environment refers to the release
  // folder and that folder has to stay where it is. With --no-deps this last call adds no package
  // beyond the lock file, whose hashes the call before it required.
  EXPECT_EQ(uv.calls(), (std::vector<std::vector<std::string>>{
                            {"venv", "--managed-python", "--python", "3.12.11", (release / ".venv").string()},
                            {"pip", "sync", "--python", python, "--require-hashes", "--compile-bytecode",
                             (release / "requirements-host-daemon.lock").string()},
                            {"pip", "install", "--python", python, "-e", release.string(), "--no-deps"}}));
  const std::string agent = read_text(plist);
  EXPECT_NE(agent.find("<string>" + python + "</string>"), std::string::npos) << agent;
  // The template's markers begin with two underscores, so one that was not replaced would be found
  // here.
  EXPECT_EQ(agent.find("__"), std::string::npos) << agent;
  EXPECT_EQ(launchd.job_arguments(kLabel),
            (std::vector<std::string>{python, "-m", "quorl_agent", "host-daemon", "run"}));
  EXPECT_TRUE(launchd.running(kLabel));
  EXPECT_TRUE(host_daemon::reachable());
  // An unload comes first even on a first install, when there is no job yet; that case counts as
  // done and the install goes on.
  EXPECT_EQ(launchd.calls().front(),
            (std::vector<std::string>{"bootout", fmt::format("gui/{}/{}", ::getuid(), kLabel)}));
  EXPECT_EQ(progress(), (std::vector<std::string>{"Staging a new host-service release\u2026", "Setting up Python\u2026",
                                                  "Installing the host service (a few minutes)\u2026",
                                                  "Verifying the complete host-service startup path\u2026",
                                                  "Starting the background service\u2026"}));
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.step == "daemon" && l.line == "preflight: host service can start";
  })) << "tool output is streamed to the daemon step";
}

TEST_F(InstallTest, ARunningServiceEndsAnInstallThatMustNotReplaceIt) {
  fakes::FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  EXPECT_EQ(install_daemon_release(source, "r1", false).value(), "daemon already running");
  // The answer came before a release was staged or launchctl was called. The last argument, false,
  // is what forbids replacing a running service.
  EXPECT_FALSE(fs::exists(releases));
  EXPECT_TRUE(launchd.calls().empty());
}

TEST_F(InstallTest, AnInstallThatWaitedForAnotherFindsTheServiceRunning) {
  // The test takes the lock itself, in the role of the first install.
  std::unique_lock held(daemon_install_sync());
  auto waiting = std::async(std::launch::async, [&] { return install_daemon_release(source, "r1", false); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the second install waits for the lock";
  fakes::FakeHostService service;  // the first install brought the service up meanwhile
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  // This must come before the test ends. A future from std::async waits for its task in its
  // destructor, and it is destroyed before held, so a lock still taken then would block the test
  // for good.
  held.unlock();
  // The install has to look for a running service once it has the lock. A look taken only before
  // the wait would have found nothing, and the service just started would be replaced.
  EXPECT_EQ(waiting.get().value(), "daemon already running");
}

TEST_F(InstallTest, EachBuildStepFailsWithItsOwnMessageAndTouchesNoService) {
  const struct {
    const char* what;
    // The lambdas capture by reference and run after the loop has given source its new value, so
    // they damage the tree of their own round.
    std::function<void()> arrange;
    std::string starts, ends;
  } cases[] = {
      {"copy",
       [&] {
         fs::remove_all(source / "quorl_agent");
         fs::remove_all(source);
       },
       "copy daemon source failed: ", "No such file or directory\n"},
      {"venv", [&] { uv.fail("venv", "error: no Python 3.12.11 found\n"); },
       "create venv failed: ", "error: no Python 3.12.11 found"},
      {"sync", [&] { uv.fail("sync", "error: hash mismatch for httpx\n"); },
       "install daemon dependencies failed: ", "error: hash mismatch for httpx"},
      {"install", [&] { uv.fail("install", "error: not a package\n"); },
       "install daemon failed: ", "error: not a package"},
      {"preflight", [&] { uv.preflight_status(1); },
       "verify host service runtime failed: ", "preflight: import quorl_agent failed"},
      {"template", [&] { fs::remove(source / "resources/ai.vantorhq.quorl-host-daemon.plist"); },
       "read plist template ", "ai.vantorhq.quorl-host-daemon.plist: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy and template cases delete parts of the source, so each round writes a new tree;
    // otherwise a later case would fail at an earlier step with the wrong message.
    fs::remove_all(outside / "fresh-source");
    source = outside / "fresh-source";
    fakes::write_daemon_source(source);
    // A failure asked for through uv.fail is a file beside the fake uv and lasts until it is
    // removed. Without this the "sync" round would still stop at "venv".
    for (const char* sub : {"venv", "sync", "install"})
      fs::remove(uv.path().parent_path() / fmt::format("uv.fail.{}", sub));
    uv.preflight_status(0);
    c.arrange();
    auto failed = install_daemon_release(source, "r1", false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.starts)) << failed.error();
    EXPECT_TRUE(ends_with(failed.error(), c.ends)) << failed.error();
    EXPECT_FALSE(fs::exists(plist));
    // These failures come before launchctl is called and before the plist is written, so there is
    // nothing to roll back and no message speaks of a restore.
    EXPECT_TRUE(launchd.calls().empty());
  }
  // A release whose preflight failed keeps its marker, so no pruning ever takes it while it might
  // still be in use.
  const auto folders = release_folders();
  EXPECT_TRUE(std::count_if(folders.begin(), folders.end(),
                            [](const fs::path& f) { return fs::exists(f / ".installing"); }) >= 1);
}

// The preflight is the host service's own code, which reads the settings file: what it prints of
// the host key reaches neither the setup log nor the install failure, while the host id it names
// and its other words do.
TEST_F(InstallTest, ThePreflightsOutputShowsNoHostKey) {
  const std::string part = "Wq8Ez3Rt7Yu1Io5Pa9Sd";
  ASSERT_TRUE(host_config::write_enrollment("https://coordinator.test", "host_r12a1", "host_r12a1." + part));
  // Makes the fake preflight print the settings file, which holds the key written just above.
  uv.preflight_reads(host_config::config_path());
  // The failing round comes first: its output ends up both in the log and in the returned error.
  // The second round shows that a preflight that succeeds is filtered in the same way.
  for (const int status : {1, 0}) {
    SCOPED_TRACE(status);
    // The recorder keeps the lines of both rounds, so this index marks where the present one
    // begins.
    const std::size_t seen = log.lines().size();
    uv.preflight_status(status);
    auto installed = install_daemon_release(source, "r1", true);
    EXPECT_EQ(installed.has_value(), status == 0);
    bool named_key = false;
    const auto lines = log.lines();
    for (std::size_t i = seen; i < lines.size(); ++i) {
      const auto& line = lines[i];
      // Searches for the first eight characters only, so a key that was cut short in the output
      // would be noticed too.
      EXPECT_EQ(line.line.find(part.substr(0, 8)), std::string::npos) << line.line;
      named_key = named_key || line.line.find("\"api_key\": \"host_r12a1.[withheld]\"") != std::string::npos;
    }
    EXPECT_TRUE(named_key) << "the line is shown, its secret withheld";
    if (!installed) {
      EXPECT_TRUE(installed.error().starts_with("verify host service runtime failed: ")) << installed.error();
      EXPECT_NE(installed.error().find("\"api_key\": \"host_r12a1.[withheld]\""), std::string::npos)
          << installed.error();
      EXPECT_EQ(installed.error().find(part.substr(0, 8)), std::string::npos) << installed.error();
      EXPECT_NE(installed.error().find("preflight: import quorl_agent failed"), std::string::npos) << installed.error();
    }
  }
}

TEST_F(InstallTest, WithoutHomeNothingIsStaged) {
  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(install_daemon_release(source, "r1", true).error(), "no $HOME");
}

TEST_F(InstallTest, WithoutUvTheBootstrapScriptRunsOnceAndItsFailureIsTheToolchainText) {
  fs::remove(uv.path());
  const std::string toolchain =
      "Could not download the managed Python toolchain. Check this Mac's internet connection and click Retry; "
      "Vantor Host will not install Xcode tools or use Apple's python3 stub.";
  // This copy lies where uv is not searched for. It counts only after a bootstrap script has put
  // it into .local/bin.
  fakes::FakeUv offline(outside / "offline/uv");
  // The script installs uv and then fails. The exit status decides, so the result is the toolchain
  // message although a usable uv is now in place.
  fakes::write_daemon_source(source, "r1\n",
                             fmt::format("mkdir -p \"$HOME/.local/bin\" && cp {} \"$HOME/.local/bin/uv\"\nexit 1\n",
                                         text::shell_quote(offline.path().string())));
  EXPECT_EQ(install_daemon_release(source, "r1", false).error(), toolchain)
      << "a failed script is not followed by a second search, even when it installed uv";
  // The ownership record is there even though the script failed, so a uv that it left behind can
  // still be recognised as installed by the app.
  EXPECT_EQ(read_text(data_dir() / "host-installed-uv"), "vantor-host-owned-v1\n");
  EXPECT_EQ(test_support::mode_of(data_dir() / "host-installed-uv"), 0600u);
  EXPECT_EQ(progress().at(1), "Fetching the Python toolchain (uv)\u2026");

  // A script that succeeds: the installer goes on with the uv it installed.
  fs::remove(home() / ".local/bin/uv");
  fakes::write_daemon_source(source, "r1\n",
                             fmt::format("mkdir -p \"$HOME/.local/bin\" && cp {} \"$HOME/.local/bin/uv\"\n",
                                         text::shell_quote(offline.path().string())));
  uv.preflight_status(3);  // for the uv the script puts beside this scenario
  auto past_uv = install_daemon_release(source, "r1", false);
  // Reaching the preflight shows that the environment, the dependencies and the release were all
  // installed with the uv the script delivered.
  EXPECT_TRUE(past_uv.error().starts_with("verify host service runtime failed: ")) << past_uv.error();
}

TEST_F(InstallTest, UvInASystemPlaceSkipsTheBootstrapAndTheOwnershipRecord) {
  fs::remove(uv.path());
  fakes::FakeUv system(root() / "opt/homebrew/bin/uv");
  // Ends the install at the preflight, which is far enough to see which uv was used and needs no
  // service.
  system.preflight_status(1);
  fakes::write_daemon_source(source, "r1\n", "echo bootstrap ran >\"$HOME/bootstrap-ran\"\n");
  EXPECT_FALSE(install_daemon_release(source, "r1", false));
  // The three calls are venv, sync and install. The preflight runs the release's own Python and is
  // not a call of uv.
  EXPECT_EQ(system.calls().size(), 3u);
  EXPECT_FALSE(fs::exists(home() / "bootstrap-ran"));
  EXPECT_FALSE(fs::exists(data_dir() / "host-installed-uv"));
}

TEST_F(InstallTest, BootstrapThatFailsSomeTimesStillInstalls) {
  launchd.fail_bootstrap(3, "Bootstrap failed: 5: Input/output error\n");
  auto installed = install_daemon_release(source, "r1", false);
  ASSERT_TRUE(installed) << installed.error();
  const auto verbs = launchd.verbs();
  // Three refusals and the one that works; the install itself does not start over.
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "bootstrap"), 4);
  EXPECT_TRUE(launchd.running(kLabel));
}

TEST_F(InstallTest, AFailedBootstrapPutsThePreviousServiceBack) {
  const fs::path first = installed_first();
  const std::string previous = read_text(plist);
  // Forty is exactly the number of attempts one load makes. The new release uses up all of them,
  // and the first bootstrap of the rollback is the forty-first.
  launchd.fail_bootstrap(40, "Bootstrap failed: 5: Input/output error\n");  // the rollback's bootstrap works
  auto failed = install_daemon_release(source, "r2", true);
  ASSERT_FALSE(failed);
  // The line break before the semicolon belongs to launchctl's output, which is passed on
  // unchanged. The words about the restored service are added after the rollback has succeeded.
  EXPECT_EQ(failed.error(),
            "bootstrap daemon failed: Bootstrap failed: 5: Input/output error\n; the previous service was restored");
  EXPECT_EQ(read_text(plist), previous);
  EXPECT_EQ(launchd.job_arguments(kLabel).front(), (first / ".venv/bin/python").string());
  EXPECT_TRUE(launchd.running(kLabel));
  EXPECT_TRUE(host_daemon::reachable());
  EXPECT_EQ(current(), first) << "the link never moved";
}

TEST_F(InstallTest, AServiceThatNeverGetsReadyIsRolledBackWithItsStartupLog) {
  const fs::path first = installed_first();
  const std::string previous = read_text(plist);
  // In this mode the service starts and answers the health check, but has no permissions document,
  // so readiness fails at the second probe.
  uv.service_mode("old");
  auto failed = install_daemon_release(source, "r2", true);
  ASSERT_FALSE(failed);
  const std::string log_path = (home() / "Library/Logs/quorl-host-daemon.launchd.error.log").string();
  // The error gives the reason of the last failed probe and then the tail of the startup log, both
  // inside one pair of brackets.
  EXPECT_TRUE(failed.error().starts_with(
      "the host service did not become ready (daemon /desktop/permissions -> 404: {\"error\":\"not_found\"}; "
      "startup log " +
      log_path + ":\n"))
      << failed.error();
  EXPECT_TRUE(ends_with(failed.error(), "fake host service (old) listening); the previous service was restored"))
      << failed.error();
  EXPECT_EQ(read_text(plist), previous);
  EXPECT_EQ(launchd.job_arguments(kLabel).front(), (first / ".venv/bin/python").string());
  // The permissions document is what the "old" service lacks, so an answer here can only come from
  // the first release.
  EXPECT_TRUE(host_daemon::desktop_permissions(false)) << "the previous service answers again";
  EXPECT_EQ(current(), first);
}

TEST_F(InstallTest, AFirstInstallThatNeverGetsReadyLeavesNothingRegisteredAndClaimsNoRestore) {
  uv.service_mode("old");
  auto failed = install_daemon_release(source, "r1", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("the host service did not become ready (")) << failed.error();
  EXPECT_TRUE(ends_with(failed.error(), "fake host service (old) listening)")) << failed.error();
  // With no previous plist to go back to, the rollback removes the new file and unloads the job.
  // That is why the message above ends with the log and names no restored service.
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(launchd.running(kLabel), std::nullopt);
  EXPECT_FALSE(fs::exists(data_dir() / "daemon-current"));
}

TEST_F(InstallTest, AJobThatWillNotUnloadRestoresThePreviousPlist) {
  installed_first();
  const std::string previous = read_text(plist);
  launchd.bootout_stuck();
  auto failed = install_daemon_release(source, "r2", true);
  // Only the plist is reported as restored, not the service: the unload did not finish, so the new
  // job's turn never came.
  EXPECT_EQ(failed.error(), "bootout daemon: launchd job did not finish unloading; the previous plist was restored");
  EXPECT_EQ(read_text(plist), previous);
}

TEST_F(InstallTest, ASecondInstallKeepsTheReleaseThePreviousPlistNamesAndPrunesTheStale) {
  const fs::path first = installed_first();
  const fs::path stale = releases / "r0-1";
  write_text(stale / "leftover", "from a failed install");
  // Both older folders are backdated, so age shelters neither. The first one stays because the
  // previous plist names it, and the other one has no such reason.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - 2h);
  fs::last_write_time(first, fs::file_time_type::clock::now() - 2h);

  auto second = install_daemon_release(source, "r1", true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "host service updated + launched (r1)");
  // The revision is the same, but the number in the release name differs, so an update builds a
  // new folder beside the running one instead of changing it.
  EXPECT_NE(current(), first);
  EXPECT_TRUE(fs::exists(first)) << "the previous plist names it: a rollback would need it";
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(release_folders().size(), 2u);
}

TEST_F(InstallTest, AFailedLinkSwitchFailsTheInstallButKeepsTheProvenService) {
  // The link swap does not replace a real folder, so the last step fails after the service has
  // already passed its readiness check.
  write_text(data_dir() / "daemon-current" / "not-a-link", "a folder stands where the link belongs");
  auto installed = install_daemon_release(source, "r1", false);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("activate daemon release: ")) << installed.error();
  EXPECT_TRUE(launchd.running(kLabel)) << "no rollback: the new service answers";
}

TEST_F(InstallTest, AHelperDeliveryFailureIsShownButTheInstallSucceeds) {
  // The layout tells the install where the app's helpers are. Only glassport-helper is put there,
  // so the delivery of relay-publisher fails.
  platform::bundle::ScopedLayout layout({app / "Contents/MacOS/quorl-host-app", app / "Contents/Resources"});
  fakes::write_executable(app / "Contents/MacOS/glassport-helper", fakes::helper_script(fakes::HelperBehaviour::Pong));
  auto installed = install_daemon_release(source, "r1", false);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(progress().back(), "Host helpers: relay-publisher: missing from the installed Host app");
  EXPECT_TRUE(signal("host_app.sidecar.sync_failed"));
  EXPECT_TRUE(signal("host_app.runtime_manifest.invalid")) << "no relay-publisher to hash";
  // With one helper missing the manifest would be incomplete, so no file is written at all.
  EXPECT_FALSE(fs::exists(data_dir() / std::string(kRuntimeManifestName)));
}

// ---- the setup commands -------------------------------------------------------------------------

class SetupCommandTest : public InstallTest {
 protected:
  platform::bundle::ScopedLayout layout{{app / "Contents/MacOS/quorl-host-app", app / "Contents/Resources"}};
};

TEST_F(SetupCommandTest, InstallUsesTheStampedRevision) {
  const struct {
    std::optional<std::string> stamp;
    std::string revision;
  } cases[] = {{"r7\n", "r7"}, {std::nullopt, "development"}};
  for (const auto& c : cases) {
    fs::remove_all(source);
    fakes::write_daemon_source(source, c.stamp);
    // It also matters for the second round: a service that became ready would stay up, and the
    // next command would answer that it is already running.
    uv.service_mode("old");  // stop at readiness: the revision shows in the release name
    EXPECT_FALSE(daemon_install_commands::setup_install_daemon());
    bool named = false;
    // Folders of failed installs stay, so the second round sees those of the first as well and
    // looks for a prefix. The dash keeps "r7" from matching a longer revision such as "r70".
    for (const auto& folder : release_folders()) named |= folder.filename().string().starts_with(c.revision + "-");
    EXPECT_TRUE(named) << c.revision;
  }
}

TEST_F(SetupCommandTest, InstallAnswersAtOnceWhileAServiceRuns) {
  fs::remove_all(source);  // not even looked for
  fakes::FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  EXPECT_EQ(daemon_install_commands::setup_install_daemon().value(), "daemon already running");
}

TEST_F(SetupCommandTest, WithoutASourceThereIsNothingToInstall) {
  fs::remove_all(source);
  EXPECT_EQ(daemon_install_commands::setup_install_daemon().error(),
            "daemon source not found (not bundled in this .app and no dev checkout) \u2014 build staging is the "
            "remaining packaging step");
}

TEST_F(SetupCommandTest, MigrateReplacesOnlyAServiceTooOldForThisApp) {
  // No answer at all is not a version mismatch, so the command refuses to replace anything.
  auto not_running = daemon_install_commands::setup_migrate_daemon();
  EXPECT_TRUE(
      not_running.error().starts_with("the host service is not reporting a version mismatch: host daemon not "
                                      "reachable ("))
      << not_running.error();
  {
    // The block ends the life of this service, so that further down only the job run by launchd
    // can answer.
    fakes::FakeHostService service;
    service.on("GET", "/desktop/permissions", HostServiceReply::json(500, "boom"));
    EXPECT_EQ(daemon_install_commands::setup_migrate_daemon().error(),
              "the host service is not reporting a version mismatch: daemon /desktop/permissions -> 500: boom");
    // A refusal whose words look like the old service's is still no version mismatch.
    service.on("GET", "/desktop/permissions", HostServiceReply::json(500, "upstream -> 404"));
    EXPECT_EQ(daemon_install_commands::setup_migrate_daemon().error(),
              "the host service is not reporting a version mismatch: daemon /desktop/permissions -> 500: upstream -> "
              "404");
    service.on("GET", "/desktop/permissions", HostServiceReply::json(200, "{}"));
    EXPECT_EQ(daemon_install_commands::setup_migrate_daemon().value(), "host service already supports this app");
  }
  // None of the four calls above staged a release: three were refused and the last had nothing to
  // do.
  EXPECT_FALSE(fs::exists(releases));

  // An old service that launchd runs: it answers 404 for the permissions document.
  const fs::path old_plist = outside / "old.plist";
  // This plist runs the fake service binary in its "old" mode. It lies outside LaunchAgents, so
  // the job is loaded while the usual plist path is still empty.
  write_text(old_plist, fmt::format(R"(<plist><dict>
  <key>Label</key>
  <string>{}</string>
  <key>ProgramArguments</key>
  <array>
    <string>{}</string>
    <string>old</string>
  </array>
</dict></plist>
)",
                                    kLabel, VH_FAKE_HOST_DAEMON_BIN));
  ASSERT_TRUE(bootstrap_launchd_with_retry("gui/1", old_plist, "gui/1/ai.vantorhq.quorl-host-daemon", "setup"));
  // The job is a separate process and needs real time before it listens, so this waits on the
  // system clock, with up to 500 pauses of 10 ms, or about five seconds.
  for (int i = 0; i < 500 && !host_daemon::reachable(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(host_daemon::reachable()) << "the old service came up";
  auto migrated = daemon_install_commands::setup_migrate_daemon();
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(*migrated, "host service updated + launched (r1)");
  // The old service answered 404 here, so a document now shows that the new one has taken its
  // place.
  EXPECT_TRUE(host_daemon::desktop_permissions(false));
}

}  // namespace
