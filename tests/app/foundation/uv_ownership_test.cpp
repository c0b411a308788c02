/*
 * Checks record_host_uv_ownership, which leaves a small marker file in the data folder and accepts
 * it on a later call without rewriting it. A marker that is already there must have the right
 * content, mode, owner and file type, or the call fails with one fixed error. The home folder is
 * checked as well: an unset, a missing and a linked home each give an error of their own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/foundation/uv_ownership.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using factory_uninstall::record_host_uv_ownership;
using test_support::read_text;
using test_support::write_text;

class UvOwnershipTest : public test_support::TempHomeTest {
 protected:
  // Initialized after the base class is built, so data_dir() can already be asked for the path.
  fs::path marker = data_dir() / "host-installed-uv";
};

TEST_F(UvOwnershipTest, WritesThePrivateMarkerOnceAndAcceptsItAgain) {
  ASSERT_TRUE(record_host_uv_ownership());
  EXPECT_EQ(read_text(marker), "vantor-host-owned-v1\n");
  EXPECT_EQ(test_support::mode_of(marker), 0600u);
  const auto written = fs::last_write_time(marker);
  ASSERT_TRUE(record_host_uv_ownership());
  EXPECT_EQ(fs::last_write_time(marker), written) << "not rewritten";
  for (const auto& entry : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(UvOwnershipTest, RefusesAMarkerItCannotTrust) {
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"readable by others",
       [&] {
         write_text(marker, "vantor-host-owned-v1\n");
         ::chmod(marker.c_str(), 0644);
       }},
      {"other content",
       [&] {
         write_text(marker, "vantor-host-owned-v2\n");
         ::chmod(marker.c_str(), 0600);
       }},
      {"empty",
       [&] {
         write_text(marker, "");
         ::chmod(marker.c_str(), 0600);
       }},
      {"a link to a good marker",
       [&] {
         write_text(home() / "elsewhere", "vantor-host-owned-v1\n");
         ::chmod((home() / "elsewhere").c_str(), 0600);
         // Content and mode are right at the far end, so only the link itself can cause the
         // refusal.
         fs::create_symlink(home() / "elsewhere", marker);
       }},
      {"a folder", [&] { fs::create_directories(marker); }},
  };
  for (const auto& c : cases) {
    // remove_all deletes a link without touching its target, and a folder as readily as a file, so
    // each case starts without a marker.
    fs::remove_all(marker);
    fs::create_directories(data_dir());
    c.arrange();
    auto refused = record_host_uv_ownership();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), "The Host uv ownership marker is unsafe or invalid") << c.what;
  }
}

TEST_F(UvOwnershipTest, AMarkerOfAnotherUserIsRefused) {
  VH_SKIP_UNLESS_ROOT();
  write_text(marker, "vantor-host-owned-v1\n");
  ::chmod(marker.c_str(), 0600);
  // Giving a file to another user takes root, hence the skip above. Content and mode are valid, so
  // the foreign owner is the one reason left to refuse.
  ASSERT_EQ(::chown(marker.c_str(), 12345, 12345), 0);
  EXPECT_EQ(record_host_uv_ownership().error(), "The Host uv ownership marker is unsafe or invalid");
}

TEST_F(UvOwnershipTest, NeedsARealHomeFolder) {
  {
    env::ScopedHome none(std::nullopt);
    EXPECT_EQ(record_host_uv_ownership().error(), "The macOS home directory is unavailable");
  }
  {
    env::ScopedHome missing(home() / "missing");
    EXPECT_EQ(record_host_uv_ownership().error(), "inspect macOS home directory: No such file or directory");
  }
  // The link leads to a usable home, so being a link is what gets it refused.
  fs::create_directory_symlink(home(), home().parent_path() / "linked-home");
  env::ScopedHome linked(home().parent_path() / "linked-home");
  EXPECT_EQ(record_host_uv_ownership().error(), "The macOS home directory is not a safe owned directory");
}

}  // namespace
