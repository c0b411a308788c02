// The helper itself against the GTK test application, on a desktop of the test's own with
// openbox and the accessibility bus: its snapshot (also of an application that stops answering or
// answers slowly), a plain press, a guarded "set value" and a refusal once the user typed into a
// recorded field, the control context, and bounded focus, click, hotkey and text (with "é" and an
// emoji) landing in the application.
#include <atspi/atspi.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sched.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "helper/semantics.h"
#include "helper_harness.h"
#include "helper_process.h"
#include "silent_fuse.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"
// X headers last: their macros would clash with names in the headers above.
#include "ax_app_session.h"
#include "helper/platform/x11/x11_control.h"
#include "helper/platform/x11/x11_desktop.h"

#include <X11/Xlib.h>

namespace {

using helper_test::AxAppSession;
using helper_test::HelperProcess;
using nlohmann::json;

// GLib hands data to its bus worker thread under locks of its own that the thread sanitizer cannot
// see (futexes, from a library it does not watch): the handover is told to it.
void handing_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
}

void taking_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
}

// Counts the method calls that pass through the accessibility bus daemon to one application, in
// all and by method name.
class BusMonitor {
 public:
  explicit BusMonitor(int pid) {
    const auto session = env::var("DBUS_SESSION_BUS_ADDRESS");
    if (!session) return;
    GDBusConnection* bus = join(*session);
    if (!bus) return;
    GVariant* address =
        g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!address) return;
    const gchar* text = nullptr;
    g_variant_get(address, "(&s)", &text);
    GDBusConnection* a11y = join(text);
    monitor_ = join(text);
    g_variant_unref(address);
    if (!a11y || !monitor_) {
      if (a11y) g_object_unref(a11y);
      return;
    }
    const std::string name = application(a11y, pid);
    g_object_unref(a11y);
    if (name.empty()) return;
    // The bus's worker thread may still run the filter after it is removed: it holds the counts
    // until the bus lets them go, not the monitor.
    auto* held = new std::shared_ptr<Counts>(counts_);
    handing_over(held);
    filter_ = g_dbus_connection_add_filter(monitor_, &BusMonitor::seen, held, &BusMonitor::release);
    const std::string rule = "type='method_call',destination='" + name + "'";
    const gchar* rules[] = {rule.c_str(), nullptr};
    GVariant* done = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (done) g_variant_unref(done);
    ready_ = done != nullptr;
  }
  ~BusMonitor() {
    if (filter_ != 0) g_dbus_connection_remove_filter(monitor_, filter_);
    if (monitor_) g_object_unref(monitor_);
  }
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  bool ready() const { return ready_; }
  int calls() const { return counts_->calls; }
  int calls_of(const std::string& method) {
    std::lock_guard hold(counts_->lock);
    const auto it = counts_->methods.find(method);
    return it == counts_->methods.end() ? 0 : it->second;
  }

 private:
  static GDBusConnection* join(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  // The bus name of the application of process `pid`; empty when it is not on the bus.
  static std::string application(GDBusConnection* bus, int pid) {
    GVariant* apps = g_dbus_connection_call_sync(
        bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible", "GetChildren",
        nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!apps) return "";
    std::string found;
    GVariantIter* list = nullptr;
    g_variant_get(apps, "(a(so))", &list);
    const gchar *name = nullptr, *path = nullptr;
    while (g_variant_iter_loop(list, "(&s&o)", &name, &path)) {
      GVariant* owner = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
          g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!owner) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<int>(owner_pid) == pid) found = name;
    }
    g_variant_iter_free(list);
    g_variant_unref(apps);
    return found;
  }
  // Counted, then dropped: a monitor that answered a call it saw would be cut off by the bus.
  static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    taking_over(data);
    Counts& counts = **static_cast<std::shared_ptr<Counts>*>(data);
    ++counts.calls;
    if (const char* member = g_dbus_message_get_member(message)) {
      std::lock_guard hold(counts.lock);
      ++counts.methods[member];
    }
    g_object_unref(message);
    return nullptr;
  }

  // Called once the filter can run no more; the lock orders its last count before the end.
  static void release(gpointer data) {
    taking_over(data);
    auto* counts = static_cast<std::shared_ptr<Counts>*>(data);
    { std::lock_guard hold((*counts)->lock); }
    delete counts;
  }

  struct Counts {
    std::atomic<int> calls = 0;
    std::mutex lock;
    std::map<std::string, int> methods;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  GDBusConnection* monitor_ = nullptr;
  guint filter_ = 0;
  bool ready_ = false;
};

// The server's whole keyboard map as it is now.
std::vector<KeySym> server_keymap() {
  const auto name = env::var("DISPLAY");
  Display* d = XOpenDisplay(name ? name->c_str() : nullptr);
  if (d == nullptr) return {};
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  std::vector<KeySym> copy(map, map + (high - low + 1) * per);
  XFree(map);
  XCloseDisplay(d);
  return copy;
}

