// The desktop shell with a real WebKit view on the test session's display: the embedded page, the
// bridge, the policy, navigation and the windows; and what the shell takes from a page host, shown
// with a small one of the test's own. Runs only inside scripts/test.
#include "app/platform/gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/shell/app_context.h"
#include "app/shell/app_pages.h"
#include "app/shell/bridge.h"
#include "app/shell/router.h"
#include "app/shell/tray.h"
#include "common/build_constants.h"
#include "common/files.h"
#include "common/json.h"
#include "common/tools.h"
#include "tests/app/platform_gtk/main_loop.h"
#include "tests/app/platform_gtk/quiet_pages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using platform_gtk_test::spin_until;

void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

// A shell with its main window loaded, hosting the pages of `pages()`.
class ShellTest : public test_support::TempHomeTest {
 protected:
  virtual platform::page_host::PageHost& pages() = 0;

  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The URL opener must not start a browser.
    opener_.emplace("xdg-open", "/bin/true");
    shell_ = std::make_unique<platform::shell::GtkShell>(nullptr, pages(),
                                                         platform::shell::GtkShell::Options{.ephemeral = true});
    shell_->create_main_window();
    ASSERT_TRUE(wait_loaded(platform::shell::kMainWindow));
  }

  void TearDown() override {
    tasks_.stop_and_wait();
    // Answers of finished tasks still queued for the main loop go before the shell does: they
    // use its windows. A slow build may need more than one pass of the loop for them.
    spin_until([] { return !g_main_context_pending(nullptr); }, 5s);
    shell_.reset();
    spin_for(50ms);
  }

  bool wait_loaded(std::string_view label) {
    return spin_until([&] {
      auto* view = shell_->web_view(label);
      return view != nullptr && !webkit_web_view_is_loading(view) &&
             run_js(label, "return typeof window.__vantor === 'object' && !!document.body;").value_or(json()) == true;
    });
  }

  // Runs an async function body in the page and answers its JSON result.
  std::optional<json> run_js(std::string_view label, const std::string& body) {
    struct Outcome {
      bool done = false;
      std::optional<json> value;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        shell_->web_view(label), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          out->done = true;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value == nullptr) return;
          char* text = jsc_value_to_json(value, 0);
          if (text != nullptr) {
            if (auto parsed = json_text::parse(text)) out->value = *parsed;
          } else if (jsc_value_is_undefined(value)) {
            out->value = json();
          }
          g_free(text);
          g_object_unref(value);
        },
        &outcome);
    spin_until([&] { return outcome.done; });
    return outcome.value;
  }

  // A command through the bridge, as the interface calls it.
  json invoke(std::string_view label, const std::string& command, const json& args = json::object()) {
    const std::string body = "try { return { ok: true, value: await window.__vantor.invoke(" + json(command).dump() +
                             ", " + args.dump() + ") }; } catch (e) { return { ok: false, error: e }; }";
    return run_js(label, body).value_or(json("no answer"));
  }

  tasks::TaskSet tasks_;
  std::optional<tools::ScopedOverride> opener_;
  std::unique_ptr<platform::shell::GtkShell> shell_;
};

// The shell with the application's own pages.
class GtkShellTest : public ShellTest {
 protected:
  platform::page_host::PageHost& pages() override { return pages_; }
  app_pages::AppPages pages_{app_context::create(), tasks_};
};

