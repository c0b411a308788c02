/*
 * Runs start-up, its launch check, the tray menu and the installed entry services against a
 * headless shell and temporary homes. The start-up cases fill a startup::Services with lambdas
 * that note each call, hand it to startup::setup with a task set, and then read what the task
 * threads recorded. Time comes from a fake clock that either holds sleepers until advanced or
 * returns from each sleep at once, so hours pass without real waiting. Task work may go on after
 * setup returns, so assertions either wait for journal entries, wait for the task set to go idle,
 * or look only at what setup finished itself.
 */
#include "app/shell/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/coordinator/coordinator_signin.h"
#include "app/foundation/secrets.h"
#include "app/host_service/daemon.h"
#include "app/host_service/daemon_update.h"
#include "app/host_service/setup_log.h"
#include "app/host_status/host_status.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/runtime_pack_sync/runtime_pack_sync.h"
#include "app/shell/entry.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/tray.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/build_constants.h"
#include "common/files.h"
#include "common/seam.h"
#include "tests/app/shell/shell_test_support.h"
#include "tests/fakes/host_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using shell::fake::HeadlessShell;

// What the steps did, in order, from any thread.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands out a copy taken under the lock, so a test can sort or compare it while tasks are still
  // adding entries.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits (real time) until `count` entries are in.
  bool wait_for(std::size_t count) const {
    // At most 1000 looks 5 ms apart, about five seconds. The sleep is a real one because the fake
    // clock does not move by itself. More entries than asked for also count as success.
    for (int i = 0; i < 1000; ++i) {
      if (entries().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    // A timeout is returned, not asserted, so the calling test's own ASSERT_TRUE reports the
    // failure at its place.
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

using shell_test::signal_count;

// Gives each start-up case a held clock, a task set that records task names, a headless shell and
// two journals. Cases that need sleeps to end at once put a second clock in scope over this one.
class StartupTest : public test_support::TempHomeTest {
 protected:
  ~StartupTest() override {
    // The tasks must be over before any member goes: steps, lines and app are declared after the
    // task set, so they are destroyed before it, and the step lambdas write to them through this.
    // The signal counts are shared by the whole process and are cleared last, once no task can
    // raise another.
    tasks.stop_and_wait();
    signals::reset_for_tests();
  }

  // Every step present; each one notes itself in `steps`, each line goes to `lines`.
  startup::Services all_steps() {
    startup::Services s;
    s.init_signals = [this](std::string_view version) { steps.add("signals " + std::string(version)); };
    s.sweep_home = [this] { steps.add("sweep"); };
    s.voice_update_on_open = [this](platform::shell::Shell&) { steps.add("voice"); };
    s.migrate_coordinator_url = [this]() -> Result<bool> {
      // The voice task has started before the migration.
      steps.add(started.entries().empty() ? "migrate before voice" : "migrate");
      return true;
    };
    // Builds the real tray on the shell it is given, so app.tray() is filled and a tray error set
    // on the shell comes back through setup.
    s.build_tray = [this](platform::shell::Shell& app) {
      steps.add("tray");
      return tray::build_tray(app);
    };
    s.activity_watch = [this](platform::shell::Shell&) { steps.add("activity"); };
    s.unattended_updates = [this](platform::shell::Shell&) { steps.add("self-update"); };
    s.installer_volume_watch = [this](platform::shell::Shell&) { steps.add("volume watch"); };
    s.supervisor_refresh = [this]() -> Result<std::optional<std::string>> {
      steps.add("supervisor");
      return std::optional<std::string>("rev-7");
    };
    s.runtime_pack_sync = [this](platform::shell::Shell&) -> Result<std::string> {
      steps.add("packs");
      return "3 packs current";
    };
    // With the fixture's held clock this task stays in its first 90-second sleep, so "linux" does
    // not reach the journal and no Linux line reaches lines unless a case advances the time.
    s.linux_environment_sync = [this]() -> Result<std::string> {
      steps.add("linux");
      return "current";
    };
    // The one step here that fails, so a full start yields one failure line among its three
    // success lines.
    s.daemon_sync = [this]() -> Result<std::string> {
      steps.add("daemon");
      return fail("bootstrap failed");
    };
    // Decides whether setup starts the lume sync task at all; the sync itself is the separate step
    // below.
    s.lume_found = [] { return true; };
    s.lume_sync = [this]() -> Result<std::string> {
      steps.add("lume");
      return "0.5.3 installed";
    };
    // A first answer of true settles setup as complete, so the launch check asks once and has no
    // second check to sleep for.
    s.setup_complete = [this] {
      steps.add("launch check");
      return true;
    };
    // The line is copied into a string, since a view need not outlive the call that passed it.
    s.print_error = [this](std::string_view line) { lines.add(std::string(line)); };
    return s;
  }

  // Built with false, a sleep on this clock lasts until a test advances the time far enough.
  clocks::FakeClock clock{false};
  clocks::ScopedClock scoped_clock{clock};
  // Declared before the task set, whose callback writes to it: it has to exist before the first
  // task starts and outlast the last one.
  Journal started;  // the names of the tasks, in start order
  tasks::TaskSet tasks{[this](const std::string& name) { started.add(name); }};
  HeadlessShell app;
  Journal steps, lines;
};

TEST_F(StartupTest, PreparesTheProcessThenStartsEveryTaskInItsOrder) {
  // When setup returns, the synchronous steps are done but tasks may still be running, so the
  // snapshot below holds at least those four entries and possibly some from tasks.
  ASSERT_TRUE(startup::setup(app, all_steps(), tasks));
  const auto first = steps.entries();
  ASSERT_GE(first.size(), 4u);
  // The synchronous steps ran in order on this thread, the voice task already under way.
  std::vector<std::string> synchronous;
  // Task entries can fall anywhere between the synchronous ones, so they are filtered out before
  // the order is compared. A migration that ran too early would appear as "migrate before voice"
  // and break the match.
  for (const auto& step : first)
    if (step.starts_with("signals") || step == "sweep" || step.starts_with("migrate") || step == "tray")
      synchronous.push_back(step);
  EXPECT_EQ(synchronous,
            (std::vector<std::string>{"signals " + build_constants::version(), "sweep", "migrate", "tray"}));
  // This is the order in which the tasks were started, which is fixed. The order in which they do
  // their work is not, so steps could not be used for this check.
  EXPECT_EQ(started.entries(),
            (std::vector<std::string>{"voice update", "activity", "self-update", "volume watch", "supervisor refresh",
                                      "runtime-pack sync", "linux sync", "daemon sync", "lume sync", "launch check"}));
  ASSERT_TRUE(app.tray());
  EXPECT_EQ(app.tray()->id, "main");
  EXPECT_EQ(app.tray()->tooltip, "Vantor Host");
}

TEST_F(StartupTest, OnceOnlyTasksReportTheirOutcomeWithALineAndFailuresWithASignal) {
  ASSERT_TRUE(startup::setup(app, all_steps(), tasks));
  // Four lines are due: supervisor, packs and lume succeed and the daemon fails. Waiting for the
  // whole set to go idle would not work here, because the Linux task is held in its sleep.
  ASSERT_TRUE(lines.wait_for(4));
  auto got = lines.entries();
  // The four tasks finish in any order. Sorting by byte value puts capitals first, so the line
  // that begins with a small "host" comes last.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Customer Cell supervisor revision: rev-7", "Host runtime-pack sync: 3 packs current",
                     "Lume runtime sync: 0.5.3 installed", "host daemon sync failed: bootstrap failed"}));
}