json snapshot_of(HelperProcess& helper, std::uint32_t window, int generation);

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class AtspiControl : public ::testing::Test {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) GTEST_SKIP() << "needs at-spi2-core";
    app_.emplace();
    // The host's cancel pipe: its read end is inherited by the helper.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    cancel_read_ = fds[0];
    cancel_write_ = fds[1];
    ::fcntl(cancel_write_, F_SETFD, FD_CLOEXEC);
    cancel_var_.emplace("VANTOR_CONTROL_CANCEL_FD", std::to_string(cancel_read_));
    no_login_.emplace("XDG_SESSION_ID", std::nullopt);
    helper_.emplace();
    ::close(cancel_read_);
    cancel_read_ = -1;
  }
  void TearDown() override {
    helper_.reset();
    if (cancel_write_ >= 0) ::close(cancel_write_);
    if (cancel_read_ >= 0) ::close(cancel_read_);
  }

  json ask(const json& request) {
    helper_->send(request.dump());
    auto reply = helper_->next(std::chrono::seconds(10));
    if (!reply) ADD_FAILURE() << "no reply to " << request.dump() << "; the helper said: " << helper_->errors();
    return reply ? reply->header : json();
  }
  // The snapshot once the application's tree has reached the bus.
  json snapshot(int generation) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const json r = ask({{"cmd", "semantic_snapshot"}, {"window", app_->window()}, {"generation", generation}});
      if (r["type"] == "semantic_snapshot" && r["nodes"].size() > 5) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return json();
  }
  static const json* node(const json& snapshot, const std::string& name) {
    for (const auto& n : snapshot["nodes"]) {
      if (n["name"] == name) return &n;
    }
    return nullptr;
  }
  json listed() {
    const json list = ask({{"cmd", "list"}});
    for (const auto& w : list.value("windows", json::array())) {
      if (w["id"] == app_->window()) return w;
    }
    ADD_FAILURE() << "window " << app_->window() << " not listed: " << list;
    return json::object();
  }
  json window_target() {
    const json w = listed();
    return {{"id", w["id"]},
            {"x", w["x"]},
            {"y", w["y"]},
            {"width", w["width"]},
            {"height", w["height"]},
            {"pid", w["pid"]},
            {"application_id", w["application_id"]},
            {"process_identity", w["process_identity"]}};
  }
  // A refusal before anything was sent may be the deadline passing on a loaded machine (every
  // check before the first event asks the window server, the bus and the application): it is
  // safe to ask again.
  json control(const json& command, const json& target) {
    json reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
      reply = ask({{"cmd", "control"},
                   {"target", target},
                   {"command", command},
                   {"deadline", unix_now() + 3},
                   {"cancel_epoch", 0}});
      if (reply.value("refused", false) != true) break;
    }
    return reply;
  }
  // A click on the middle of a node, in the window's normalised coordinates.
  json click_on(const json& n, const json& target, int count = 1) {
    const auto& b = n["bounds"];
    const double x = (b["x"].get<double>() + b["width"].get<double>() / 2 - target["x"].get<double>()) /
                     (target["width"].get<double>() - 1);
    const double y = (b["y"].get<double>() + b["height"].get<double>() / 2 - target["y"].get<double>()) /
                     (target["height"].get<double>() - 1);
    return control({{"action", "click"}, {"x", x}, {"y", y}, {"count", count}}, target);
  }

  std::optional<AxAppSession> app_;
  std::optional<env::ScopedVar> cancel_var_, no_login_;
  std::optional<HelperProcess> helper_;
  int cancel_read_ = -1, cancel_write_ = -1;
};

TEST_F(AtspiControl, SnapshotAndActionsOnAGtkWindow) {
  const json s1 = snapshot(1);
  ASSERT_FALSE(s1.is_null()) << "no tree for the window";
  const auto& root = s1["nodes"][0];
  EXPECT_EQ(root["role"], "axwindow");
  EXPECT_EQ(root["name"], "AX Test");
  // The window's frame is the listing's frame: like is compared with like.
  const json w = listed();
  EXPECT_EQ(root["bounds"], (json{{"x", w["x"]}, {"y", w["y"]}, {"width", w["width"]}, {"height", w["height"]}}));

  const json* ok = node(s1, "OK");
  const json* name = node(s1, "Name");
  const json* secret = node(s1, "Secret");
  const json* notes = node(s1, "Notes");
  const json* small = node(s1, "Small");
  ASSERT_TRUE(ok && name && secret && notes && small);
  EXPECT_EQ((*ok)["role"], "axbutton");
  EXPECT_EQ((*ok)["actions"], json{"press"});
  EXPECT_TRUE(std::string((*ok)["path"]).ends_with("/button[1]"));
  EXPECT_EQ((*name)["actions"].back(), "set value");
  EXPECT_EQ((*secret)["secure"], true);
  EXPECT_EQ((*secret)["value"], "redacted");
  EXPECT_EQ((*notes)["role"], "axtextarea");
  EXPECT_EQ((*small)["value"], 1.0);
  EXPECT_NE(std::find((*small)["states"].begin(), (*small)["states"].end(), "selected"), (*small)["states"].end());

  // A plain press.
  const json pressed = ask({{"cmd", "semantic_action"}, {"generation", 1}, {"node", (*ok)["id"]}, {"action", "press"}});
  EXPECT_EQ(pressed["type"], "semantic_action_result") << pressed;
  EXPECT_TRUE(app_->wait_for("clicked OK"));

  // A guarded "set value" on the empty field.
  const json set = ask({{"cmd", "guarded_semantic_action"},
                        {"generation", 1},
                        {"node", (*name)["id"]},
                        {"action", "set value"},
                        {"text", "hello"},
                        {"deadline", unix_now() + 2},
                        {"cancel_epoch", 0}});
  EXPECT_EQ(set, (json{{"type", "guarded_semantic_result"}, {"ok", true}}));
  EXPECT_TRUE(app_->wait_for("changed Name hello"));

  // The context names the application's focused window, as the listing frames it.
  const json s2 = snapshot(2);
  ASSERT_FALSE(s2.is_null());
  const json context = ask({{"cmd", "control_context"}});
  EXPECT_EQ(context["focus"]["window"], app_->window()) << context;
  EXPECT_EQ(context["focus"]["pid"], app_->pid());
  EXPECT_EQ(context["focus"]["bounds"], root["bounds"]);

  // Bounded control into the window: focus, a click into the field, text, a hotkey.
  const json target = window_target();
  EXPECT_EQ(control({{"action", "focus"}}, target), (json{{"type", "control"}, {"ok", true}}));
  EXPECT_EQ(click_on(*node(s2, "Name"), target)["ok"], true);
  EXPECT_TRUE(app_->wait_for("focus Name"));
  const json typed = control({{"action", "type_text"}, {"text", " \xC3\xA9\xF0\x9F\x98\x80"}}, target);
  EXPECT_EQ(typed, (json{{"type", "control"}, {"ok", true}}));
  EXPECT_TRUE(app_->wait_for("changed Name hello \xC3\xA9\xF0\x9F\x98\x80")) << ::testing::PrintToString(app_->lines());

  // The user typed into a field the second snapshot recorded: guarded actions are refused.
  const json refused = ask({{"cmd", "guarded_semantic_action"},
                            {"generation", 2},
                            {"node", (*node(s2, "OK"))["id"]},
                            {"action", "press"},
                            {"deadline", unix_now() + 2},
                            {"cancel_epoch", 0}});
  EXPECT_EQ(refused, (json{{"type", "guarded_semantic_result"}, {"ok", false}, {"refused", true}}));

  const json hotkey = control({{"action", "hotkey"}, {"key", "a"}, {"modifiers", {"ctrl"}}}, target);
  EXPECT_EQ(hotkey["ok"], true) << hotkey;
  const auto key = app_->wait_for("key a ");
  ASSERT_TRUE(key) << ::testing::PrintToString(app_->lines());
  EXPECT_NE(std::stoi(key->substr(6)) & 4, 0) << *key;  // Control held for the key

  // Another radio button became selected since the snapshot: refused as well.
  const json s3 = snapshot(3);
  ASSERT_FALSE(s3.is_null());
  const json large =
      ask({{"cmd", "semantic_action"}, {"generation", 3}, {"node", (*node(s3, "Large"))["id"]}, {"action", "press"}});
  EXPECT_EQ(large["type"], "semantic_action_result") << large;
  EXPECT_TRUE(app_->wait_for("toggled Large 1"));
  const json changed = ask({{"cmd", "guarded_semantic_action"},
                            {"generation", 3},
                            {"node", (*node(s3, "OK"))["id"]},
                            {"action", "press"},
                            {"deadline", unix_now() + 2},
                            {"cancel_epoch", 0}});
  EXPECT_EQ(changed, (json{{"type", "guarded_semantic_result"}, {"ok", false}, {"refused", true}}));

  // A cancel byte stops everything issued before it.
  ASSERT_EQ(::write(cancel_write_, "x", 1), 1);
  EXPECT_EQ(control({{"action", "press_key"}, {"key", "Enter"}}, target),
            (json{{"type", "control"}, {"ok", false}, {"refused", true}}));
}

