/*
 * Exercises the removal of temporary files whose owning process has ended. A sweep finds
 * candidates by name in fixed folders, takes the owner pid from the name, obtains a process
 * snapshot and removes what nobody holds; running tools, file type, file owner and age can each
 * keep an item in place. Failures are recorded per path in state that outlives the call, and
 * warning() reads them back. Most tests pass in a prepared snapshot, while a few let a fake ps
 * supply it. Tests that give files to another user need root and are skipped without it.
 */
#include "app/foundation/install_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "app/foundation/host_config.h"
#include "common/env.h"
#include "common/process.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/processes.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ic = install_cleanup;
namespace fs = std::filesystem;
using test_support::present;
using test_support::write_text;

// The number just has to differ from the uid running the tests. Changing ownership works on plain
// numbers, so no such account needs to exist.
constexpr uid_t kOtherUser = 4242;
// Stage and install-record names are recognised only with a well-formed UUID in them, so the tests
// share this one.
const std::string kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Names built with this pid belong to a process that is certainly alive while the test runs.
std::string self() { return std::to_string(::getpid()); }

void make_dir(const fs::path& p) { fs::create_directories(p); }

// Sets both access and modification time to now minus the age, on a link itself and not on its
// target. Call it after the content is in place, because later writes would make the item young
// again.
void set_age(const fs::path& p, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // The nanosecond count is split into whole seconds and a remainder: 1,500,000,000 becomes 1
  // second and 500,000,000 nanoseconds.
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Changes the owner of the path itself, even if it is a link, and leaves the contents of a folder
// as they were. It needs root, so callers skip the test first. A failed ASSERT leaves just this
// helper, not the calling test.
void give_away(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p; }

// The reader holds its own copy of the processes, so a temporary can be passed in. The counter is
// merely borrowed and has to outlive the reader.
ic::SnapshotReader snapshot(ic::Processes processes, int* calls = nullptr) {
  return [processes, calls]() -> Result<ic::Processes> {
    if (calls) ++*calls;
    return processes;
  };
}

// The list holds pid 1 because a real snapshot with no process at all is refused as an error. With
// no tool flag set, owner pids such as 123 or 77 count as gone.
ic::Processes idle() { return {.pids = {1}}; }

// The helpers only build paths. Each test creates the folders it needs, which lets some of them
// put a link or a plain file in their place.
class InstallCleanup : public test_support::TempHomeTest {
 protected:
  fs::path downloads() const { return data_dir() / "downloads"; }
  fs::path seeds() const { return data_dir() / "lume-linux"; }
};

// Links are met in two places, inside a tree and as the argument itself. In both the link is
// deleted and its target stays, and the final read of keep.txt covers the two removals together.
TEST_F(InstallCleanup, RemoveDeletesTreesButNeverFollowsLinks) {
  const fs::path outside = root() / "outside";
  write_text(outside / "keep.txt", "precious");

  const fs::path tree = home() / "stage";
  write_text(tree / "a/b/c.txt", "x");
  fs::create_symlink(outside, tree / "a/link-to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");
  ASSERT_TRUE(ic::remove(tree));
  EXPECT_FALSE(present(tree));

  const fs::path link = home() / "link";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(ic::remove(link));
  EXPECT_FALSE(present(link));
  EXPECT_EQ(test_support::read_text(outside / "keep.txt"), "precious");
  EXPECT_EQ(ic::warning(), std::nullopt);
}

TEST_F(InstallCleanup, FailuresAreRecordedUntilTheSamePathSucceeds) {
  write_text(home() / "file", "x");
  // A path below a regular file fails with "Not a directory" for root as well, which a failure
  // built on permissions would not do.
  const fs::path impossible = home() / "file/child";
  // The failure is also printed to stderr. Capturing it lets the test compare the exact line and
  // keeps it out of the test output.
  testing::internal::CaptureStderr();
  auto failed = ic::remove(impossible);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not remove temporary file " + impossible.string() + ": Not a directory");
  EXPECT_EQ(printed, "Host temporary-file cleanup: " + failed.error() + "\n");
  EXPECT_EQ(ic::warning(), failed.error());

  // With the file gone the same path is simply missing, which counts as removed. That success
  // erases the failure recorded for this path.
  fs::remove(home() / "file");
  EXPECT_TRUE(ic::remove(impossible)) << "missing is success";
  EXPECT_EQ(ic::warning(), std::nullopt);
}

TEST_F(InstallCleanup, WarningShowsTheFirstEightInPathOrder) {
  // The reports arrive from p9 down to p0, so the ascending warning shows an order by path and not
  // by time. p8 and p9 fall beyond the limit of eight lines.
  for (int i = 9; i >= 0; --i) ic::report(home() / ("p" + std::to_string(i)), fail("failure " + std::to_string(i)));
  EXPECT_EQ(ic::warning(), "failure 0\nfailure 1\nfailure 2\nfailure 3\nfailure 4\nfailure 5\nfailure 6\nfailure 7");
  // A second report for the same path replaces the first one and keeps its place in the order.
  ic::report(home() / "p0", fail("newer failure 0"));
  EXPECT_TRUE(ic::warning()->starts_with("newer failure 0\nfailure 1"));
}

// The four guards cover the ways out: one removes its path at the end of the scope, one gives it
// up through take(), and one hands it to another guard, which then does the removing.
TEST_F(InstallCleanup, TemporaryPathRemovesUnlessTaken) {
  const fs::path dropped = home() / "dropped", kept = home() / "kept", moved = home() / "moved";
  write_text(dropped / "f", "x");
  write_text(kept, "x");
  write_text(moved, "x");
  {
    ic::TemporaryPath a(dropped);
    ic::TemporaryPath b(kept);
    EXPECT_EQ(b.take(), kept);
    EXPECT_EQ(b.path(), std::nullopt);
    ic::TemporaryPath c(moved);
    ic::TemporaryPath d(std::move(c));
    EXPECT_TRUE(present(moved)) << "moving the guard does not remove";
  }
  EXPECT_FALSE(present(dropped));
  EXPECT_TRUE(present(kept));
  EXPECT_FALSE(present(moved));
}

// The outer optional is empty when the name is not a leftover of that kind; the inner one is empty
// when it is a leftover but carries no pid, as with a plain stage folder. Pids are digits alone
// within 1 to 4294967295, so 0, 42a, +42 and 4294967296 are refused.
TEST(LeftoverNames, OwnerIsReadFromTheName) {
  using K = ic::Kind;
  using Owner = std::optional<std::optional<std::uint32_t>>;
  const Owner none;
  // The inner type is spelled out on purpose. Plain nullopt would empty the outer optional and
  // mean "not a leftover" instead of "leftover without owner".
  const Owner unowned = std::optional<std::uint32_t>();
  const struct {
    std::string name;
    K kind;
    Owner owner;
  } cases[] = {
      {".quorl-host-runtime-exo-download-123-456.tar.gz", K::Download, Owner(123u)},
      {".quorl-host-runtime-cell-linux-download-7-1.tar.gz", K::Download, Owner(7u)},
      {".quorl-host-runtime-exo-download-0-456.tar.gz", K::Download, none},
      {".quorl-host-runtime-exo-download-123-.tar.gz", K::Download, none},
      {".quorl-host-runtime-exo-download-4294967296-1.tar.gz", K::Download, none},
      {".quorl-host-runtime-exo-download-4294967295-1.tar.gz", K::Download, Owner(4294967295u)},
      {".quorl-host-runtime-other-download-1-1.tar.gz", K::Download, none},
      {".quorl-host-runtime-exo-partial-1-1.tar.gz", K::Download, none},
      {".install-42", K::Install, Owner(42u)},
      {".install-42a", K::Install, none},
      {".install-+42", K::Install, none},
      {".quorl-template-ubuntu-2604-arm64-install-9", K::TemplateInstall, Owner(9u)},
      {".runtime-status.77.tmp", K::RuntimeStatus, Owner(77u)},
      {".runtime-status..tmp", K::RuntimeStatus, none},
      {".seed-77-1700000000.iso", K::Seed, Owner(77u)},
      {".seed-77-1700000000", K::Seed, Owner(77u)},
      {".seed-77-17x", K::Seed, none},
      {".stage-" + kUuid, K::Stage, unowned},
      {".stage-3F2504E04F8941D39A0C0305E82C3301", K::Stage, unowned},
      {".stage-{" + kUuid + "}", K::Stage, unowned},
      {".stage-55-" + kUuid, K::Stage, Owner(55u)},
      {".stage-55-not-a-uuid", K::Stage, none},
      {"..vantor-ubuntu-install.json-12-" + kUuid + ".tmp", K::InstallRecord, Owner(12u)},
      {"..vantor-ubuntu-install.json-12-x.tmp", K::InstallRecord, none},
  };
  for (const auto& c : cases) EXPECT_EQ(ic::owner(c.name, c.kind), c.owner) << c.name;
}

// Tools are matched by the last part of the path and without regard to case, so /usr/bin/TAR
// counts as an archiver. hdiutil sets the VM tool flag as well as its own.
TEST(ProcessSnapshot, ReadsPidsAndToolFlags) {
  // The caller's own entry must not count as another instance: the same name is ignored under pid
  // 500 and flagged under 501.
  const std::uint32_t me = 500;
  const struct {
    std::string ps;
    bool archiver, vm_tool, hdiutil, other_instance;
  } cases[] = {
      {"  1 /sbin/launchd\n 77 /usr/bin/TAR\n", true, false, false, false},
      {"1 pigz\n2 /usr/local/bin/lume\n", true, true, false, false},
      {"1 /usr/bin/hdiutil\n", false, true, true, false},
      {"1 /Applications/Vantor Host.app/Contents/MacOS/Vantor Host\n", false, false, false, true},
      {"500 quorl-host-app\n", false, false, false, false},
      {"501 quorl-host-app\n", false, false, false, true},
      // Linux cuts names to 15 characters, which may cut inside the word.
      {"9 com.vantor.quor\n", false, false, false, true},
      {"9 helper-vantor \n", false, false, false, false},
      {"9 abcdefghijklmno\n", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto p = ic::Processes::parse(c.ps, me);
    ASSERT_TRUE(p) << c.ps << p.error();
    // Comparing the four flags as one array also catches a flag that is set when it should not be.
    EXPECT_EQ((std::array{p->archiver_running, p->vm_tool_running, p->hdiutil_running, p->other_instance_running}),
              (std::array{c.archiver, c.vm_tool, c.hdiutil, c.other_instance}))
        << c.ps;
  }
  // Blank lines are skipped, leading spaces are allowed, and a command may contain spaces.
  EXPECT_EQ(ic::Processes::parse("  1 a\n\n 22 b c\n", me)->pids, (std::set<std::uint32_t>{1, 22}));

  // One bad line refuses the whole snapshot. A list with gaps would make a living owner look gone,
  // and its files would then be removed.
  const struct {
    const char* ps;
    const char* error;
  } refused[] = {
      {"1 init\nabc tar\n", "Invalid process snapshot"},      {"0 kernel\n", "Invalid process snapshot"},
      {"1 init\n42\n", "Incomplete process snapshot"},        {"", "Empty process snapshot; cleanup deferred"},
      {"\n  \n", "Empty process snapshot; cleanup deferred"},
  };
  for (const auto& c : refused) EXPECT_EQ(ic::Processes::parse(c.ps, me).error(), c.error) << c.ps;
}

TEST_F(InstallCleanup, SnapshotComesFromPs) {
  fakes::ToolScenario tools(root());
  tools.answer("ps", "1 init\n2 gzip\n");
  auto p = ic::Processes::read();
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->archiver_running);
  EXPECT_EQ(tools.calls("ps").back(), (std::vector<std::string>{"-axo", "pid=,comm="}));

  // This text would parse without trouble, so it is the 1 after it that makes the read fail:
  // output of a failed ps is not used.
  tools.answer("ps", "1 init\n", 1);
  EXPECT_EQ(ic::Processes::read().error(), "Cannot inspect temporary-file owners; cleanup deferred");
  // The reason after the colon is left open, so just the fixed start of the message is compared.
  tools.missing("ps");
  EXPECT_TRUE(ic::Processes::read().error().starts_with("Cannot inspect temporary-file owners: "));
}

// The path has to lie at or below the given root, and each folder on the way, the root included,
// must be a real folder of the current user. A path with ".." is refused even where it names an
// existing folder.
TEST_F(InstallCleanup, SafeDirectoryAcceptsOnlyOwnedRealFolders) {
  VH_SKIP_UNLESS_ROOT();
  make_dir(home() / "a/b/c");
  make_dir(root() / "elsewhere/inner");
  fs::create_symlink(root() / "elsewhere", home() / "a/link");
  make_dir(home() / "a/foreign/inner");
  // Only this folder changes hands; the one inside still belongs to the test user. Its refusal
  // below therefore comes from the parent.
  give_away(home() / "a/foreign");
  write_text(home() / "a/file", "x");
  const struct {
    fs::path root, path;
    bool safe;
  } cases[] = {
      {home(), home(), true},
      {home(), home() / "a/b/c", true},
      {home(), home() / "a/link", false},
      {home(), home() / "a/link/inner", false},
      {home(), home() / "a/foreign", false},
      {home(), home() / "a/foreign/inner", false},
      {home(), home() / "a/file", false},
      {home(), home() / "a/missing", false},
      {home(), home() / "a/b/../b", false},
      {home() / "a/b", home() / "a", false},
      {home() / "a/link", home() / "a/link/inner", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ic::safe_directory(c.root, c.path), c.safe) << c.path;
}

// The snapshot lists 1 and 321, so items of 123 go and the download of 321 stays.
TEST_F(InstallCleanup, SweepRemovesLeftoversOfGoneProcessesOnly) {
  const fs::path exo = data_dir() / "llama/engines/exo";
  const fs::path gone_download = downloads() / ".quorl-host-runtime-exo-download-123-456.tar.gz";
  const fs::path live_download = downloads() / ".quorl-host-runtime-exo-download-321-456.tar.gz";
  // The test's own pid is missing from the snapshot given below, yet this file is kept: the
  // current process counts as alive without being listed.
  const fs::path own_download = downloads() / (".quorl-host-runtime-exo-download-" + self() + "-1.tar.gz");
  // A pid of 0 makes this no leftover name, so the sweep leaves the file alone whoever is running.
  const fs::path not_leftover = downloads() / ".quorl-host-runtime-exo-download-0-456.tar.gz";
  const fs::path gone_install = exo / ".install-123";
  const fs::path status_tmp = exo / ".runtime-status.123.tmp";
  // A stage name without a pid has no owner to look up. It goes here because no archiver or other
  // instance is reported as running.
  const fs::path stage = data_dir() / "cells/voice/runtimes" / (".stage-" + kUuid);
  const fs::path record =
      home() / ".lume/quorl-template-ubuntu-2604-arm64" / ("..vantor-ubuntu-install.json-123-" + kUuid + ".tmp");
  for (const auto& f : {gone_download, live_download, own_download, not_leftover, status_tmp, record})
    write_text(f, "x");
  // Installs and stages are made as folders because the type has to fit the kind; a plain file
  // with an install name would be left in place.
  write_text(gone_install / "bin/tool", "x");
  make_dir(stage);

  ic::sweep(home(), snapshot({.pids = {1, 321}}));
  for (const auto& gone : {gone_download, gone_install, status_tmp, stage, record}) EXPECT_FALSE(present(gone)) << gone;
  for (const auto& kept : {live_download, own_download, not_leftover}) EXPECT_TRUE(present(kept)) << kept;
  EXPECT_EQ(ic::warning(), std::nullopt);
}

TEST_F(InstallCleanup, RunningToolsHoldTheirKindsBack) {
  const fs::path download = downloads() / ".quorl-host-runtime-voice-download-123-9.tar.gz";
  const fs::path seed = seeds() / ".seed-77-1700000000.iso";
  const fs::path stage = data_dir() / "cells/voice/runtimes" / (".stage-" + kUuid);
  const fs::path status_tmp = data_dir() / "cells/.runtime-status.123.tmp";
  // Each row tells what a running tool protects: an archiver holds downloads and stages, a VM tool
  // holds seeds, and another instance holds stages. In the last row the live pids 77 and 123
  // protect the items that name them, while the stage names nobody and goes.
  const struct {
    ic::Processes processes;
    bool download, seed, stage, status_tmp;  // still present afterwards
  } cases[] = {
      {{.pids = {1}, .archiver_running = true}, true, false, true, false},
      {{.pids = {1}, .vm_tool_running = true}, false, true, false, false},
      {{.pids = {1}, .other_instance_running = true}, false, false, true, false},
      {{.pids = {1, 77, 123}}, true, true, false, true},
  };
  for (const auto& c : cases) {
    // Earlier rows have removed some of the items, so all four are put in place again before each
    // sweep.
    write_text(download, "x");
    write_text(seed, "x");
    write_text(status_tmp, "x");
    make_dir(stage);
    ic::sweep(home(), snapshot(c.processes));
    EXPECT_EQ((std::array{present(download), present(seed), present(stage), present(status_tmp)}),
              (std::array{c.download, c.seed, c.stage, c.status_tmp}));
  }
}

// All pids in these names are gone in the idle snapshot, so it is not a live owner that keeps the
// items. Each one stays because of its location, its file owner or its type.
TEST_F(InstallCleanup, SweepGuardsLeaveTheItemInPlace) {
  VH_SKIP_UNLESS_ROOT();
  // A root reached through a link out of home.
  const fs::path outside = root() / "outside-downloads";
  const fs::path outside_leftover = outside / ".quorl-host-runtime-exo-download-123-1.tar.gz";
  write_text(outside_leftover, "x");
  make_dir(data_dir());
  // The downloads folder is itself a link out of home, so the leftover behind it must not be
  // reached.
  fs::create_symlink(outside, downloads());
  // A leftover of another owner, and one in a folder of another owner.
  const fs::path foreign_file = data_dir() / "cells/.runtime-status.123.tmp";
  write_text(foreign_file, "x");
  give_away(foreign_file);
  const fs::path foreign_parent = data_dir() / "training/runtimes";
  write_text(foreign_parent / ".install-123/f", "x");
  // The install inside still belongs to the test user. It stays because its parent folder is
  // someone else's.
  give_away(foreign_parent);
  // A leftover name on a link, and names on the wrong type.
  const fs::path link_leftover = data_dir() / "training/.runtime-status.123.tmp";
  write_text(root() / "target.txt", "precious");
  fs::create_symlink(root() / "target.txt", link_leftover);
  const fs::path file_install = data_dir() / "cells/runtimes/.install-123";
  write_text(file_install, "x");
  const fs::path dir_download = data_dir() / "cells/voice/.quorl-host-runtime-voice-download-123-1.tar.gz";
  make_dir(dir_download);
  // The ending decides the expected type of a seed: with .iso it has to be a file, without it a
  // folder. These two are made the wrong way round.
  const fs::path seed_iso_dir = seeds() / ".seed-77-1.iso";
  const fs::path seed_file = seeds() / ".seed-77-2";
  make_dir(seed_iso_dir);
  write_text(seed_file, "x");

  ic::sweep(home(), snapshot(idle()));
  for (const auto& kept : {outside_leftover, foreign_file, foreign_parent / ".install-123/f", link_leftover,
                           file_install, dir_download, seed_iso_dir, seed_file})
    EXPECT_TRUE(present(kept)) << kept;
  // The link staying is not enough; its target must be untouched too.
  EXPECT_EQ(test_support::read_text(root() / "target.txt"), "precious");
}

// A link and a plain file in place of a folder are both reported as "Not a directory", while a
// folder that does not exist is passed over in silence. The two lines come in path order,
// downloads before lume-linux.
TEST_F(InstallCleanup, RootsThatAreThereButCannotBeOpenedAreReported) {
  make_dir(root() / "elsewhere");
  make_dir(data_dir());
  fs::create_symlink(root() / "elsewhere", downloads());
  write_text(seeds(), "not a folder");
  make_dir(data_dir() / "training");  // training/runtimes missing: nothing to say
  // The expected messages also go to stderr, so they are captured and dropped to keep the test
  // output quiet.
  testing::internal::CaptureStderr();
  ic::sweep(home(), snapshot(idle()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ic::warning(), "Cannot inspect temporary files in " + downloads().string() + ": Not a directory\n" +
                               "Cannot inspect temporary files in " + seeds().string() + ": Not a directory");
}

// Root could open this folder regardless of its owner, so the refusal has to come from the
// ownership check and not from the system denying access.
TEST_F(InstallCleanup, RootOfAnotherOwnerIsReported) {
  VH_SKIP_UNLESS_ROOT();
  make_dir(downloads());
  give_away(downloads());
  testing::internal::CaptureStderr();
  ic::sweep(home(), snapshot(idle()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ic::warning(), "Cannot inspect temporary files in " + downloads().string() + ": Operation not permitted");
}

// The pid stands between the file name and a long number. The settings file itself has no such
// part and must survive, as must the temporary file of this process, although the idle snapshot
// does not list its pid.
TEST_F(InstallCleanup, SweepRemovesSettingsTemporariesOfKilledWriters) {
  const std::string dead = std::to_string(test_support::dead_pid());
  const fs::path settings_temp = data_dir() / (".host_daemon.json." + dead + ".1700000000000000000.tmp");
  const fs::path marker_temp = data_dir() / (".host_app_network.json." + dead + ".1700000000000000001.tmp");
  const fs::path live_temp = data_dir() / (".host_daemon.json." + self() + ".1700000000000000002.tmp");
  const fs::path settings = data_dir() / "host_daemon.json";
  for (const auto& f : {settings_temp, marker_temp, live_temp, settings}) write_text(f, R"({"api_key": "secret"})");

  ic::sweep(home(), snapshot(idle()));
  EXPECT_FALSE(present(settings_temp));
  EXPECT_FALSE(present(marker_temp));
  EXPECT_TRUE(present(live_temp)) << "a writer that still runs keeps its file";
  EXPECT_TRUE(present(settings));
  EXPECT_EQ(ic::warning(), std::nullopt);
}

TEST_F(InstallCleanup, SnapshotIsTakenOnlyForCandidatesAndItsFailureDefersEverything) {
  // This failure is recorded under the path the sweep uses for its own outcome, as the later check
  // shows: a sweep without trouble replaces it.
  ic::report(data_dir() / "cleanup", fail("Empty process snapshot; cleanup deferred"));
  int calls = 0;
  make_dir(downloads());
  ic::sweep(home(), snapshot(idle(), &calls));
  // The folder is there but empty. With no candidate there is nothing to decide, so the process
  // list is not read at all.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ic::warning(), std::nullopt) << "a clean sweep clears the earlier outcome";

  const fs::path leftover = downloads() / ".quorl-host-runtime-exo-download-123-1.tar.gz";
  write_text(leftover, "x");
  // If the snapshot fails, no owner can be ruled out. The leftover stays, and the error becomes
  // the warning.
  ic::sweep(home(), [] { return Result<ic::Processes>(fail("Invalid process snapshot")); });
  EXPECT_TRUE(present(leftover));
  EXPECT_EQ(ic::warning(), "Invalid process snapshot");
}

// Partial downloads carry no pid in their names, so age decides. With a limit of one week, the
// file aged 8 days goes and the one aged 6 days stays.
TEST_F(InstallCleanup, StalePartialDownloadsGoAfterAWeek) {
  const fs::path stale = downloads() / ".quorl-host-runtime-exo-partial-1.tar.gz";
  const fs::path fresh = data_dir() / "cells/.quorl-host-runtime-cell-partial-2.tar.gz";
  write_text(stale, "x");
  write_text(fresh, "x");
  set_age(stale, std::chrono::hours(24 * 8));
  set_age(fresh, std::chrono::hours(24 * 6));
  ic::sweep(home(), snapshot(idle()));
  EXPECT_FALSE(present(stale));
  EXPECT_TRUE(present(fresh));
}

class LegacyCopies : public InstallCleanup {
 protected:
  fs::path shared() const { return root() / "Users/Shared"; }
  fs::path copy(const fs::path& folder, const std::string& name, bool plist, std::chrono::seconds age) {
    const fs::path p = folder / name;
    make_dir(p / "Contents");
    if (plist)
      write_text(p / "Contents/Info.plist", "<key>CFBundleIdentifier</key><string>ai.vantorhq.quorlhost</string>");
    // The age is set last because creating Contents inside the folder renews its modification
    // time.
    set_age(p, age);
    return p;
  }
};

// Listing and removing apply different rules. The list goes by name, identifier and owner and
// ignores age, so the canary of 30 minutes is in it; the sweep then leaves that one and removes
// those of 120 minutes. A canary needs no plist to be listed, whereas the "before" copy without
// one is left out.
TEST_F(LegacyCopies, OldCopiesOfTheApplicationAreRemoved) {
  VH_SKIP_UNLESS_ROOT();
  using std::chrono::minutes;
  const auto old = minutes(120), recent = minutes(30);
  const fs::path canary_old = copy(shared(), "vantor-canary-1-stage", false, old);
  const fs::path canary_new = copy(shared(), "vantor-canary-2-stage", false, recent);
  const fs::path before = copy(shared(), "Vantor Host-1.2-before-1.3.app", true, old);
  const fs::path before_other_app = copy(shared(), "Vantor Host-1.2-before-1.4.app", false, old);
  const fs::path rollback = copy(root() / "Applications", ".quorl-host.app.rollback-7", true, old);
  const fs::path user_rollback = copy(home() / "Applications", ".quorl-host.app.rollback-8", true, old);
  const fs::path foreign = copy(shared(), "vantor-canary-3-stage", false, old);
  give_away(foreign);
  // Setting the age once more after the change of owner leaves the owner as the one reason for
  // keeping this copy.
  set_age(foreign, old);
  const fs::path trashed = copy(home() / ".Trash", "Vantor Host.app", true, old);

  const uid_t me = ::getuid();
  // The order of the list is not part of the contract, so both sides are sorted before they are
  // compared.
  const auto sorted = [](std::vector<fs::path> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<fs::path> untrashed = {canary_old, canary_new, before, rollback, user_rollback};
  EXPECT_EQ(sorted(ic::legacy_host_backups(home(), shared(), me, false)), sorted(untrashed));
  auto with_trash = untrashed;
  // The copy in the trash is listed only when the last argument asks for it, and the sweep further
  // down leaves it there.
  with_trash.push_back(trashed);
  EXPECT_EQ(sorted(ic::legacy_host_backups(home(), shared(), me, true)), sorted(with_trash));

  ic::sweep(home(), snapshot(idle()));
  for (const auto& gone : {canary_old, before, rollback, user_rollback}) EXPECT_FALSE(present(gone)) << gone;
  for (const auto& kept : {canary_new, before_other_app, foreign, trashed}) EXPECT_TRUE(present(kept)) << kept;
}

// The copy the application runs from is never offered for removal. The check needs the running
// executable inside a candidate, so a copy of this test program runs from one.
TEST(LegacyCopiesChild, TheRunningCopyIsNeverListed) {
  // The same test body runs in two processes. The variable marks the child, which prints what it
  // would list and returns; without this branch the child would start yet another child.
  if (auto base = env::var("VH_LEGACY_CHILD_BASE")) {
    const fs::path folder(*base);
    env::ScopedSystemRoot scoped_root(folder / "root");
    for (const auto& p : ic::legacy_host_backups(folder / "home", folder / "root/Users/Shared", ::getuid(), false))
      std::printf("listed: %s\n", p.filename().c_str());
    return;
  }
  test_support::TempDir dir;
  const fs::path shared = dir.path() / "root/Users/Shared";
  const fs::path running = shared / "vantor-canary-1-stage";
  make_dir(running / "Contents/MacOS");
  // The second canary is the control. Seeing it listed proves that the child searched the folder,
  // without which the absence of the first would mean nothing.
  make_dir(shared / "vantor-canary-2-stage");
  // Copying through /proc/self/exe follows the link to the real binary. The child started from
  // this copy then has its executable inside the first canary.
  fs::copy_file("/proc/self/exe", running / "Contents/MacOS/tests");
  fs::permissions(running / "Contents/MacOS/tests", fs::perms::owner_all);
  process::Options options;
  options.env_set = {{"VH_LEGACY_CHILD_BASE", dir.path().string()}};
  // A child that hangs is cut off after a minute instead of blocking the whole run.
  options.time_limit = std::chrono::seconds(60);
  // The filter limits the child to this one test, so its output holds the list and not the results
  // of the full suite.
  auto out = process::run({(running / "Contents/MacOS/tests").string(), "--gtest_filter=LegacyCopiesChild.*"}, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->out;
  EXPECT_NE(out->out.find("listed: vantor-canary-2-stage"), std::string::npos) << out->out;
  EXPECT_EQ(out->out.find("listed: vantor-canary-1-stage"), std::string::npos) << out->out;
}

// Here hdiutil alone holds everything back. A running VM tool does not, unlike in the general
// sweep, and the seed of the current process goes as well. The pid 88 still protects its seed, and
// the last file stays because another user owns it, although 77 is gone.
TEST_F(InstallCleanup, StoppedSeedsGoUnlessTheImageToolRuns) {
  VH_SKIP_UNLESS_ROOT();
  const fs::path own = seeds() / (".seed-" + self() + "-1.iso");
  const fs::path gone = seeds() / ".seed-77-2";
  const fs::path live = seeds() / ".seed-88-3.iso";
  const fs::path foreign = seeds() / ".seed-77-4.iso";
  const auto populate = [&] {
    write_text(own, "x");
    make_dir(gone);
    write_text(live, "x");
    write_text(foreign, "x");
    give_away(foreign);
  };
  populate();
  ic::sweep_stopped_seeds(home(), snapshot({.pids = {1, 88}, .hdiutil_running = true}));
  for (const auto& kept : {own, gone, live, foreign}) EXPECT_TRUE(present(kept)) << kept;

  ic::sweep_stopped_seeds(home(), snapshot({.pids = {1, 88}, .vm_tool_running = true}));
  EXPECT_FALSE(present(own)) << "a seed of this very process goes too";
  EXPECT_FALSE(present(gone));
  EXPECT_TRUE(present(live));
  EXPECT_TRUE(present(foreign));
}

// No reader is passed in here, so the process list comes from the fake ps. In the first round pid
// 123 is a bash that has nothing to do with the download: the pid being in use is enough to keep
// the file.
TEST_F(InstallCleanup, SweepHomeReadsPsThroughTheToolTable) {
  fakes::ToolScenario tools(root());
  const fs::path leftover = downloads() / ".quorl-host-runtime-exo-download-123-1.tar.gz";
  write_text(leftover, "x");
  tools.answer("ps", "1 init\n123 bash\n");
  ic::sweep_home();
  EXPECT_TRUE(present(leftover));
  tools.answer("ps", "1 init\n");
  ic::sweep_home();
  EXPECT_FALSE(present(leftover));
}

TEST_F(InstallCleanup, SweepHomeMendsAMarkerLeftByAStoppedRegistration) {
  fakes::ToolScenario tools(root());
  tools.answer("ps", "1 init\n");
  // The network record names host-old while the enrollment written next names host-new. That is
  // the state a registration leaves when it stops between the two steps, and the sweep has to mark
  // host-new as interrupted.
  ASSERT_TRUE(host_config::set_network_enrollment("host-old", true));
  ASSERT_TRUE(host_config::write_enrollment("https://c", "host-new", "vhk1_new.key"));
  ic::sweep_home();
  EXPECT_TRUE(host_config::network_enrollment_interrupted("host-new"));
}

}  // namespace