TEST_F(GtkShellTest, ThePageCallsCommandsThroughTheBridgeAndGetsAnswersOrMessages) {
  EXPECT_EQ(invoke(platform::shell::kMainWindow, "open_signup_ui"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(
      invoke(platform::shell::kMainWindow, "vm_adopt"),
      json({{"ok", false},
            {"error", "invalid args `name` for command `vm_adopt`: command vm_adopt missing required key name"}}));
  EXPECT_EQ(invoke(platform::shell::kMainWindow, "Host_status"),
            json({{"ok", false}, {"error", "Command Host_status not found"}}));
  // An async command answers from its task, through the main loop.
  const auto controls = invoke(platform::shell::kMainWindow, "host_controls");
  ASSERT_EQ(controls["ok"], true) << controls;
  EXPECT_EQ(controls["value"]["hostProfile"], "personal");
  // Bytes instead of an arguments object.
  EXPECT_EQ(
      run_js(platform::shell::kMainWindow,
             "try { await window.__vantor.invoke('vm_adopt', new Uint8Array([1, 2])); return 'answered'; }"
             " catch (e) { return e; }"),
      json("invalid args `name` for command `vm_adopt`: command vm_adopt expected a value for key name but the IPC "
           "call used a bytes payload"));
  EXPECT_EQ(run_js(platform::shell::kMainWindow, "return await window.__vantor.appVersion();"),
            json(build_constants::version()));
  // The bridge cannot be swapped by the page.
  EXPECT_EQ(run_js(platform::shell::kMainWindow,
                   "try { window.__vantor = {}; } catch (e) {} return typeof window.__vantor.invoke;"),
            json("function"));
}

TEST_F(GtkShellTest, EventsReachEveryListenerUntilItStops) {
  ASSERT_TRUE(run_js(platform::shell::kMainWindow,
                     "window.__got = []; window.__stop = await window.__vantor.listen('setup://log', "
                     "(e) => window.__got.push(e)); return true;"));
  nlohmann::ordered_json payload;
  payload["step"] = "daemon";
  payload["line"] = "uv sync \u2014 done";
  shell_->emit("setup://log", payload);
  shell_->emit("runtime-pack://changed", nullptr);
  spin_for(200ms);
  EXPECT_EQ(
      run_js(platform::shell::kMainWindow, "return window.__got;"),
      json::array({{{"event", "setup://log"}, {"payload", {{"step", "daemon"}, {"line", "uv sync \u2014 done"}}}}}));
  ASSERT_TRUE(run_js(platform::shell::kMainWindow, "window.__stop(); return true;"));
  shell_->emit("setup://log", payload);
  spin_for(200ms);
  EXPECT_EQ(run_js(platform::shell::kMainWindow, "return window.__got.length;"), json(1));
}

TEST_F(GtkShellTest, ThePolicyKeepsInjectedScriptFromRunningOrSendingAnythingOut) {
  const auto outcome = run_js(platform::shell::kMainWindow, R"JS(
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__inline = true;';
    document.body.appendChild(script);
    let fetched = 'sent';
    try { await fetch('http://127.0.0.1:9/leak?data=secret'); } catch (e) { fetched = 'blocked'; }
    await new Promise((r) => setTimeout(r, 100));
    return { inline: window.__inline === true, fetched, seen };
  )JS");
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["inline"], false);
  EXPECT_EQ((*outcome)["fetched"], "blocked");
  const auto seen = (*outcome)["seen"].dump();
  EXPECT_NE(seen.find("script-src"), std::string::npos) << seen;
  EXPECT_NE(seen.find("connect-src"), std::string::npos) << seen;
}

TEST_F(GtkShellTest, TheWindowsStayOnTheApplicationsOwnPages) {
  ASSERT_TRUE(run_js(platform::shell::kMainWindow, "location.href = 'https://example.invalid/'; return true;"));
  spin_for(300ms);
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view(platform::shell::kMainWindow)), "vantor://app/index.html");
  ASSERT_TRUE(run_js(platform::shell::kMainWindow, "window.open('https://example.invalid/'); return true;"));
  spin_for(200ms);
  EXPECT_EQ(shell_->window("example"), nullptr);
}

TEST_F(GtkShellTest, ShowingWaitsForThePageAndClosingQuitsWithoutATray) {
  GtkWidget* main = shell_->window(platform::shell::kMainWindow);
  EXPECT_FALSE(gtk_widget_get_visible(main));  // hidden until something shows it
  shell_->show_window(platform::shell::kMainWindow);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main); }));
  // Drawn as it shows; on a machine loaded past the settle limit the window shows in the page's
  // colour first (the presenting tests pin that on a fake clock) and the page moves in once drawn.
  EXPECT_TRUE(spin_until([&] { return shell_->page_drawn(platform::shell::kMainWindow); },
                         platform::shell::GtkShell::kBlankLimit + std::chrono::seconds(5)));
  ASSERT_TRUE(run_js(platform::shell::kMainWindow, "window.__kept = 'still here'; return true;"));
  // No status area shows a tray here: nothing could bring the window back, so closing it quits.
  EXPECT_FALSE(shell_->tray_shown());
  gtk_window_close(GTK_WINDOW(main));
  spin_for(100ms);
  EXPECT_FALSE(gtk_widget_get_visible(main));
  EXPECT_TRUE(shell_->exit_requested());
  EXPECT_EQ(shell_->exit_code(), 0);
  // The window and its page stay as they were (the process ends right after in the application).
  EXPECT_EQ(shell_->window(platform::shell::kMainWindow), main);
  shell_->show_window(platform::shell::kMainWindow);
  EXPECT_TRUE(gtk_widget_get_visible(main));
  EXPECT_EQ(run_js(platform::shell::kMainWindow, "return window.__kept;"), json("still here"));
}

// A key pressed in a window, as GTK hands it to the window; true when the window or its page took it.
bool press(GtkWidget* window, guint key, int state) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.keyval = key;
  event->key.state = static_cast<guint>(state);
  event->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gboolean handled = FALSE;
  g_signal_emit_by_name(window, "key-press-event", event, &handled);
  gdk_event_free(event);
  return handled != FALSE;
}