TEST_F(StartupTest, SupervisorRefreshSaysNothingWithoutAStatusAndNamesABrokenTask) {
  // Three outcomes, three results: an empty optional prints nothing, a returned failure prints
  // "refresh failed", and a thrown exception is caught and printed as "refresh task failed".
  const struct {
    std::function<Result<std::optional<std::string>>()> refresh;
    std::vector<std::string> lines;
  } cases[] = {
      {[]() -> Result<std::optional<std::string>> { return std::optional<std::string>(); }, {}},
      {[]() -> Result<std::optional<std::string>> { return fail("did not converge"); },
       {"Customer Cell supervisor refresh failed: did not converge"}},
      {[]() -> Result<std::optional<std::string>> { throw std::runtime_error("pool gone"); },
       {"Customer Cell supervisor refresh task failed: pool gone"}},
  };
  for (const auto& c : cases) {
    Journal out;
    // Only the refresh and the printer are set. Steps left empty are skipped, so setup succeeds
    // without a tray and the refresh is the only source of lines.
    startup::Services s;
    s.supervisor_refresh = c.refresh;
    s.print_error = [&out](std::string_view line) { out.add(std::string(line)); };
    ASSERT_TRUE(startup::setup(app, s, tasks));
    // The silent case can be judged only once the task has ended, and the task must also end
    // before out, which it writes to, leaves scope.
    tasks.wait_idle();
    EXPECT_EQ(out.entries(), c.lines);
  }
}