// A double click under the window manager, which grabs clicks on its clients: the second click
// is not taken for a button the user holds, and the application sees both.
TEST_F(AtspiControl, ADoubleClickReachesTheApplicationTwice) {
  const json s1 = snapshot(1);
  ASSERT_FALSE(s1.is_null());
  const json target = window_target();
  ASSERT_EQ(control({{"action", "focus"}}, target)["ok"], true);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(click_on(*node(s1, "OK"), target, 2), (json{{"type", "control"}, {"ok", true}})) << round;
    EXPECT_TRUE(app_->wait_for("clicked OK")) << round;
    EXPECT_TRUE(app_->wait_for("clicked OK")) << round << ": " << ::testing::PrintToString(app_->lines());
  }
}

// The activity watch on the same desktop: text typed into the application's field, then Tab, is
// one "field_commit" carrying the field's text.
TEST_F(AtspiControl, TypingIntoAFieldThenTabIsAFieldCommit) {
  const json s1 = snapshot(1);
  ASSERT_FALSE(s1.is_null());
  const json target = window_target();
  ASSERT_EQ(control({{"action", "focus"}}, target)["ok"], true);
  ASSERT_EQ(click_on(*node(s1, "Name"), target)["ok"], true);
  ASSERT_TRUE(app_->wait_for("focus Name"));
  const auto keymap_before = server_keymap();

  helper_->send(json{{"cmd", "start_watch"}}.dump());
  ASSERT_TRUE(helper_->next_of("watch_started", std::chrono::seconds(10)));
  std::vector<helper_test::Message> seen;
  const auto send_control = [&](const json& command) {
    helper_->send(json{
        {"cmd", "control"}, {"target", target}, {"command", command}, {"deadline", unix_now() + 3}, {"cancel_epoch", 0}}
                      .dump());
    const auto reply = helper_->next_of("control", std::chrono::seconds(10), &seen);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header["ok"], true) << reply->header;
  };
  send_control({{"action", "type_text"}, {"text", "hello world"}});
  ASSERT_TRUE(app_->wait_for("changed Name hello world")) << ::testing::PrintToString(app_->lines());
  send_control({{"action", "press_key"}, {"key", "Tab"}});
  // Everything up to the Tab key and the commit (a loaded machine may deliver the key's report
  // late), then everything the watch still says until it has stopped.
  const auto is_commit = [](const helper_test::Message& m) {
    return m.header.value("type", "") == "activity" && m.header.value("kind", "") == "field_commit";
  };
  const auto is_tab = [](const helper_test::Message& m) {
    return m.header.value("type", "") == "activity" && m.header.value("kind", "") == "key" &&
           m.header.value("key", "") == "Tab";
  };
  while (std::none_of(seen.begin(), seen.end(), is_commit) || std::none_of(seen.begin(), seen.end(), is_tab)) {
    auto m = helper_->next_of("activity", std::chrono::seconds(20), &seen);
    if (!m) break;
    seen.push_back(std::move(*m));
  }
  helper_->send(json{{"cmd", "stop_watch"}}.dump());
  auto stopped = helper_->next_of("watch_stopped", std::chrono::seconds(20), &seen);
  ASSERT_TRUE(stopped);

  std::vector<json> commits;
  std::optional<std::size_t> tab_at, commit_at;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const json& m = seen[i].header;
    if (m.value("type", "") != "activity") continue;
    if (m.value("kind", "") == "key" && m.value("key", "") == "Tab" && !tab_at) tab_at = i;
    if (m.value("kind", "") == "field_commit") {
      commits.push_back(m);
      if (!commit_at) commit_at = i;
    }
  }
  std::string all;
  for (const auto& m : seen) all += m.header.dump() + "\n";
  ASSERT_EQ(commits.size(), 1u) << all;
  EXPECT_EQ(commits[0]["value"], "hello world");
  EXPECT_EQ(commits[0]["secure"], false);
  ASSERT_TRUE(tab_at) << all;
  EXPECT_LT(*tab_at, *commit_at) << "the key comes before the commit it causes\n" << all;
  // The keys borrowed for the text stay mapped while the helper runs, and are given back as it ends.
  EXPECT_NE(server_keymap(), keymap_before);
  helper_.reset();
  EXPECT_EQ(server_keymap(), keymap_before);
}

// Keys borrowed for typed text are given back as the helper ends, but an X server that stopped
// answering does not keep it from ending.
TEST_F(AtspiControl, AStoppedXServerDoesNotHoldTheEnd) {
  const json s1 = snapshot(1);
  ASSERT_FALSE(s1.is_null());
  const json target = window_target();
  ASSERT_EQ(control({{"action", "focus"}}, target)["ok"], true);
  ASSERT_EQ(click_on(*node(s1, "Name"), target)["ok"], true);
  ASSERT_TRUE(app_->wait_for("focus Name"));
  ASSERT_EQ(control({{"action", "type_text"}, {"text", "hi"}}, target)["ok"], true);
  ASSERT_TRUE(app_->wait_for("changed Name hi"));
  ::kill(app_->x().server_pid(), SIGSTOP);
  // A generous ceiling: the helper's own wait is half a second, and without one it never ends.
  const bool ended = helper_->ends_within(std::chrono::seconds(10));
  ::kill(app_->x().server_pid(), SIGCONT);
  EXPECT_TRUE(ended);
}

