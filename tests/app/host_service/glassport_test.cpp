#include <signal.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "app/host_service/glassport.h"
#include "app/platform/bundle.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fakes::helper_script;
using fakes::HelperBehaviour;
using test_support::read_text;
using test_support::write_text;

class SmokeTest : public test_support::TempHomeTest {
 protected:
  // The file name comes from the behaviour's number, so different behaviours never share a file,
  // while a second call with the same behaviour writes the same path again.
  fs::path helper(HelperBehaviour behaviour) {
    const fs::path path = home() / ("helper-" + std::to_string(static_cast<int>(behaviour)));
    fakes::write_executable(path, helper_script(behaviour));
    return path;
  }
};

// An exit code of 1 and a silent exit both pass, since either shows that the system let the
// program run. Death by a signal, a failed spawn and a timeout do not.
TEST_F(SmokeTest, StartCheckPassesAnyExitButNotASignalOrAHang) {
  // Every stand-in is written before the hanging one starts: a file still open for writing in
  // this process when another thread forks could not be run ("Text file busy").
  const fs::path pong = helper(HelperBehaviour::Pong), exits = helper(HelperBehaviour::ExitsOne),
                 silent = helper(HelperBehaviour::Silent), kills = helper(HelperBehaviour::KillsSelf);
  // The hanging helper runs beside the others: its check takes the whole six seconds.
  auto hang =
      std::async(std::launch::async, [path = helper(HelperBehaviour::Sleeps)] { return glassport::exec_smoke(path); });
  for (const auto& passing : {pong, exits, silent}) {
    const auto smoke = glassport::exec_smoke(passing);
    EXPECT_TRUE(smoke) << passing << ": " << smoke.error();
  }
  // Signal 9 is SIGKILL, which a program cannot catch, so the parent learns of it only from the
  // wait status.
  EXPECT_EQ(glassport::exec_smoke(kills).error(), "killed by signal 9");
  EXPECT_EQ(glassport::exec_smoke(home() / "absent").error(), "spawn: No such file or directory");
  // Collected last, so the long wait overlaps the checks above instead of adding to them.
  EXPECT_EQ(hang.get().error(), "timed out");
}

// The child inherits the output and keeps it open after the program has ended. A check that read
// until end of file would wait for the child and time out here.
TEST_F(SmokeTest, StartCheckWaitsForTheProgramNotForAChildHoldingItsOutput) {
  const fs::path leaves = helper(HelperBehaviour::LeavesChild);
  const auto smoke = glassport::exec_smoke(leaves);
  // The script leaves its child's process id in a file beside itself. The child is killed before
  // the result is checked, so a failed check does not leave it running.
  const pid_t child = std::stoi(read_text(leaves.string() + ".child"));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(smoke) << smoke.error();
}

TEST_F(SmokeTest, PingCheckNeedsAnAnswerWithinSixSeconds) {
  const fs::path pong = helper(HelperBehaviour::Pong);
  const fs::path failing[] = {helper(HelperBehaviour::Silent), helper(HelperBehaviour::ExitsOne),
                              helper(HelperBehaviour::KillsSelf)};
  // The capture calls helper() on this thread before the new one starts, so this script too is
  // complete by the time anything forks.
  auto hang = std::async(std::launch::async,
                         [path = helper(HelperBehaviour::Sleeps)] { return glassport::helper_smoke(path); });
  const auto answered = glassport::helper_smoke(pong);
  EXPECT_TRUE(answered) << answered.error();
  // Silent and ExitsOne pass the start check but fail this one: ending without an answer is a
  // failure here, whatever the exit code.
  for (const auto& path : failing)
    EXPECT_EQ(glassport::helper_smoke(path).error(), "process died before answering (code-signature kill?)") << path;
  EXPECT_EQ(glassport::helper_smoke(home() / "absent").error(),
            "spawn " + (home() / "absent").string() + ": No such file or directory");
  EXPECT_EQ(hang.get().error(), "timed out waiting for a response");
}

