// Lume: the version rules, where it is looked for, and its install through the script shipped in
// the host-service source, with the fake Lume that script puts in ~/.local/bin.
#include <gtest/gtest.h>

#include "app/foundation/removal_flag.h"
#include "app/platform/bundle.h"
#include "app/vm/lume.h"
#include "tests/app/vm/vm_fixture.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/setup_log_recorder.h"

namespace vm_test {
namespace {

// Two functions read the same text. Approval needs a piece between white space, the no-break space
// included, that equals 0.5.3 once its leading lower-case v's are gone. The version is the first
// piece made of three numbers, so 0.5.31 is a version but not an approved one, 0.4.9 is found
// ahead of the bracketed text, and 1.2 is none at all.
TEST(LumeVersion, ApprovedOnlyAsAPieceBetweenWhiteSpaceAndLowerCaseV) {
  const struct {
    const char* output;
    bool approved;
    std::optional<std::string> version;
  } cases[] = {
      {"0.5.3", true, "0.5.3"},
      {"v0.5.3\n", true, "0.5.3"},
      {"lume v0.5.3", true, "0.5.3"},
      {"lume version 0.5.3", true, "0.5.3"},
      {"vv0.5.3", true, "0.5.3"},
      {"lume\u00a00.5.3", true, "0.5.3"},
      {"0.5.31", false, "0.5.31"},          // a digit added
      {"0.5.3-beta", false, std::nullopt},  // a suffix
      {"V0.5.3", false, std::nullopt},      // upper-case V
      {"lume 0.4.9 (0.5.3-compatible)", false, "0.4.9"},
      {"version: 1.2", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lume::lume_version_is_desired(c.output), c.approved) << c.output;
    EXPECT_EQ(lume::lume_version_from_output(c.output), c.version) << c.output;
  }
}

// No bundle is in place until ship_installer is called, so a test that leaves it out runs without
// a host-service source.
class LumeTest : public VmTest {
 protected:
  // The host-service source of a bundle, with an installer script that runs `body` after logging
  // its environment to ~/installer-env.
  void ship_installer(const std::string& body) {
    const fs::path resources = home().parent_path() / "bundle" / "resources";
    fakes::write_daemon_source(resources / "daemon-src");
    // The -unset form prints "unset" when a variable does not exist, and an empty line when it
    // exists but is empty, so the tests can tell the two apart. The three lines are the launcher,
    // the bundle id and TERM, in that order.
    test_support::write_text(resources / "daemon-src" / "scripts" / "install-lume-macos.sh",
                             "echo installing the VM runtime\n"
                             "printf '%s\\n' \"${QUORL_SERVICE_LAUNCHER-unset}\" \"${QUORL_SERVICE_BUNDLE_ID-unset}\" "
                             "\"$TERM\" > \"$HOME/installer-env\"\n" +
                                 body);
    // Calling ship_installer again within one test ends the previous layout before the new one
    // takes effect.
    layout.emplace(platform::bundle::Layout{home().parent_path() / "bundle" / "bin" / "quorl-host-app", resources});
  }
  // The script's body that puts the fake Lume in ~/.local/bin, printing `version`.
  std::string installs_lume(const std::string& version = "lume v0.5.3") {
    // Besides copying the fake, the script removes the stored exit status. Otherwise a failure set
    // up earlier by lume_version would outlast the install and the check after it could not pass.
    return "mkdir -p \"$HOME/.local/bin\"\ncp '" + std::string(VH_FAKE_BIN_DIR) +
           "/lume' \"$HOME/.local/bin/lume\"\nrm -f \"$VH_FAKE_VM_STATE/version.status\"\nprintf '%s\\n' '" + version +
           "' > \"$VH_FAKE_VM_STATE/version.out\"\n";
  }
  // The script overwrites the file on each run, so these lines belong to the latest one.
  std::vector<std::string> installer_env() {
    std::vector<std::string> lines;
    std::istringstream in(test_support::read_text(home() / "installer-env"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // A program that does nothing is enough: the tests look at the path handed to the installer, not
  // at what the launcher does.
  void place_launcher() { fakes::write_executable(data_dir() / "vantor-service-launcher", "#!/bin/sh\nexit 0\n"); }
  // The text is written as given; what the tests vary is whether it names the launcher.
  void lume_agent(const std::string& text) {
    test_support::write_text(home() / "Library" / "LaunchAgents" / "com.trycua.lume_daemon.plist", text);
  }

  std::optional<platform::bundle::ScopedLayout> layout;
  setup_log::Recorder log;
};

TEST_F(LumeTest, StatusReadsBothStreamsAndNeedsASuccessfulExit) {
  // With no Lume in any of the places searched, the status is the empty one and not an error.
  EXPECT_EQ(lume::installed_lume_status(), lume::LumeStatus{});
  vm_tools.install_lume(lume_at_home());
  // The version arrives on the error stream alone and must still be found.
  vm_tools.lume_version("", 0, "lume v0.5.3\n");
  EXPECT_EQ(lume::installed_lume_status(), (lume::LumeStatus{"0.5.3", true}));
  // A failing run keeps its version in the status but is not approved, so the caller can still
  // tell what is installed.
  vm_tools.lume_version("0.5.3\n", 1);
  EXPECT_EQ(lume::installed_lume_status(), (lume::LumeStatus{"0.5.3", false}));
  vm_tools.lume_version("0.5.3-rc1\n", 0);
  EXPECT_EQ(lume::installed_lume_status(), (lume::LumeStatus{std::nullopt, false}));
}

// Copies are added from the last place searched to the first, so each new one takes over:
// /usr/local, then Homebrew, then the home folder.
TEST_F(LumeTest, SearchListOrderAndAnApprovedLumeElsewhereNeedsNothing) {
  const fs::path homebrew = root() / "opt" / "homebrew" / "bin" / "lume";
  const fs::path local = root() / "usr" / "local" / "bin" / "lume";
  vm_tools.install_lume(local);
  EXPECT_EQ(lume::lume_path(), local);
  vm_tools.install_lume(homebrew);
  EXPECT_EQ(lume::lume_path(), homebrew);

  // The Homebrew copy is approved, so nothing is installed into the home folder. No installer has
  // been shipped here, so an attempt to run one would fail.
  auto installed = lume::setup_install_lume();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "already installed: " + homebrew.string() + " (0.5.3)");
  EXPECT_TRUE(log.lines().empty());

  vm_tools.install_lume(lume_at_home());
  EXPECT_EQ(lume::lume_path(), lume_at_home());
  {
    // Without a home folder the launch agent has no path, and the first place searched becomes
    // .local/bin directly under the root.
    env::ScopedHome no_home(std::nullopt);
    EXPECT_EQ(lume::lume_path(), homebrew);
    EXPECT_EQ(lume::lume_launch_agent_path(), std::nullopt);
    vm_tools.install_lume(root() / ".local" / "bin" / "lume");
    EXPECT_EQ(lume::lume_path(), root() / ".local" / "bin" / "lume");
  }
}

TEST_F(LumeTest, InstallsThroughTheShippedScriptAndChecksTheResult) {
  ship_installer(installs_lume());
  auto installed = lume::setup_install_lume();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, lume_at_home().string() + " (0.5.3)");
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  // The announcement comes first, and the script's own output follows line by line in the same
  // log.
  EXPECT_EQ(lines[0], (setup_log::Line{"lume", "Downloading VM runtime 0.5.3\u2026"}));
  EXPECT_EQ(lines[1], (setup_log::Line{"lume", "installing the VM runtime"}));
  // No launcher was placed, so both variables must be absent; TERM is set for the script in any
  // case.
  EXPECT_EQ(installer_env(), (std::vector<std::string>{"unset", "unset", "xterm-256color"}));

  // The next call finds the approved version and leaves everything alone.
  auto again = lume::setup_install_lume();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "already installed: " + lume_at_home().string() + " (0.5.3)");
}

TEST_F(LumeTest, AnotherVersionIsUpdatedAndAWrongResultFails) {
  vm_tools.install_lume(lume_at_home());
  // A version other than the approved one does not count as installed, so the script runs again.
  vm_tools.lume_version("lume v0.5.2\n");
  ship_installer(installs_lume("lume v0.5.4"));
  auto installed = lume::setup_install_lume();
  ASSERT_FALSE(installed);
  // The script ended well but left 0.5.4. The version is read again after the install, and the
  // exit status of the script is not taken as proof.
  EXPECT_EQ(installed.error(), "The virtual-machine runtime did not install the approved version 0.5.3.");
  // With another version present the log speaks of updating; with none it speaks of downloading.
  EXPECT_EQ(log.lines().front().line, "Updating the VM runtime to approved version 0.5.3\u2026");

  ship_installer(installs_lume("lume v0.5.3"));
  vm_tools.lume_version("lume v0.5.3\n", 1);  // the approved text, but a failing run: updated too
  auto updated = lume::setup_install_lume();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, lume_at_home().string() + " (0.5.3)");
}

// The two variables are passed when the launcher exists and no launch agent says otherwise. The
// old version in the second half is needed to make the installer run at all, as an approved one
// would end the call early.
TEST_F(LumeTest, LauncherVariablesFollowLumesOwnLaunchAgent) {
  ship_installer(installs_lume());
  // No launch agent, launcher present: both variables.
  place_launcher();
  ASSERT_TRUE(lume::setup_install_lume());
  EXPECT_EQ(installer_env(), (std::vector<std::string>{(data_dir() / "vantor-service-launcher").string(),
                                                       "ai.vantorhq.quorlhost", "xterm-256color"}));

  // A launch agent that does not use the launcher: an update runs without them.
  vm_tools.lume_version("lume v0.5.2\n");
  lume_agent("<plist><string>/usr/local/bin/lume</string></plist>");
  ASSERT_TRUE(lume::setup_install_lume());
  // The launcher file is still there, so it is the launch agent's text that keeps the variables
  // out.
  EXPECT_EQ(installer_env(), (std::vector<std::string>{"unset", "unset", "xterm-256color"}));
}

// The launch agent names the launcher, but no launcher file was placed, so the agent points at a
// program that is missing. That overrides the approved version, which alone would have ended the
// call.
TEST_F(LumeTest, AStaleLauncherReinstallsEvenTheApprovedVersion) {
  vm_tools.install_lume(lume_at_home());
  lume_agent("<plist><string>/Users/me/.quorl/vantor-service-launcher</string></plist>");
  ship_installer(installs_lume());
  auto installed = lume::setup_install_lume();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, lume_at_home().string() + " (0.5.3)");
  EXPECT_EQ(log.lines().front().line, "Downloading VM runtime 0.5.3\u2026");
  // There is no launcher to hand over, so the reinstall runs without the variables.
  EXPECT_EQ(installer_env(), (std::vector<std::string>{"unset", "unset", "xterm-256color"}));
}

