// The private network's installer and removal scripts, run by the real zsh against a temporary
// system root with stand-ins for the macOS tools.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/network/private_network.h"
#include "common/crypto.h"
#include "tests/app/network/script_rig.h"

namespace {

namespace fs = std::filesystem;
using network_test::ScriptRig;

// Any command but enroll ends with 2, so a wrong call fails the installer. Arguments other than
// --state-dir are skipped one word at a time, values included, so the installer may pass more
// options without breaking this.
constexpr const char* kDaemon = R"sh(#!/bin/sh
# The shipped daemon's stand-in: enroll stores an identity in the state folder.
[ "$1" = enroll ] || exit 2
shift
while [ $# -gt 0 ]; do
  case "$1" in --state-dir) dir=$2; shift 2 ;; *) shift ;; esac
done
mkdir -p "$dir" && echo identity > "$dir/identity"
)sh";

// Lays out a runtime folder that passes verification and a grant file, then leaves each test to
// build the script with installer() and run it when it chooses.
class WellmereInstaller : public ScriptRig {
 protected:
  WellmereInstaller() {
    test_support::write_text(runtime() / "wellmered", kDaemon);
    fs::permissions(runtime() / "wellmered", fs::perms::owner_all);
    test_support::write_text(runtime() / "com.vantorhq.wellmered.plist", "<plist>wellmered</plist>");
    test_support::write_text(runtime() / "manifest.json",
                             nlohmann::json{{"schema", 1},
                                            {"nebula_version", "1.10.3"},
                                            {"nebula_delivery", "embedded"},
                                            {"sha256", {{"wellmered", crypto::sha256_hex(kDaemon)}}}}
                                 .dump());
    test_support::write_text(home() / "stage/grant.token", "grant-secret-0123456789");
  }
  // A folder name with a quote in it reaches every tool unchanged.
  fs::path runtime() const { return home() / "Vantor's Host.app/wellmere-runtime"; }
  // Verifies the runtime at the moment of the call and fixes those digests in the script. A test
  // that changes a file between installer() and run() therefore meets the script's own check.
  std::string installer() const {
    auto digests = private_network::verify_runtime(runtime());
    // ASSERT can't be used in a function that returns a value, so a failure is recorded here and
    // the line below falls back to empty digests instead of reading a missing result.
    EXPECT_TRUE(digests) << digests.error();
    return private_network::macos_installer_script(runtime(), digests ? *digests : private_network::RuntimeDigests{},
                                                   "https://controller.example", home() / "stage/grant.token",
                                                   std::nullopt, false);
  }
  fs::path installed_daemon() const { return sys("/Library/PrivilegedHelperTools/com.vantorhq.wellmered"); }
  fs::path installed_plist() const { return sys("/Library/LaunchDaemons/com.vantorhq.wellmered.plist"); }
  fs::path state() const { return sys("/Library/Application Support/Vantor/Wellmere"); }
  // Nothing was put under /Library, and no work folder is left.
  void expect_nothing_installed() const {
    // Only meaningful in a test that has put nothing under /Library itself.
    EXPECT_FALSE(fs::exists(sys("/Library"))) << "installed something";
    EXPECT_TRUE(fs::is_empty(sys("/private/var/tmp")));
    EXPECT_TRUE(calls("launchctl").empty());
  }
};

// Follows one clean install to its end, from the copied files through enrollment to the loaded
// job.
TEST_F(WellmereInstaller, InstallsTheCheckedCopiesEnrollsAndStartsTheDaemon) {
  const auto out = run(installer());
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(test_support::read_text(installed_daemon()), kDaemon);
  EXPECT_EQ(test_support::mode_of(installed_daemon()), 0755u);
  EXPECT_EQ(test_support::read_text(installed_plist()), "<plist>wellmered</plist>");
  EXPECT_EQ(test_support::mode_of(installed_plist()), 0644u);
  EXPECT_EQ(test_support::read_text(state() / "identity"), "identity\n");
  EXPECT_TRUE(job_loaded("com.vantorhq.wellmered"));
  EXPECT_TRUE(fs::is_empty(sys("/private/var/tmp"))) << "the work folder goes on exit";
  // Starting the job is the last launch tool call, after the files and the identity are in place.
  EXPECT_EQ(calls("launchctl").back(), "bootstrap system " + installed_plist().string());
}