// Ctrl+W closes the window its key went to, Ctrl+Q quits; other keys and modifiers reach the page.
TEST_F(GtkShellTest, CtrlWClosesAndCtrlQQuits) {
  shell_->open_window(platform::shell::kApprenticeWindow, platform::shell::kApprenticePage);
  GtkWidget* copilot = nullptr;
  ASSERT_TRUE(spin_until([&] {
    copilot = shell_->window(platform::shell::kApprenticeWindow);
    return copilot != nullptr && gtk_widget_get_visible(copilot);
  }));
  press(copilot, GDK_KEY_q, GDK_SHIFT_MASK);
  press(copilot, GDK_KEY_w, GDK_CONTROL_MASK | GDK_MOD1_MASK);
  press(copilot, GDK_KEY_a, GDK_CONTROL_MASK);
  EXPECT_TRUE(gtk_widget_get_visible(copilot));
  EXPECT_FALSE(shell_->exit_requested());

  // Caps Lock on: the same keys.
  EXPECT_TRUE(press(copilot, GDK_KEY_W, GDK_CONTROL_MASK | GDK_LOCK_MASK));
  EXPECT_FALSE(gtk_widget_get_visible(copilot));
  EXPECT_FALSE(shell_->exit_requested());  // only the main window's close quits without a tray

  GtkWidget* main = shell_->window(platform::shell::kMainWindow);
  shell_->show_window(platform::shell::kMainWindow);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main); }));
  EXPECT_TRUE(press(main, GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_TRUE(shell_->exit_requested());
  EXPECT_EQ(shell_->exit_code(), 0);
  EXPECT_TRUE(gtk_widget_get_visible(main));  // quitting ends the loop; it closes nothing itself
}

TEST_F(GtkShellTest, TheCopilotWindowLoadsItsPageAndCallsLikeTheMainOne) {
  shell_->open_window(platform::shell::kApprenticeWindow, platform::shell::kApprenticePage);
  ASSERT_TRUE(wait_loaded(platform::shell::kApprenticeWindow));
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view(platform::shell::kApprenticeWindow)),
               "vantor://app/index.html?apprentice=1");
  EXPECT_EQ(invoke(platform::shell::kApprenticeWindow, "open_models_ui"), json({{"ok", true}, {"value", nullptr}}));
}

// Asks for the microphone, a camera, both, the location and notifications, and says what came of it.
constexpr const char* kAskForEverything = R"JS(
  const capture = async (constraints) => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia(constraints);
      stream.getTracks().forEach((track) => track.stop());
      return 'granted';
    } catch (e) { return e.name; }
  };
  const location = await new Promise((done) => navigator.geolocation.getCurrentPosition(
      () => done('granted'), (e) => done(e.code === e.PERMISSION_DENIED ? 'denied' : 'failed ' + e.code)));
  return {
    microphone: await capture({ audio: true }),
    camera: await capture({ video: true }),
    both: await capture({ audio: true, video: true }),
    location,
    notifications: await Notification.requestPermission(),
  };
)JS";

TEST_F(GtkShellTest, ThePagesGetTheMicrophoneAloneAndEveryOtherPermissionIsRefused) {
  // WebKit holds a hidden page's requests until it shows: the main window starts hidden.
  shell_->show_window(platform::shell::kMainWindow);
  shell_->open_window(platform::shell::kApprenticeWindow, platform::shell::kApprenticePage);
  ASSERT_TRUE(wait_loaded(platform::shell::kApprenticeWindow));
  const json expected = {{"microphone", "granted"},
                         {"camera", "NotAllowedError"},
                         {"both", "NotAllowedError"},
                         {"location", "denied"},
                         {"notifications", "denied"}};
  for (const auto label : {platform::shell::kMainWindow, platform::shell::kApprenticeWindow}) {
    // Stand-in capture devices: the test machine has no microphone or camera of its own.
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(shell_->web_view(label)), TRUE);
    EXPECT_EQ(run_js(label, kAskForEverything), expected) << label;
  }
}

TEST_F(GtkShellTest, AMessageDialogAnswersWithTheLabelPressed) {
  const auto find_dialog = []() -> GtkDialog* {
    GList* all = gtk_window_list_toplevels();
    GtkDialog* found = nullptr;
    for (GList* w = all; w != nullptr; w = w->next)
      if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_DIALOG(w->data);
    g_list_free(all);
    return found;
  };
  const struct {
    const char* buttons;
    gint response;
    const char* answer;
  } cases[] = {{"'YesNo'", 1, "No"},
               {"{ ok: 'Remove', cancel: 'Keep' }", 0, "Remove"},
               {"'YesNoCancel'", GTK_RESPONSE_DELETE_EVENT, "Cancel"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run_js(platform::shell::kMainWindow,
                       std::string("window.__answer = null; window.__vantor.message('Sure?', "
                                   "{ title: 'Vantor Host', kind: 'warning', buttons: ") +
                           c.buttons + " }).then((a) => { window.__answer = a; }); return true;"));
    GtkDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }));
    gtk_dialog_response(dialog, c.response);
    ASSERT_TRUE(spin_until([&] { return run_js(platform::shell::kMainWindow, "return window.__answer;") != json(); }));
    EXPECT_EQ(run_js(platform::shell::kMainWindow, "return window.__answer;"), json(c.answer)) << c.buttons;
  }
}