// The cases go one step further each time: no bundle, no script in it, a script that fails, and a
// script that succeeds without leaving a Lume behind.
TEST_F(LumeTest, InstallFailures) {
  EXPECT_EQ(lume::setup_install_lume().error(),
            "The bundled host service is unavailable; the virtual-machine runtime cannot be installed.");
  ship_installer("exit 0\n");
  fs::remove(home().parent_path() / "bundle" / "resources" / "daemon-src" / "scripts" / "install-lume-macos.sh");
  EXPECT_EQ(lume::setup_install_lume().error(),
            "The verified virtual-machine runtime installer is missing from this build.");
  // The reason is written to the error stream, and it has to reach the returned message.
  ship_installer("echo step one\necho 'no disk space' >&2\nexit 3\n");
  const auto failed = lume::setup_install_lume();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("virtual-machine runtime install failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("no disk space"), std::string::npos) << failed.error();
  ship_installer("exit 0\n");
  EXPECT_EQ(lume::setup_install_lume().error(),
            "The virtual-machine runtime installer finished, but the runtime is unavailable.");

  // The installer from the step before is still in place, so the changed message comes from the
  // flag alone.
  factory_uninstall::set_uninstalling(true);
  EXPECT_EQ(lume::setup_install_lume().error(), "Vantor Host is being removed from this Mac.");
}

// The size is for display, so being signed out or a failed lookup gives an empty value and not an
// error.
TEST_F(LumeTest, DownloadSizeIsNullUnlessTheCatalogSaysIt) {
  engine.release = linux_image_pack::CatalogRelease{3, "2026.05.1", kDigestA, 12'345};
  EXPECT_EQ(lume::linux_image_download_bytes(), std::nullopt);  // signed out
  // Without a session the catalog is not even asked.
  EXPECT_EQ(engine.catalog_calls, 0);
  sign_in();
  EXPECT_EQ(lume::linux_image_download_bytes(), 12'345u);
  EXPECT_EQ(engine.tokens.back(), kSession);
  engine.release.reset();
  EXPECT_EQ(lume::linux_image_download_bytes(), std::nullopt);
}

}  // namespace
}  // namespace vm_test