// A plain * in the shell skips names that begin with a dot, so a check written that way would take
// this folder for empty and replace the identity.
TEST_F(WellmereInstaller, RefusesAnEnrolledIdentityEvenAHiddenOne) {
  fs::create_directories(state());
  test_support::write_text(state() / ".identity", "x");
  const auto out = run(installer());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Wellmere is already configured; refusing to replace its identity.\n");
  EXPECT_FALSE(fs::exists(installed_daemon()));
  // An empty state folder is no identity.
  fs::remove(state() / ".identity");
  // The folder still exists but is empty now, and the same installation goes through.
  EXPECT_EQ(run(installer()).exit_code, 0);
}

// Tries both files in turn. Each round puts the original back at its end, because installer()
// verifies the runtime again at the start of the next.
TEST_F(WellmereInstaller, AFileSwappedAfterTheCheckIsNeverInstalled) {
  for (const char* name : {"wellmered", "com.vantorhq.wellmered.plist"}) {
    // Built while the file is still good. Built after the swap, it would no longer carry the
    // digest of the original.
    const std::string script = installer();
    const fs::path file = runtime() / name;
    const std::string original = test_support::read_text(file);
    test_support::write_text(file, original + "#swapped\n");
    const auto out = run(script);
    EXPECT_EQ(out.exit_code, 1) << name;
    EXPECT_EQ(out.err, std::string("The staged ") + name + " changed before approval; nothing was installed.\n");
    expect_nothing_installed();
    // A link in its place is refused the same way, before anything is read through it.
    fs::remove(file);
    test_support::write_text(home() / "elsewhere", original);
    // The link leads to the original bytes, so a digest taken through it would match. The refusal
    // has to come from the link itself.
    fs::create_symlink(home() / "elsewhere", file);
    const auto linked = run(script);
    EXPECT_EQ(linked.err, std::string("The staged ") + name + " is missing; nothing was installed.\n");
    expect_nothing_installed();
    // The link must go before the write, which would otherwise follow it and change the file
    // elsewhere, leaving the link in place.
    fs::remove(file);
    test_support::write_text(file, original);
  }
}

// Sets up every trace of an installation, including a rotated log that is not in the list of
// targets, and a loaded job.
class WellmereRemoval : public ScriptRig {
 protected:
  WellmereRemoval() {
    for (const char* file :
         {"/Library/LaunchDaemons/com.vantorhq.wellmered.plist",
          "/Library/PrivilegedHelperTools/com.vantorhq.wellmered",
          "/Library/Application Support/Vantor/Wellmere/node.json", "/var/run/vantor/wellmere/status.json",
          "/Library/Logs/Vantor/wellmered.log", "/Library/Logs/Vantor/wellmered.log.1"}) {
      test_support::write_text(sys(file), "x");
    }
    load_job("com.vantorhq.wellmered");
  }
  std::vector<fs::path> targets() const {
    std::vector<fs::path> out;
    // Used as returned, without sys(): under this rig the paths already carry the temporary root,
    // while the plain test further down gets them bare.
    for (const auto& t : private_network::macos_wellmere_removal_targets()) out.emplace_back(t);
    return out;
  }
};

// A full removal, followed by a second one that finds nothing and must still succeed.
TEST_F(WellmereRemoval, RemovesEveryTargetAndTheEmptyParents) {
  EXPECT_TRUE(private_network::macos_wellmere_present());
  const auto out = run(private_network::macos_removal_script());
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // symlink_status looks at the entry itself, so a dangling link left behind would count as still
  // there.
  for (const auto& target : targets()) EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << target;
  // Not one of the listed targets, so it needs its own check: rotated logs go along with the main
  // one.
  EXPECT_FALSE(fs::exists(sys("/Library/Logs/Vantor/wellmered.log.1")));
  // The shared parents go too, since nothing else was left in them.
  EXPECT_FALSE(fs::exists(sys("/Library/Logs/Vantor")));
  EXPECT_FALSE(fs::exists(sys("/Library/Application Support/Vantor")));
  EXPECT_FALSE(fs::exists(sys("/var/run/vantor")));
  EXPECT_FALSE(job_loaded("com.vantorhq.wellmered"));
  EXPECT_FALSE(private_network::macos_wellmere_present());
  // Again, with nothing left and no log file: still a success.
  EXPECT_EQ(run(private_network::macos_removal_script()).exit_code, 0);
}