TEST_F(GtkShellTest, TheTrayMenuShowsTheWindowAsksForAnUpdateCheckAndQuits) {
  ASSERT_TRUE(tray::build_tray(*shell_));
  GtkWidget* menu = shell_->tray_menu();
  ASSERT_NE(menu, nullptr);
  std::vector<GtkWidget*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c != nullptr; c = c->next) items.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Open Vantor Host\u2026");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[1])), "Check for Updates\u2026");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[2])), "Quit Vantor Host");

  ASSERT_TRUE(run_js(platform::shell::kMainWindow,
                     "window.__checks = 0; await window.__vantor.listen('tray://check-update', "
                     "() => { window.__checks += 1; }); return true;"));
  gtk_menu_item_activate(GTK_MENU_ITEM(items[1]));
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(shell_->window(platform::shell::kMainWindow)); }));
  EXPECT_EQ(run_js(platform::shell::kMainWindow, "return window.__checks;"), json(1));
  EXPECT_FALSE(shell_->exit_requested());
  gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
  EXPECT_TRUE(shell_->exit_requested());
  EXPECT_EQ(shell_->exit_code(), 0);
}

// The application's own pages, with the command of every message their pages send kept in order.
class RecordingPages final : public platform::page_host::PageHost {
 public:
  explicit RecordingPages(platform::page_host::PageHost& pages) : pages_(pages) {}

  Result<platform::page_host::Asset> serve(std::string_view target) override { return pages_.serve(target); }
  std::optional<std::string> window_icon() override { return pages_.window_icon(); }
  platform::page_host::WindowLook window_look(std::string_view label) override { return pages_.window_look(label); }
  std::string product_name() override { return pages_.product_name(); }
  std::string channel() override { return pages_.channel(); }
  std::string page_script() override { return pages_.page_script(); }
  std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) override {
    return pages_.event_script(event, payload);
  }
  void handle_message(platform::shell::Shell& app, platform::page_host::Message message) override {
    if (auto parsed = bridge::parse_message(message.text)) {
      if (const auto* invoke = std::get_if<bridge::Invoke>(&*parsed)) commands_.push_back(invoke->command);
    }
    pages_.handle_message(app, std::move(message));
  }
  bool permission_granted(std::string_view window, std::string_view page,
                          platform::page_host::Permission asked) override {
    return pages_.permission_granted(window, page, asked);
  }
  void before_restart() override { pages_.before_restart(); }

  std::size_t sent(std::string_view command) const {
    return static_cast<std::size_t>(std::count(commands_.begin(), commands_.end(), command));
  }

 private:
  platform::page_host::PageHost& pages_;
  std::vector<std::string> commands_;
};

class GtkShellRecordingTest : public ShellTest {
 protected:
  platform::page_host::PageHost& pages() override { return recording_; }
  app_pages::AppPages pages_{app_context::create(), tasks_};
  RecordingPages recording_{pages_};
};

// Closing the main window only hides it. The page must learn that, so that its views rest while
// the owner's operations go on, and learn that it shows again, so that it reads at once.
TEST_F(GtkShellRecordingTest, ThePageSeesItsWindowHiddenWhenClosedAndReadsAgainWhenShown) {
  const auto main = platform::shell::kMainWindow;
  const auto visibility = [&] { return run_js(main, "return document.visibilityState;").value_or(json()); };
  shell_->show_window(main);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(shell_->window(main)); }));
  ASSERT_TRUE(spin_until([&] { return visibility() == "visible" && recording_.sent("list_vms") > 0; }));
  // What the page saw change, not each event: the event of the first showing may still be queued
  // behind the state it announces, and reach the listener after it is installed.
  ASSERT_TRUE(run_js(main,
                     "window.__seen = []; let last = document.visibilityState; "
                     "document.addEventListener('visibilitychange', () => { "
                     "if (document.visibilityState !== last) window.__seen.push(last = document.visibilityState); "
                     "}); return true;"));

  gtk_window_close(GTK_WINDOW(shell_->window(main)));
  ASSERT_TRUE(spin_until([&] { return visibility() == "hidden"; }));
  // Hidden, the views make no read: the list of Agent computers is read every 3 s while shown.
  const auto hidden_reads = recording_.sent("list_vms");
  spin_for(4000ms);
  EXPECT_EQ(recording_.sent("list_vms"), hidden_reads);

  shell_->show_window(main);
  ASSERT_TRUE(spin_until([&] { return visibility() == "visible"; }));
  EXPECT_TRUE(spin_until([&] { return recording_.sent("list_vms") > hidden_reads; }));
  EXPECT_EQ(run_js(main, "return window.__seen;"), json::array({"hidden", "visible"}));
}

// The application's own page on the scripted bridge of the interface's browser tests (its moving
// computer included): screens that only a moving back end reaches, drawn by the real web view.
class ScriptedPages final : public platform_gtk_test::QuietPages {
 public:
  explicit ScriptedPages(platform::page_host::PageHost& pages) : pages_(pages) {}
  // What the mock bridge is built with (`mock`) and the stored keys the page finds (`storage`).
  void configure(json config) { config_ = std::move(config); }

