// The cleanup script's pieces, its status report and the record of the home folders that existed
// before the host.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/network/factory_uninstall_cleanup.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using factory_uninstall::CleanupReport;
using test_support::read_text;
using test_support::write_text;

// Searches anywhere in the text with a POSIX extended pattern, so a match on a prefix is enough. A
// pattern that doesn't compile counts as no match: that fails an EXPECT_TRUE but satisfies an
// EXPECT_FALSE, which is why the escaping test checks both for each pattern.
bool matches(const std::string& pattern, const std::string& text) {
  regex_t re;
  if (::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool hit = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return hit;
}

TEST(UninstallScriptPieces, QuotesPathsAndListsTargets) {
  EXPECT_EQ(factory_uninstall::shell_quote("/Users/ada"), "'/Users/ada'");
  // Nothing can be escaped inside single quotes, so each quote in the path closes the string, adds
  // an escaped quote and opens it again: o'neil becomes 'o'\''neil'.
  EXPECT_EQ(factory_uninstall::shell_quote("/Users/o'neil/it's"), "'/Users/o'\\''neil/it'\\''s'");
  // Inside single quotes the shell expands neither $b nor `c`, so these characters pass through
  // unchanged.
  EXPECT_EQ(factory_uninstall::shell_quote("/Users/a $b `c`"), "'/Users/a $b `c`'");
  EXPECT_EQ(factory_uninstall::target_list({}), "");
  EXPECT_EQ(factory_uninstall::target_list({"/a"}), "  '/a'");
  // Targets are joined by a backslash and newline, so the shell reads them as one command. The
  // last has no backslash, or the line after the list would be joined to it.
  EXPECT_EQ(factory_uninstall::target_list({"/a", "/b c", "/d'e"}), "  '/a' \\\n  '/b c' \\\n  '/d'\\''e'");
}

// A home folder put into a process pattern must match itself and nothing else of the same shape.
TEST(UninstallScriptPieces, RegexEscapedHomesMatchOnlyThemselves) {
  // Several lookalikes are what the raw home would match as a pattern: the dot in a.b accepts the
  // X in aXb, the brackets in "ada (work)" become a group that matches "ada work", and a+b*c?
  // matches aab.
  const struct {
    std::string home, lookalike;
  } cases[] = {
      {"/Users/a.b", "/Users/aXb"},
      {"/Users/ada (work)", "/Users/ada work"},
      {"/Users/[ada", "/Users/ada"},
      {"/Users/o'neil", "/Users/oneil"},
      {"/Users/a+b*c?", "/Users/aab"},
      {"/Users/^$|{1}\\", "/Users/"},
  };
  for (const auto& c : cases) {
    const std::string pattern = factory_uninstall::regex_escape(c.home);
    EXPECT_TRUE(matches(pattern, c.home + "/.quorl/x")) << pattern;
    EXPECT_FALSE(matches(pattern, c.lookalike + "/.quorl/x")) << pattern;
  }
  EXPECT_EQ(factory_uninstall::regex_escape("/Users/ada"), "/Users/ada");
}

TEST(UninstallScriptPieces, ReadsTheStatusReport) {
  test_support::TempDir dir;
  const fs::path status = dir.path() / "x.status";
  const std::string long_reason(500, 'r');
  // An empty report {} is the default one, expected for content that isn't understood. Newlines
  // after "removed" may be missing or repeated, but a trailing space or carriage return spoils the
  // word. A reason of 500 characters is cut to 400.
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
  // A missing status file is an ordinary result, not an error.
  EXPECT_EQ(factory_uninstall::read_cleanup_report(dir.path() / "missing").kind, CleanupReport::Kind::kNone);
}

class HomeFoldersRecord : public test_support::TempHomeTest {
 protected:
  fs::path record() const { return factory_uninstall::app_data_dir_in(home()) / "home-folders-before-host"; }
  // The tests pass uid + 1 where they need an owner other than the one running them.
  uid_t uid = ::geteuid();
};

TEST_F(HomeFoldersRecord, ListsTheAbsentFoldersOnceInTheFixedOrder) {
  // This also creates .local, so of that branch only .local/bin is absent and gets listed.
  fs::create_directories(home() / ".local/share");
  fs::create_directories(home() / "Applications");
  fs::create_directory_symlink(home() / "nowhere", home() / ".cache");  // dangling: present
  ASSERT_TRUE(factory_uninstall::record_home_folders_in(home(), uid));
  EXPECT_EQ(read_text(record()), "vantor-host-absent-home-folders-v1\n.local/bin\n.config\n");
  EXPECT_EQ(test_support::mode_of(record()), 0600u);
  // Never rewritten.
  fs::remove(home() / ".local/share");
  // The second call succeeds but keeps the first list, although .local/share is gone by now.
  ASSERT_TRUE(factory_uninstall::record_home_folders_in(home(), uid));
  EXPECT_EQ(read_text(record()), "vantor-host-absent-home-folders-v1\n.local/bin\n.config\n");
  // Only the record is left in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(record().parent_path()), fs::directory_iterator()), 1);
  // The folders come from the record as full paths under the home; neither of them exists on disk
  // here.
  EXPECT_EQ(factory_uninstall::host_created_folders(home(), uid),
            (std::vector<fs::path>{home() / ".local/bin", home() / ".config"}));
}

TEST_F(HomeFoldersRecord, NothingIsRecordedOnceTheHostHasRun) {
  // An existing data folder means the host has already run, so it's too late to tell which folders
  // were there before it. The call still reports success.
  fs::create_directories(data_dir());
  ASSERT_TRUE(factory_uninstall::record_home_folders_in(home(), uid));
  EXPECT_FALSE(fs::exists(record()));
  // Here the home folder lies outside /Users, so the start-up call leaves everything alone.
  fs::remove(data_dir());
  factory_uninstall::record_home_folders_before_host();
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(HomeFoldersRecord, AFolderOfAnotherUserIsRefused) {
  // The temporary home belongs to the current user, so asking for uid + 1 makes the ownership
  // check fail before anything is written.
  EXPECT_EQ(factory_uninstall::record_home_folders_in(home(), uid + 1).error(),
            "the app data folder is not a safe owned folder");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(HomeFoldersRecord, OnlyAPrivateRecordWithItsHeaderCounts) {
  // Replaces the record, sets its mode explicitly so that the umask has no say, and returns the
  // folders read from it.
  const auto with = [&](const std::string& content, unsigned mode = 0600) {
    fs::remove(record());
    write_text(record(), content);
    ::chmod(record().c_str(), mode);
    return factory_uninstall::host_created_folders(home(), uid);
  };
  const std::string header = "vantor-host-absent-home-folders-v1\n";
  // The result follows the fixed order, not the order in the file, and puts .local/bin before its
  // parent .local.
  EXPECT_EQ(with(header + ".cache\n.local\n.local/bin\n"),
            (std::vector<fs::path>{home() / ".local/bin", home() / ".local", home() / ".cache"}));
  // A carriage return after the header or an entry is tolerated. Unknown names, paths leading out
  // of the home and entries with a leading space are dropped one by one, while .config still
  // counts.
  EXPECT_EQ(with("vantor-host-absent-home-folders-v1\r\n.config\nDocuments\n../x\n .cache\n"),
            (std::vector<fs::path>{home() / ".config"}));
  EXPECT_EQ(with(header + ".config", 0600), (std::vector<fs::path>{home() / ".config"}));
  // Read permission for the group or for others is enough to reject the whole record.
  EXPECT_TRUE(with(header + ".config\n", 0640).empty());
  EXPECT_TRUE(with(header + ".config\n", 0604).empty());
  EXPECT_TRUE(with("vantor-host-absent-home-folders-v2\n.config\n").empty());
  // A byte that isn't valid text voids the whole record, including the good .config line, whereas
  // an unknown name loses only its own line.
  EXPECT_TRUE(with(header + ".config\n\xff\n").empty());
  EXPECT_TRUE(factory_uninstall::host_created_folders(home(), uid + 1).empty());
  // A link to a good record is not the record.
  const fs::path real = home() / "real";
  fs::rename(record(), real);
  ::chmod(real.c_str(), 0600);
  // The link's target gets valid content, so the refusal below comes from the link and not from
  // what it points to.
  write_text(real, header + ".config\n");
  fs::create_symlink(real, record());
  EXPECT_TRUE(factory_uninstall::host_created_folders(home(), uid).empty());
  // This removes the link and not its target, leaving no record at all, which also gives an empty
  // list.
  fs::remove(record());
  EXPECT_TRUE(factory_uninstall::host_created_folders(home(), uid).empty());
}

}  // namespace
