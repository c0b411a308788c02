/*
 * Checks when a running application offers to make way for a new copy of itself, from the pure
 * decisions on names, paths and image lists up to the loop that notices newly mounted volumes. The
 * prompt tests run the code on a task set against a headless shell, then read back the dialogs,
 * events and exit code it recorded. Folders are made under a temporary root, hdiutil is a scripted
 * tool, and the watch sleeps on a fake clock. Results are read after the task set goes idle, or by
 * polling while the watch itself is a running task.
 */
#include "app/shell/replace_prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app/foundation/removal_flag.h"
#include "app/platform/bundle.h"
#include "app/shell/fake/headless_shell.h"
#include "tests/app/shell/shell_test_support.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::fake::HeadlessShell;

using shell_test::Uninstalling;

// Shared by the prompt tests and, through VolumeWatchTest, by the watch tests. The prompting
// functions are handed both the shell and the task set, so work started by one call can still be
// using the shell after the call returns.
class ReplacePromptTest : public test_support::TempHomeTest {
 protected:
  // Members are destroyed in reverse order, so app would go before tasks. Stopping the tasks here
  // keeps a running one from reaching a shell that is already gone.
  ~ReplacePromptTest() override { tasks.stop_and_wait(); }

  fs::path executable_in(const fs::path& bundle) const { return bundle / "Contents" / "MacOS" / "quorl-host-app"; }
  fs::path volumes() const { return root() / "Volumes"; }
  // Runs as the copy installed in /Applications.
  platform::bundle::ScopedLayout installed() const {
    // The override lasts as long as the returned object, so a caller must keep it in a named
    // variable; a discarded result would end the layout at once.
    return platform::bundle::ScopedLayout({executable_in(root() / "Applications" / "Vantor Host.app"), std::nullopt});
  }
  // With with_app false the volume has a fitting name but holds no application, which separates
  // the checks on names from the checks on contents.
  void mount(const std::string& name, bool with_app = true) const {
    fs::create_directories(volumes() / name);
    if (with_app) fs::create_directories(volumes() / name / "Vantor Host.app");
  }

  tasks::TaskSet tasks;
  HeadlessShell app;
};

