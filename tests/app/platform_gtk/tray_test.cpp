// The tray as a desktop's status area sees it: a stand-in StatusNotifier watcher on the test
// session's bus, the item that registers with it, its menu and its pictures. And the tray
// pictures of the stored glyph, kept as PNG files for people to look at.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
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

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// What a desktop's status area does first: own the watcher's name and take registrations. It runs
// on a thread and a connection of its own, so that the shell's main loop is free to answer it.
class StandInWatcher {
 public:
  // Only items of the connection `sender` count: other test programs on the same bus may run
  // trays of their own.
  explicit StandInWatcher(std::string sender) : sender_(std::move(sender)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Starting; });
  }
  ~StandInWatcher() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return state_ == State::Ready; }
  // The sender and the object path of the first item that registered.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  // Calls a method on the bus from the watcher's connection, waiting for the answer.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "no reply");
      if (error != nullptr) g_error_free(error);
    }
    return reply;
  }

 private:
  enum class State { Starting, Ready, Failed };

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr)
      connection_ =
          g_dbus_connection_new_for_address_sync(address,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInWatcher::on_call, &StandInWatcher::on_get, nullptr, {}};
    if (connection_ != nullptr &&
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr) != 0) {
      g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                   &StandInWatcher::on_acquired, &StandInWatcher::on_lost, this, nullptr);
    } else {
      set_state(State::Failed);
    }
    if (error != nullptr) g_error_free(error);
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    if (connection_ != nullptr) g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void set_state(State state) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Starting) state_ = state;
    }
    changed_.notify_all();
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<StandInWatcher*>(self)->set_state(State::Ready);
  }
  static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<StandInWatcher*>(self)->set_state(State::Failed);
  }
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard lock(self->mutex_);
      if (!self->item_ && self->sender_ == sender) {
        // An item names either its object path (on the caller's connection) or a bus name.
        std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        self->item_ = std::make_pair(std::string(sender), path);
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    const std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex_);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (self->item_) g_variant_builder_add(&items, "s", self->item_->first.c_str());
    return g_variant_builder_end(&items);
  }

  std::string sender_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::optional<std::pair<std::string, std::string>> item_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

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
    watcher_.emplace(g_dbus_connection_get_unique_name(bus_));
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

  // The item's properties of interest: icon name, theme folder, title and menu path.
  struct Item {
    std::string icon, theme_path, title, menu;
  };
  Item item_properties() {
    const auto item = watcher_->item();
    return off_main([&] {
      Item out;
      GVariant* all = watcher_->call(item->first, item->second, "org.freedesktop.DBus.Properties", "GetAll",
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
  std::optional<StandInWatcher> watcher_;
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
    GVariant* layout = watcher_->call(watcher_->item()->first, item.menu, "com.canonical.dbusmenu", "GetLayout",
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
