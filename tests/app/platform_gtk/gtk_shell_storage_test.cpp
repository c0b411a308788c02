// Where WebKit keeps the pages' storage: folders of the owner's alone.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/platform/gtk/gtk_shell.h"
#include "app/platform/page_host.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A page host that is never asked for a page: the shell is made, no window.
class NoPages final : public platform::page_host::PageHost {
 public:
  Result<platform::page_host::Asset> serve(std::string_view) override { return fail("no pages"); }
  std::optional<std::string> window_icon() override { return std::nullopt; }
  platform::page_host::WindowLook window_look(std::string_view) override { return {}; }
  std::string product_name() override { return "None"; }
  std::string channel() override { return "none"; }
  std::string page_script() override { return ""; }
  std::string event_script(std::string_view, const nlohmann::ordered_json&) override { return ""; }
  void handle_message(platform::shell::Shell&, platform::page_host::Message) override {}
  bool permission_granted(std::string_view, std::string_view, platform::page_host::Permission) override {
    return false;
  }
  void before_restart() override {}
};

class GtkShellStorage : public test_support::TempHomeTest {};

// The storage folders are private from their first write, also the folders made above them, and
// folders an earlier start left open are tightened.
TEST_F(GtkShellStorage, TheStorageFoldersArePrivate) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  NoPages pages;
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