// The name matches exactly and with its case; what may follow is one space and then digits and
// dots. The tail is not checked as a well-formed version, so "1..2" passes, while a bare trailing
// space, a second space or a "(2)" fails.
TEST(ReplacePromptNames, InstallerVolumesAreTheProductNameWithAnOptionalVersion) {
  const struct {
    const char* name;
    bool installer;
  } cases[] = {{"Vantor Host", true},
               {"Vantor Host 1", true},
               {"Vantor Host 1.2.3", true},
               {"Vantor Host 1..2", true},
               {"Vantor Host 2.4.1", true},
               {"Vantor Host ", false},
               {"Vantor Host 1.2 (2)", false},
               {"vantor host 1.2", false},
               {"Vantor Host-1.2", false},
               {"Vantor Host Beta", false},
               {"Vantor Host  1", false},
               {"Vantor Host 1 ", false},
               {"Backup", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(replace_prompt::is_installer_volume(c.name), c.installer) << c.name;
}

// The answer comes from the path of the running executable: its nearest bundle must have the exact
// name and sit directly in one of the two Applications folders. A bundle in the "Tools" subfolder
// fails, and so does an executable with no bundle around it.
TEST_F(ReplacePromptTest, OnlyACopyDirectlyInAnApplicationsFolderIsInstalled) {
  const struct {
    fs::path executable;
    bool installed;
  } cases[] = {
      {executable_in(root() / "Applications" / "Vantor Host.app"), true},
      {executable_in(home() / "Applications" / "Vantor Host.app"), true},
      {executable_in(root() / "Applications" / "Tools" / "Vantor Host.app"), false},
      {executable_in(home() / "Downloads" / "Vantor Host.app"), false},
      {executable_in(root() / "Volumes" / "Vantor Host 2" / "Vantor Host.app"), false},
      {root() / "Applications" / "quorl-host-app", false},
      // Only the nearest bundle counts.
      {executable_in(root() / "Applications" / "Vantor Host.app" / "Contents" / "Vantor Host.app"), false},
      {executable_in(root() / "Applications" / "vantor host.app"), false},
      {fs::path(), false},
  };
  // Each layout ends with its iteration, so no case sees the path of the one before.
  for (const auto& c : cases) {
    platform::bundle::ScopedLayout layout({c.executable, std::nullopt});
    EXPECT_EQ(replace_prompt::running_installed_copy(), c.installed) << c.executable;
  }
  // Without HOME only the system's Applications folder counts.
  env::ScopedHome no_home(std::nullopt);
  // This is the same path that counted as installed in the table above; with HOME unset there is
  // no home folder to compare it with.
  platform::bundle::ScopedLayout in_home({executable_in(home() / "Applications" / "Vantor Host.app"), std::nullopt});
  EXPECT_FALSE(replace_prompt::running_installed_copy());
  // Set while in_home is still alive: the newest layout is the one in force.
  platform::bundle::ScopedLayout in_system({executable_in(root() / "Applications" / "Vantor Host.app"), std::nullopt});
  EXPECT_TRUE(replace_prompt::running_installed_copy());
}

// The scan goes by name alone. The volumes are made without an application, and even a plain file
// with a fitting name is kept; whether an image really holds the application is decided later,
// when images are chosen for ejection.
TEST_F(ReplacePromptTest, TheVolumeScanKeepsInstallerNamesAndReadsNothingFromAMissingFolder) {
  EXPECT_TRUE(replace_prompt::installer_volumes(volumes()).empty());
  for (const char* name : {"Vantor Host", "Vantor Host 2.4.1", "Vantor Host Beta", "Backup"}) mount(name, false);
  // A name with a byte that is not valid UTF-8 is left out and does not spoil the rest of the
  // scan.
  fs::create_directories(volumes() / "Vantor Host 3\xff");
  test_support::write_text(volumes() / "Vantor Host 9", "a file counts too");
  EXPECT_EQ(replace_prompt::installer_volumes(volumes()),
            (std::set<std::string>{"Vantor Host", "Vantor Host 2.4.1", "Vantor Host 9"}));
}

TEST(ReplacePromptImages, MountPointsAreReadFromTheImageListWithTheirEntitiesDecoded) {
  // Each entry tries one rule: white space may stand between key and value, a value that is not a
  // string is skipped, and the last string is dropped because its closing tag never comes.
  // Entities are decoded once, so "&amp;lt;" becomes "&lt;" and not "<".
  const std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>images</key><array>
  <dict><key>system-entities</key><array>
    <dict><key>mount-point</key>
      <string>/Volumes/Vantor Host 2</string></dict>
    <dict><key>mount-point</key><string>/Volumes/R&amp;D &lt;old&gt; &quot;a&quot; &apos;b&apos; &amp;lt;</string></dict>
    <dict><key>mount-point</key><integer>3</integer></dict>
    <dict><key>mount-point</key>	<string>/Volumes/Backup</string></dict>
  </array></dict></array></dict></plist>
<key>mount-point</key><string>/Volumes/cut)";
  EXPECT_EQ(
      replace_prompt::mount_points(plist),
      (std::vector<std::string>{"/Volumes/Vantor Host 2", "/Volumes/R&D <old> \"a\" 'b' &lt;", "/Volumes/Backup"}));
  EXPECT_TRUE(replace_prompt::mount_points("").empty());
  // The invalid byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD, so the result is valid
  // text.
  EXPECT_EQ(replace_prompt::mount_points("<key>mount-point</key><string>/Volumes/\xff</string>"),
            std::vector<std::string>{"/Volumes/\xEF\xBF\xBD"});
}

TEST_F(ReplacePromptTest, OnlyInstallerImagesHoldingTheApplicationAreChosenForEjection) {
  // The choice takes its directory test as an argument, so this set plays the disk and no folder
  // has to exist.
  const std::set<fs::path> folders = {
      volumes() / "Vantor Host 2" / "Vantor Host.app", volumes() / "Vantor Host" / "Vantor Host.app",
      volumes() / "Backup" / "Vantor Host.app", root() / "Volumes2" / "Vantor Host 3" / "Vantor Host.app"};
  const auto is_directory = [&](const fs::path& p) { return folders.contains(p); };
  // Every rejected point misses one condition: "Vantor Host 3" holds no application, "Backup" has
  // the wrong name, "Volumes2" is the wrong parent, "inner" lies one level too deep, and the bare
  // name is not an absolute path.
  const std::vector<std::string> points = {(volumes() / "Vantor Host 2").string(),
                                           (volumes() / "Vantor Host 3").string(),
                                           (volumes() / "Backup").string(),
                                           (root() / "Volumes2" / "Vantor Host 3").string(),
                                           (volumes() / "Vantor Host 2" / "inner").string(),
                                           "Vantor Host",
                                           (volumes() / "Vantor Host").string()};
  // The result keeps the order of the mount points given, so "Vantor Host 2" comes before "Vantor
  // Host"; a sorted result would have them the other way round.
  EXPECT_EQ(replace_prompt::installer_images_to_eject(points, is_directory),
            (std::vector<std::string>{(volumes() / "Vantor Host 2").string(), (volumes() / "Vantor Host").string()}));
}

TEST_F(ReplacePromptTest, EjectingDetachesEachChosenImageQuietlyAndNothingWhenTheListFails) {
  test_support::TempDir bin;
  fakes::ToolScenario tools(bin.path());
  mount("Vantor Host 2");
  mount("Vantor Host 3", false);
  mount("Vantor Host 4");
  const std::string plist = "<key>mount-point</key><string>" + (volumes() / "Vantor Host 2").string() +
                            "</string><key>mount-point</key><string>" + (volumes() / "Vantor Host 3").string() +
                            "</string><key>mount-point</key><string>" + (volumes() / "Vantor Host 4").string() +
                            "</string>";
  // The list is complete but the tool exits with 1. The output of a failed run must not be acted
  // on, so no detach follows.
  tools.answer("hdiutil", plist, 1);
  replace_prompt::eject_installer_images();
  EXPECT_EQ(tools.calls("hdiutil"), (std::vector<std::vector<std::string>>{{"info", "-plist"}}));

  // Text on standard error must not end up in the list that is parsed.
  tools.answer("hdiutil", plist, 0, "noise on standard error");
  replace_prompt::eject_installer_images();
  // The record covers both runs, so the first "info" belongs to the failed one. "Vantor Host 3" is
  // missing from the detach calls because it was mounted without the application.
  EXPECT_EQ(tools.calls("hdiutil"),
            (std::vector<std::vector<std::string>>{{"info", "-plist"},
                                                   {"info", "-plist"},
                                                   {"detach", "-quiet", (volumes() / "Vantor Host 2").string()},
                                                   {"detach", "-quiet", (volumes() / "Vantor Host 4").string()}}));
  tools.missing("hdiutil");
  replace_prompt::eject_installer_images();  // cannot start: nothing happens
}

TEST_F(ReplacePromptTest, ASecondLaunchPromptsOnlyFromAnInstallerVolumeOrATranslocatedCopy) {
  const auto layout = installed();
  const std::string v = volumes().string();
  // The first argument is the path the second launch was started from. A translocated copy counts
  // wherever the AppTranslocation folder lies, even on "Backup", but it must be inside a bundle. A
  // relative path is refused, and so is one with "..", although it would resolve to an installer
  // volume.
  const struct {
    std::vector<std::string> args;
    bool prompts;
  } cases[] = {
      {{v + "/Vantor Host 2.4.1/Vantor Host.app/Contents/MacOS/quorl-host-app", "--flag"}, true},
      {{v + "/Vantor Host/Vantor Host.app/Contents/MacOS/quorl-host-app"}, true},
      {{"/private/var/folders/x/T/AppTranslocation/ABCD/d/Vantor Host.app/Contents/MacOS/quorl-host-app"}, true},
      {{v + "/Backup/AppTranslocation/Vantor Host.app/Contents/MacOS/quorl-host-app"}, true},
      {{v + "/Vantor Host beta/Vantor Host.app/Contents/MacOS/quorl-host-app"}, false},
      {{v + "/Backup/Vantor Host.app/Contents/MacOS/quorl-host-app"}, false},
      {{(home() / "Downloads" / "Vantor Host.app" / "Contents" / "MacOS" / "quorl-host-app").string()}, false},
      {{"Vantor Host.app/Contents/MacOS/quorl-host-app"}, false},
      {{v + "/Vantor Host 2/../Vantor Host 2/Vantor Host.app/Contents/MacOS/quorl-host-app"}, false},
      {{"/private/var/folders/x/AppTranslocation/ABCD/d/quorl-host-app"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The shell keeps answered dialogs in its list, so each case compares with the count before
    // it.
    const auto before = app.dialogs().size();
    replace_prompt::second_launch(app, c.args, tasks);
    tasks.wait_idle();
    EXPECT_EQ(app.dialogs().size(), before + (c.prompts ? 1 : 0)) << (c.args.empty() ? "(none)" : c.args.front());
    // An unanswered prompt would stay open and silence the cases after it.
    if (c.prompts) {
      EXPECT_TRUE(app.answer_dialog(false));
    }
  }

  const std::vector<std::string> from_installer = {v + "/Vantor Host 2/Vantor Host.app/Contents/MacOS/quorl-host-app"};
  {
    // While the application is being removed, a launch that would otherwise prompt adds nothing.
    Uninstalling removal;
    replace_prompt::second_launch(app, from_installer, tasks);
    tasks.wait_idle();
  }
  {
    // A copy that is not the installed one never prompts.
    platform::bundle::ScopedLayout elsewhere({executable_in(home() / "Downloads" / "Vantor Host.app"), std::nullopt});
    replace_prompt::second_launch(app, from_installer, tasks);
    tasks.wait_idle();
  }
  // The four come from the four prompting rows of the table; the launch during removal and the one
  // from the Downloads copy added none.
  EXPECT_EQ(app.dialogs().size(), 4u);

  // One prompt at a time: a launch while one is open adds none; after the answer the next one does.
  replace_prompt::second_launch(app, from_installer, tasks);
  replace_prompt::second_launch(app, from_installer, tasks);
  tasks.wait_idle();
  EXPECT_EQ(app.dialogs().size(), 5u);
  EXPECT_TRUE(app.answer_dialog(false));
  replace_prompt::second_launch(app, from_installer, tasks);
  tasks.wait_idle();
  EXPECT_EQ(app.dialogs().size(), 6u);
}

TEST_F(ReplacePromptTest, ThePromptQuitsOrAsksForAnUpdateCheckDependingOnTheSupervisor) {
  // A null message means the text is not compared, since the accepting row with the same
  // supervisor state already checks it. An empty exit_code means the shell must not have been
  // asked to quit.
  const struct {
    bool supervisor;
    bool accept;
    const char* message;
    const char* accept_label;
    std::optional<int> exit_code;
    bool check_update;
  } cases[] = {
      {false, true,
       "Vantor Host is open, so Finder can't replace it yet.\n\nQuit Vantor Host, then drag the new copy into "
       "Applications again.",
       "Quit Vantor Host", 0, false},
      {false, false, nullptr, "Quit Vantor Host", std::nullopt, false},
      {true, true,
       "This Mac keeps workspace data for Vantor, which keeps running from Vantor Host even after you quit it, so "
       "Finder may not be able to replace the app.\n\nUpdate from Vantor Host instead.",
       "Check for Updates", std::nullopt, true},
      {true, false, nullptr, "Check for Updates", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A fresh shell for each case starts with no dialogs, log, events or exit code, so the counts
    // below are exact.
    HeadlessShell shell;
    // The probe decides which wording and action are offered. It holds a reference to this row and
    // ends with the iteration.
    replace_prompt::ScopedSupervisorProbe probe([&c] { return c.supervisor; });
    replace_prompt::offer(shell, tasks);
    tasks.wait_idle();
    const auto dialogs = shell.dialogs();
    // Must stop the test on failure, because the lines below index the first dialog.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].dialog.title, "Installing a new Vantor Host?");
    if (c.message) {
      EXPECT_EQ(dialogs[0].dialog.message, c.message);
    }
    EXPECT_EQ(dialogs[0].dialog.accept_label, c.accept_label);
    EXPECT_EQ(dialogs[0].dialog.decline_label, "Not Now");
    // The window comes forward before the question.
    EXPECT_EQ(shell.log(), (std::vector<std::string>{"show main", "dialog Installing a new Vantor Host?"}));
    EXPECT_TRUE(replace_prompt::offer_open());
    ASSERT_TRUE(shell.answer_dialog(c.accept));
    // Either answer closes the offer, which is what lets a later launch prompt again.
    EXPECT_FALSE(replace_prompt::offer_open());
    EXPECT_EQ(shell.exit_code(), c.exit_code);
    const auto events = shell.events();
    // Accepting with a supervisor present sends a single event with a null payload and leaves the
    // application running; the other three cases send none.
    EXPECT_EQ(events.size(), c.check_update ? 1u : 0u);
    if (c.check_update) {
      EXPECT_EQ(events[0].first, "tray://check-update");
      EXPECT_TRUE(events[0].second.is_null());
    }
  }
}

// Runs the watch one wait at a time. This class's members are destroyed before the base destructor
// runs, so the base's own stop would come too late for the clock and the scripted tools.
class VolumeWatchTest : public ReplacePromptTest {
 protected:
  // The watch sleeps on this test's clock: it ends before the clock goes.
  ~VolumeWatchTest() override { tasks.stop_and_wait(); }

  // One pass of the watch: the 3 s wait ends and the next one has begun.
  void pass() {
    // Time may move only once the watch is asleep; advancing earlier would wake nobody. A further
    // recorded sleep then shows that the scan between the two waits is over.
    ASSERT_TRUE(test_support::wait_until([&] { return clock.sleepers() > 0; }));
    const auto before = clock.sleeps().size();
    clock.advance(3s);
    ASSERT_TRUE(test_support::wait_until([&] { return clock.sleeps().size() > before; }));
  }
  std::size_t prompts() {
    // The prompt runs on a task of its own; give it its moment.
    std::this_thread::sleep_for(20ms);
    return app.dialogs().size();
  }

  test_support::TempDir bin;
  fakes::ToolScenario tools{bin.path()};
  clocks::FakeClock clock{false};
  clocks::ScopedClock scoped_clock{clock};
};

TEST_F(VolumeWatchTest, ANewInstallerVolumePromptsOnceAndVolumesSeenBeforeNever) {
  const auto layout = installed();
  // An empty image list, so the watch finds nothing to detach.
  tools.answer("hdiutil", "");
  mount("Vantor Host 1");
  tasks.start("volume watch", [&] { replace_prompt::watch(app, tasks); });
  pass();
  EXPECT_EQ(prompts(), 0u);  // mounted before the watch began
  // The watch also looks for installer images to eject: hdiutil is asked for its list although no
  // new volume has appeared. Polled, as this need not be done when the pass ends.
  ASSERT_TRUE(test_support::wait_until([&] { return !tools.calls("hdiutil").empty(); }));
  EXPECT_EQ(tools.calls("hdiutil").front(), (std::vector<std::string>{"info", "-plist"}));

  // Three volumes appear in the same pass, but only the first has an installer's name, so one
  // prompt is expected.
  mount("Vantor Host 2");
  mount("Backup");
  mount("Vantor Host Beta");
  pass();
  ASSERT_TRUE(test_support::wait_until([&] { return app.dialogs().size() == 1; }));
  // While it is open, another new volume adds no prompt, and not later either.
  mount("Vantor Host 3");
  pass();
  EXPECT_EQ(prompts(), 1u);
  ASSERT_TRUE(app.answer_dialog(false));
  // "Vantor Host 3" was noted as seen while the prompt was open, so answering does not bring up a
  // late prompt for it.
  pass();
  EXPECT_EQ(prompts(), 1u);
  // A volume that goes offers nothing; mounted again it is new.
  fs::remove_all(volumes() / "Vantor Host 1");
  // The pass between removal and mounting again matters: the watch has to see the volume gone
  // before it can count as new.
  pass();
  EXPECT_EQ(prompts(), 1u);
  mount("Vantor Host 1");
  pass();
  ASSERT_TRUE(test_support::wait_until([&] { return app.dialogs().size() == 2; }));
  ASSERT_TRUE(app.answer_dialog(true));
  // The headless shell only records the exit code, so the watch keeps running and the removal case
  // below can use it.
  EXPECT_EQ(app.exit_code(), 0);
  {
    Uninstalling removal;
    mount("Vantor Host 5");
    pass();
    EXPECT_EQ(prompts(), 2u);
  }
  // Covers every sleep recorded on the clock over the whole test, so the interval does not change
  // after a prompt, an answer or a removal.
  const auto sleeps = clock.sleeps();
  for (auto s : sleeps) EXPECT_EQ(s, 3s);
}

TEST_F(VolumeWatchTest, ACopyThatIsNotInstalledNeitherWatchesNorEjects) {
  platform::bundle::ScopedLayout from_image(
      {executable_in(volumes() / "Vantor Host 2" / "Vantor Host.app"), std::nullopt});
  tools.answer("hdiutil", "");
  mount("Vantor Host 2");
  // Called on the test's own thread: if it did begin to watch, it would wait on a clock that
  // nobody advances.
  replace_prompt::watch(app, tasks);  // returns at once
  tasks.wait_idle();
  EXPECT_TRUE(tools.calls("hdiutil").empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