// Text without a line end is no answer. The expected error is the timeout, not the early death, so
// the check must go on waiting after the first bytes have arrived.
TEST_F(SmokeTest, PingCheckCountsOnlyAWholeLine) {
  const auto half = glassport::helper_smoke(helper(HelperBehaviour::HalfLine));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error(), "timed out waiting for a response");
}

// VH_HELPER_BIN has to be defined by the build as the path of a built helper; the other tests use
// scripts.
TEST_F(SmokeTest, TheRealScreenRelayHelperAnswersThePing) { EXPECT_TRUE(glassport::helper_smoke(VH_HELPER_BIN)); }

// The order of the members matters: bundle is built from home(), and layout needs bundle. The
// layout names an executable inside "Vantor Host.app", which makes the process count as installed
// instead of as a development build.
class DeliveryTest : public test_support::TempHomeTest {
 protected:
  fs::path bundle = home().parent_path() / "Vantor Host.app/Contents/MacOS";
  platform::bundle::ScopedLayout layout{{bundle / "quorl-host-app", std::nullopt}};
  fakes::FakeCodesign codesign{home().parent_path() / "codesign"};

  void ship(std::string_view name, const std::string& content) {
    fakes::write_executable(bundle / std::string(name), content);
  }
  // The version makes the file contents differ, which is what causes an update. The launcher exits
  // with 1 and is still delivered, so it gets the start check; a ping check would reject it.
  void ship_all(std::string_view version) {
    ship("glassport-helper", helper_script(HelperBehaviour::Pong, version));
    ship("relay-publisher", helper_script(HelperBehaviour::Pong, version));
    ship("vantor-service-launcher", helper_script(HelperBehaviour::ExitsOne, version));
  }
  // Puts a copy where an earlier delivery would have left it.
  void activate(std::string_view name, const std::string& content) {
    fakes::write_executable(data_dir() / std::string(name), content);
  }
  std::vector<std::string> staged_leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing data directory gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(data_dir(), ec))
      if (e.path().filename().string().ends_with(".staged")) out.push_back(e.path().filename());
    return out;
  }
};

// Both the installed layout and the home are taken away, yet the call succeeds: the development
// check comes before the one for $HOME.
TEST_F(DeliveryTest, ADevelopmentBuildLeavesTheCopiesAlone) {
  platform::bundle::ScopedLayout build_tree({home() / "build/app/quorl-host-app", std::nullopt});
  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(glassport::sync_bundled_sidecars_to_home().value(), "development process; bundled sidecars left unchanged");
}

TEST_F(DeliveryTest, DeliversStagedAndSmokeTestedCopies) {
  ship_all("1");
  EXPECT_EQ(glassport::sync_bundled_sidecars_to_home().value(),
            "glassport-helper: updated; relay-publisher: updated; vantor-service-launcher: updated");
  for (const char* name : {"glassport-helper", "relay-publisher", "vantor-service-launcher"}) {
    EXPECT_EQ(read_text(data_dir() / name), read_text(bundle / name)) << name;
    EXPECT_EQ(test_support::mode_of(data_dir() / name), 0755u) << name;
  }
  EXPECT_TRUE(staged_leftovers().empty());

  // Identical copies: nothing is staged, run or examined.
  const auto examined = codesign.call_count();
  // The same bytes are written again, so a newer file alone must not cause an update. The text is
  // read completely before ship opens the file for writing.
  ship("glassport-helper", read_text(bundle / "glassport-helper"));
  EXPECT_EQ(glassport::sync_bundled_sidecars_to_home().value(),
            "glassport-helper: up-to-date; relay-publisher: up-to-date; vantor-service-launcher: up-to-date");
  EXPECT_EQ(codesign.call_count(), examined);
}

TEST_F(DeliveryTest, TheLauncherIsOptionalTheOthersAreNot) {
  ship("glassport-helper", helper_script(HelperBehaviour::Pong));
  ship("relay-publisher", helper_script(HelperBehaviour::Pong));
  EXPECT_EQ(glassport::sync_bundled_sidecars_to_home().value(),
            "glassport-helper: updated; relay-publisher: updated; vantor-service-launcher: missing from the installed "
            "Host app");

  // A missing required helper turns the whole result into an error that names only the failure:
  // neither the updated glassport-helper nor the missing launcher appears in it.
  fs::remove(bundle / "relay-publisher");
  ship("glassport-helper", helper_script(HelperBehaviour::Pong, "2"));
  EXPECT_EQ(glassport::sync_bundled_sidecars_to_home().error(), "relay-publisher: missing from the installed Host app");
  EXPECT_EQ(read_text(data_dir() / "glassport-helper"), helper_script(HelperBehaviour::Pong, "2"))
      << "the other helpers are still delivered";
}