  Result<platform::page_host::Asset> serve(std::string_view target) override { return pages_.serve(target); }
  std::optional<std::string> window_icon() override { return pages_.window_icon(); }
  platform::page_host::WindowLook window_look(std::string_view label) override { return pages_.window_look(label); }
  std::string product_name() override { return pages_.product_name(); }
  std::string channel() override { return "scripted"; }
  std::string page_script() override {
    std::string script;
    for (const char* file : {"scenario.js", "mock-bridge.js"}) {
      const auto text = files::read_file(std::string(VH_SOURCE_DIR) + "/ui/browser/" + file);
      script += text ? *text : "";
      script += "\n";
    }
    // The mock writes every member of a reply that the back end's description names, as the back end
    // does: the page refuses a record without one.
    static const json table = json::parse(router::describe_table().dump());
    json mock = config_["mock"];
    for (const auto& row : table["commands"]) mock["shapes"][row["name"].get<std::string>()] = row["reply"];
    return script + "installVantorMock(" + mock.dump() + ");\nObject.entries(" + config_["storage"].dump() +
           ").forEach(([k, v]) => localStorage.setItem(k, v));";
  }

 private:
  platform::page_host::PageHost& pages_;
  json config_;
};

// What the window shows, as a PNG under <build>/test-artifacts for a person to look at; false when
// it drew nothing.
bool save_snapshot(WebKitWebView* view, const std::string& name) {
  struct Outcome {
    bool done = false;
    bool saved = false;
    std::string path;
  } outcome{.path = std::string(VH_BINARY_DIR) + "/test-artifacts/" + name + ".png"};
  std::error_code ignored;
  std::filesystem::create_directories(std::string(VH_BINARY_DIR) + "/test-artifacts", ignored);
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->done = true;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface == nullptr) return;
        out->saved = cairo_surface_write_to_png(surface, out->path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
      },
      &outcome);
  spin_until([&] { return outcome.done; });
  return outcome.saved;
}

class ScriptedScreensTest : public ShellTest {
 protected:
  platform::page_host::PageHost& pages() override { return scripted_; }
  // The bridge and stored keys of the test's screen, before its window is made.
  virtual json config() = 0;
  void SetUp() override {
    scripted_.configure(config());
    ShellTest::SetUp();
    shell_->show_window(platform::shell::kMainWindow);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(shell_->window(platform::shell::kMainWindow)); }));
  }

  // Waits until the page's text holds `text`, then saves the window in light and dark.
  void look(const std::string& text, const std::string& name) {
    const auto main = platform::shell::kMainWindow;
    const std::string has = "return document.body.innerText.includes(" + json(text).dump() + ");";
    ASSERT_TRUE(spin_until([&] { return run_js(main, has) == json(true); }))
        << text << "\nThe page shows: " << run_js(main, "return document.body.innerText;").value_or(json()).dump()
        << "\nIt reported: "
        << run_js(main, "return window.__vantorMock.calls.filter((c) => c.command === 'report_ui_signal');")
               .value_or(json())
               .dump();
    for (const std::string theme : {"light", "dark"}) {
      ASSERT_TRUE(run_js(main, "window.__vantorAppearance.setPreference('" + theme + "'); return true;"));
      spin_for(300ms);
      EXPECT_TRUE(save_snapshot(shell_->web_view(main), "webkit-" + name + "-" + theme)) << name;
    }
  }

  // A text the page sends to the mock bridge, as the browser tests' helpers do.
  void mock(const std::string& body) { ASSERT_TRUE(run_js(platform::shell::kMainWindow, body + " return true;")); }

  app_pages::AppPages app_pages_{app_context::create(), tasks_};
  ScriptedPages scripted_{app_pages_};
};

json linux_computer_waiting_for_its_image() {
  const json status = {{"baseUrl", "https://coordinator.invalid"},
                       {"signedIn", true},
                       {"email", "ada@example.com"},
                       {"role", "owner"},
                       {"providers", {{"google", true}, {"apple", false}, {"email", false}}},
                       {"daemonRunning", true},
                       {"serviceInstalled", true},
                       {"hostId", "host_7f3a"},
                       {"platform", "linux-amd64"},
                       {"vmBackend", "libvirt"},
                       {"vmProviderReady", false},
                       {"hostProfile", "personal"},
                       {"enrollment", "mine"},
                       {"ownership", "personal"},
                       {"companySetup", "none"},
                       {"computerName", "Studio"},
                       {"networkConfigured", true},
                       {"runtimePacks", json::array()}};
  const json preflight = {
      {"supported", true},
      {"platform", "linux"},
      {"arch", "x86_64"},
      {"profile", "personal"},
      {"checks",
       json::array({{{"id", "kvm"}, {"ok", true}, {"required", true}, {"detail", "Virtualization is available."}}})},
      {"blockers", json::array()},
      {"warnings", json::array()}};
  return {{"mock", {{"scenario", {{"status", status}, {"preflight", preflight}}}}},
          {"storage", {{"setupChoices", R"({"hostAgent":false,"pods":true})"}}}};
}

class LinuxOverlayLook : public ScriptedScreensTest {
  json config() override { return linux_computer_waiting_for_its_image(); }
};

// The Linux overlay's last step while the image is prepared, then ready after "Check again".
TEST_F(LinuxOverlayLook, TheLastStepWaitsForTheImageWithCheckAgain) {
  look("The Host service is still preparing the Linux image.", "linux-image-preparing");
  EXPECT_EQ(
      run_js(platform::shell::kMainWindow,
             "return Array.from(document.querySelectorAll('button')).some((b) => b.innerText === 'Check again');"),
      json(true));
  mock(
      "window.__vantorMock.scenario.state.status.vmProviderReady = true;"
      " Array.from(document.querySelectorAll('button')).find((b) => b.innerText === 'Check again').click();");
  look("Linux computers are ready.", "linux-image-ready");
}

