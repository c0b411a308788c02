// Home network protection's installer and removal through the commands: the administrator step is
// captured by the scripted executor and run by the real zsh against a temporary system root.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/network/guest_network.h"
#include "app/network/network_commands.h"
#include "app/platform/admin_runner.h"
#include "app/platform/bundle.h"
#include "app/platform/linux/linux_admin_runner.h"
#include "common/env.h"
#include "tests/app/network/script_rig.h"

namespace {

namespace fs = std::filesystem;
namespace ar = platform::admin_runner;
using network_test::kGuestNetworkPlist;
using network_test::ScriptRig;

// Base members come first, so home() already works in the initializers of the members below, and
// those are all set before the constructor body writes its files. Each test then calls a network
// command, whose step lands in step() and really runs against the temporary root.
class GuestCommands : public ScriptRig {
 protected:
  // The shipped files go where the bundle layout below points, so the commands find them by their
  // normal lookup instead of being handed a path.
  GuestCommands() {
    fs::create_directories(tmp());
    // Two levels above resources() is app/resources/daemon-src, so this file sits beside its inner
    // resources folder.
    test_support::write_text(resources().parent_path().parent_path() / "pyproject.toml", "[project]\n");
    set_script("#!/bin/sh\necho applied > \"${0%/*}/applied\"\n");
    test_support::write_text(resources() / "ai.vantorhq.guest-network.plist", kGuestNetworkPlist);
  }

  // A quote in the staging folder's path reaches the script as one word.
  fs::path tmp() const { return home() / "it's tmp"; }
  fs::path resources() const { return home() / "app/resources/daemon-src/resources/macos-guest-network"; }
  fs::path dir() const { return sys("/Library/Application Support/Vantor/GuestNetwork"); }
  fs::path plist() const { return sys("/Library/LaunchDaemons/ai.vantorhq.guest-network.plist"); }
  void set_script(const std::string& text) const { test_support::write_text(resources() / "apply.sh", text); }

  // Runs each step's command for real, without raising rights; `before` may touch the staging
  // folder first, as anyone could while the prompt waits.
  ar::Outcome step(const ar::Step& s) {
    // Recorded before anything runs, so a step that fails still counts as a prompt.
    prompts.push_back(s.prompt);
    // At this point the command has staged its files but the script has not started, which is the
    // gap the swap test needs.
    if (before) before();
    return ar::run_shell_command(s, false);
  }