// The counterpart of the test above: one foreign file in a parent is enough to keep that parent,
// while the daemon's own log beside it still goes.
TEST_F(WellmereRemoval, KeepsParentsThatHoldSomethingElse) {
  test_support::write_text(sys("/Library/Application Support/Vantor/GuestNetwork/apply.sh"), "x");
  test_support::write_text(sys("/Library/Logs/Vantor/other.log"), "x");
  const auto out = run(private_network::macos_removal_script());
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_TRUE(fs::exists(sys("/Library/Application Support/Vantor/GuestNetwork/apply.sh")));
  EXPECT_TRUE(fs::exists(sys("/Library/Logs/Vantor/other.log")));
  EXPECT_FALSE(fs::exists(sys("/Library/Logs/Vantor/wellmered.log")));
}

// Moves the real folder aside and links to it under the old name. Removal must drop the link
// without deleting logs through it.
TEST_F(WellmereRemoval, ALinkedLogFolderGoesItselfAndItsTargetStays) {
  fs::rename(sys("/Library/Logs/Vantor"), sys("/Library/Logs/Real"));
  fs::create_directory_symlink(sys("/Library/Logs/Real"), sys("/Library/Logs/Vantor"));
  const auto out = run(private_network::macos_removal_script());
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(sys("/Library/Logs/Vantor"))));
  EXPECT_TRUE(fs::exists(sys("/Library/Logs/Real/wellmered.log"))) << "never followed";
  EXPECT_TRUE(fs::exists(sys("/Library/Logs/Real/wellmered.log.1")));
  // The logs in the real folder don't count, as nothing remains under the expected names.
  EXPECT_FALSE(private_network::macos_wellmere_present());
}

// Both refusals leave everything as it was. The first must also come before the job is stopped,
// which is why the job is checked as still loaded.
TEST_F(WellmereRemoval, RemovesNothingWhileALinkOrTheJobRemains) {
  // A target is a link: refused before anything changes.
  const auto executable = sys("/Library/PrivilegedHelperTools/com.vantorhq.wellmered");
  fs::rename(executable, sys("/Library/PrivilegedHelperTools/real"));
  fs::create_symlink(sys("/Library/PrivilegedHelperTools/real"), executable);
  auto out = run(private_network::macos_removal_script());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Refusing to remove " + executable.string() + ": it is a symbolic link.\n");
  EXPECT_TRUE(job_loaded("com.vantorhq.wellmered"));
  EXPECT_TRUE(fs::exists(sys("/Library/Logs/Vantor/wellmered.log")));
  // Removes the link and puts the executable back, so the second attempt gets past the link check
  // and the final loop can expect every target.
  fs::remove(executable);
  fs::rename(sys("/Library/PrivilegedHelperTools/real"), executable);

  // The job stays loaded: nothing is removed.
  make_bootout_stuck();
  out = run(private_network::macos_removal_script());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "The Wellmere service is still loaded; nothing was removed.\n");
  // The wait for the job to unload has an end: forty pauses, then the script gives up.
  EXPECT_EQ(calls("sleep").size(), 40u);
  for (const auto& target : targets()) EXPECT_TRUE(fs::exists(target)) << target;
}

// Runs without a temporary root, so the list appears with its real system paths. A change here
// changes what removal deletes.
TEST(WellmereTargets, AreTheFiveSystemPaths) {
  EXPECT_EQ(private_network::macos_wellmere_removal_targets(),
            (std::vector<std::string>{"/Library/LaunchDaemons/com.vantorhq.wellmered.plist",
                                      "/Library/PrivilegedHelperTools/com.vantorhq.wellmered",
                                      "/Library/Application Support/Vantor/Wellmere", "/var/run/vantor/wellmere",
                                      "/Library/Logs/Vantor/wellmered.log"}));
}

// Needs only a temporary root, as presence is read straight from the disk and no script runs.
class WellmerePresence : public test_support::TempHomeTest {};

TEST_F(WellmerePresence, AnyOfTheFivePathsInAnyFormCounts) {
  EXPECT_FALSE(private_network::macos_wellmere_present());
  fs::create_directories(root() / "Library/Logs/Vantor");
  // The folder is empty, so the listed wellmered.log is not there, and the answer is still yes.
  EXPECT_TRUE(private_network::macos_wellmere_present()) << "the log folder itself";
  // Clears the first trace, so that the link is the only thing that can make the next check true.
  fs::remove(root() / "Library/Logs/Vantor");
  fs::create_directories(root() / "var/run/vantor");
  // Its target never exists. A check that followed the link would report nothing there and miss
  // what is left.
  fs::create_symlink(root() / "missing", root() / "var/run/vantor/wellmere");
  EXPECT_TRUE(private_network::macos_wellmere_present()) << "a dangling link";
}

}  // namespace