class LinuxServiceStepLook : public ScriptedScreensTest {
  json config() override {
    auto config = linux_computer_waiting_for_its_image();
    config["mock"]["scenario"]["status"]["daemonRunning"] = false;
    config["mock"]["scenario"]["status"]["vmProviderReady"] = true;
    return config;
  }
};

// The Linux overlay's service step reads the status while it waits, with "Check again" beside it:
// once the package starts the service, the step moves on by itself, and the next step's heading
// takes the focus (in this engine, where focus is its own).
TEST_F(LinuxServiceStepLook, TheServiceStepMovesOnWhenThePackageStartsTheService) {
  const auto main = platform::shell::kMainWindow;
  look("The Host service is not reachable. Install or repair the Vantor Host package.", "linux-service-waiting");
  EXPECT_EQ(run_js(main,
                   "return Array.from(document.querySelectorAll('button')).some((b) => b.innerText === 'Check "
                   "again');"),
            json(true));
  mock("window.__vantorMock.scenario.state.status.daemonRunning = true;");
  look("Linux computers are ready.", "linux-service-started");
  const std::string focused = "return document.activeElement.innerText;";
  EXPECT_TRUE(spin_until([&] { return run_js(main, focused) == json("What should this computer do?"); }))
      << "focus rests on: " << run_js(main, focused).value_or(json()).dump();
}

class FailedStatusLook : public ScriptedScreensTest {
  json config() override {
    auto config = linux_computer_waiting_for_its_image();
    config["mock"]["scenario"]["status"]["platform"] = "macos-aarch64";
    config["mock"]["scenario"]["status"]["lumeReady"] = true;
    config["mock"]["scenario"]["environments"] = {{"profiles", json::array({{{"guest_profile", "ubuntu-26.04-arm64"},
                                                                             {"installed", true},
                                                                             {"qualified", true},
                                                                             {"release", "2026.04.1"},
                                                                             {"removable", false}}})}};
    config["storage"]["setupCompleted:host_7f3a"] = "1";
    return config;
  }
};

// A failed status read on the dashboard: what was shown stays, with the sentence that says so.
TEST_F(FailedStatusLook, TheDashboardKeepsItsStatusAndSaysTheReadFailed) {
  look("Use this computer as an Agent", "dashboard-before-failed-read");
  mock(
      "window.__vantorMock.setReply('host_status', { error: 'host daemon not reachable (connection refused)' });"
      " window.__vantorMock.emit('runtime-pack://changed', null);");
  look("Vantor Host couldn\u2019t read this computer\u2019s status.", "dashboard-failed-read");
  EXPECT_EQ(
      run_js(platform::shell::kMainWindow, "return document.body.innerText.includes('Use this computer as an Agent');"),
      json(true));
}

// A page host of the test's own: one page, a script that posts raw text on its channel, and
// replies from a thread of their own. It records what the shell asks of it.
class SmallPages final : public platform_gtk_test::QuietPages {
 public:
  Result<platform::page_host::Asset> serve(std::string_view target) override {
    std::lock_guard lock(mutex_);
    served_.emplace_back(target);
    if (target != "/index.html") return fail("no such file");
    return platform::page_host::Asset{"<!doctype html><body>small</body>", "text/html", "default-src 'self'"};
  }
  std::optional<std::string> window_icon() override {
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(picture, 0x336699ff);
    gchar* png = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(picture, &png, &size, "png", nullptr, nullptr);
    g_object_unref(picture);
    std::string bytes(png, size);
    g_free(png);
    return bytes;
  }
  platform::page_host::WindowLook window_look(std::string_view label) override {
    return {.title = "Small " + std::string(label), .width = 300 + static_cast<int>(label.size()), .height = 200};
  }
  std::string product_name() override { return "Small"; }
  std::string channel() override { return "small"; }
  std::string page_script() override {
    return "window.__vantor = { send: (text) => window.webkit.messageHandlers.small.postMessage(text) };";
  }
  void handle_message(platform::shell::Shell&, platform::page_host::Message message) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back({message.window, message.page, message.text});
    }
    if (message.text == "dialog") {
      message.show_dialog({.title = "Small", .text = "Sure?", .buttons = {"Yes", "No"}},
                          [reply = message.reply](std::string label) { reply("pressed " + label); });
      return;
    }
    std::thread([reply = std::move(message.reply), text = message.text] { reply("echo " + text); }).detach();
  }

  std::vector<std::string> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }
  std::vector<std::vector<std::string>> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> served_;
  std::vector<std::vector<std::string>> messages_;
};

class ShellWithSmallPagesTest : public ShellTest {
 protected:
  platform::page_host::PageHost& pages() override { return pages_; }
  SmallPages pages_;
};

