// Network removal in the factory uninstall: which prompt it asks under, and no prompt at all when
// nothing is installed. The administrator runner is replaced (or runs the step without raising
// rights); the system root is temporary.
#include <gtest/gtest.h>

#include "app/network/guest_network.h"
#include "app/network/private_network.h"
#include "app/platform/admin_runner.h"
#include "app/platform/fake/recording_shell.h"
#include "app/platform/linux/linux_admin_runner.h"
#include "app/uninstall/factory_uninstall_cell.h"
#include "common/env.h"
#include "tests/app/network/script_rig.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ar = platform::admin_runner;

// Runs remove_private_network against the rig's temporary system root. The executor records each
// step, so a test can count the password prompts and read their wording.
class NetworkRemoval : public network_test::ScriptRig {
 protected:
  // This body runs after TMPDIR has been pointed at the folder, which does no harm because nothing
  // is staged before the test body. The folder has to exist by then, since the removal makes its
  // own files below it.
  NetworkRemoval() { fs::create_directories(home() / "tmp"); }
  // Collects each event's "detail" text, the sentence shown to the owner, and not its "stage"
  // value.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app.events()) out.push_back(payload["detail"].get<std::string>());
    return out;
  }
  env::ScopedVar tmpdir{"TMPDIR", (home() / "tmp").string()};
  platform::shell::RecordingShell app;
  std::vector<ar::Step> steps;
  // The result given for a step that isn't really run. It starts out as success; a test assigns a
  // Failure to act out a refusal.
  ar::Outcome outcome;
  bool run_steps = false;  // runs each step's command for real against the system root
  // Declared last because the lambda uses the members above through `this`: they exist before the
  // executor is installed and outlive it.
  ar::ScopedExecutor executor{[this](const ar::Step& s) {
    steps.push_back(s);
    return run_steps ? ar::run_shell_command(s, false) : outcome;
  }};
};

TEST_F(NetworkRemoval, NothingInstalledAsksForNothing) {
  ASSERT_TRUE(factory_uninstall::remove_private_network(app));
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(app.events().empty());
}

TEST_F(NetworkRemoval, OnlyAPrivateNetworkLogLinkLeftIsRemovedUnderThePrivateNetworkPrompt) {
  fs::create_directories(sys("/Library/Logs"));
  // The link's target doesn't exist, so a check that follows links would call the path absent and
  // leave the link behind.
  fs::create_directory_symlink(home() / "gone", sys("/Library/Logs/Vantor"));  // dangling
  run_steps = true;
  const auto result = factory_uninstall::remove_private_network(app);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].prompt,
            "Vantor Host needs your password once to remove the private network service from this Mac.");
  EXPECT_EQ(
      stages(),
      (std::vector<std::string>{"Removing the private network service. macOS will ask for your password once\u2026"}));
  // symlink_status looks at the link itself. A plain exists on this path would be false even with
  // the dangling link still in place, and the check would prove nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sys("/Library/Logs/Vantor"))));
  EXPECT_FALSE(private_network::macos_wellmere_present()) << "a later uninstall has nothing left to do";
}

TEST_F(NetworkRemoval, HomeProtectionAloneAsksOnceAndACancelKeepsEverything) {
  fs::create_directories(sys("/Library/LaunchDaemons"));
  test_support::write_text(sys("/Library/LaunchDaemons/ai.vantorhq.guest-network.plist"), "x");
  outcome = std::unexpected(ar::Failure{ar::kCancelled, "User canceled."});
  const auto result = factory_uninstall::remove_private_network(app);
  ASSERT_FALSE(result);
  // Start and end are matched apart, so the text between them may vary. The end tells the owner
  // that nothing was lost and the uninstall can be repeated.
  EXPECT_TRUE(
      result.error().starts_with("System service removal needs administrator approval, and the approval was "
                                 "cancelled."))
      << result.error();
  EXPECT_TRUE(result.error().ends_with(" Vantor Host is still installed; try the uninstall again.")) << result.error();
  // A cancelled prompt isn't put up again within the same run.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].prompt, "Vantor Host needs your password once to remove its system services from this Mac.");
  EXPECT_EQ(
      stages(),
      (std::vector<std::string>{"Removing home network protection. macOS will ask for your password once\u2026"}));
}

TEST_F(NetworkRemoval, BothServicesGoUnderOneSystemServicesPromptHomeProtectionFirst) {
  // The private network's label comes first here, while the bootouts below are expected with the
  // guest network first. The order must therefore come from the removal script and not from the
  // order of installing.
  for (const char* label : {"com.vantorhq.wellmered", "ai.vantorhq.guest-network"}) {
    test_support::write_text(sys(std::string("/Library/LaunchDaemons/") + label + ".plist"), "x");
    load_job(label);
  }
  run_steps = true;
  const auto result = factory_uninstall::remove_private_network(app);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].prompt, "Vantor Host needs your password once to remove its system services from this Mac.");
  // With both services present there is still one event, and it names the private network; home
  // network protection is named only when it is removed alone.
  EXPECT_EQ(
      stages(),
      (std::vector<std::string>{"Removing the private network service. macOS will ask for your password once\u2026"}));
  std::vector<std::string> bootouts;
  // launchctl is called with other subcommands too, so the calls are narrowed to bootouts before
  // their order is compared.
  for (const auto& call : calls("launchctl"))
    if (call.starts_with("bootout ")) bootouts.push_back(call);
  EXPECT_EQ(bootouts, (std::vector<std::string>{"bootout system/ai.vantorhq.guest-network",
                                                "bootout system/com.vantorhq.wellmered"}));
  EXPECT_FALSE(guest_network::present());
  EXPECT_FALSE(private_network::macos_wellmere_present());
}

TEST_F(NetworkRemoval, AStagingFailureRunsNoStepAndKeepsTheInstall) {
  test_support::write_text(sys("/Library/LaunchDaemons/com.vantorhq.wellmered.plist"), "x");
  test_support::write_text(sys("/Library/LaunchDaemons/ai.vantorhq.guest-network.plist"), "x");
  // No folder can be made inside a regular file.
  test_support::write_text(home() / "not-a-folder", "x");
  // Overrides the fixture's TMPDIR for the rest of this test, so the failure comes while the
  // script is being staged, before the executor is reached.
  env::ScopedVar file_tmpdir{"TMPDIR", (home() / "not-a-folder").string()};
  const auto result = factory_uninstall::remove_private_network(app);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("system service removal: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(" Vantor Host is still installed; try the uninstall again.")) << result.error();
  EXPECT_TRUE(steps.empty());
  // Both services were installed and both must still be found: a failure this early may not leave
  // one of them removed.
  EXPECT_TRUE(private_network::macos_wellmere_present());
  EXPECT_TRUE(guest_network::present());
}

TEST(SystemRemovalScript, HomeProtectionFirstThenThePrivateNetworkOnlyWhenAsked) {
  const auto alone = factory_uninstall::system_removal_script(false);
  const auto both = factory_uninstall::system_removal_script(true);
  EXPECT_TRUE(alone.starts_with("#!/bin/zsh\nset -u\n"));
  // The short script is an exact prefix of the long one, so asking for the private network as well
  // only appends to it and cannot change or reorder the home protection part.
  EXPECT_TRUE(both.starts_with(alone));
  EXPECT_TRUE(both.ends_with(private_network::macos_removal_script()));
  // A Mac without the private network gets a script that doesn't mention it at all.
  EXPECT_EQ(alone.find("wellmere"), std::string::npos);
}

}  // namespace