TEST_F(StartupTest, AFailingTrayEndsStartUpAfterTheVoiceTask) {
  HeadlessShell broken(HeadlessShell::Options{.tray_error = "no status area"});
  const auto result = startup::setup(broken, all_steps(), tasks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no status area");
  // The voice task starts before the tray is built, so it is already listed when the tray fails.
  // None of the later tasks, from "activity" on, may have been started.
  EXPECT_EQ(started.entries(), std::vector<std::string>{"voice update"});
}

TEST_F(StartupTest, WithoutLumeAtStartTheLumeSyncNeverRuns) {
  auto s = all_steps();
  s.lume_found = [] { return false; };
  ASSERT_TRUE(startup::setup(app, s, tasks));
  const auto names = started.entries();
  // The start list is complete as soon as setup returns, so a missing name here means the task was
  // not started, not that it is late.
  EXPECT_EQ(std::count(names.begin(), names.end(), "lume sync"), 0);
  EXPECT_EQ(names.back(), "launch check");
}

TEST_F(StartupTest, AFailedMigrationIsReportedOnceAndStartUpGoesOn) {
  auto s = all_steps();
  s.migrate_coordinator_url = []() -> Result<bool> { return fail("rename: read-only file system"); };
  ASSERT_TRUE(startup::setup(app, s, tasks));
  const auto got = lines.entries();
  ASSERT_FALSE(got.empty());
  // The migration runs on the setup thread before the tasks that print, and the voice step prints
  // nothing, so its line is first whatever the other tasks do afterwards.
  EXPECT_EQ(got.front(), "could not migrate host coordinator URL: rename: read-only file system");
  EXPECT_EQ(signal_count("host_app.config.migrate_failed"), 1u);
  // The tray comes after the migration, so its presence shows that setup went on past the failure.
  EXPECT_TRUE(app.tray());
}

TEST_F(StartupTest, TheLinuxSyncWaits90SecondsThenRepeatsSixHoursAfterEachPass) {
  startup::Services s;
  int passes = 0;
  std::mutex mutex;
  s.linux_environment_sync = [&]() -> Result<std::string> {
    std::lock_guard lock(mutex);
    ++passes;
    return fail("no space left on device");
  };
  s.print_error = [this](std::string_view line) { lines.add(std::string(line)); };
  ASSERT_TRUE(startup::setup(app, s, tasks));

  // Waits up to about two real seconds for the task to enter its sleep. Advancing the clock before
  // that would move the start of the sleep as well, and the task would then wake later than the
  // test expects.
  const auto wait_sleeping = [&] {
    for (int i = 0; i < 1000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(2ms);
  };
  wait_sleeping();
  // The first wait is tested from both sides: at 89 seconds nothing may be printed, and one more
  // second makes 90 and lets the first pass run.
  clock.advance(89s);
  // A short real pause gives a task that woke too early the time to print, without which the check
  // for no lines could pass by luck.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(lines.entries().empty());
  clock.advance(1s);
  ASSERT_TRUE(lines.wait_for(1));
  // The line can arrive before the task is asleep again, and the six hours count from the start of
  // that new sleep.
  wait_sleeping();
  // 21,599 seconds is one short of six hours (6 × 3,600 = 21,600), so the second pass must wait
  // for the single second added below.
  clock.advance(21'599s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lines.entries().size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(lines.wait_for(2));
  EXPECT_EQ(lines.entries(), (std::vector<std::string>{"Linux image sync failed: no space left on device",
                                                       "Linux image sync failed: no space left on device"}));
  // Each failed pass raises the signal again, and a failure does not stop the repeats: two passes,
  // two lines, a count of two.
  EXPECT_EQ(signal_count("host_app.linux_image.sync_failed"), 2u);
  const auto sleeps = clock.sleeps();
  // At least two, since the task may or may not have begun its third sleep by now.
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 90s);
  EXPECT_EQ(sleeps[1], 21'600s);
}

TEST_F(StartupTest, TheLaunchCheckShowsTheWindowOnlyWhenBothChecksFindSetupIncomplete) {
  clocks::FakeClock instant;  // every sleep returns at once
  clocks::ScopedClock fast(instant);
  // Each row gives the answers in order, the number of checks expected and how often the window is
  // shown. For {false, true} the first check finds setup incomplete, the second finds it complete,
  // and the window stays hidden.
  const struct {
    std::vector<bool> answers;
    int checks;
    int shown;
  } cases[] = {{{true}, 1, 0}, {{false, true}, 2, 0}, {{false, false}, 2, 1}};
  for (const auto& c : cases) {
    HeadlessShell fresh;
    std::size_t asked = 0;
    startup::Services s;
    // The index doubles as the count of checks. A row needs as many answers as the task asks for,
    // because one check too many would read past the end of the vector.
    s.setup_complete = [&] { return c.answers[asked++]; };
    ASSERT_TRUE(startup::setup(fresh, s, tasks));
    // The task uses fresh, asked and the row by reference, so it must finish before they are read
    // or go out of scope.
    tasks.wait_idle();
    EXPECT_EQ(asked, static_cast<std::size_t>(c.checks));
    EXPECT_EQ(fresh.windows().at("main").shown, c.shown);
  }
}

// Without a status area that shows the tray, nothing else brings the window up: a start whose
// setup is complete shows it too, once the tray has had its time to appear.
TEST_F(StartupTest, WithoutAShownTrayEveryStartShowsTheWindow) {
  // Longer than the task sleeps in any row, so the tray counts as not shown throughout.
  constexpr auto kNever = std::chrono::hours(1);
  const struct {
    const char* name;
    std::vector<bool> answers;
    std::chrono::milliseconds tray_after;  // when the status area takes the icon
    int shown;
    // The second check comes 2 seconds after the first, and the wait for the tray lasts up to
    // kTraySettle. A late completion without a tray costs both; an incomplete setup shows the
    // window after the 2 seconds without waiting for the tray.
    std::chrono::milliseconds waited;  // the task's sleeps, all told
  } cases[] = {
      {"complete, tray at once", {true}, 0ms, 0, 0ms},
      {"complete, tray at the last look", {true}, startup::kTraySettle, 0, startup::kTraySettle},
      {"complete, no tray", {true}, kNever, 1, startup::kTraySettle},
      {"complete on the second check, no tray", {false, true}, kNever, 1, 2s + startup::kTraySettle},
      {"incomplete, tray at once", {false, false}, 0ms, 1, 2s},
  };
  for (const auto& c : cases) {
    clocks::FakeClock instant;  // every sleep returns at once and moves the time on
    clocks::ScopedClock fast(instant);
    const auto start = instant.steady_now();
    HeadlessShell fresh;
    std::size_t asked = 0;
    startup::Services s;
    s.setup_complete = [&] { return c.answers[asked++]; };
    // The tray appears as a function of fake time, which only the task's own sleeps move. Because
    // the comparison includes equality, a tray that appears at exactly kTraySettle is still seen
    // by the last look.
    s.tray_shown = [&] { return instant.steady_now() - start >= c.tray_after; };
    ASSERT_TRUE(startup::setup(fresh, s, tasks));
    tasks.wait_idle();
    EXPECT_EQ(asked, c.answers.size()) << c.name;
    EXPECT_EQ(fresh.windows().at("main").shown, c.shown) << c.name;
    // Only the total is compared, so the task may divide its wait for the tray into steps of any
    // length.
    std::chrono::nanoseconds waited{0};
    for (const auto sleep : instant.sleeps()) waited += sleep;
    EXPECT_EQ(waited, c.waited) << c.name;
  }
}

// The members are public, and data_dir is made public too, because the case tables hold plain
// lambdas that change the fixture from outside through a reference.
class LaunchCheckTest : public test_support::TempHomeTest {
 public:
  using TempHomeTest::data_dir;
  // A host that is ready in every respect; each case spoils one thing.
  void ready() {
    // Called before each case, this writes the settings file and all four replies again, which
    // undoes whatever the previous case spoiled. A reply set later for the same path takes the
    // place of the one set here.
    test_support::write_text(data_dir() / "host_daemon.json", R"({"host_id":"host_abc"})");
    service.on("GET", "/healthz", fakes::HostServiceReply::json(200, R"({"ok":true})"));
    service.on("GET", "/golden/status", fakes::HostServiceReply::json(200, R"({"phase":"idle"})"));
    service.on("GET", "/desktop/permissions",
               fakes::HostServiceReply::json(200, R"({"screen":true,"accessibility":true})"));
    service.on("GET", "/vms", fakes::HostServiceReply::json(200, R"({"vms":[{"name":"agent-1"}]})"));
  }
  fakes::FakeHostService service;
};

// The conditions differ in how they treat a bad answer. The golden image blocks only when its
// phase is read as busy, so a 500 or a phase of 3 still lets setup be complete. Permissions,
// health, the VM list, the host id and the Lume check must each be positively confirmed.
TEST_F(LaunchCheckTest, SetupIsCompleteOnlyWhenEveryConditionHolds) {
  const auto lume_ok = [] { return true; };
  const struct {
    const char* name;
    std::function<void(LaunchCheckTest&)> spoil;
    startup::LumeCheck lume;
    bool complete;
    // What the check writes to standard error, when it says why.
    std::string logged;
  } cases[] = {
      {"ready", [](LaunchCheckTest&) {}, lume_ok, true},
      {"golden image busy",
       [](LaunchCheckTest& t) {
         t.service.on("GET", "/golden/status", fakes::HostServiceReply::json(200, R"({"phase":"building"})"));
       },
       lume_ok, false},
      {"golden image done",
       [](LaunchCheckTest& t) {
         t.service.on("GET", "/golden/status", fakes::HostServiceReply::json(200, R"({"phase":"done"})"));
       },
       lume_ok, true},
      {"golden request fails",
       [](LaunchCheckTest& t) { t.service.on("GET", "/golden/status", fakes::HostServiceReply::json(500, "{}")); },
       lume_ok, true},
      {"golden phase not text",
       [](LaunchCheckTest& t) {
         t.service.on("GET", "/golden/status", fakes::HostServiceReply::json(200, R"({"phase":3})"));
       },
       lume_ok, true},
      {"accessibility as text",
       [](LaunchCheckTest& t) {
         // The permission must be a JSON true; the text "true" does not count as granted.
         t.service.on("GET", "/desktop/permissions",
                      fakes::HostServiceReply::json(200, R"({"screen":true,"accessibility":"true"})"));
       },
       lume_ok, false},
      {"permissions fail",
       [](LaunchCheckTest& t) {
         t.service.on("GET", "/desktop/permissions", fakes::HostServiceReply::close_without_reply());
       },
       lume_ok, false},
      {"no host id", [](LaunchCheckTest& t) { test_support::write_text(t.data_dir() / "host_daemon.json", "{}"); },
       lume_ok, false},
      {"settings file over the cap",
       [](LaunchCheckTest& t) {
         // One byte over the limit, with a valid host id inside, so size alone is what makes the
         // file refused. The same object at exactly the limit is accepted further down.
         test_support::write_text(t.data_dir() / "host_daemon.json",
                                  test_support::object_of_size(R"("host_id":"host_abc")", files::kRecordLimit + 1));
       },
       lume_ok, false,
       "launch check: " +
           test_support::settings_refusal(data_dir() / "host_daemon.json",
                                          "cannot be read: too large: more than 4194304 bytes") +
           "\n"},
      {"settings file at the cap",
       [](LaunchCheckTest& t) {
         test_support::write_text(t.data_dir() / "host_daemon.json",
                                  test_support::object_of_size(R"("host_id":"host_abc")", files::kRecordLimit));
       },
       lume_ok, true},
      {"service not healthy",
       [](LaunchCheckTest& t) { t.service.on("GET", "/healthz", fakes::HostServiceReply::json(503, "{}")); }, lume_ok,
       false},
      {"no VM",
       [](LaunchCheckTest& t) { t.service.on("GET", "/vms", fakes::HostServiceReply::json(200, R"({"vms":[]})")); },
       lume_ok, false},
      {"VM list fails",
       [](LaunchCheckTest& t) { t.service.on("GET", "/vms", fakes::HostServiceReply::json(500, "{}")); }, lume_ok,
       false},
      {"Lume not approved", [](LaunchCheckTest&) {}, [] { return false; }, false},
      {"no Lume check in this build", [](LaunchCheckTest&) {}, nullptr, false},
  };
  for (const auto& c : cases) {
    ready();
    c.spoil(*this);
    // Captured for every row, including those with an empty logged text, so a case that is not
    // expected to give a reason must write nothing at all.
    testing::internal::CaptureStderr();
    EXPECT_EQ(startup::launch_check(c.lume), c.complete) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.name;
  }
}

// A host service that accepts and never answers must not keep the window from opening.
TEST_F(LaunchCheckTest, AServiceThatNeverAnswersLeavesSetupIncomplete) {
  // Shortens the default time limit for this scope, so each held request gives up after about 100
  // ms.
  host_daemon::ScopedDefaultTimeLimit limit(std::chrono::milliseconds(100));
  for (const char* path : {"/healthz", "/desktop/permissions", "/vms"}) {
    ready();
    service.on("GET", path, fakes::HostServiceReply::hold());
    EXPECT_FALSE(startup::launch_check([] { return true; })) << path;
  }
  ready();
  // An unanswered golden-image request is treated like a failed one: it does not mean busy, so
  // with everything else ready setup is still complete.
  service.on("GET", "/golden/status", fakes::HostServiceReply::hold());
  EXPECT_TRUE(startup::launch_check([] { return true; }));
}

TEST_F(LaunchCheckTest, AlwaysAsksForTheGoldenImageAndThePermissionsFirst) {
  // Nothing else is ready: the check stops at the missing host id, after the two requests.
  EXPECT_FALSE(startup::launch_check([] { return true; }));
  std::vector<std::string> paths;
  for (const auto& r : service.requests()) paths.push_back(r.path);
  // The whole list is compared, so this also shows that neither the health check nor the VM list
  // was requested.
  EXPECT_EQ(paths, (std::vector<std::string>{"/golden/status", "/desktop/permissions"}));
}

TEST(Tray, MenuItemsOpenTheWindowAskForAnUpdateCheckOrQuit) {
  HeadlessShell app;
  ASSERT_TRUE(tray::build_tray(app));
  const auto spec = *app.tray();
  ASSERT_EQ(spec.items.size(), 3u);
  EXPECT_EQ(spec.items[0].id, "open");
  EXPECT_EQ(spec.items[0].text, "Open Vantor Host\u2026");
  EXPECT_EQ(spec.items[1].id, "check_update");
  EXPECT_EQ(spec.items[1].text, "Check for Updates\u2026");
  EXPECT_EQ(spec.items[2].id, "quit");
  EXPECT_EQ(spec.items[2].text, "Quit Vantor Host");

  // An unknown item id does nothing: the log still holds only the entry from building the tray.
  app.pick_tray_item("elsewhere");
  EXPECT_EQ(app.log(), std::vector<std::string>{"tray"});
  app.pick_tray_item("open");
  EXPECT_EQ(app.windows().at("main").shown, 1);
  // The update check both shows the window, now for the second time, and sends the pages an event
  // with a null payload.
  app.pick_tray_item("check_update");
  EXPECT_EQ(app.windows().at("main").shown, 2);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "tray://check-update");
  EXPECT_TRUE(app.events()[0].second.is_null());
  // The exit code stays unset until Quit is picked, so neither of the other items ended the
  // application.
  EXPECT_FALSE(app.exit_code());
  app.pick_tray_item("quit");
  EXPECT_EQ(app.exit_code(), 0);
}

class EntryServicesTest : public test_support::TempHomeTest {};

TEST_F(EntryServicesTest, InstallersUpdatesAndPeerTextsReachTheShellAndTheSessionStore) {
  platform::keychain::InMemoryStore memory;
  // The session saved below goes to this in-memory store instead of the machine's keychain.
  platform::keychain::ScopedStore keychain(memory);
  HeadlessShell app;
  // Connects the free functions called below, which take no shell argument, to this shell; their
  // events and window calls are then read back from it.
  quorl_host_lib::install_services(app);

  emit_setup_log("daemon", "uv sync: done");
  const std::string message = surface_daemon_update_failure("rev-9", "bootstrap failed");
  EXPECT_EQ(message, "bootstrap failed");
  // A peer's words withhold the session the coordinator client stored.
  ASSERT_TRUE(coordinator::save_session(coordinator::base(), "vses_entry"));
  EXPECT_EQ(secrets::peer_text("echo vses_entry"), "echo [withheld]");
  // The withheld tokens and the coordinator's state belong to the process, so both are cleared for
  // the tests that follow.
  secrets::set_session_tokens({});

  coordinator::reset_for_tests();

  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "setup://log");
  EXPECT_EQ(events[0].second.dump(), R"({"step":"daemon","line":"uv sync: done"})");
  EXPECT_EQ(events[1].first, "daemon-update://failed");
  std::vector<std::string> keys;
  // The keys are gathered in the payload's own order, which is not alphabetical, so the comparison
  // fixes both the set of fields and their order.
  for (const auto& [key, value] : events[1].second.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "detail", "occurredAt", "logPath"}));
  EXPECT_EQ(events[1].second["revision"], "rev-9");
  EXPECT_EQ(events[1].second["detail"], "bootstrap failed");
  // The failure brings the main window forward after the event.
  const auto log = app.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "emit daemon-update://failed");
  EXPECT_EQ(log.back(), "show main");
}