  // Must name the same folder as tmp(), because the tests look there for what the commands stage
  // and leave behind.
  env::ScopedVar tmpdir{"TMPDIR", (home() / "it's tmp").string()};
  platform::bundle::ScopedLayout layout{{home() / "app/quorl-host-app", home() / "app/resources"}};
  std::vector<std::string> prompts;
  std::function<void()> before;
  // Declared last, so it is destroyed first: the lambda uses prompts and before through this, and
  // neither may go while the executor can still be called.
  ar::ScopedExecutor executor{[this](const ar::Step& s) { return step(s); }};
};

// Turns access on and then off over the same installation, so the second half also covers
// installing on top of existing files.
TEST_F(GuestCommands, SetInstallsTheCheckedFilesAndTheLanChoiceBothWays) {
  auto on = network_commands::guest_network_set(true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(prompts.back(), "Vantor Host needs your password once to let Agents on this Mac reach your home network.");
  // The text is compared whole, since the installed copy must be byte for byte what was shipped.
  EXPECT_EQ(test_support::read_text(dir() / "apply.sh"), "#!/bin/sh\necho applied > \"${0%/*}/applied\"\n");
  EXPECT_EQ(test_support::mode_of(dir() / "apply.sh"), 0755u);
  EXPECT_EQ(test_support::read_text(plist()), kGuestNetworkPlist);
  EXPECT_EQ(test_support::mode_of(plist()), 0644u);
  EXPECT_TRUE(fs::exists(dir() / "applied")) << "the rules were applied once";
  EXPECT_TRUE(fs::exists(dir() / "allow-lan"));
  EXPECT_TRUE(job_loaded("ai.vantorhq.guest-network"));
  EXPECT_EQ(on->installed, true);
  EXPECT_EQ(on->supported, true);
  // The folder itself has to remain, as is_empty throws on a missing path; only what the command
  // put in it must be gone.
  EXPECT_TRUE(fs::is_empty(tmp())) << "the staging folder goes";
  EXPECT_TRUE(fs::is_empty(sys("/private/var/tmp"))) << "the work folder goes";

  // False means no LAN access, not removal: allow-lan disappears while the status still says
  // installed.
  ASSERT_TRUE(network_commands::guest_network_set(false));
  EXPECT_EQ(prompts.back(), "Vantor Host needs your password once to keep Agents on this Mac off your home network.");
  EXPECT_FALSE(fs::exists(dir() / "allow-lan"));
  EXPECT_EQ(network_commands::guest_network_status().installed, true);
}

// The three failures share one root and build on each other. The first needs an untouched
// /Library, and the later ones leave files and a loaded job behind, so their order matters.
TEST_F(GuestCommands, SetReportsWhereTheInstallerStopped) {
  // The staged copy changes while the prompt waits: nothing is installed.
  before = [this] {
    // The staging folder's name is chosen by the command, so the hook overwrites apply.sh in
    // whatever folder it finds under tmp().
    for (const auto& folder : fs::directory_iterator(tmp())) {
      test_support::write_text(folder.path() / "apply.sh", "#!/bin/sh\necho swapped\n");
    }
  };
  auto changed = network_commands::guest_network_set(false);
  ASSERT_FALSE(changed);
  // The message is put together from a fixed opening, the script's exit status and what the script
  // wrote to its error output.
  EXPECT_EQ(
      changed.error(),
      "Home network protection setup failed (protection script exit status 1): The staged apply.sh changed before "
      "approval; nothing was installed.");
  // Not even a parent folder was made, so the check comes before the first change to the system.
  EXPECT_FALSE(fs::exists(sys("/Library")));
  // Without this the next runs would stop at the changed copy again and never reach the later
  // stages.
  before = nullptr;

  // The rules do not apply: the script's status, the files stay and the job still starts.
  set_script("#!/bin/sh\nexit 3\n");
  // The 3 in the message is apply.sh's own exit status carried through the installer, where a
  // refusal by the installer itself gives 1.
  auto unapplied = network_commands::guest_network_set(false);
  ASSERT_FALSE(unapplied);
  EXPECT_EQ(
      unapplied.error(),
      "Home network protection setup failed (protection script exit status 3): The home network rules did not apply.");
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_TRUE(job_loaded("ai.vantorhq.guest-network"));

  // The service does not start.
  set_script("#!/bin/sh\n");
  // The rules apply this time, so starting the service is the only thing left that can fail.
  make_bootstrap_fail();
  auto unloaded = network_commands::guest_network_set(false);
  ASSERT_FALSE(unloaded);
  // Two error lines end up in one sentence: the launch tool's own message first, then the
  // installer's, with the line break between them turned into a space.
  EXPECT_EQ(unloaded.error(),
            "Home network protection setup failed (protection script exit status 1): Bootstrap failed: 5: Input/output "
            "error The home network protection service did not start.");
  // Holds after three failed runs, so the staging folder is cleared on failure as well as on
  // success.
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(GuestCommands, RemoveTakesEverythingAwayAndReleasesThePacketFilter) {
  ASSERT_TRUE(network_commands::guest_network_set(false));
  // The letters are there on purpose. Only digits of the value survive, so 12ab34 must reach pfctl
  // as 1234.
  test_support::write_text(dir() / "pf-token", "token: 12ab34\n");
  test_support::write_text(sys("/Library/Application Support/Vantor/Wellmere/node.json"), "{}");
  auto removed = network_commands::guest_network_remove();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(prompts.back(), "Vantor Host needs your password once to remove home network protection from this Mac.");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(fs::exists(sys("/Library/Application Support/Vantor/Wellmere/node.json")))
      << "the parent stays while used";
  EXPECT_FALSE(job_loaded("ai.vantorhq.guest-network"));
  // Exactly these two calls in this order: the anchor's rules are flushed first, then the token
  // gives up its hold on the packet filter.
  EXPECT_EQ(calls("pfctl"), (std::vector<std::string>{"-a com.apple/250.VantorGuestIsolation -F all", "-X 1234"}));
  EXPECT_EQ(removed->installed, false);
  EXPECT_FALSE(guest_network::present());
  // Nothing there: it still asks, runs and succeeds.
  ASSERT_TRUE(network_commands::guest_network_remove());
  // One prompt for the set and one for each removal, so the second removal did not skip its step
  // on finding nothing.
  EXPECT_EQ(prompts.size(), 3u);
}

// Both refusals must come before anything is deleted and before the packet filter is touched.
TEST_F(GuestCommands, RemoveStopsAtALinkOrAJobThatStaysLoaded) {
  fs::create_directories(dir());
  test_support::write_text(home() / "real.plist", "x");
  fs::create_directories(plist().parent_path());
  // The link's target is an ordinary file, so it is the link itself that gets refused and not a
  // missing file.
  fs::create_symlink(home() / "real.plist", plist());
  auto linked = network_commands::guest_network_remove();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "Home network protection removal failed (protection script exit status 1): Refusing to "
            "remove " +
                plist().string() + ": it is a symbolic link.");
  // Deletes the link and not real.plist, and the regular file written next lets the second attempt
  // get past the link check to the loaded job.
  fs::remove(plist());
  test_support::write_text(plist(), "x");
  load_job("ai.vantorhq.guest-network");
  make_bootout_stuck();
  auto stuck = network_commands::guest_network_remove();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(),
            "Home network protection removal failed (protection script exit status 1): The home network "
            "protection service is still loaded; nothing was removed.");
  EXPECT_TRUE(fs::exists(plist()));
  // Covers both attempts, since the calls of the whole test are collected.
  EXPECT_TRUE(calls("pfctl").empty());
}

TEST_F(GuestCommands, SupportFollowsTheShippedResources) {
  EXPECT_EQ(network_commands::guest_network_status().supported, true);
  // Ten bytes of first line plus 262,144 of filler make 262,154 bytes. The first line is still
  // right, so size alone makes the script unacceptable.
  set_script("#!/bin/sh\n" + std::string(262'144, '#'));
  EXPECT_EQ(network_commands::guest_network_status().supported, false);
  // The status only turns false, while the command gives the reason as a sentence for the user.
  EXPECT_EQ(network_commands::guest_network_set(true).error(),
            "This version of Vantor Host doesn't include home network protection.");
}

}  // namespace