TEST_F(ShellWithSmallPagesTest, WindowsAreMadeAsThePageHostDescribesThem) {
  shell_->open_window("second", "/index.html");
  ASSERT_TRUE(wait_loaded("second"));
  for (const std::string label : {"main", "second"}) {
    GtkWindow* window = GTK_WINDOW(shell_->window(label));
    EXPECT_EQ(gtk_window_get_title(window), "Small " + label);
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 300 + static_cast<int>(label.size()));
    EXPECT_EQ(height, 200);
    GdkPixbuf* icon = gtk_window_get_icon(window);
    ASSERT_NE(icon, nullptr) << label;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
  }
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view("second")), "vantor://app/index.html");
}

TEST_F(ShellWithSmallPagesTest, OnlyWhatThePageHostServesLoads) {
  const auto outcome = run_js(platform::shell::kMainWindow, R"JS(
    const status = async (url) => { try { return (await fetch(url)).status; } catch (e) { return 'failed'; } };
    return { page: await status('/index.html'), missing: await status('/missing.js') };
  )JS");
  EXPECT_EQ(outcome, json({{"page", 200}, {"missing", "failed"}}));
  const auto served = pages_.served();
  EXPECT_NE(std::find(served.begin(), served.end(), "/missing.js"), served.end());
}

TEST_F(ShellWithSmallPagesTest, AMessageNamesItsWindowAndPageAndRepliesFromAnyThreadSettleThePromise) {
  EXPECT_EQ(run_js(platform::shell::kMainWindow, "return await window.__vantor.send('ping');"), json("echo ping"));
  const std::vector<std::vector<std::string>> expected = {{"main", "vantor://app/index.html", "ping"}};
  EXPECT_EQ(pages_.messages(), expected);

  // A dialog the page host asks for answers with the label pressed.
  ASSERT_TRUE(run_js(platform::shell::kMainWindow,
                     "window.__answer = null; window.__vantor.send('dialog').then((a) => { window.__answer = a; });"
                     " return true;"));
  GtkDialog* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next)
      if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_DIALOG(w->data);
    g_list_free(all);
    return dialog != nullptr;
  }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Small");
  gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(spin_until([&] { return run_js(platform::shell::kMainWindow, "return window.__answer;") != json(); }));
  EXPECT_EQ(run_js(platform::shell::kMainWindow, "return window.__answer;"), json("pressed No"));
}

// A dialog another program destroys (a client's XDestroyWindow, which the shell answers by
// destroying the dialog's widget) answers as one closed without a button, and the window it was
// asked over stays.
TEST_F(ShellWithSmallPagesTest, ADialogDestroyedByAnotherProgramIsClosedWithoutAButton) {
  GtkWidget* main = shell_->window(platform::shell::kMainWindow);
  shell_->show_window(platform::shell::kMainWindow);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(main); }));
  ASSERT_TRUE(run_js(platform::shell::kMainWindow,
                     "window.__answer = null; window.__vantor.send('dialog').then((a) => { window.__answer = a; });"
                     " return true;"));
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next)
      if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
    g_list_free(all);
    return dialog != nullptr;
  }));
  // What the shell does with a window of its own that another program destroyed.
  gtk_widget_destroy(dialog);
  ASSERT_TRUE(
      spin_until([&] { return run_js(platform::shell::kMainWindow, "return window.__answer;") != json(); }, 10s))
      << "the page was never answered";
  EXPECT_EQ(run_js(platform::shell::kMainWindow, "return window.__answer;"), json("pressed No"));
  spin_for(200ms);
  EXPECT_EQ(shell_->window(platform::shell::kMainWindow), main) << "the window went with its dialog";
  EXPECT_TRUE(gtk_widget_get_mapped(main));
  EXPECT_FALSE(shell_->exit_requested());
}

// A page that asks once, as soon as its document is there, and shows the answer: its first screen
// is drawn once the answer is in. The answers wait until the test gives them. Meanwhile it says
// "waiting", or (/empty.html) shows nothing at all.
class AskingPages final : public platform_gtk_test::QuietPages {
 public:
  Result<platform::page_host::Asset> serve(std::string_view path) override {
    return platform::page_host::Asset{
        "<!doctype html><head><meta name=\"theme-color\" content=\"#1a2b3c\"></head><body>" +
            std::string(path == "/empty.html" ? "" : "waiting") + "</body>",
        "text/html", "default-src 'self'"};
  }
  platform::page_host::WindowLook window_look(std::string_view) override {
    return {.title = "Asking", .width = 300, .height = 200};
  }
  std::string product_name() override { return "Asking"; }
  std::string channel() override { return "asking"; }
  std::string page_script() override {
    return "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.asking"
           ".postMessage('first screen?').then((answer) => { document.body.textContent = answer; }));";
  }
  void handle_message(platform::shell::Shell&, platform::page_host::Message message) override {
    held_.push_back(std::move(message.reply));
  }

  std::size_t asked() const { return asked_ + held_.size(); }
  void answer_all(const std::string& text) {
    for (auto& reply : held_) reply(text);
    asked_ += held_.size();
    held_.clear();
  }

 private:
  std::vector<std::function<void(std::string)>> held_;
  std::size_t asked_ = 0;
};