TEST_F(EntryServicesTest, CommandSixtyAndTheHostStatusUseTheCellRuntime) {
  platform::keychain::InMemoryStore memory;
  // The empty store is what makes this case signed out.
  platform::keychain::ScopedStore keychain(memory);
  HeadlessShell app;
  quorl_host_lib::install_services(app);
  // Signed out with nothing installed: the Cell runtime installer itself answers and records it.
  const auto installed = install_cell_runtime_pack();
  EXPECT_EQ(installed.error(), "sign in to install the Customer Cell runtime");
  // The summary is read separately from the install call, so it shows that the refusal was
  // recorded and not just returned.
  const auto summary = host_status::runtime_summaries().at(0);
  EXPECT_EQ(summary.state, "waiting_for_sign_in");
  EXPECT_EQ(summary.detail, "Sign in to install the private Customer Cell runtime.");
  EXPECT_TRUE(std::filesystem::exists(home() / ".quorl/cells/runtime-status.json"));
  // The pages hear it.
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "runtime-pack://failed");
}

TEST_F(EntryServicesTest, SignInGetsTheTaskSet) {
  HeadlessShell app;
  quorl_host_lib::install_services(app);

  const auto follow_ups = coordinator_commands::sign_in_follow_ups();
  ASSERT_TRUE(follow_ups.start_task);
  EXPECT_TRUE(follow_ups.sync_runtime_packs) << "sign-in brings the runtime packs up to date";
  EXPECT_TRUE(follow_ups.sync_linux_environment) << "and the Linux environment";
  // A task of the process's set is listed there while it runs.
  tasks::background().wait_idle();
  // Carries the count out of the task's own thread. The set was idle before the start, so a count
  // of 1 means that the probe itself is listed while it runs.
  std::promise<std::size_t> listed;
  follow_ups.start_task("sign-in-probe", [&listed] { listed.set_value(tasks::background().count()); });
  EXPECT_EQ(listed.get_future().get(), 1u);
  // The result can be ready before the task has left set_value, so the task must finish before the
  // promise goes out of scope.
  tasks::background().wait_idle();
}

}  // namespace