// An application that stops answering is given up on: the request is answered, not held, with a
// status that says so; once it answers again, so does the next snapshot.
TEST_F(AtspiControl, AStoppedApplicationIsGivenUpOn) {
  ASSERT_FALSE(snapshot(1).is_null());
  ::kill(app_->app_pid(), SIGSTOP);
  helper_->send(json{{"cmd", "semantic_snapshot"}, {"window", app_->window()}, {"generation", 2}}.dump());
  // A generous ceiling: the helper waits 5 s for the answer it needs first.
  const auto reply = helper_->next(std::chrono::seconds(60));
  const json context = ask({{"cmd", "control_context"}});
  ::kill(app_->app_pid(), SIGCONT);
  ASSERT_TRUE(reply);
  const json& r = reply->header;
  EXPECT_EQ(r["type"], "semantic_status") << r;
  EXPECT_EQ(r["reason"], "application_not_responding") << r;
  EXPECT_NE(r.value("detail", "").find("ask again"), std::string::npos) << r;
  EXPECT_EQ(context["type"], "control_context");
  const json again = ask({{"cmd", "semantic_snapshot"}, {"window", app_->window()}, {"generation", 3}});
  EXPECT_EQ(again["type"], "semantic_snapshot") << again;
}

// An application that stops answering in the middle of a snapshot's read (10,000 elements, read
// element by element through the bus daemon, as a first snapshot of an application nobody has
// joined is) costs the snapshot one per-call limit after its last answer, not one per call still
// to make: the reply comes then, says it is partial and why, and a ping written while the
// snapshot waits is answered at once, before it. Once the application answers again, so does the
// next snapshot, whole.
TEST(AtspiStoppedApplication, ASnapshotIsAnsweredWithinItsDeadlineAndAPingBesideItAtOnce) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) GTEST_SKIP() << "needs at-spi2-core";
  using namespace std::chrono_literals;
  AxAppSession app({"--rows", "2500"});
  json whole = json::object();
  {
    // Until the rows have reached the bus; this helper never joins so large an application.
    HelperProcess reference;
    for (int generation = 1; generation <= 100 && whole.value("nodes", json::array()).size() != 512u; ++generation) {
      whole = snapshot_of(reference, app.window(), generation);
      if (whole.value("nodes", json::array()).size() != 512u) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(whole.value("nodes", json::array()).size(), 512u) << whole;
  }
  const auto limit = helper::platform::kSnapshotCallLimit;
  // The stop must land while the read goes on: a read that ended first is tried again sooner.
  bool stopped_mid_read = false;
  for (const auto delay : {300ms, 100ms, 30ms, 10ms}) {
    SCOPED_TRACE(delay.count());
    HelperProcess helper;
    const auto asked = std::chrono::steady_clock::now();
    helper.send(json{{"cmd", "semantic_snapshot"}, {"window", app.window()}, {"generation", 1}}.dump());
    std::this_thread::sleep_for(delay);
    ::kill(app.app_pid(), SIGSTOP);
    if (helper.next(1ms)) {
      ::kill(app.app_pid(), SIGCONT);
      continue;  // read whole before the stop
    }
    stopped_mid_read = true;
    std::this_thread::sleep_for(200ms);
    const auto pinged = std::chrono::steady_clock::now();
    helper.send(R"({"cmd":"ping"})");
    const auto pong = helper.next(1s);
    const auto ponged = std::chrono::steady_clock::now();
    const auto reply = helper.next(limit + 5s);
    const auto answered = std::chrono::steady_clock::now();
    ::kill(app.app_pid(), SIGCONT);
    ASSERT_TRUE(pong) << "no answer to the ping while the snapshot waits";
    EXPECT_EQ(pong->header, json({{"type", "pong"}}));
    EXPECT_LT(ponged - pinged, 1s);
    ASSERT_TRUE(reply) << "no answer to the snapshot";
    const json& r = reply->header;
    // The limit from the stop, with room for a loaded machine to write the reply.
    EXPECT_LT(answered - asked, delay + limit + 2s) << r.dump().substr(0, 300);
    if (r["type"] == "semantic_snapshot") {
      EXPECT_EQ(r["partial"], true);
      EXPECT_EQ(r["partial_reason"], "application_not_responding");
      EXPECT_EQ(r["truncated"], true);
      EXPECT_LT(r["nodes"].size(), 512u);
    } else {
      EXPECT_EQ(r["type"], "semantic_status") << r;
      EXPECT_EQ(r["reason"], "application_not_responding") << r;
    }
    const json again = snapshot_of(helper, app.window(), 2);
    EXPECT_EQ(again["type"], "semantic_snapshot") << again.dump().substr(0, 300);
    EXPECT_EQ(again.value("nodes", json::array()).size(), 512u);
    EXPECT_EQ(again["partial"], false);
    break;
  }
  EXPECT_TRUE(stopped_mid_read) << "every snapshot was read whole before the application stopped";
}

