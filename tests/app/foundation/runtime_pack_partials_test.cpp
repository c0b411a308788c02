/*
 * Checks, on real files in a temporary folder, which leftover partial downloads are deleted, how
 * they are named and measured, and how one is locked. discard_partials_where picks by name, kept
 * path, age and lock; partial_path derives a file name from a digest, and partial_bytes gives the
 * size of that same file. Several tests plant a symbolic link, because a link must not stand in
 * for the file it points to.
 */
#include "app/foundation/runtime_pack_partials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::present;
using test_support::write_text;

// Moves both the access and the modification time to `by` before now. The nanosecond count is
// split for timespec: 1,500,000,000 becomes 1 second and 500,000,000 nanoseconds.
void age(const fs::path& p, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class Partials : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path at(const std::string& name) const { return dir.path() / name; }
};

// A name needs the `.quorl-host` beginning, the `-partial-` part and the `.tar.gz` ending to go;
// rows three to six each break one of these. The filter narrows it further: row two goes in the
// first round and stays in the second.
TEST_F(Partials, OnlyMatchingNamesGoAndTheKeptOneStays) {
  const struct {
    std::string name;
    bool without_filter, with_exo_filter;  // removed?
  } cases[] = {
      {".quorl-host-runtime-exo-partial-1.tar.gz", true, true},
      {".quorl-host-runtime-cell-partial-2.tar.gz", true, false},
      {".quorl-host-runtime-exo-partial-1.tar", false, false},
      {"quorl-host-runtime-exo-partial-1.tar.gz", false, false},
      {".quorl-host-runtime-exo-download-1-2.tar.gz", false, false},
      {".other-partial-1.tar.gz", false, false},
      {".quorl-host-runtime-exo-partial-keep.tar.gz", false, false},
  };
  // This name matches in both rounds, so only the kept path passed to the call saves it.
  const auto keep = at(".quorl-host-runtime-exo-partial-keep.tar.gz");
  for (bool filtered : {false, true}) {
    for (const auto& c : cases) write_text(at(c.name), "x");
    runtime_pack::discard_partials_where(
        dir.path(), filtered ? std::optional<std::string_view>("quorl-host-runtime-exo") : std::nullopt, keep,
        std::nullopt);
    for (const auto& c : cases)
      EXPECT_EQ(present(at(c.name)), !(filtered ? c.with_exo_filter : c.without_filter)) << c.name << filtered;
  }
}