TEST(GtkShellPresenting, AWindowShowsOnceItsPageHasDrawnOrWhenTheWaitRunsOut) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  clocks::FakeClock clock(false);
  clocks::ScopedClock scoped(clock);
  AskingPages pages;
  {
    platform::shell::GtkShell shell(nullptr, pages, platform::shell::GtkShell::Options{.ephemeral = true});
    shell.create_main_window();
    GtkWidget* main = shell.window(platform::shell::kMainWindow);
    // Asked to show before the page has even loaded: it waits, while the page waits for its answer.
    shell.show_window(platform::shell::kMainWindow);
    ASSERT_TRUE(spin_until([&] { return pages.asked() == 1; }));
    // The view gets the page's colour underneath from the shell's look into the page: no white
    // before the first paint. That look has then seen the page and still kept the window back.
    const auto background = [&] {
      GdkRGBA rgba{};
      webkit_web_view_get_background_color(shell.web_view(platform::shell::kMainWindow), &rgba);
      gchar* text = gdk_rgba_to_string(&rgba);
      std::string colour(text);
      g_free(text);
      return colour;
    };
    EXPECT_TRUE(spin_until([&] { return background() == "rgb(26,43,60)"; })) << background();
    EXPECT_FALSE(gtk_widget_get_visible(main));
    EXPECT_FALSE(shell.page_drawn(platform::shell::kMainWindow));

    pages.answer_all("first screen");
    clock.advance(platform::shell::GtkShell::kPageSettled);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main); }));
    EXPECT_TRUE(shell.page_drawn(platform::shell::kMainWindow));
    // The page was drawn offscreen and moved into the window as it showed.
    const auto view_in = [&](const char* label) {
      return gtk_widget_get_parent(GTK_WIDGET(shell.web_view(label))) == shell.window(label);
    };
    EXPECT_TRUE(view_in("main"));
    // Once drawn, a window shows at once.
    gtk_widget_hide(main);
    shell.show_window(platform::shell::kMainWindow);
    EXPECT_TRUE(gtk_widget_get_visible(main));

    // A page that never gets its answer still shows once the wait runs out after it loaded: with
    // the screen it painted meanwhile, never blank.
    shell.open_window("second", "/index.html");
    ASSERT_TRUE(spin_until([&] {
      auto* view = shell.web_view("second");
      return pages.asked() == 2 && view != nullptr && !webkit_web_view_is_loading(view);
    }));
    spin_for(400ms);
    GtkWidget* second = shell.window("second");
    EXPECT_FALSE(gtk_widget_get_visible(second));
    clock.advance(platform::shell::GtkShell::kSettleLimit);
    EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(second); }));
    EXPECT_TRUE(view_in("second"));
    pages.answer_all("late");

    // One that has painted nothing is waited for while it might still paint; once it has made no
    // progress for kLoadLimit, its window shows in the page's colour alone, and the page moves in
    // as it is kBlankLimit later.
    shell.open_window("third", "/empty.html");
    ASSERT_TRUE(spin_until([&] {
      auto* view = shell.web_view("third");
      return pages.asked() == 3 && view != nullptr && !webkit_web_view_is_loading(view);
    }));
    clock.advance(platform::shell::GtkShell::kSettleLimit);
    spin_for(400ms);
    EXPECT_FALSE(gtk_widget_get_visible(shell.window("third")));
    clock.advance(platform::shell::GtkShell::kLoadLimit);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(shell.window("third")); }));
    EXPECT_FALSE(view_in("third"));
    clock.advance(platform::shell::GtkShell::kBlankLimit - 1ms);
    spin_for(200ms);
    EXPECT_FALSE(view_in("third"));
    clock.advance(1ms);
    EXPECT_TRUE(spin_until([&] { return view_in("third"); }));
    pages.answer_all("late");
    spin_for(50ms);
  }
  spin_for(50ms);
}

// An in-place restart replaces the program within the same process: the web content processes
// of the old program must not be left as children that the new one never reaps. The stand-in
// for the new program exits with the number of children it inherited.
TEST(GtkShellRestart, TheNewProgramInheritsNoChildren) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  test_support::TempDir dir;
  const auto counter = dir.path() / "count-children";
  test_support::write_text(counter,
                           "#!/bin/sh\n"
                           "n=0\n"
                           "for f in /proc/[0-9]*/stat; do\n"
                           "  read -r pid comm state ppid rest 2>/dev/null <\"$f\" || continue\n"
                           "  [ \"$ppid\" = \"$$\" ] && n=$((n + 1))\n"
                           "done\n"
                           "exit $n\n");
  std::filesystem::permissions(counter, std::filesystem::perms(0755));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!gtk_init_check(nullptr, nullptr)) ::_exit(100);
    tasks::TaskSet tasks;
    app_pages::AppPages pages(app_context::create(), tasks);
    platform::shell::GtkShell app(nullptr, pages, platform::shell::GtkShell::Options{.ephemeral = true});
    app.create_main_window();
    const bool loaded = spin_until([&] {
      auto* view = app.web_view(platform::shell::kMainWindow);
      return view != nullptr && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
    });
    if (!loaded) ::_exit(101);
    (void)app.restart(counter);
    ::_exit(102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "children the new program inherited (100 and up: the test's own failure)";
}

}  // namespace