TEST_F(DeliveryTest, AHelperThatFailsItsSmokeTestNeverReplacesTheActiveCopy) {
  ship_all("1");
  activate("glassport-helper", helper_script(HelperBehaviour::Pong, "old"));
  ship("glassport-helper", helper_script(HelperBehaviour::Sleeps, "2"));
  ship("relay-publisher", helper_script(HelperBehaviour::KillsSelf, "2"));
  // The two texts show the two checks: glassport-helper fails the ping check with its timeout,
  // relay-publisher the start check with the signal. Both failures are collected into one message,
  // so the first does not end the run.
  EXPECT_EQ(glassport::sync_bundled_sidecars_to_home().error(),
            "glassport-helper: staged copy failed its smoke test (timed out waiting for a response) \u2014 kept the "
            "existing binary; relay-publisher: staged copy failed its smoke test (killed by signal 9) \u2014 kept the "
            "existing binary");
  EXPECT_EQ(read_text(data_dir() / "glassport-helper"), helper_script(HelperBehaviour::Pong, "old"));
  // There was no active copy before, and a failed check must not create one.
  EXPECT_FALSE(fs::exists(data_dir() / "relay-publisher"));
  EXPECT_TRUE(staged_leftovers().empty());
}

TEST_F(DeliveryTest, AnIdentitySignedCopyIsNotReplacedByAnAdHocOne) {
  ship_all("1");
  const struct {
    const char* what;
    std::string bundled_signature, active_signature;
    std::string status;
  } cases[] = {
      {"ad-hoc over identity", "adhoc", "identity",
       "kept \u2014 existing copy is identity-signed, bundled copy is ad-hoc"},
      {"identity over ad-hoc", "identity", "adhoc", "updated"},
      {"codesign cannot tell", "adhoc", "", "updated"},
  };
  // Both files are written anew in each round, because an update in one round replaces the active
  // copy that the next would start from.
  for (const auto& c : cases) {
    const std::string bundled = helper_script(HelperBehaviour::Pong, "new", c.bundled_signature);
    const std::string active = helper_script(HelperBehaviour::Pong, "old", c.active_signature);
    ship("glassport-helper", bundled);
    activate("glassport-helper", active);
    // Keeping the identity-signed copy is a normal result with its own text, not an error, hence
    // value() in every row.
    EXPECT_EQ(glassport::sync_one("glassport-helper", glassport::SmokeTest::Ping).value(), c.status) << c.what;
    EXPECT_EQ(read_text(data_dir() / "glassport-helper"), c.status == "updated" ? bundled : active) << c.what;
  }
}

// The staged file has a fixed name, a dot, the helper's name and ".staged", so a link can already
// be waiting there. Opening that path for writing would follow the link and overwrite the victim
// file.
TEST_F(DeliveryTest, StagingNeverWritesThroughALink) {
  ship_all("1");
  write_text(home() / "victim", "not yours");
  fs::create_directories(data_dir());
  fs::create_symlink(home() / "victim", data_dir() / ".glassport-helper.staged");
  EXPECT_EQ(glassport::sync_one("glassport-helper", glassport::SmokeTest::Ping).value(), "updated");
  EXPECT_EQ(read_text(home() / "victim"), "not yours");
  // symlink_status looks at the link itself; a plain exists() would follow it and report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir() / ".glassport-helper.staged")));
}

// Unlike the development case above, the installed layout is still in force here, so the missing
// home is an error.
TEST_F(DeliveryTest, NeedsHome) {
  ship_all("1");
  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(glassport::sync_bundled_sidecars_to_home().error(), "no $HOME for sidecar delivery");
}

}  // namespace
