/*
 * Runs whole installs of the Cell runtime in a test home: a runtime is published on the test's
 * server, synced from there, and then judged by what is left on disk. An install goes through a
 * staging folder named after the process id, moves it to the release folder and normally keeps the
 * copy it displaces as rollback, with the links `current` and `previous` naming the two. The
 * outcome of a sync is also read back from the status file. Later steps of a test build on the
 * folders that earlier ones left, so their order matters. The last test kills installs midway in a
 * forked child.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/runtime_pack_sync/runtime_pack_sync.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/app/cell/cell_runtime_fixture.h"
#include "tests/app/runtimes/pack_fixture.h"

namespace {

namespace fs = std::filesystem;
using cell_runtime_test::Runtime;
using cell_runtime_test::signed_by;
using nlohmann::json;
using test_support::read_text;
using test_support::write_text;

const std::string kRelease(cell_runtime::kRelease);
const std::string kPackage(cell_runtime::kPackageId);

class CellRuntimeInstall : public runtimes_test::PackTest {
 protected:
  CellRuntimeInstall() { tools.answer("codesign", "", 0, signed_by(build_constants::team_id())); }

  fs::path cells() const { return home() / ".quorl" / "cells"; }
  fs::path runtimes() const { return cells() / "runtimes"; }
  fs::path target() const { return runtimes() / kRelease; }
  fs::path rollback() const { return runtimes() / (kRelease + ".previous"); }
  // Built with this process's id, as the installer does, so the name fits installs run by the test
  // itself but not those of a forked child.
  fs::path staging() const { return runtimes() / (".install-" + std::to_string(::getpid())); }

  // Publishes `runtime` with `changes` to its package metadata.
  void publish(const Runtime& runtime, const json& changes = json::object()) {
    // `merge_patch` overwrites the given keys and removes one whose value is null, which is how a
    // table row drops `team_id`.
    json package = runtime.package();
    package.merge_patch(changes);
    PackTest::publish(kPackage, kRelease, runtime.archive(), package);
  }
  Result<std::string> sync(std::optional<std::string> token = std::string("tok")) {
    return cell_runtime::sync_runtime(base(), token);
  }
  cell_runtime::RuntimeStatus status() {
    return *cell_runtime::status_from_json(read_text(cells() / "runtime-status.json"));
  }
  // Tells a reused copy from a fresh install: the count stays the same when the installed copy was
  // accepted.
  std::size_t downloads() { return server.requests("GET", runtimes_test::download_path(kPackage)).size(); }
  std::string link(const char* name) { return fs::read_symlink(runtimes() / name).string(); }
  // Installs the archive of `runtime` directly.
  Result<std::string> install(const Runtime& runtime) {
    write_text(home() / "pack.tar.gz", runtime.archive());
    return cell_runtime::install_downloaded(cells(), home() / "pack.tar.gz", runtime.package_manifest());
  }

  fakes::ToolScenario tools{home() / "tools"};
};

// The text marks which install a folder holds. The manifest is left null, so the digests follow
// the changed file by themselves.
Runtime version(const std::string& text) {
  Runtime r;
  r.files["app/coordinator/__init__.py"] = text;
  return r;
}

TEST_F(CellRuntimeInstall, DownloadsThenKeepsTheVerifiedCopy) {
  // Being signed out with nothing installed is returned as a failure but recorded as waiting, not
  // as `error`.
  auto waiting = sync(std::nullopt);
  EXPECT_EQ(waiting.error(), "sign in to install the Customer Cell runtime");
  EXPECT_EQ(status().state, "waiting_for_sign_in");
  EXPECT_EQ(status().detail, "Sign in to install the private Customer Cell runtime.");

  publish(Runtime{});
  auto installed = sync();
  ASSERT_TRUE(installed) << installed.error();
  // The release is spelt out here and in the already-current message below, so a changed
  // `kRelease` has to be carried into both.
  EXPECT_EQ(*installed, "installed signed Customer Cell cell-2026-09-21.2");
  EXPECT_EQ(link("current"), target().string());
  EXPECT_FALSE(fs::exists(runtimes() / "previous"));
  EXPECT_EQ(status().state, "installed");
  EXPECT_EQ(status().manifest_sha256, Runtime{}.package()["manifest_sha256"]);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_FALSE(fs::exists(staging()));

  // Signed out with a verified copy: no download, `current` put back where it belongs.
  fs::remove(runtimes() / "current");
  auto current = sync(std::nullopt);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(*current, "Customer Cell already current (cell-2026-09-21.2)");
  EXPECT_EQ(link("current"), target().string());
  EXPECT_EQ(status().state, "installed");
  EXPECT_EQ(downloads(), 1u);
}

// A manifest whose inventory lists as many files as it may is read as the installed copy, and its
// checks go on to the files themselves; a file larger than any manifest could be is said to be so,
// and is neither taken for a missing runtime nor downloaded over.
TEST_F(CellRuntimeInstall, TheLargestInventoryIsReadAndALargerManifestIsReported) {
  publish(Runtime{});
  ASSERT_TRUE(sync());
  const fs::path manifest_file = target() / cell_runtime::kManifestFile;
  json manifest = json::parse(read_text(manifest_file));
  // Starts at the three files already listed, so the inventory ends at exactly `kMaxNames`. The
  // added entries have well-formed digests but no files on disk, hence the incomplete inventory
  // expected below.
  for (std::size_t i = manifest["files"].size(); i < cell_runtime::kMaxNames; ++i) {
    // As deep as a runtime's modules are.
    manifest["files"]["lib/python3.12/site-packages/package_" + std::to_string(i / 1000) + "/module_" +
                      std::to_string(i) + ".py"] = std::string(64, 'e');
  }
  const std::string text = manifest.dump(2);
  // Guards the setup: the text has to exceed the general record limit, or reading it would not
  // show that manifests have a larger limit of their own.
  ASSERT_GT(text.size(), files::kRecordLimit);
  write_text(manifest_file, text);

  auto installed = cell_runtime::installed_package(cells());
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(*installed);
  EXPECT_EQ(cell_runtime::validate_runtime(target(), **installed).error(), "Cell runtime file inventory is incomplete");

  // One byte more than the largest manifest that inventory allows.
  fs::resize_file(manifest_file, cell_runtime::kManifestLimit + 1);
  auto refused = sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "read Cell runtime manifest: too large: more than " +
                                 std::to_string(cell_runtime::kManifestLimit) + " bytes");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().detail, refused.error());
}

TEST_F(CellRuntimeInstall, InstalledCopyThatDoesNotCountIsReplaced) {
  publish(Runtime{});
  ASSERT_TRUE(sync());
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"no status file", [&] { fs::remove(cells() / "runtime-status.json"); }},
      {"another release",
       [&] {
         json m = json::parse(read_text(target() / "vantor-cell-runtime.json"));
         m["release"] = "cell-other";
         write_text(target() / "vantor-cell-runtime.json", m.dump());
       }},
      {"a file changed", [&] { write_text(target() / "app/coordinator/__init__.py", "changed"); }},
  };
  std::size_t expected_downloads = 1;
  // Every round spoils the good copy that the sync before it installed. With one download already
  // made, the count goes 2, 3, 4: a spoilt copy costs exactly one.
  for (const auto& c : cases) {
    c.spoil();
    auto replaced = sync();
    ASSERT_TRUE(replaced) << c.what << ": " << replaced.error();
    EXPECT_EQ(downloads(), ++expected_downloads) << c.what;
    // The copy that failed is the rollback copy now, and `previous` names it.
    EXPECT_TRUE(fs::exists(rollback() / "vantor-cell-runtime.json")) << c.what;
    EXPECT_EQ(link("previous"), rollback().string()) << c.what;
    EXPECT_TRUE(cell_runtime::validate_runtime(target(), Runtime{}.package_manifest())) << c.what;
  }
}

TEST_F(CellRuntimeInstall, PackageMetadataMustBeThePinnedPlatformRelease) {
  const struct {
    const char* what;
    json changes;
    std::string error;
  } cases[] = {
      {"another platform", {{"platform", "linux-x86_64"}}, "Cell runtime pack is not the qualified platform release"},
      {"archive absolute", {{"archive", "/x.tar.gz"}}, "Cell runtime pack is not the qualified platform release"},
      {"archive climbs", {{"archive", "a/../x.tar.gz"}}, "Cell runtime pack is not the qualified platform release"},
      {"ad hoc signing", {{"code_signing", "adhoc"}}, "Cell runtime pack is not the qualified platform release"},
      {"other schema",
       {{"coordinator_schema_version", "1"}},
       "Cell runtime pack is not the qualified platform release"},
      {"no team", {{"team_id", nullptr}}, "parse Cell runtime package metadata: missing field `team_id`"},
  };
  for (const auto& c : cases) {
    publish(Runtime{}, c.changes);
    EXPECT_EQ(sync().error(), c.error) << c.what;
    EXPECT_EQ(status().state, "error") << c.what;
    EXPECT_EQ(status().detail, c.error) << c.what;
    EXPECT_FALSE(fs::exists(target())) << c.what;
  }
  json no_platform = Runtime{}.package();
  no_platform.erase("platform");
  // Published through the base class, as the fixture's own `publish` starts from metadata that
  // names a platform. An absent platform is accepted, a different one is not.
  PackTest::publish(kPackage, kRelease, Runtime{}.archive(), no_platform);
  EXPECT_TRUE(sync()) << "no platform at all passes";
}

TEST_F(CellRuntimeInstall, StagingAndRollbackRules) {
  // A leftover staging folder of our process id goes first; one rollback copy is kept.
  write_text(staging() / "junk", "x");
  ASSERT_TRUE(install(version("one")));
  EXPECT_FALSE(fs::exists(staging()));
  // `two` moves `one` to the rollback place; `three` then moves `two` there, and `one` is gone.
  ASSERT_TRUE(install(version("two")));
  ASSERT_TRUE(install(version("three")));
  EXPECT_EQ(read_text(target() / "app/coordinator/__init__.py"), "three");
  EXPECT_EQ(read_text(rollback() / "app/coordinator/__init__.py"), "two");
  EXPECT_EQ(link("previous"), rollback().string());

  // An unsafe archive or a runtime that fails its checks leaves everything as it was.
  write_text(home() / "bad.tar.gz", fakes::TarBuilder().dir("./").file("../escape", "x").bytes());
  EXPECT_EQ(cell_runtime::install_downloaded(cells(), home() / "bad.tar.gz", Runtime{}.package_manifest()).error(),
            "Cell runtime archive contains an unsafe member path: \"../escape\"");
  Runtime unsigned_runtime = version("four");
  tools.answer("codesign", "", 1, "code object is not signed at all\n");
  EXPECT_EQ(install(unsigned_runtime).error(),
            "Cell Python team \"\" does not match \"" + build_constants::team_id() + "\"");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(read_text(target() / "app/coordinator/__init__.py"), "three");
  EXPECT_EQ(read_text(rollback() / "app/coordinator/__init__.py"), "two");
}

TEST_F(CellRuntimeInstall, FailedSwapPutsTheOldCopyBack) {
  ASSERT_TRUE(install(version("old")));
  // Stands in for the rename while `failing` lives, so it needs a name to outlast this statement.
  // Moves out of the staging folder fail with EIO; others are carried out for real, so the old
  // copy can still be put back.
  runtime_install::ScopedRename failing([](const fs::path& from, const fs::path& to) {
    if (from.filename().string().starts_with(".install-")) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  EXPECT_EQ(install(version("new")).error(), "activate Cell runtime: Input/output error");
  EXPECT_EQ(read_text(target() / "app/coordinator/__init__.py"), "old");
  EXPECT_EQ(link("current"), target().string());
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(CellRuntimeInstall, RolledBackCellKeepsItsCopy) {
  ASSERT_TRUE(install(version("one")));
  ASSERT_TRUE(install(version("two")));  // "one" is the rollback copy
  // Records that the running Cell uses the rollback copy, here `one`, which the next install must
  // therefore leave in place.
  cell_supervisor::CellSupervisorStatus running;
  running.state = "ready";
  running.usingPreviousRuntime = true;
  running.childPid = 4242;
  cell_supervisor::write_status(running);

  ASSERT_TRUE(install(version("three")));
  EXPECT_EQ(read_text(target() / "app/coordinator/__init__.py"), "three");
  // By the usual rule `two` would be here, as the copy just displaced. It is dropped instead,
  // because the Cell still runs from `one`.
  EXPECT_EQ(read_text(rollback() / "app/coordinator/__init__.py"), "one");
  EXPECT_EQ(link("previous"), rollback().string());
  EXPECT_EQ(link("current"), target().string());
  for (const auto& entry : fs::directory_iterator(runtimes()))
    EXPECT_FALSE(entry.path().filename().string().find(".replaced-") != std::string::npos) << entry.path();
}

// `install_cell_runtime_pack` and a hosting flow install over the same process-id names: they take turns.
TEST_F(CellRuntimeInstall, CommandSixtyAndAHostingInstallTakeTurns) {
  // `install_cell_runtime_pack` takes no arguments, so it relies on the session saved below; the
  // in-memory store keeps that session out of the real keychain.
  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain(memory);
  coordinator::reset_for_tests();
  ASSERT_TRUE(coordinator::save_session(base(), "tok"));
  publish(Runtime{});
  Result<std::string> command = fail(""), hosting = fail("");
  std::thread a([&] { command = install_cell_runtime_pack(); });
  std::thread b([&] { hosting = sync(); });
  a.join();
  b.join();
  // Cleared before the asserts, since a failing one returns at once and would leave the session
  // behind for later tests.
  coordinator::reset_for_tests();
  ASSERT_TRUE(command) << command.error();
  ASSERT_TRUE(hosting) << hosting.error();
  EXPECT_EQ(downloads(), 1u) << "the second caller finds the first one's copy";
  EXPECT_TRUE(cell_runtime::validate_runtime(fs::path(link("current")), Runtime{}.package_manifest()));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(CellRuntimeInstall, LinkReplacement) {
  fs::create_directories(runtimes() / "a");
  const fs::path staged = runtimes() / ("current.next-" + std::to_string(::getpid()));
  fs::create_symlink("/nowhere", staged);  // a dangling leftover
  ASSERT_TRUE(cell_runtime::replace_runtime_link(runtimes() / "current", runtimes() / "a"));
  EXPECT_EQ(link("current"), (runtimes() / "a").string());
  // `is_symlink` looks at the link itself; `exists` would follow it and answer no for a link to a
  // path that does not exist.
  EXPECT_FALSE(fs::is_symlink(staged));
  // A real folder where the link belongs is not replaced.
  fs::create_directories(runtimes() / "previous" / "x");
  EXPECT_TRUE(cell_runtime::activate_runtime_links(runtimes(), runtimes() / "a", runtimes() / "a")
                  .error()
                  .starts_with("activate Cell runtime link: "));
}

}  // namespace

// SIGKILL of an install at any moment: the status file still reads, and the next install leaves a
// validated `current`.
class CellRuntimeInstallKilled : public CellRuntimeInstall {};

TEST_F(CellRuntimeInstallKilled, NextSyncLeavesAValidatedCurrent) {
  publish(Runtime{});
  std::mt19937 random(std::random_device{}());
  // From no wait at all, where the child may not have begun, up to 0.4 seconds.
  std::uniform_int_distribution<int> wait_us(0, 400'000);
  for (int round = 0; round < 25; ++round) {
    // The child has its own process id, so a kill can leave a staging folder under a name that the
    // parent's next sync does not use itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through `_exit`, so it runs neither the fixture's destructors nor exit
    // handlers and does not go on into the parent's checks.
    if (child == 0) {
      // Every round installs afresh: the copy left by the last round fails its checks.
      (void)cell_runtime::sync_runtime(base(), std::string("tok"));
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(wait_us(random)));
    ::kill(child, SIGKILL);
    // The exit status is not looked at, as the child may have finished before the signal. The wait
    // itself matters: it makes sure the child is gone before its files are read. Until then its id
    // cannot pass to another process, so the kill cannot stray.
    int how = 0;
    ::waitpid(child, &how, 0);
    // An early kill in the first round may leave no status file, which is fine; one that exists
    // must parse, so a half-written record fails the test.
    if (fs::exists(cells() / "runtime-status.json")) {
      auto record = cell_runtime::status_from_json(read_text(cells() / "runtime-status.json"));
      EXPECT_TRUE(record) << "round " << round << ": " << record.error();
    }
    auto next = sync();
    ASSERT_TRUE(next) << "round " << round << ": " << next.error();
    EXPECT_TRUE(cell_runtime::validate_runtime(fs::path(link("current")), Runtime{}.package_manifest()))
        << "round " << round;
    EXPECT_EQ(status().state, "installed");
    // Makes the next child install again; with a good copy in place it would report that as
    // current and leave no install to interrupt.
    write_text(target() / "app/coordinator/__init__.py", "spoilt");
  }
}
