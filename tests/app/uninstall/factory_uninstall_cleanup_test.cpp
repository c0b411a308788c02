// The cleanup script's pieces, its status report and the record of the home folders that existed
// before the host.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/platform/bundle.h"
#include "app/uninstall/factory_uninstall_cleanup.h"
#include "common/process.h"
#include "common/tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using factory_uninstall::CleanupReport;
using test_support::read_text;
using test_support::write_text;

// Searches for an unanchored POSIX extended pattern. A pattern that doesn't compile counts as no
// match, so a negative check means little without a positive one on the same pattern.
bool matches(const std::string& pattern, const std::string& text) {
  regex_t re;
  if (::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool hit = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return hit;
}

TEST(UninstallScriptPieces, ListsQuotedTargets) {
  EXPECT_EQ(factory_uninstall::target_list({}), "");
  EXPECT_EQ(factory_uninstall::target_list({"/a"}), "  '/a'");
  // A single quote can't be escaped inside single quotes. The text is closed, the quote added in
  // double quotes, and the text reopened: the shell reads the last item back as /d'e. Targets are
  // joined by a backslash and newline, so the list continues one command.
  EXPECT_EQ(factory_uninstall::target_list({"/a", "/b c", "/d'e"}), "  '/a' \\\n  '/b c' \\\n  '/d'\"'\"'e'");
}

// A home folder put into a process pattern must match itself and nothing else of the same shape.
TEST(UninstallScriptPieces, RegexEscapedHomesMatchOnlyThemselves) {
  // Several lookalikes are what the raw text would match as a pattern: the dot in a.b accepts the
  // X of aXb, and a+b*c? accepts aab.
  const struct {
    std::string home, lookalike;
  } cases[] = {
      {"/Users/a.b", "/Users/aXb"},      {"/Users/ada (work)", "/Users/ada work"}, {"/Users/[ada", "/Users/ada"},
      {"/Users/o'neil", "/Users/oneil"}, {"/Users/a+b*c?", "/Users/aab"},          {"/Users/^$|{1}\\", "/Users/"},
  };
  for (const auto& c : cases) {
    const std::string pattern = factory_uninstall::regex_escape(c.home);
    // This also proves that the escaped pattern compiles, without which the negative check below
    // would pass for the wrong reason.
    EXPECT_TRUE(matches(pattern, c.home + "/.quorl/x")) << pattern;
    EXPECT_FALSE(matches(pattern, c.lookalike + "/.quorl/x")) << pattern;
  }
  EXPECT_EQ(factory_uninstall::regex_escape("/Users/ada"), "/Users/ada");
}

TEST(UninstallScriptPieces, ReadsTheStatusReport) {
  test_support::TempDir dir;
  const fs::path status = dir.path() / "x.status";
  const std::string long_reason(500, 'r');
  // Rows with {} expect the default report. Trailing newlines are dropped and a missing one is
  // accepted, but a trailing space or carriage return spoils "removed". A reason is cut at 400
  // characters, so the 500 written here come back as 400.
  const struct {
    std::string content;
    CleanupReport report;
  } cases[] = {
      {"removed\n", {CleanupReport::Kind::kRemoved, ""}},
      {"removed\n\n", {CleanupReport::Kind::kRemoved, ""}},
      {"removed", {CleanupReport::Kind::kRemoved, ""}},
      {"removed ", {}},
      {"removed\r\n", {}},
      {"", {}},
      {"failed: could not remove /x\n", {CleanupReport::Kind::kFailed, "could not remove /x"}},
      {"failed: " + long_reason + "\n", {CleanupReport::Kind::kFailed, std::string(400, 'r')}},
      {"failed:x", {}},
      {"\xff", {}},
  };
  for (const auto& c : cases) {
    write_text(status, c.content);
    const auto report = factory_uninstall::read_cleanup_report(status);
    EXPECT_EQ(report.kind, c.report.kind) << c.content;
    EXPECT_EQ(report.reason, c.report.reason) << c.content;
  }
  // "failed: " alone has nothing after the prefix but is eight characters: a failure without reason.
  write_text(status, "failed: \n");
  EXPECT_EQ(factory_uninstall::read_cleanup_report(status).kind, CleanupReport::Kind::kFailed);
  EXPECT_EQ(factory_uninstall::read_cleanup_report(dir.path() / "missing").kind, CleanupReport::Kind::kNone);
}

class HomeFoldersRecord : public test_support::TempHomeTest {
 protected:
  fs::path record() const { return factory_uninstall::app_data_dir_in(home()) / "home-folders-before-host"; }
  // The user running the test, and so the owner of the temporary home. Tests pass uid + 1 to pose
  // as someone else.
  uid_t uid = ::geteuid();
};

TEST_F(HomeFoldersRecord, ListsTheAbsentFoldersOnceInTheFixedOrder) {
  // Creating .local/share creates .local as well, so of that branch only .local/bin is recorded as
  // absent.
  fs::create_directories(home() / ".local/share");
  fs::create_directories(home() / "Applications");
  // fs::exists follows links and would call this one missing. The record must count the link
  // itself, or .cache would later pass for a folder the host made.
  fs::create_directory_symlink(home() / "nowhere", home() / ".cache");  // dangling: present
  ASSERT_TRUE(factory_uninstall::record_home_folders_in(home(), uid));
  EXPECT_EQ(read_text(record()), "vantor-host-absent-home-folders-v1\n.local/bin\n.config\n");
  EXPECT_EQ(test_support::mode_of(record()), 0600u);
  // Never rewritten.
  fs::remove(home() / ".local/share");
  // Succeeds without touching the file. The folder removed just above must not show up, since the
  // record describes the home as it was at first.
  ASSERT_TRUE(factory_uninstall::record_home_folders_in(home(), uid));
  EXPECT_EQ(read_text(record()), "vantor-host-absent-home-folders-v1\n.local/bin\n.config\n");
  // Only the record is left in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(record().parent_path()), fs::directory_iterator()), 1);
  // Neither folder exists at this point: the result comes from the record alone, not from a look
  // at the disk.
  EXPECT_EQ(factory_uninstall::host_created_folders(home(), uid),
            (std::vector<fs::path>{home() / ".local/bin", home() / ".config"}));
}

TEST_F(HomeFoldersRecord, NothingIsRecordedOnceTheHostHasRun) {
  // An existing data folder is the sign that the host has already run. What is absent now says
  // nothing about the time before it, so the call succeeds but writes no record.
  fs::create_directories(data_dir());
  ASSERT_TRUE(factory_uninstall::record_home_folders_in(home(), uid));
  EXPECT_FALSE(fs::exists(record()));
  // Here the home folder lies outside /Users, so the start-up call leaves everything alone.
  fs::remove(data_dir());
  factory_uninstall::record_home_folders_before_host();
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(HomeFoldersRecord, AFolderOfAnotherUserIsRefused) {
  EXPECT_EQ(factory_uninstall::record_home_folders_in(home(), uid + 1).error(),
            "the app data folder is not a safe owned folder");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(HomeFoldersRecord, OnlyAPrivateRecordWithItsHeaderCounts) {
  // Starts each check from a fresh file and sets the mode explicitly, so neither the previous
  // check nor the umask affects the result.
  const auto with = [&](const std::string& content, unsigned mode = 0600) {
    fs::remove(record());
    write_text(record(), content);
    ::chmod(record().c_str(), mode);
    return factory_uninstall::host_created_folders(home(), uid);
  };
  const std::string header = "vantor-host-absent-home-folders-v1\n";
  // The result has its own order, whatever the record's: .local/bin comes before .local, so a
  // parent can be empty by the time its turn comes.
  EXPECT_EQ(with(header + ".cache\n.local\n.local/bin\n"),
            (std::vector<fs::path>{home() / ".local/bin", home() / ".local", home() / ".cache"}));
  // Windows line endings are accepted. Names outside the known set are skipped one by one, among
  // them the path that climbs out of the home and the name with a leading space.
  EXPECT_EQ(with("vantor-host-absent-home-folders-v1\r\n.config\nDocuments\n../x\n .cache\n"),
            (std::vector<fs::path>{home() / ".config"}));
  EXPECT_EQ(with(header + ".config", 0600), (std::vector<fs::path>{home() / ".config"}));
  // Read permission for the group, or for others in the next check, is enough to discard the whole
  // record.
  EXPECT_TRUE(with(header + ".config\n", 0640).empty());
  EXPECT_TRUE(with(header + ".config\n", 0604).empty());
  EXPECT_TRUE(with("vantor-host-absent-home-folders-v2\n.config\n").empty());
  // An invalid byte voids everything, even the good .config line before it, whereas an unknown
  // name costs only its own line.
  EXPECT_TRUE(with(header + ".config\n\xff\n").empty());
  EXPECT_TRUE(factory_uninstall::host_created_folders(home(), uid + 1).empty());
  // A link to a good record is not the record.
  const fs::path real = home() / "real";
  fs::rename(record(), real);
  ::chmod(real.c_str(), 0600);
  // The last check left the invalid byte in this file. Good content is written so that only the
  // link can be the reason for the empty result.
  write_text(real, header + ".config\n");
  fs::create_symlink(real, record());
  EXPECT_TRUE(factory_uninstall::host_created_folders(home(), uid).empty());
  // Removes the link, not its target. The final check then covers a home with no record at all.
  fs::remove(record());
  EXPECT_TRUE(factory_uninstall::host_created_folders(home(), uid).empty());
}

// The script as the real zsh runs it, as an unprivileged user whose home lies under the test's
// /Users; the macOS tools are stand-ins that log their arguments.
class CleanupScript : public test_support::TempHomeTest {
 protected:
  // The same number is spelled out in the setpriv arguments and in the expected launch file names,
  // so they must change together.
  static constexpr uid_t kNobody = 65534;
  CleanupScript() : fakes_(dir_.path() / "bin") {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(bin());
    for (const char* tool : {"launchctl", "pkill", "logger", "tccutil", "defaults", "getconf", "sleep"}) {
      fake(tool, "exit 0");
    }
    fake("security", "exit 44");  // no keychain item left
    fake("ps", "exit 1");         // the application is gone
    // The test runs as root, so the home is handed to the unprivileged user, and the folders above
    // it are opened for that user to pass through.
    fs::create_directories(user_home());
    ::chown(user_home().c_str(), kNobody, kNobody);
    ::chmod(root().parent_path().c_str(), 0755);
    ::chmod(dir_.path().c_str(), 0777);
  }
  // Changing owners and switching to another user both need root, so without it the tests are
  // skipped rather than failed.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the script as another user needs root";
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  // The space, quote, dot, parentheses and brackets put both the shell quoting and the pattern
  // escaping to work in each test that uses this home.
  fs::path user_home() const { return root() / "Users/a.b (c) [d] 'e"; }
  void fake(const std::string& tool, const std::string& body) {
    const fs::path file = bin() / tool;
    write_text(file, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.calls\"\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    ::chmod(bin().c_str(), 0777);
  }
  // A tool that never ran has no log and gives an empty string, so comparing with "" proves that
  // it wasn't called.
  std::string calls(const std::string& tool) const {
    const fs::path file = bin() / (tool + ".calls");
    return fs::exists(file) ? read_text(file) : "";
  }
  // Writes the script with `values` (paths in the test folder) and runs it with HOME=`home`.
  process::Output run(factory_uninstall::ScriptValues values, const fs::path& home) {
    values.log_path = dir_.path() / "x.log";
    values.status_path = dir_.path() / "x.status";
    write_text(values.status_path, "");
    write_text(values.log_path, "");
    ::chown(values.status_path.c_str(), kNobody, kNobody);
    script_ = dir_.path() / "x.zsh";
    write_text(script_, factory_uninstall::cleanup_script(values));
    ::chmod(script_.c_str(), 0755);
    ::chown(script_.c_str(), kNobody, kNobody);
    process::Options options;
    // HOME is set apart from values.home, so that a test can make the two disagree.
    options.env_set = {{"HOME", home.string()}};
    options.time_limit = std::chrono::seconds(20);
    // Drops the user, the group and the extra groups before zsh starts. As root, the script could
    // delete anything and the permission tests would prove nothing.
    return *process::run(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/zsh", script_.string()},
        options);
  }
  // These values pass the script's guards as they are, so a test changes only the fields it is
  // about.
  factory_uninstall::ScriptValues values() const {
    return {.home = user_home(), .uid = kNobody, .parent_pid = 999999999};
  }
  std::string status() const { return read_text(dir_.path() / "x.status"); }
  // Hands over the path and each folder above it up to the home. Deleting an entry takes write
  // access to its parent, so changing the last folder alone would not be enough.
  void owned(const fs::path& path) const {
    fs::create_directories(path);
    for (fs::path at = path; at != user_home() && at.has_relative_path(); at = at.parent_path()) {
      ::chown(at.c_str(), kNobody, kNobody);
    }
  }

  // Must stay above fakes_, which is built from its path. Members are initialised in the order
  // they are declared.
  test_support::TempDir dir_;
  tools::ScopedFakeDir fakes_;
  fs::path script_;
};

TEST_F(CleanupScript, EachGuardFailsBeforeAnythingIsRemoved) {
  owned(user_home() / ".quorl");
  // The first row's 499 also differs from the running user, yet the answer is "unsafe user ID", so
  // the range is checked before the comparison. In the second row HOME agrees with the expected
  // home, which is still refused for where it lies.
  const struct {
    uid_t uid;
    fs::path home, env_home;
    std::string status;
  } cases[] = {
      {499, user_home(), user_home(), "failed: unsafe user ID\n"},
      {kNobody, dir_.path() / "elsewhere", dir_.path() / "elsewhere", "failed: unsafe home directory\n"},
      {kNobody - 1, user_home(), user_home(), "failed: user ID changed\n"},
      {kNobody, user_home(), dir_.path(), "failed: home directory changed\n"},
  };
  for (const auto& c : cases) {
    auto v = values();
    v.uid = c.uid;
    v.home = c.home;
    v.phase_one_targets = {user_home() / ".quorl"};
    run(v, c.env_home);
    EXPECT_EQ(status(), c.status);
    EXPECT_TRUE(fs::exists(user_home() / ".quorl"));
    EXPECT_FALSE(fs::exists(script_)) << "the script always deletes itself";
    // A stopped run keeps its status file, since that is where the reason is read from. A complete
    // run removes it.
    EXPECT_TRUE(fs::exists(dir_.path() / "x.status"));
  }
  EXPECT_NE(calls("logger").find("Factory uninstall stopped: user ID changed"), std::string::npos);
  // The guards come before any process is stopped, not just before the removals.
  EXPECT_EQ(calls("pkill"), "");
}

TEST_F(CleanupScript, RemovesInTwoPhasesAndStopsOnlyTheHomesProcesses) {
  owned(user_home() / ".quorl/state");
  owned(user_home() / ".local/bin");
  owned(user_home() / ".config/other");
  owned(user_home() / ".cache");
  write_text(user_home() / ".cache/.DS_Store", "x");
  ::chown((user_home() / ".cache/.DS_Store").c_str(), kNobody, kNobody);
  owned(user_home() / "Library/Application Support/ai.vantorhq.quorlhost");
  auto v = values();
  // The second target doesn't exist. That must not count as a failure, as the exit code below
  // shows.
  v.phase_one_targets = {user_home() / ".quorl", user_home() / ".absent"};
  v.app_owned_targets = {user_home() / "Library/Application Support/ai.vantorhq.quorlhost"};
  // Children come before parents: .local can go only once .local/bin has gone. These folders are
  // removed only when empty, so .config, which holds another folder, survives.
  v.host_created_folders = {user_home() / ".local/bin", user_home() / ".local", user_home() / ".config",
                            user_home() / ".cache"};
  const auto out = run(v, user_home());
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_FALSE(fs::exists(user_home() / ".quorl"));
  EXPECT_FALSE(fs::exists(user_home() / "Library/Application Support/ai.vantorhq.quorlhost"));
  EXPECT_FALSE(fs::exists(user_home() / ".local"));
  EXPECT_FALSE(fs::exists(user_home() / ".cache")) << ".DS_Store alone counts as empty";
  EXPECT_TRUE(fs::exists(user_home() / ".config/other"));
  // A complete run leaves none of its files.
  EXPECT_FALSE(fs::exists(script_));
  EXPECT_FALSE(fs::exists(dir_.path() / "x.status"));
  EXPECT_FALSE(fs::exists(dir_.path() / "x.log"));
  // Each process pattern matches the home folder literally.
  const std::string pkill = calls("pkill");
  const std::string home_pattern = factory_uninstall::regex_escape(user_home().string());
  // The newline in the expected text marks the end of the arguments, so nothing may follow the
  // home's .quorl folder in the pattern.
  EXPECT_NE(pkill.find("-TERM -f " + home_pattern + "/\\.quorl/\n"), std::string::npos) << pkill;
  EXPECT_NE(pkill.find("-KILL -f (Vantor Host|quorl-host)\\.app/Contents/MacOS/"), std::string::npos) << pkill;
  // The newline right after the service name means a reset without an application, which would
  // clear the permission for every app. It must not happen unless it was asked for.
  EXPECT_EQ(calls("tccutil").find("reset ScreenCapture\n"), std::string::npos);
  EXPECT_NE(calls("logger").find("Factory uninstall completed"), std::string::npos);
}

TEST_F(CleanupScript, AnUnremovableTargetStopsPhaseOneAndKeepsTheLog) {
  fs::create_directories(user_home() / "rootowned/inner");  // owned by root: nobody cannot delete it
  auto v = values();
  v.phase_one_targets = {user_home() / "rootowned"};
  // Switched on so that the empty tccutil log below proves the script stopped early, and not that
  // the reset was never wanted.
  v.reset_privacy_history = true;
  run(v, user_home());
  EXPECT_EQ(status(), "failed: could not remove " + (user_home() / "rootowned").string() + "\n");
  EXPECT_TRUE(fs::exists(dir_.path() / "x.log"));
  EXPECT_EQ(calls("tccutil"), "");
}

TEST_F(CleanupScript, PrivacyHistoryIsResetForEveryAppOnlyWhenAsked) {
  auto v = values();
  v.reset_privacy_history = true;
  run(v, user_home());
  const std::string tcc = calls("tccutil");
  // One search for both lines checks their order too: the two resets follow each other directly,
  // and neither names an application.
  EXPECT_NE(tcc.find("reset ScreenCapture\nreset Accessibility\n"), std::string::npos) << tcc;
  // The microphone reset still names its application, even when the full history is cleared.
  EXPECT_NE(tcc.find("reset Microphone glassport-helper\n"), std::string::npos) << tcc;
}

TEST_F(CleanupScript, LaunchWritesItsThreeFilesAndStartsTheScriptDetached) {
  fake("nohup", "echo started");
  env::ScopedVar tmpdir("TMPDIR", (dir_.path() / "tmp").string());
  fs::create_directories(dir_.path() / "tmp");
  const auto files = factory_uninstall::launch_cleanup(user_home(), kNobody, false);
  ASSERT_TRUE(files) << files.error();
  const std::string stem = files->script.stem().string();
  EXPECT_TRUE(stem.starts_with("vantor-host-uninstall-65534-")) << stem;
  // The name is the prefix, the user ID and 36 more characters, which differ from one launch to
  // the next.
  EXPECT_EQ(stem.size(), std::string("vantor-host-uninstall-65534-").size() + 36);
  // In a private folder of their own: the shared temporary folder holds no name the script writes
  // (its status goes through "<status>.next"), which another user could take first.
  const fs::path own = dir_.path() / "tmp" / stem;
  EXPECT_EQ(files->script, own / (stem + ".zsh"));
  EXPECT_EQ(files->log, own / (stem + ".log"));
  EXPECT_EQ(files->status, own / (stem + ".status"));
  EXPECT_EQ(test_support::mode_of(own), 0700u);
  EXPECT_EQ(test_support::mode_of(files->script), 0700u);
  EXPECT_EQ(test_support::mode_of(files->status), 0600u);
  // The status file exists but is empty from the start. It reads as neither removed nor failed
  // until the script reports.
  EXPECT_EQ(read_text(files->status), "");
  EXPECT_NE(read_text(files->script).find("EXPECTED_UID=65534\n"), std::string::npos);
  // Detached, the script runs in its own time: wait for its first line.
  EXPECT_TRUE(test_support::wait_until([&] { return !read_text(files->log).empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_text(files->log), "started\n");
  // One line holding just the path: nohup was started once and given nothing but the script.
  EXPECT_EQ(calls("nohup"), files->script.string() + "\n");
  // The same name is never written twice: a second launch makes new files.
  EXPECT_NE(factory_uninstall::launch_cleanup(user_home(), kNobody, false)->script, files->script);
}

TEST_F(CleanupScript, LaunchRefusesABundleOutsideApplicationsBeforeWritingAnything) {
  fake("nohup", "exit 0");
  env::ScopedVar tmpdir("TMPDIR", (dir_.path() / "tmp").string());
  fs::create_directories(dir_.path() / "tmp");
  // The layout makes the process appear to run from `executable` for this one call. The result is
  // flattened to "ok" or the error text, so that each path takes a single comparison.
  const auto launch_from = [&](const fs::path& executable) {
    platform::bundle::ScopedLayout layout({executable, std::nullopt});
    auto files = factory_uninstall::launch_cleanup(user_home(), kNobody, false);
    return files ? std::string("ok") : files.error();
  };
  const std::string refused = "Move Vantor Host into Applications before running factory uninstall";
  EXPECT_EQ(launch_from(user_home() / "Downloads/Vantor Host.app/Contents/MacOS/quorl-host-app"), refused);
  // Being somewhere below Applications is not enough: the bundle must lie directly in it, and here
  // Old stands between them.
  EXPECT_EQ(launch_from(root() / "Applications/Old/quorl-host.app/Contents/MacOS/quorl-host-app"), refused);
  // Checked before the launches that succeed, since those do leave files in this folder.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
  EXPECT_EQ(launch_from(root() / "Applications/Vantor Host.app/Contents/MacOS/quorl-host-app"), "ok");
  EXPECT_EQ(launch_from(user_home() / "Applications/quorl-host.app/Contents/MacOS/quorl-host-app"), "ok");
  // An executable outside any .app bundle is not held to the rule, so it may launch from anywhere.
  EXPECT_EQ(launch_from(user_home() / "build/quorl-host-app"), "ok");
}

}  // namespace
