// The tray as a desktop's status area sees it: a stand-in StatusNotifier watcher on the test
// session's bus, the item that registers with it, its menu and its pictures. And the tray
// pictures of the stored glyph, kept as PNG files for people to look at.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/platform/gtk/gtk_shell.h"
#include "app/platform/shell.h"
#include "app/shell/activity.h"
#include "app/shell/app_context.h"
#include "app/shell/app_pages.h"
#include "app/shell/tray.h"
#include "common/tools.h"
#include "tests/app/platform_gtk/main_loop.h"
#include "tests/fakes/status_notifier_watcher.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using platform_gtk_test::spin_until;

// The picture in a PNG file as RGBA bytes, row after row without padding.
std::vector<std::uint8_t> decode_png(const fs::path& file) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (pixbuf == nullptr) {
    ADD_FAILURE() << file << ": " << (error != nullptr ? error->message : "unreadable");
    if (error != nullptr) g_error_free(error);
    return {};
  }
  std::vector<std::uint8_t> rgba;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) rgba.push_back(c < channels ? pixels[y * stride + x * channels + c] : 255);
  g_object_unref(pixbuf);
  return rgba;
}

std::vector<std::uint8_t> bytes_of(const activity::Glyph& glyph) { return {glyph.begin(), glyph.end()}; }

class TrayTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    opener_.emplace("xdg-open", "/bin/true");
    // The shell's tray speaks on this process's shared session connection, held open here so
    // that it keeps its name.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    watcher_.emplace("", g_dbus_connection_get_unique_name(bus_));
    ASSERT_TRUE(watcher_->ready());
    shell_ = std::make_unique<platform::shell::GtkShell>(nullptr, pages_,
                                                         platform::shell::GtkShell::Options{.ephemeral = true});
  }
  void TearDown() override {
    tasks_.stop_and_wait();
    shell_.reset();
    spin_until([] { return false; }, 50ms);
    watcher_.reset();
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Runs `work` on a thread while the main loop turns, so that calls into this process's own
  // exported objects get their answers.
  template <class F>
  auto off_main(F work) {
    std::optional<decltype(work())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result.emplace(work());
      done = true;
    });
    spin_until([&] { return done.load(); });
    worker.join();
    return std::move(*result);
  }

  // A method called from the status area's side of the bus; a failure fails the test.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args) {
    std::string failure;
    GVariant* reply = watcher_->call(name, path, interface, method, args, &failure);
    if (reply == nullptr) ADD_FAILURE() << method << ": " << failure;
    return reply;
  }

  // The item's properties of interest: icon name, theme folder, title and menu path.
  struct Item {
    std::string icon, theme_path, title, menu;
  };
  Item item_properties() {
    const auto item = watcher_->item();
    return off_main([&] {
      Item out;
      GVariant* all = call(item->first, item->second, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"));
      if (all == nullptr) return out;
      GVariant* dict = g_variant_get_child_value(all, 0);
      const auto text = [&](const char* key) {
        std::string value;
        if (GVariant* v = g_variant_lookup_value(dict, key, nullptr)) {
          value = g_variant_get_string(v, nullptr);
          g_variant_unref(v);
        }
        return value;
      };
      out.icon = text("IconName");
      out.theme_path = text("IconThemePath");
      out.title = text("Title");
      out.menu = text("Menu");
      g_variant_unref(dict);
      g_variant_unref(all);
      return out;
    });
  }

  tasks::TaskSet tasks_;
  app_pages::AppPages pages_{app_context::create(), tasks_};
  std::optional<tools::ScopedOverride> opener_;
  GDBusConnection* bus_ = nullptr;
  std::optional<fakes::StatusNotifierWatcher> watcher_;
  std::unique_ptr<platform::shell::GtkShell> shell_;
};

TEST_F(TrayTest, TheTrayRegistersWithItsMenuShowsThePicturesItIsGivenAndKeepsTheWindowForIt) {
  ASSERT_TRUE(tray::build_tray(*shell_));
  ASSERT_TRUE(spin_until([&] { return watcher_->item().has_value(); })) << "the tray never registered";

  auto item = item_properties();
  EXPECT_EQ(item.title, "Vantor Host");
  ASSERT_FALSE(item.icon.empty());
  EXPECT_EQ(decode_png(fs::path(item.theme_path) / (item.icon + ".png")), bytes_of(activity::pixels(4, true)));

  // The menu, as the status area reads it.
  const auto labels = off_main([&] {
    std::vector<std::string> out;
    GVariant* layout = call(watcher_->item()->first, item.menu, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout == nullptr) return out;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(child, 1);
      std::string label;
      if (GVariant* v = g_variant_lookup_value(props, "label", G_VARIANT_TYPE_STRING)) {
        label = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
      }
      out.push_back(label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
  });
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Open Vantor Host\u2026", "Check for Updates\u2026", "Quit Vantor Host"}));

  // A new frame from the activity watch: its picture under a name of its own, its tooltip as the title.
  ASSERT_TRUE(shell_->set_tray_icon("main", activity::tray_image(2, false)));
  ASSERT_TRUE(shell_->set_tray_tooltip("main", "Vantor Host \u2014 Agent is using your computer"));
  ASSERT_TRUE(spin_until([&] { return item_properties().title != "Vantor Host"; }));
  const auto changed = item_properties();
  EXPECT_NE(changed.icon, item.icon);
  EXPECT_EQ(changed.title, "Vantor Host \u2014 Agent is using your computer");
  EXPECT_EQ(decode_png(fs::path(changed.theme_path) / (changed.icon + ".png")), bytes_of(activity::pixels(2, false)));
  EXPECT_FALSE(shell_->set_tray_icon("other", activity::tray_image(2, false)));

  // The status area shows the tray, so closing the main window only hides it: the tray brings it
  // back.
  EXPECT_TRUE(shell_->tray_shown());
  shell_->create_main_window();
  GtkWidget* main = shell_->window(platform::shell::kMainWindow);
  shell_->show_window(platform::shell::kMainWindow);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main); }));
  gtk_window_close(GTK_WINDOW(main));
  spin_until([] { return false; }, 100ms);
  EXPECT_FALSE(gtk_widget_get_visible(main));
  EXPECT_FALSE(shell_->exit_requested());
}

// Not a check of behaviour: the twelve pictures of the stored glyph, written where a person can
// look at them (build/artifacts/tray-icons), each read back to the bytes it was drawn from.
TEST(TrayPictures, TheStoredGlyphsPicturesAreSavedAsPngFiles) {
  const fs::path folder = fs::path(VH_BINARY_DIR) / "artifacts" / "tray-icons";
  fs::create_directories(folder);
  for (std::uint8_t state = 0; state < 6; ++state) {
    for (bool notices : {false, true}) {
      const auto name =
          std::string(activity::wire_name(static_cast<activity::State>(state))) + (notices ? "-notices" : "") + ".png";
      auto icon = activity::pixels(state, notices);
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, activity::kIconSize,
                                                   activity::kIconSize, activity::kIconSize * 4, nullptr, nullptr);
      ASSERT_TRUE(gdk_pixbuf_save(pixbuf, (folder / name).c_str(), "png", nullptr, nullptr)) << name;
      g_object_unref(pixbuf);
      EXPECT_EQ(decode_png(folder / name), bytes_of(icon)) << name;
    }
  }
}

}  // namespace