// An application that keeps answering, each answer slowly (stopped for most of each fifth of a
// second, never long enough to count as not answering), holds a snapshot no longer than the read's
// deadline: the snapshot is answered by then with what was read, saying it is partial. The
// deadline is shortened here; what it bounds is the same as at its full length.
TEST(AtspiSlowApplication, ASnapshotIsAnsweredByTheReadsDeadlineThoughTheApplicationStillAnswers) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) GTEST_SKIP() << "needs at-spi2-core";
  using namespace std::chrono_literals;
  namespace x11 = helper::platform::x11;
  AxAppSession app({"--rows", "2500"});
  {
    // Until the rows have reached the bus; this helper never joins so large an application.
    HelperProcess reference;
    json whole = json::object();
    for (int generation = 1; generation <= 100 && whole.value("nodes", json::array()).size() != 512u; ++generation) {
      whole = snapshot_of(reference, app.window(), generation);
      if (whole.value("nodes", json::array()).size() != 512u) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(whole.value("nodes", json::array()).size(), 512u) << whole;
  }
  x11::Connection connection;
  helper::platform::X11Permissions permissions(app.x().name());
  x11::X11WindowServer window_server(connection);
  x11::X11Capture capture(connection);
  x11::LinuxApplications applications(connection);
  x11::X11Accessibility accessibility(connection, permissions);
  x11::XTestEvents events(connection);
  x11::X11ControlSession session(connection);
  x11::X11ControlEvents control(connection);
  helper::platform::Desktop desktop{window_server, capture,     applications, accessibility,
                                    events,        permissions, session,      control};
  const auto deadline = 2s;
  const x11::ScopedSnapshotReadLimit shortened(deadline);
  helper_test::OutputCapture output;

  std::atomic<bool> reading = true;
  std::thread slow([&, pid = app.app_pid()] {
    while (reading) {
      ::kill(pid, SIGSTOP);
      std::this_thread::sleep_for(190ms);
      ::kill(pid, SIGCONT);
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto asked = std::chrono::steady_clock::now();
  const auto done = helper::semantic_snapshot(desktop, app.window(), 1, "slow-1");
  const auto answered = std::chrono::steady_clock::now();
  reading = false;
  slow.join();
  ::kill(app.app_pid(), SIGCONT);

  ASSERT_TRUE(done) << done.error();
  const auto messages = output.messages();
  ASSERT_EQ(messages.size(), 1u);
  const json& r = messages[0].header;
  // The deadline, with room for a loaded machine to find the window and write the reply.
  EXPECT_LT(answered - asked, deadline + 2s) << r.dump().substr(0, 300);
  EXPECT_EQ(r["type"], "semantic_snapshot");
  EXPECT_EQ(r["request_id"], "slow-1");
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(r["partial_reason"], "application_not_responding");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_LT(r["nodes"].size(), 512u);
}

// The element under a point, as the activity watch asks for it: the deepest one, equal to itself
// when asked again, and none where no application's window is.
TEST_F(AtspiControl, ElementAtAPoint) {
  const json s1 = snapshot(1);
  ASSERT_FALSE(s1.is_null());
  const json* ok = node(s1, "OK");
  ASSERT_TRUE(ok);
  helper::platform::x11::Connection connection;
  helper::platform::X11Permissions permissions(app_->x().name());
  helper::platform::x11::X11Accessibility accessibility(connection, permissions);
  const auto& b = (*ok)["bounds"];
  const helper::platform::Point middle{b["x"].get<double>() + b["width"].get<double>() / 2,
                                       b["y"].get<double>() + b["height"].get<double>() / 2};
  const auto element = accessibility.element_at(middle);
  ASSERT_TRUE(element);
  EXPECT_EQ(helper::watch_name(*element), "OK");
  EXPECT_EQ(helper::full_role(*element), "axbutton");
  const auto again = accessibility.element_at(middle);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_as(*element));
  EXPECT_FALSE(accessibility.element_at({1200, 700}));  // the bare root window
}

// A snapshot's walk is answered from calls made ahead of it, many at once: element by element,
// everything it reads then is what the application answers to each read made on its own.
TEST_F(AtspiControl, AWalkReadAheadReadsWhatEachReadAlone) {
  ASSERT_FALSE(snapshot(1).is_null()) << "no tree for the window";
  helper::platform::x11::Connection connection;
  helper::platform::X11Permissions permissions(app_->x().name());
  helper::platform::x11::X11Accessibility accessibility(connection, permissions);
  const auto application = accessibility.application(app_->pid(), helper::platform::AxPatience::Snapshot);
  ASSERT_TRUE(application);
  const auto windows = application->attribute("AXWindows");
  ASSERT_TRUE(windows && *windows);
  const auto* list = std::get_if<std::vector<helper::platform::AxElementPtr>>(&**windows);
  ASSERT_TRUE(list && !list->empty());
  const auto window = list->front();

  // Each element's reads as text, in the walk's order.
  const auto walk = [](const helper::platform::AxElementPtr& root) {
    std::vector<std::string> seen;
    const auto visit = [&](const auto& self, helper::platform::AxElement& e) -> void {
      std::string line;
      for (const char* name :
           {"AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXPlaceholderValue", "AXHelp", "AXValue", "AXEnabled",
            "AXFocused", "AXSelected", "AXExpanded", "AXPosition", "AXSize"}) {
        const auto value = e.attribute(name);
        line += std::string(name) + "=" + (value ? helper::semantic_text(*value) : "(failed)") + " ";
      }
      const auto actions = e.action_names();
      for (const auto& action : actions.value_or(std::vector<std::string>{"(failed)"})) line += action + " ";
      line += "settable=" + std::to_string(e.settable("AXValue").value_or(false));
      seen.push_back(std::move(line));
      const auto kids = e.attribute("AXChildren");
      if (!kids || !*kids) return;
      for (const auto& kid : std::get<std::vector<helper::platform::AxElementPtr>>(**kids)) {
        if (kid && seen.size() < 512) self(self, *kid);
      }
    };
    visit(visit, *root);
    return seen;
  };
  const auto alone = walk(window);
  std::vector<std::string> ahead;
  {
    const auto hold = window->hold_picture();
    ASSERT_TRUE(hold);
    ahead = walk(window);
  }
  EXPECT_GT(alone.size(), 10u);
  EXPECT_EQ(ahead, alone);
}

// One line per element in pre-order, within the snapshot's limits: its depth, its name (the
// description or the placeholder text when it has none) and its number of children.
std::vector<std::string> atspi_walk(AtspiAccessible* window) {
  std::vector<std::string> out;
  const auto visit = [&](const auto& self, AtspiAccessible* e, int depth) -> void {
    if (depth > 48 || out.size() >= 512) return;
    std::string name;
    for (gchar* text : {atspi_accessible_get_name(e, nullptr), atspi_accessible_get_description(e, nullptr)}) {
      if (name.empty() && text) name = text;
      g_free(text);
    }
    if (name.empty()) {
      if (GHashTable* attributes = atspi_accessible_get_attributes(e, nullptr)) {
        if (const auto* placeholder = static_cast<const char*>(g_hash_table_lookup(attributes, "placeholder-text")))
          name = placeholder;
        g_hash_table_unref(attributes);
      }
    }
    const gint count = std::min(atspi_accessible_get_child_count(e, nullptr), 256);
    out.push_back(std::to_string(depth) + " " + name + " (" + std::to_string(count) + ")");
    for (gint i = 0; i < count; ++i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(e, i, nullptr)) {
        self(self, child, depth + 1);
        g_object_unref(child);
      }
    }
  };
  visit(visit, window, 0);
  return out;
}

// The same lines of a snapshot's nodes, in the order the snapshot lists them.
std::vector<std::string> snapshot_walk(const json& snapshot) {
  std::map<std::string, int> depth;
  std::vector<std::string> out;
  for (const auto& n : snapshot["nodes"]) {
    const int d = n["parent"].is_null() ? 0 : depth[n["parent"].get<std::string>()] + 1;
    depth[n["id"].get<std::string>()] = d;
    out.push_back(std::to_string(d) + " " + n["name"].get<std::string>() + " (" + std::to_string(n["children"].size()) +
                  ")");
  }
  return out;
}

// A scrolled window's children are the view and its two scroll bars, in that order, though the
// toolkit's picture of its tree gives the scroll bars no place in their parent: the snapshot lists
// every element where the application's own walk (libatspi's) finds it.
TEST(AtspiSnapshot, KeepsTheApplicationsChildOrder) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) GTEST_SKIP() << "needs at-spi2-core";
  AxAppSession app({"--rows", "12"});
  helper_test::HelperProcess helper;
  json snapshot;
  for (int attempt = 0; attempt < 100 && snapshot.is_null(); ++attempt) {
    helper.send(json{{"cmd", "semantic_snapshot"}, {"window", app.window()}, {"generation", 1}}.dump());
    const auto reply = helper.next(std::chrono::seconds(10));
    ASSERT_TRUE(reply) << "no reply to the snapshot";
    if (reply->header["type"] == "semantic_snapshot" && reply->header["nodes"].size() > 50) snapshot = reply->header;
    if (snapshot.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(snapshot.is_null()) << "no tree for the window";
  // libatspi finds the accessibility bus through the process's own environment: the session's.
  // This process is the test's alone, and libatspi stays on that bus for its life.
  for (const std::string& entry : app.environment()) {
    if (entry.starts_with("DISPLAY=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
      const auto equals = entry.find('=');
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ASSERT_GE(atspi_init(), 0);
  AtspiAccessible* window = nullptr;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  for (gint i = 0; i < atspi_accessible_get_child_count(desktop, nullptr) && !window; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (application && static_cast<int>(atspi_accessible_get_process_id(application, nullptr)) == app.pid()) {
      window = atspi_accessible_get_child_at_index(application, 0, nullptr);
    }
    if (application) g_object_unref(application);
  }
  g_object_unref(desktop);
  ASSERT_TRUE(window) << "libatspi finds no window of the application";
  const auto expected = atspi_walk(window);
  g_object_unref(window);
  const auto walked = snapshot_walk(snapshot);
  const bool scrolled = std::any_of(snapshot["nodes"].begin(), snapshot["nodes"].end(),
                                    [](const json& n) { return n["role"] == "axscrollarea"; });
  ASSERT_TRUE(scrolled) << "no scrolled window in the snapshot";
  EXPECT_EQ(walked, expected);
}

// The snapshot talks to the application over the application's own connection: what passes
// through the bus daemon to the application is a call or two, not one per read.
TEST_F(AtspiControl, ASnapshotTalksToTheApplicationDirectly) {
  ASSERT_FALSE(snapshot(1).is_null()) << "no tree for the window";
  BusMonitor monitor(app_->pid());
  ASSERT_TRUE(monitor.ready()) << "cannot watch the accessibility bus";
  const json s = ask({{"cmd", "semantic_snapshot"}, {"window", app_->window()}, {"generation", 2}});
  ASSERT_EQ(s["type"], "semantic_snapshot") << s;
  EXPECT_GT(s["nodes"].size(), 5u);
  EXPECT_LT(monitor.calls(), 5) << "calls through the bus daemon";
}

// A snapshot asked of the helper, waiting as long as a large application or a busy machine may
// need; null when no reply came.
json snapshot_of(HelperProcess& helper, std::uint32_t window, int generation) {
  helper.send(json{{"cmd", "semantic_snapshot"}, {"window", window}, {"generation", generation}}.dump());
  const auto reply = helper.next(std::chrono::seconds(120));
  return reply ? reply->header : json();
}

// The test application with a tab of 2,500 and of 12,500 rows: 10,000 and 50,000 elements, most of
// them in one container. Each snapshot, the first included, lists the 512 nodes it keeps; it
// asks the application for no more than it keeps (children one by one, a few hundred), never for
// the whole list of that container, the picture of the whole application or the application's
// own connection, each of which makes the toolkit go through every element it has (the last two
// for every one, in a time that grows with the square of the container's length: 24 s for 50,000
// elements).
TEST(AtspiLargeApplication, IsSnapshottedReadingNoMoreThanItKeeps) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) GTEST_SKIP() << "needs at-spi2-core";
  for (const int rows : {2500, 12500}) {
    SCOPED_TRACE(rows);
    AxAppSession app({"--rows", std::to_string(rows)});
    BusMonitor monitor(app.pid());
    ASSERT_TRUE(monitor.ready()) << "cannot watch the accessibility bus";
    HelperProcess helper;
    // On a busy machine such an application may still be laying its rows out when it says it is
    // ready: the helper then says that it did not answer, and to ask again, as a host does.
    int asked = 0, generation = 0;
    for (int snapshots = 0; snapshots < 2; ++snapshots) {
      json r;
      for (int attempt = 0; attempt < 20; ++attempt, ++asked) {
        r = snapshot_of(helper, app.window(), ++generation);
        if (r.value("reason", "") != "application_not_responding") break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      ASSERT_EQ(r["type"], "semantic_snapshot") << r;
      EXPECT_EQ(r["nodes"].size(), 512u);
      EXPECT_EQ(r["truncated"], true);
      EXPECT_EQ(r["partial"], false);
      ++asked;
    }
    EXPECT_EQ(monitor.calls_of("GetItems"), 0);
    EXPECT_EQ(monitor.calls_of("GetApplicationBusAddress"), 0);
    // Of the rows' container, as many children a snapshot as it keeps, with what the reading ahead
    // of each asks beyond them, and only small lists whole.
    EXPECT_LE(monitor.calls_of("GetChildAtIndex"), asked * 512);
    EXPECT_LE(monitor.calls_of("GetChildren"), asked * 512);
    EXPECT_LE(monitor.calls(), asked * 512 * 16);
  }
}

// The test application with a tab of 250 rows: about 1,000 elements, more than a snapshot keeps
// but a small application. Its first snapshot reads it element by element over the bus, and counts
// the rows it leaves out; from the next on the application is joined over its own connection and
// read from its picture, which gives the same nodes with a call or two through the bus daemon
// instead of thousands.
TEST(AtspiLargeApplication, AThousandElementsAreReadFromThePictureAfterTheFirstSnapshot) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) GTEST_SKIP() << "needs at-spi2-core";
  AxAppSession app({"--rows", "250"});
  HelperProcess helper;
  int generation = 0;
  // The rows reach the bus a moment after the window says it is ready.
  json first;
  for (int attempt = 0; attempt < 100; ++attempt) {
    first = snapshot_of(helper, app.window(), ++generation);
    if (first.value("nodes", json::array()).size() == 512u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(first.value("nodes", json::array()).size(), 512u) << first;
  BusMonitor monitor(app.pid());
  ASSERT_TRUE(monitor.ready()) << "cannot watch the accessibility bus";
  for (int snapshots = 0; snapshots < 2; ++snapshots) {
    const json again = snapshot_of(helper, app.window(), ++generation);
    ASSERT_EQ(again["type"], "semantic_snapshot") << again;
    EXPECT_EQ(again["truncated"], true);
    EXPECT_EQ(again["partial"], false);
    EXPECT_EQ(snapshot_walk(again), snapshot_walk(first));
  }
  EXPECT_LE(monitor.calls_of("GetApplicationBusAddress"), 1);
  EXPECT_LT(monitor.calls(), 20) << "calls through the bus daemon";
}

// A first snapshot reads the application element by element over the bus, asking ahead of its walk:
// of a long list it asks for little more than the rows the walk keeps, however soon the list's
// next rows could be asked for, as it counts the children each row has said it has. (Counting only
// the rows asked for, it asked for 224 of the 250 rows to keep 123.)
TEST(AtspiLargeApplication, AFirstSnapshotAsksForLittleMoreOfALongListThanItKeeps) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) GTEST_SKIP() << "needs at-spi2-core";
  AxAppSession app({"--rows", "250"});
  // A helper of its own each time, so that each is a first snapshot: the rows reach the bus a
  // moment after the window says it is ready.
  for (int attempt = 0; attempt < 50; ++attempt) {
    BusMonitor monitor(app.pid());
    ASSERT_TRUE(monitor.ready()) << "cannot watch the accessibility bus";
    HelperProcess helper;
    const json first = snapshot_of(helper, app.window(), 1);
    if (first.value("nodes", json::array()).size() != 512u) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    EXPECT_EQ(first["partial"], false);
    std::size_t rows = 0;
    for (const auto& n : first["nodes"]) rows += n.value("name", "").starts_with("Row ") ? 1 : 0;
    ASSERT_GT(rows, 100u);
    // The rows kept, and at most two slices of rows asked for before the ones asked for
    // earlier had said how many children they have.
    EXPECT_LE(monitor.calls_of("GetChildAtIndex"), static_cast<int>(rows) + 2 * 16);
    return;
  }
  FAIL() << "the rows never reached the bus";
}

// Processes that keep the processors they are given busy, as the other work of a loaded machine
// does; ended with this.
class BusyProcessors {
 public:
  BusyProcessors(int count, const cpu_set_t& on) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // none outlives a test that was stopped
        if (::getppid() != parent) ::_exit(0);
        ::sched_setaffinity(0, sizeof on, &on);
        volatile unsigned spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcessors() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyProcessors(const BusyProcessors&) = delete;
  BusyProcessors& operator=(const BusyProcessors&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// A small application that is always at work (as one that draws or computes all the time), on two
// processors that it, the helper and the buses share with 11 busy processes: as many on each as a
// load of 45 puts on each of eight. Every answer it gives waits its turn, a tenth of a second or
// more. Its window is found and read whole, the first time (element by element) and the next
// (from its picture).
TEST(AtspiLoadedMachine, ASmallApplicationIsReadWhole) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) GTEST_SKIP() << "needs at-spi2-core";
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  // The last two processors this test may use: the desktop, the application and the helper start
  // on them (they take the mask of the thread that starts them), and so do the busy processes.
  cpu_set_t loaded;
  CPU_ZERO(&loaded);
  for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < 2; --cpu) {
    if (CPU_ISSET(cpu, &own)) {
      CPU_SET(cpu, &loaded);
      ++taken;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof loaded, &loaded), 0);
  std::optional<AxAppSession> app;
  std::optional<HelperProcess> reference, helper;
  try {
    app.emplace(std::vector<std::string>{"--busy", "20"});
    reference.emplace();
    helper.emplace();
  } catch (...) {
    ::sched_setaffinity(0, sizeof own, &own);
    throw;
  }
  ::sched_setaffinity(0, sizeof own, &own);
  // What the window holds, read before the load begins.
  json whole;
  for (int attempt = 0; attempt < 100 && whole.is_null(); ++attempt) {
    const json r = snapshot_of(*reference, app->window(), 1);
    if (r["type"] == "semantic_snapshot" && r["nodes"].size() > 5) whole = r;
    if (whole.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(whole.is_null()) << "no tree for the window";
  BusyProcessors busy(11, loaded);
  for (int generation = 1; generation <= 2; ++generation) {
    const json r = snapshot_of(*helper, app->window(), generation);
    ASSERT_EQ(r["type"], "semantic_snapshot") << r;
    EXPECT_EQ(r["nodes"].size(), whole["nodes"].size());
    EXPECT_EQ(r["partial"], false);
    EXPECT_EQ(r["truncated"], false);
  }
}

// An application that another client has set up for clients (here a first helper, which joined it
// once a walk found it small) costs nothing more to join: a helper that has never read it
// talks to it over its own connection from its first snapshot on.
TEST_F(AtspiControl, AnApplicationSetUpByAnotherClientIsJoinedFromTheStart) {
  ASSERT_FALSE(snapshot(1).is_null()) << "no tree for the window";
  ASSERT_EQ(ask({{"cmd", "semantic_snapshot"}, {"window", app_->window()}, {"generation", 2}})["type"],
            "semantic_snapshot");
  BusMonitor monitor(app_->pid());
  ASSERT_TRUE(monitor.ready()) << "cannot watch the accessibility bus";
  HelperProcess fresh;
  const json s = snapshot_of(fresh, app_->window(), 1);
  ASSERT_EQ(s["type"], "semantic_snapshot") << s;
  EXPECT_GT(s["nodes"].size(), 5u);
  EXPECT_LT(monitor.calls(), 5) << "calls through the bus daemon";
}

// An application on a bus of the test's own, played by this process: the registry that lists
// it, its role, and the address it names as its own.
class FakeApplication {
 public:
  FakeApplication(const std::string& bus, const std::string& announced) : announced_(announced) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    registry_ = join(bus);
    app_ = join(bus);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    if (registry_ && app_ && node) {
      GVariant* owned = g_dbus_connection_call_sync(registry_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      static const GDBusInterfaceVTable vtable{&FakeApplication::answer, nullptr, nullptr, {}};
      for (GDBusConnection* c : {registry_, app_}) {
        for (int i = 0; node->interfaces[i]; ++i) {
          g_dbus_connection_register_object(c, "/org/a11y/atspi/accessible/root", node->interfaces[i], &vtable, this,
                                            nullptr, nullptr);
        }
      }
      ready_ = owned != nullptr;
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    serving_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~FakeApplication() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    serving_.join();
    for (GDBusConnection* c : {registry_, app_}) {
      if (c) g_object_unref(c);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeApplication(const FakeApplication&) = delete;
  FakeApplication& operator=(const FakeApplication&) = delete;

  bool ready() const { return ready_; }

 private:
  static constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
  </interface>
  <interface name="org.a11y.atspi.Application">
    <method name="GetApplicationBusAddress"><arg direction="out" type="s"/></method>
  </interface>
</node>)xml";

  static GDBusConnection* join(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  static void answer(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<FakeApplication*>(data);
    const std::string_view name = method;
    if (name == "GetChildren" && connection == self.registry_) {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
      g_variant_builder_add(&list, "(so)", g_dbus_connection_get_unique_name(self.app_),
                            "/org/a11y/atspi/accessible/root");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", &list));
    } else if (name == "GetRole" && connection == self.app_) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 75u));  // application
    } else if (name == "GetApplicationBusAddress" && connection == self.app_) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", self.announced_.c_str()));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  std::string announced_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection *registry_ = nullptr, *app_ = nullptr;
  std::thread serving_;
  bool ready_ = false;
};

// Only an application that a walk found small is asked for its own connection: this one, played
// by this process, after a walk that found a window of a dozen elements.
void known_small(helper::platform::x11::X11Accessibility& accessibility) {
  const auto application = accessibility.application(::getpid(), helper::platform::AxPatience::Brief);
  ASSERT_TRUE(application);
  const auto walk = application->hold_picture();
  ASSERT_TRUE(walk);
  walk->walked(12);
}

// An application may name any socket as its own: one that another process listens on (here the
// bus daemon's) is not joined, and the application is read over the bus as before.
TEST(AtspiPeer, ASocketAnotherProcessListensOnIsNotJoined) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
  test_support::TempDir dir;
  const std::string socket = (dir.path() / "bus").string();
  const std::string address = "unix:path=" + socket;
  int daemon =
      helper_test::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address}, env::child_environment());
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    FakeApplication fake(address, address);
    ASSERT_TRUE(fake.ready());
    env::ScopedVar bus("AT_SPI_BUS_ADDRESS", address);
    helper::platform::x11::Connection connection;
    helper::platform::X11Permissions permissions;
    helper::platform::x11::X11Accessibility accessibility(connection, permissions);
    known_small(accessibility);
    const auto application = accessibility.application(::getpid(), helper::platform::AxPatience::Brief);
    ASSERT_TRUE(application);
    const auto role = application->attribute("AXRole");
    ASSERT_TRUE(role) << "the application could not be read";
    EXPECT_EQ(helper::semantic_text(*role), "AXApplication");
  }
  helper_test::stop(daemon);
}

