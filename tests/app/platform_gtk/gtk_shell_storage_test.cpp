// Where WebKit keeps the pages' storage: folders of the owner's alone.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/platform/gtk/gtk_shell.h"
#include "app/platform/page_host.h"
#include "tests/app/platform_gtk/quiet_pages.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class GtkShellStorage : public test_support::TempHomeTest {};

// The storage folders are private from their first write, also the folders made above them, and
// folders an earlier start left open are tightened.
TEST_F(GtkShellStorage, TheStorageFoldersArePrivate) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // A page host that is never asked for a page: the shell is made, no window.
  platform_gtk_test::QuietPages pages;
  const fs::path data = home() / ".local/share/quorl-host-app", cache = home() / ".cache/quorl-host-app";
  { platform::shell::GtkShell shell(nullptr, pages, {.data_folder = data, .cache_folder = cache}); }
  for (const auto& folder : {data, data.parent_path(), data.parent_path().parent_path(), cache, cache.parent_path()})
    EXPECT_EQ(test_support::mode_of(folder), 0700u) << folder;

  fs::permissions(data, fs::perms(0755));
  fs::permissions(cache, fs::perms(0755));
  { platform::shell::GtkShell shell(nullptr, pages, {.data_folder = data, .cache_folder = cache}); }
  EXPECT_EQ(test_support::mode_of(data), 0700u);
  EXPECT_EQ(test_support::mode_of(cache), 0700u);
}

}  // namespace
