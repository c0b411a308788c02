/*
 * Checks the parts of an install that deal with files and text: naming a release, rendering its
 * launchd plist, choosing the launcher, pruning old releases, switching the current link and
 * reading the startup log. It also covers where uv, the daemon source and the launch agent are
 * looked for. The tests work on a temporary home or on plain strings, and none of them loads a
 * launchd job or starts a service. Rendered plists come back in the pruning and managed-plist
 * tests, because both search such text for paths that may stand there in escaped form.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "app/foundation/host_config.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/glassport.h"
#include "app/platform/bundle.h"
#include "common/text.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_text;
using test_support::write_text;

class ReleaseFilesTest : public test_support::TempHomeTest {};

TEST(DaemonReleaseName, KeepsOnlySafeCharactersUpToFortyEight) {
  // The row of fifty slashes and "ab" fixes the order of the steps: characters are filtered first
  // and the rest is cut to 48. Cutting first would leave 48 slashes, nothing after filtering, and
  // so "unknown" instead of "ab". Letters outside ASCII are dropped whole, both bytes of them, and
  // a revision with nothing left becomes "unknown".
  const struct {
    std::string revision, part;
  } cases[] = {
      {"v1.2 + build/7", "v1.2build7"},    {"abc/def 12", "abcdef12"}, {std::string(60, 'x'), std::string(48, 'x')},
      {std::string(50, '/') + "ab", "ab"}, {"/ /", "unknown"},         {"", "unknown"},
      {"\xC3\xA9t\xC3\xA9", "t"},          {"caf\xC3\xA9-1", "caf-1"}, {"r_1.0-rc", "r_1.0-rc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(daemon_release_name(c.revision, 1'717'243'200'123), c.part + "-1717243200123") << c.revision;
}

TEST(RenderDaemonPlist, ReplacesEveryPlaceholderAndPutsTheLauncherFirst) {
  const std::string tmpl(fakes::kDaemonPlistTemplate);
  const fs::path python = "/Users/ann/.quorl/daemon-releases/r1-5/.venv/bin/python";
  const fs::path root = "/Users/ann/.quorl/daemon-releases/r1-5";

  const std::string plain = render_daemon_plist(tmpl, python, root, "/Users/ann", std::nullopt);
  std::string expected = tmpl;
  // Builds the expected text independently of the renderer. Each search starts again from the
  // beginning, which ends only because none of the values contains its own marker.
  for (const auto& [marker, value] :
       {std::pair{"__PYTHON__", python.string()}, std::pair{"__REPO_ROOT__", root.string()},
        std::pair{"__HOME__", std::string("/Users/ann")}})
    for (auto at = expected.find(marker); at != std::string::npos; at = expected.find(marker))
      expected.replace(at, std::string(marker).size(), value);
  EXPECT_EQ(plain, expected) << "without a launcher only the placeholders change";

  // A launcher changes two places: the bundle identifier block goes in ahead of ProgramArguments,
  // and the launcher becomes the first argument with Python moved to second. The launcher
  // therefore receives the whole former command line as its arguments.
  const std::string launched =
      render_daemon_plist(tmpl, python, root, "/Users/ann", fs::path("/Users/ann/.quorl/vantor-service-launcher"));
  EXPECT_NE(
      launched.find("  <key>AssociatedBundleIdentifiers</key>\n  <array>\n    <string>ai.vantorhq.quorlhost</string>\n"
                    "  </array>\n\n  <key>ProgramArguments</key>\n  <array>\n"
                    "    <string>/Users/ann/.quorl/vantor-service-launcher</string>\n"
                    "    <string>/Users/ann/.quorl/daemon-releases/r1-5/.venv/bin/python</string>\n"
                    "    <string>-m</string>"),
      std::string::npos)
      << launched;
}

TEST(RenderDaemonPlist, LauncherTouchesOnlyTheFirstMarkersAndSkipsMissingOnes) {
  // Each marker stands here twice. The first Python marker turns into the launcher entry followed
  // by the Python entry, while the second becomes the plain path; home and root are replaced at
  // both places.
  const std::string tmpl =
      "<string>__PYTHON__</string>\n<string>__PYTHON__</string>\n__HOME__ __HOME__ __REPO_ROOT__ __REPO_ROOT__\n";
  EXPECT_EQ(render_daemon_plist(tmpl, "/p", "/r", "/h", fs::path("/l")),
            "<string>/l</string>\n    <string>/p</string>\n<string>/p</string>\n/h /h /r /r\n")
      << "no ProgramArguments key: no bundle block and no error";
  EXPECT_EQ(render_daemon_plist("no markers at all", "/p", "/r", "/h", fs::path("/l")), "no markers at all");
}

TEST(RenderDaemonPlist, InsertedPathsCannotBreakOrRewriteThePlist) {
  const std::string tmpl = "<string>__PYTHON__</string><string>__REPO_ROOT__</string><string>__HOME__</string>";
  // Put in unescaped, this path would close its string element and open another, so the plist
  // would hold one more argument than intended.
  const fs::path home = "/Users/a&b</string><string>--evil";
  EXPECT_EQ(render_daemon_plist(tmpl, home / "py", "/r'\"", home, fs::path("/x<y>")),
            "<string>/x&lt;y&gt;</string>\n    <string>/Users/a&amp;b&lt;/string&gt;&lt;string&gt;--evil/py</string>"
            "<string>/r&apos;&quot;</string><string>/Users/a&amp;b&lt;/string&gt;&lt;string&gt;--evil</string>");
  // The byte FF is not valid UTF-8, and a plist must be valid text, so it is replaced by U+FFFD,
  // the three bytes EF BF BD.
  EXPECT_EQ(render_daemon_plist("__HOME__", "/p", "/r", "/h\xFF", std::nullopt), "/h\xEF\xBF\xBD");
}

TEST_F(ReleaseFilesTest, ServiceLauncherFollowsThePreviousPlist) {
  const fs::path launcher = data_dir() / "vantor-service-launcher";
  // An update keeps to the way the previous service was run: a previous plist that does not name
  // the launcher rules it out even though the file is there. Only when there is no previous plist
  // does the presence of the file decide.
  const struct {
    const char* what;
    std::optional<std::string> previous;
    bool expect_launcher;
  } with_launcher[] = {
      {"first install", std::nullopt, true},
      {"previous used it", "<string>/x/vantor-service-launcher</string>", true},
      {"previous ran without it", "<string>/x/python</string>", false},
  };
  fakes::write_executable(launcher, "#!/bin/sh\n");
  for (const auto& c : with_launcher)
    EXPECT_EQ(service_launcher_for(c.previous), c.expect_launcher ? std::optional(launcher) : std::nullopt) << c.what;

  ::chmod(launcher.c_str(), 0644);
  EXPECT_EQ(glassport::service_launcher(), std::nullopt) << "no execute bit";
  fs::remove(launcher);
  // A folder normally has execute bits too, as search permission, so testing that bit alone would
  // accept it.
  fs::create_directories(launcher);
  EXPECT_EQ(glassport::service_launcher(), std::nullopt) << "a folder";
  EXPECT_EQ(service_launcher_for(std::nullopt), std::nullopt);
  {
    env::ScopedHome no_home(std::nullopt);
    EXPECT_EQ(glassport::service_launcher(), std::nullopt);
  }
}

class PruneTest : public test_support::TempHomeTest {
 protected:
  fs::path releases = data_dir() / "daemon-releases";
  fs::path make(const std::string& name, bool old = true) {
    const fs::path folder = releases / name;
    write_text(folder / ".venv" / "bin" / "python", "");
    // The time is set last, because creating .venv inside the folder refreshes the folder's own
    // modification time. Two hours puts it well before the one-hour cutoff used below.
    if (old) fs::last_write_time(folder, fs::file_time_type::clock::now() - 2h);
    return folder;
  }
};

// Each surviving release has one reason to stay: it is the kept argument, the linked one, marked
// as installing, recent, or named by one of the two plist texts. The two stale folders have none
// of these, so dropping a rule from the pruning makes one of the others disappear.
TEST_F(PruneTest, KeepsWhatAnythingStillNeedsAndRemovesTheRest) {
  const fs::path kept = make("r3-300");
  const fs::path linked = make("r2-200");
  const fs::path installing = make("r0-050");
  write_text(installing / ".installing", "r0\n");
  // Writing the marker made the folder recent again. Without this second backdating its age would
  // shelter it, and the marker rule would go untested.
  fs::last_write_time(installing, fs::file_time_type::clock::now() - 2h);
  // Keeps its fresh modification time, which is later than the cutoff of one hour ago.
  const fs::path recent = make("r4-400", false);
  const fs::path in_previous = make("r1-100");
  const fs::path in_present = make("r1-150");
  const fs::path stale_a = make("r0-010");
  const fs::path stale_b = make("r0-020");
  write_text(releases / "notes.txt", "a plain file is never touched");
  fs::last_write_time(releases / "notes.txt", fs::file_time_type::clock::now() - 2h);
  // A link in the releases folder is never a release, and what it points at is never walked.
  const fs::path outside = home() / "precious";
  write_text(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, releases / "r0-030");

  // In the rendered text the ampersand stands as an entity, so a search for the raw path would
  // miss this folder and it would be pruned.
  const fs::path escaped = make("r1&a-120");  // named by a rendered plist in its escaped form
  auto removed = prune_daemon_releases(releases, kept, linked, "<string>" + in_previous.string() + "/.venv</string>",
                                       render_daemon_plist("<string>__REPO_ROOT__</string><string>__PYTHON__</string>",
                                                           "/p", escaped, "/h", std::nullopt) +
                                           "<string>" + in_present.string() + "</string>",
                                       std::chrono::system_clock::now() - 1h);
  ASSERT_TRUE(removed) << removed.error().message();
  // Directory iteration has no fixed order, so the result is sorted before it is compared.
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<fs::path>{stale_a, stale_b}));
  for (const auto& still : {kept, linked, installing, recent, in_previous, in_present, escaped})
    EXPECT_TRUE(fs::exists(still)) << still;
  EXPECT_FALSE(fs::exists(stale_a));
  EXPECT_TRUE(fs::exists(releases / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(releases / "r0-030"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "mine");
}

TEST_F(PruneTest, MissingOrLinkedReleasesFolderPrunesNothing) {
  // A missing releases folder is an ordinary state before a first install: the call succeeds with
  // an empty list.
  auto none = prune_daemon_releases(releases, releases / "x", std::nullopt, std::nullopt, std::nullopt,
                                    std::chrono::system_clock::now());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(releases)) << "pruning creates nothing";

  const fs::path elsewhere = home() / "elsewhere";
  write_text(elsewhere / "old-1" / "file", "x");
  // The cutoff below is the present moment, so this folder is old enough to be removed if the link
  // were followed.
  fs::last_write_time(elsewhere / "old-1", fs::file_time_type::clock::now() - 2h);
  fs::create_directories(data_dir());
  fs::create_directory_symlink(elsewhere, releases);
  auto through_link = prune_daemon_releases(releases, releases / "x", std::nullopt, std::nullopt, std::nullopt,
                                            std::chrono::system_clock::now());
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(through_link->empty());
  EXPECT_TRUE(fs::exists(elsewhere / "old-1" / "file"));
}

TEST_F(ReleaseFilesTest, LinkSwapReplacesTheLinkAndAnyStaleStagingEntry) {
  fs::create_directories(data_dir());
  // The staging name holds the process id, and ids are reused, so an entry of the same name can be
  // left from an earlier process. Creating a symlink fails when the name is taken, so such an
  // entry has to go first.
  const fs::path staging = data_dir() / (".daemon-current-" + std::to_string(::getpid()));
  fs::create_symlink("/nowhere/at/all", staging);                   // left by an earlier crash of this process id
  fs::create_symlink("/also/gone", data_dir() / "daemon-current");  // a dangling current link

  ASSERT_TRUE(update_daemon_current(data_dir(), "/releases/r2-200"));
  EXPECT_EQ(fs::read_symlink(data_dir() / "daemon-current"), "/releases/r2-200");
  ASSERT_TRUE(update_daemon_current(data_dir(), "relative/r3"));
  EXPECT_EQ(fs::read_symlink(data_dir() / "daemon-current"), "relative/r3") << "the target exactly as passed";
  // symlink_status looks at the entry itself. A plain exists would follow the link and report a
  // dangling staging link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));

  fs::remove(data_dir() / "daemon-current");
  fs::create_directories(data_dir() / "daemon-current" / "inside");
  EXPECT_FALSE(update_daemon_current(data_dir(), "/releases/r4")) << "a real folder is not replaced";
}

TEST_F(ReleaseFilesTest, StartupDiagnosticsShowTheTrimmedTailOfTheErrorLog) {
  const fs::path log = launchd_error_log_path(home());
  EXPECT_EQ(log, home() / "Library/Logs/quorl-host-daemon.launchd.error.log");
  EXPECT_EQ(daemon_startup_diagnostics(home()), "") << "no log";

  // A two-byte letter in each word makes characters and bytes differ. The 1597 characters kept are
  // "or" and 319 full words, 1916 bytes in all, so a limit counted in bytes would show less.
  std::string run;
  for (int i = 0; i < 1000; ++i) run += "\xC3\xA9rror";  // 5000 characters, 6000 bytes
  write_text(log, "  \n" + run + " \n\n");
  // The last 1600 characters hold the three trailing blanks and 1597 of the run.
  EXPECT_EQ(daemon_startup_diagnostics(home()), "startup log " + log.string() + ":\n" + text::last_chars(run, 1597));

  // An empty log, a log of blanks only and a log that is not valid UTF-8 are treated alike: the
  // diagnostics are empty, without even the heading.
  for (const char* nothing : {"", " \n\t\n", "bad \xFF byte"}) {
    write_text(log, nothing);
    EXPECT_EQ(daemon_startup_diagnostics(home()), "") << nothing;
  }

  // The service reads the host key and may log it: the message withholds its private part, alone
  // or after the public host id.
  const std::string part = "Mn4Bv8Cx2Zl6Kj0Hg5Fd";
  ASSERT_TRUE(host_config::write_obj({{"api_key", "host_r12a1." + part}}));
  // The first line holds the whole key and the second only its private part. The public host id
  // stays readable, and the final newline is trimmed.
  write_text(log, "auth failed for host_r12a1." + part + "\nretrying with " + part + "\n");
  EXPECT_EQ(daemon_startup_diagnostics(home()),
            "startup log " + log.string() + ":\nauth failed for host_r12a1.[withheld]\nretrying with [withheld]");
}

TEST_F(ReleaseFilesTest, ManagedPlistsNameTheDataFolder) {
  const fs::path data = data_dir();
  // Three places under the data folder count as managed: daemon-current, daemon-releases and
  // daemon. A plist that runs Python from a checkout elsewhere does not, and neither does an empty
  // one.
  const struct {
    std::string text;
    bool managed;
  } cases[] = {
      {"<string>" + data.string() + "/daemon-current/.venv/bin/python</string>", true},
      {"<string>" + data.string() + "/daemon-releases/r1-1/.venv/bin/python</string>", true},
      {"<string>" + data.string() + "/daemon/.venv/bin/python</string>", true},
      {"<string>/Users/dev/src/quorl-agent/.venv/bin/python</string>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(launchd_points_at_managed_daemon(c.text, data), c.managed) << c.text;

  // A home whose path holds markup: the rendered plist holds it escaped, and it is still ours.
  const fs::path odd = "/Users/a&b/.quorl";
  const std::string rendered =
      render_daemon_plist("<string>__PYTHON__</string>", odd / "daemon-current/.venv/bin/python",
                          odd / "daemon-current", "/Users/a&b", std::nullopt);
  EXPECT_TRUE(launchd_points_at_managed_daemon(rendered, odd)) << rendered;
}

TEST_F(ReleaseFilesTest, UvIsProbedInOrder) {
  // Candidates are added from the lowest priority upwards, so each new file has to win over those
  // already there. The order is .local/bin in the home, then opt/homebrew, then usr/local, with
  // the absolute places looked up under root().
  EXPECT_EQ(uv_path(), std::nullopt);
  write_text(root() / "usr/local/bin/uv", "");
  EXPECT_EQ(uv_path(), root() / "usr/local/bin/uv");
  write_text(root() / "opt/homebrew/bin/uv", "");  // not executable: still found
  EXPECT_EQ(uv_path(), root() / "opt/homebrew/bin/uv");
  fakes::write_executable(home() / ".local/bin/uv", "");
  EXPECT_EQ(uv_path(), home() / ".local/bin/uv");
  env::ScopedHome no_home(std::nullopt);
  // The copy in the home still exists, but without HOME it is out of reach, so the next candidate
  // is taken.
  EXPECT_EQ(uv_path(), root() / "opt/homebrew/bin/uv");
  write_text(root() / ".local/bin/uv", "");
  EXPECT_EQ(uv_path(), root() / ".local/bin/uv") << "without HOME the first candidate is /.local/bin/uv";
}

TEST_F(ReleaseFilesTest, LaunchAgentPathNeedsHome) {
  EXPECT_EQ(daemon_launch_agent_path().value(), home() / "Library/LaunchAgents/ai.vantorhq.quorl-host-daemon.plist");
  env::ScopedHome no_home(std::nullopt);
  // Without HOME there is an error rather than a path that would depend on the working directory.
  EXPECT_EQ(daemon_launch_agent_path().error(), "no $HOME");
}

TEST_F(ReleaseFilesTest, SourceIsTheShippedFolderAndADeveloperCheckoutOnlyInDebugBuilds) {
  const fs::path app = home() / "Vantor Host.app";
  const fs::path checkout = home() / "src" / "quorl-agent";
  write_text(checkout / "pyproject.toml", "");
  platform::bundle::ScopedLayout layout({app / "Contents/MacOS/quorl-host-app", app / "Contents/Resources"});
  // The folder alone is not enough; pyproject.toml is what marks it as a source.
  fs::create_directories(app / "Contents/Resources/daemon-src");
  EXPECT_EQ(bundled_daemon_source_dir(), std::nullopt) << "daemon-src without pyproject.toml";

  // A checkout beside an ancestor of the executable.
  platform::bundle::ScopedLayout in_checkout({home() / "src/build/quorl-host-app", std::nullopt});
#ifdef NDEBUG
  EXPECT_EQ(daemon_source_dir(), std::nullopt) << "release builds take no code from above the executable";
#else
  // The executable stands in src/build, so the search climbs to src and finds quorl-agent there.
  EXPECT_EQ(daemon_source_dir(), checkout);
#endif

  write_text(app / "Contents/Resources/daemon-src/pyproject.toml", "");
  // Declared last, so this layout is the one in force. The shipped folder is the answer in debug
  // and release builds alike.
  platform::bundle::ScopedLayout bundled({app / "Contents/MacOS/quorl-host-app", app / "Contents/Resources"});
  EXPECT_EQ(daemon_source_dir(), app / "Contents/Resources/daemon-src");
}

}  // namespace