// An application may name a socket whose path never resolves (below a file system of its own that
// never answers): the request that would join it is answered within its limits, over the bus, and
// so is the next one while the first connect still waits.
TEST(AtspiPeer, APathThatNeverResolvesDoesNotHoldTheRequest) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
  VH_SKIP_UNLESS_ROOT();
  test_support::TempDir dir;
  std::optional<helper_test::SilentFuse> fuse(std::in_place, dir.path() / "fuse");
  ASSERT_TRUE(fuse->mounted()) << "cannot mount a FUSE file system: " << std::strerror(errno);
  const std::string socket = (dir.path() / "bus").string();
  const std::string address = "unix:path=" + socket;
  int daemon =
      helper_test::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address}, env::child_environment());
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    FakeApplication fake(address, "unix:path=" + (fuse->folder() / "socket").string());
    ASSERT_TRUE(fake.ready());
    env::ScopedVar bus("AT_SPI_BUS_ADDRESS", address);
    helper::platform::x11::Connection connection;
    helper::platform::X11Permissions permissions;
    helper::platform::x11::X11Accessibility accessibility(connection, permissions);
    known_small(accessibility);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> roles;
    std::thread requests([&] {
      for (int request = 0; request < 2; ++request) {
        std::string role = "(not read)";
        if (const auto application = accessibility.application(::getpid(), helper::platform::AxPatience::Brief)) {
          if (const auto read = application->attribute("AXRole"); read && *read) role = helper::semantic_text(*read);
        }
        std::lock_guard hold(lock);
        roles.push_back(role);
        changed.notify_all();
      }
    });
    {
      // A generous ceiling: the limit is 0.2 s a step, and without one the request waits for ever.
      std::unique_lock hold(lock);
      changed.wait_for(hold, std::chrono::seconds(10), [&] { return roles.size() == 2; });
      EXPECT_EQ(roles, (std::vector<std::string>{"AXApplication", "AXApplication"}));
    }
    fuse.reset();  // whatever still waits on the file system fails now
    requests.join();
  }
  helper_test::stop(daemon);
}

}  // namespace
