// The watch over the cleanup script's report, and the quit command, with a recording shell and a
// clock that moves only when the watch sleeps.
#include <gtest/gtest.h>

#include <chrono>

#include "app/platform/fake/recording_shell.h"
#include "app/uninstall/factory_uninstall.h"
#include "app/uninstall/factory_uninstall_commands.h"
#include "common/seam.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::write_text;

// Drives the cleanup watch and the quit command against a recording shell, so tests can check
// events, exit code and flags without waiting in real time. Each sleep the watch asks for advances
// the fake clock, is recorded, and may rewrite the status file that the watch reads next. A test
// therefore scripts the cleanup as a function of total time slept, then checks the stages sent and
// the state left behind.
class CleanupWatch : public coordinator_test::CoordinatorTest {
 protected:
  CleanupWatch() { write_text(files.status, ""); }
  // Runs the watch; `at` decides the status file's content after each sleep, from the time slept.
  void watch(const std::function<std::optional<std::string>(std::chrono::nanoseconds)>& at) {
    std::chrono::nanoseconds slept{};
    factory_uninstall::watch_cleanup(app, files, [&](std::chrono::nanoseconds d) {
      clock.sleep_for(d);
      sleeps.push_back(d);
      slept += d;
      // An empty optional leaves the file as it was, which is how a test plays a script that
      // reports nothing new.
      if (auto content = at(slept)) write_text(files.status, *content);
      // Turns false at the 100000th sleep, so a watch that never reaches an outcome is told to
      // stop instead of hanging the test.
      return sleeps.size() < 100000;
    });
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app.events()) {
      EXPECT_EQ(name, "factory-uninstall://progress");
      out.push_back(payload["stage"].get<std::string>());
    }
    return out;
  }

  // Declared before scoped_clock, which refers to it and so must be destroyed first.
  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
  platform::shell::RecordingShell app;
  factory_uninstall::CleanupFiles files{home() / "x.zsh", home() / "x.log", home() / "x.status"};
  std::vector<std::chrono::nanoseconds> sleeps;
};

TEST_F(CleanupWatch, AStallIsToldOnceThenRemovalClearsTheSessionAndQuits) {
  // Without a session to begin with, the final load_session check would pass trivially.
  sign_in();
  factory_uninstall::set_uninstalling(true);
  watch([](auto slept) -> std::optional<std::string> {
    if (slept >= 400s) return "removed\n";
    return std::nullopt;
  });
  EXPECT_EQ(stages(), (std::vector<std::string>{"stalled", "removed"}));
  EXPECT_EQ(app.events()[0].second["detail"],
            "Removal is taking longer than expected. You can quit Vantor Host and it will keep going in the "
            "background; details are in " +
                files.log.string() + ".");
  EXPECT_EQ(app.events()[1].second["detail"], "This window closes in 20 seconds.");
  // The last sleep is the closing delay promised in the detail text; the first is the pause
  // between reads.
  EXPECT_EQ(sleeps.back(), 20s);
  EXPECT_EQ(sleeps.front(), 500ms);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_TRUE(factory_uninstall::removed());
  EXPECT_EQ(coordinator::load_session(base()), std::nullopt);
}

TEST_F(CleanupWatch, AFailureLetsTheApplicationWorkAgain) {
  factory_uninstall::set_uninstalling(true);
  watch([](auto slept) -> std::optional<std::string> {
    if (slept >= 2s) return "failed: could not remove /Users/ada/.quorl\n";
    // Before 2s the file holds text that is neither outcome, and the single expected stage shows
    // it must raise no event.
    return "unexpected";
  });
  EXPECT_EQ(stages(), (std::vector<std::string>{"failed"}));
  EXPECT_EQ(app.events()[0].second["detail"],
            "Removal stopped: could not remove /Users/ada/.quorl. Vantor Host is still installed, so you can try "
            "again. Details are in " +
                files.log.string() + ".");
  EXPECT_FALSE(factory_uninstall::uninstalling());
  EXPECT_FALSE(factory_uninstall::removed());
  EXPECT_EQ(app.exit_code(), std::nullopt);
}

TEST_F(CleanupWatch, QuitOnlyOnceRemovalHasBegun) {
  EXPECT_EQ(factory_uninstall::factory_uninstall_quit(app).error(), "Vantor Host hasn't started removing itself");
  EXPECT_EQ(app.exit_code(), std::nullopt);
  // The unary plus turns the lambda into a plain function pointer, giving both list entries the
  // same type.
  for (auto* begin : {+[] { factory_uninstall::set_uninstalling(true); }, &factory_uninstall::mark_removed}) {
    // A fresh shell per case keeps an earlier exit code from satisfying this one.
    platform::shell::RecordingShell other;
    begin();
    const auto answer = factory_uninstall::factory_uninstall_quit(other);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(other.exit_code(), 0);
    seam::reset_all();  // the next case starts with neither flag set
  }
}

}  // namespace