TEST_F(Partials, LiveOrYoungDownloadsStayAndLinksGoAtOnce) {
  const auto old_unlocked = at(".quorl-host-a-partial-1.tar.gz");
  const auto old_locked = at(".quorl-host-a-partial-2.tar.gz");
  const auto young = at(".quorl-host-a-partial-3.tar.gz");
  const auto link = at(".quorl-host-a-partial-4.tar.gz");
  const auto target = at("target");
  for (const auto& p : {old_unlocked, old_locked, young, target}) write_text(p, "x");
  // The link is not aged below, so it is as young as the test itself, yet it must go under a limit
  // that spares the 100-hour file.
  fs::create_symlink(target, link);
  age(old_unlocked, std::chrono::hours(200));
  age(old_locked, std::chrono::hours(200));
  age(young, std::chrono::hours(100));

  // A download in progress holds the lock on its own open file.
  const int writer = ::open(old_locked.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // A flock lock belongs to one open file, so it also stands against a second open of the same
  // path within this process.
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  // 604800 seconds are 168 hours: 200 hours is past the limit, 100 is not. Of the two old files
  // only the unlocked one goes.
  runtime_pack::discard_partials_where(dir.path(), std::nullopt, std::nullopt, std::chrono::seconds(604800));
  ::close(writer);

  EXPECT_FALSE(present(old_unlocked));
  EXPECT_TRUE(present(old_locked));
  EXPECT_TRUE(present(young));
  EXPECT_FALSE(present(link));
  EXPECT_TRUE(present(target)) << "the link's target is never touched";

  // Without an age limit the young file goes too, and so does the other one, now that closing the
  // writer has released its lock.
  runtime_pack::discard_partials_where(dir.path(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(present(old_locked));
  EXPECT_FALSE(present(young));
  runtime_pack::discard_partials_where(dir.path() / "missing", std::nullopt, std::nullopt, std::nullopt);
}

TEST_F(Partials, NamesAndSizesOfPartials) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto partial = runtime_pack::partial_path(dir.path(), "quorl-host-runtime-exo", digest);
  // Only the first 32 of the digest's 64 characters enter the name.
  EXPECT_EQ(partial, at(".quorl-host-runtime-exo-partial-0123456789abcdef0123456789abcdef.tar.gz"));
  const auto staged = runtime_pack::download_path(dir.path(), "quorl-host-runtime-exo").filename().string();
  EXPECT_TRUE(staged.starts_with(".quorl-host-runtime-exo-download-" + std::to_string(::getpid()) + "-")) << staged;
  EXPECT_TRUE(staged.ends_with(".tar.gz"));

  EXPECT_EQ(runtime_pack::partial_bytes(dir.path(), "quorl-host-runtime-exo", digest), 0u);
  write_text(partial, "12345");
  write_text(at(".quorl-host-runtime-exo-partial-other.tar.gz"), "1234567");
  write_text(at(".quorl-host-runtime-cell-partial-x.tar.gz"), std::string(100, 'x'));
  EXPECT_EQ(runtime_pack::partial_bytes(dir.path(), "quorl-host-runtime-exo", digest), 5u);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(runtime_pack::partial_bytes(dir.path(), "quorl-host-runtime-exo", upper), 0u);
  EXPECT_EQ(runtime_pack::partial_bytes(dir.path(), "quorl-host-runtime-exo", digest.substr(1)), 0u);
  // This is the size of a single partial, not a total: the pack's two files hold 5 and 7 bytes,
  // and 7 is expected, not 12.
  EXPECT_EQ(runtime_pack::kept_partial_bytes(dir.path(), "quorl-host-runtime-exo"), 7u);
  EXPECT_EQ(runtime_pack::kept_partial_bytes(dir.path() / "missing", "quorl-host-runtime-exo"), 0u);

  // A link at the partial's name counts as nothing kept.
  fs::remove(partial);
  // The target holds 100 bytes, so following the link would give 100 here instead of 0.
  fs::create_symlink(at(".quorl-host-runtime-cell-partial-x.tar.gz"), partial);
  EXPECT_EQ(runtime_pack::partial_bytes(dir.path(), "quorl-host-runtime-exo", digest), 0u);
  EXPECT_EQ(runtime_pack::kept_partial_bytes(dir.path(), "quorl-host-runtime-exo"), 7u);
}

TEST_F(Partials, SameFileOnlyForTheOpenFileItselfNotALinkToIt) {
  write_text(at("a"), "x");
  fs::create_symlink(at("a"), at("link"));
  const int fd = ::open(at("a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(runtime_pack::same_file(fd, at("a")));
  EXPECT_FALSE(runtime_pack::same_file(fd, at("link")));
  // The descriptor stays with the file, not the name: after the rename it is open on `b`, and the
  // new `a` is a different file.
  fs::rename(at("a"), at("b"));
  write_text(at("a"), "y");
  EXPECT_FALSE(runtime_pack::same_file(fd, at("a"))) << "replaced meanwhile";
  EXPECT_FALSE(runtime_pack::same_file(fd, at("missing")));
  ::close(fd);
}

TEST_F(Partials, LockingReplacesALinkButNotAFolder) {
  write_text(at("elsewhere"), "keep");
  fs::create_symlink(at("elsewhere"), at("p.tar.gz"));
  auto locked = runtime_pack::lock_partial(at("p.tar.gz"));
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("p.tar.gz"))));
  EXPECT_EQ(test_support::read_text(at("elsewhere")), "keep");
  // The lock is held: a second open of the file cannot take it.
  const int other = ::open(at("p.tar.gz").c_str(), O_RDONLY);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);

  // A folder fails in the step that replaces what is in the way, a missing parent only in the
  // open, so the two errors begin differently.
  fs::create_directories(at("d.tar.gz"));
  auto folder = runtime_pack::lock_partial(at("d.tar.gz"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "replace unsafe partial download: Is a directory");
  auto missing = runtime_pack::lock_partial(at("no/such/p.tar.gz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open runtime-pack download: No such file or directory");
}

}  // namespace
