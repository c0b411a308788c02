// The real program's page while the back end moves under it, read and used as a screen reader
// and a keyboard do: a computer seen set up keeps its dashboard through a host-service blip, shown
// or hidden, and comes back by itself; a failed repair of its settings stays in view; focus that
// loses its place lands beside it, never on the page's body.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

// Stores `key` = `value` in the page's local storage as WebKit keeps it (an SQLite table of
// UTF-16 texts in the program's data folder), as a page that wrote it on an earlier start left it.
void store_page_item(const std::filesystem::path& home, const std::string& key, const std::string& value) {
  const auto folder = home / ".local/share/quorl-host-app/localstorage";
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "vantor_app_0.localstorage").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, "
                         "value BLOB NOT NULL ON CONFLICT FAIL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?, ?)", -1, &insert, nullptr), SQLITE_OK);
  std::u16string wide(value.begin(), value.end());  // ASCII values only
  sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert, 2, wide.data(), static_cast<int>(wide.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// How a wait for one screen ended.
enum class Waited { reached, other_screen, timed_out };

void PrintTo(Waited waited, std::ostream* out) {
  *out << (waited == Waited::reached ? "reached" : waited == Waited::other_screen ? "other screen" : "timed out");
}

// Waits up to a minute until the page shows what `reached` looks for, ending early when it shows
// what `other` looks for.
Waited wait_for_screen(pid_t pid, const std::function<bool(const Words&)>& reached,
                       const std::function<bool(const Words&)>& other) {
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    const Words words(pid);
    if (other(words)) return Waited::other_screen;
    if (reached(words)) return Waited::reached;
    std::this_thread::sleep_for(100ms);
  }
  return Waited::timed_out;
}

// An enrolled, signed-in computer the page saw set up (its setupCompleted mark is stored) whose
// host service answers its health check with 500 while the status is read: the window keeps the
// dashboard, says the service is not running, and comes back to the normal dashboard by itself
// once the service recovers, whether the window shows meanwhile or is hidden and shown again.
// Never the first-run setup, which would stay until the owner put it aside.
class ServiceBlipTest : public SignedInTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceBlipTest, KeepsTheDashboardAndComesBackWhenTheServiceDoes) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const bool hidden_meanwhile = GetParam();
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(
      set_up_signed_in(service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true})"));
  ASSERT_NO_FATAL_FAILURE(store_page_item(home(), "setupCompleted:host_abc", "1"));
  service.on("GET", "/healthz", fakes::HostServiceReply::json(500, R"({"error":"starting"})"));

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  const auto setup_shows = [](const Words& page) {
    return page.has("Set up Vantor Host") || page.has("What should this Mac do?");
  };
  const std::string down = "Agents can't be managed until the Host service is back.";
  EXPECT_EQ(wait_for_screen(
                app.pid(),
                [&](const Words& page) {
                  return page.has("Mac Host service not running") && page.has(down) &&
                         page.has("Advanced \u00b7 private network");
                },
                setup_shows),
            Waited::reached)
      << "the dashboard does not say the service is down (other screen: the setup took over)";
  app.save(std::string("service-blip-down-") + (hidden_meanwhile ? "hidden" : "shown"));

  if (hidden_meanwhile) {
    ASSERT_TRUE(app.hide());
  }
  service.on("GET", "/healthz", fakes::HostServiceReply::json(200, R"({"ok":true})"));
  if (hidden_meanwhile) {
    ASSERT_TRUE(app.show());
  }
  EXPECT_EQ(wait_for_screen(
                app.pid(),
                [&](const Words& page) {
                  return page.has("Mac Host service running; 0 Agents here.") && !page.has(down) &&
                         page.has("Advanced \u00b7 private network");
                },
                setup_shows),
            Waited::reached)
      << "the dashboard did not come back with the service (other screen: the setup took over)";
  app.save(std::string("service-blip-back-") + (hidden_meanwhile ? "hidden" : "shown"));
}

INSTANTIATE_TEST_SUITE_P(Recovering, ServiceBlipTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "HiddenMeanwhile" : "Shown"); });

// Keyboard use of the Advanced sheet: a Discard pressed with Return runs (its button is disabled
// meanwhile) and takes its row away; focus goes to the next row, not to the page's body, and
// the next Return acts on nothing. A press on the backdrop closes the sheet and gives focus back
// to the row that opened it.
class SheetFocusTest : public SignedInTest {};

TEST_F(SheetFocusTest, FocusStaysBesideARowItsOwnButtonRemovedAndReturnsFromTheBackdrop) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(set_up_signed_in(
      service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true,"apprenticeMode":"always"})"));
  std::mutex mutex;
  std::vector<std::string> lessons{"Invoices", "Receipts", "Payroll"};
  service.respond_with([&](const fakes::HostServiceRequest& request) -> std::optional<fakes::HostServiceReply> {
    std::lock_guard lock(mutex);
    if (request.method == "GET" && request.path == "/apprentice/lessons")
      return fakes::HostServiceReply::json(200, lesson_list(lessons));
    const std::string prefix = "/apprentice/lessons/", suffix = "/discard";
    if (request.method == "POST" && request.path.starts_with(prefix) && request.path.ends_with(suffix)) {
      std::erase(lessons, request.path.substr(prefix.size(), request.path.size() - prefix.size() - suffix.size()));
      // The Agent takes a moment: the button stays disabled while it runs.
      return fakes::HostServiceReply::json(200, R"({"ok":true})").after(500ms);
    }
    return std::nullopt;
  });

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  const std::string advanced_row = "Advanced \u00b7 private network, workspace data, uninstall Open";
  ASSERT_TRUE(grab(app.pid(), advanced_row)) << "the dashboard's Advanced row never took the focus";
  app.key(XK_Return);
  ASSERT_TRUE(grab(app.pid(), "Discard Receipts")) << "the Advanced sheet does not list Receipts";
  app.key(XK_Return);
  for (int i = 0; i < 300 && app.shows("Discard Receipts"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(app.shows("Discard Receipts")) << "Receipts was not discarded";
  auto focus = wait_focus(app.pid(), [](const Focus& f) { return f.name != "Discard Receipts"; });
  ASSERT_TRUE(focus) << "focus went to the page's body when the row left";
  EXPECT_EQ(focus->role, "list item") << describe(focus);
  EXPECT_NE(focus->text.find("Payroll"), std::string::npos) << describe(focus);
  app.key(XK_Return);
  app.save("sheet-focus-after-discard");

  // The backdrop lies above the sheet, which rises from the window's bottom.
  app.click(10, 10);
  for (int i = 0; i < 300 && app.shows("Recordings on this computer"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(app.shows("Recordings on this computer")) << "a press on the backdrop did not close the sheet";
  focus = wait_focus(app.pid(), [&](const Focus& f) { return f.name == advanced_row; });
  EXPECT_TRUE(focus && focus->name == advanced_row) << "focus after the backdrop closed the sheet: " << describe(focus);
  // The Return typed beside the removed row acted on nothing.
  for (const auto& request : service.requests())
    EXPECT_NE(request.path, "/apprentice/lessons/Payroll/discard") << "a Return discarded Payroll";
}

// A signed-in Mac whose settings file was cut short: "Set up this Mac again" sets the file aside and
// fails (the coordinator cannot be reached from the test session). The failure, which names where
// the file went, stays on the dashboard once the refused-settings card is gone, and the first-run
// setup does not take the Mac for a new one while it shows.
class SettingsRepairTest : public SignedInTest {};

TEST_F(SettingsRepairTest, AFailedRepairStaysInViewAndTheSetupWaitsForIt) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(
      set_up_signed_in(service, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true})"));
  const auto settings = home() / ".quorl" / "host_daemon.json";
  test_support::write_text(settings, R"({"host_id":"host_abc","api_k)");

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  const auto setup_shows = [](const Words& page) {
    return page.has("What should this Mac do?") || page.has("Set up Vantor Host");
  };
  ASSERT_EQ(wait_for_screen(
                app.pid(), [](const Words& page) { return page.has("Host settings can\u2019t be read"); }, setup_shows),
            Waited::reached);
  ASSERT_TRUE(program_presses(app.pid(), "Set up this Mac again"));
  const std::string kept =
      "the refused host settings file was kept aside unchanged as " + settings.string() + ".refused-";
  EXPECT_EQ(wait_for_screen(
                app.pid(),
                [&](const Words& page) {
                  return page.has("Setting up this Mac again didn\u2019t finish") && page.has(kept) &&
                         !page.has("Host settings can\u2019t be read");
                },
                setup_shows),
            Waited::reached)
      << "the failed repair is not in view (other screen: the setup took over)";
  // Longer than the page's reads take to notice the missing host id and latch the setup.
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    const Words page(app.pid());
    ASSERT_FALSE(setup_shows(page)) << "the setup took over from the failed repair";
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(app.shows("Setting up this Mac again didn\u2019t finish"));
  app.save("settings-repair-failed");
}

// Signing in from the first-run setup by keyboard: "Continue with Google" (pressed with Return)
// waits for the browser, and Cancel (pressed with Return) ends the wait; the step's card starts
// again with focus on its heading, where Tab goes on to the providers, not on the page's body.
TEST_F(DesktopProgramTest, AKeyboardSignInCancelledLeavesTheStepsHeadingFocused) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  service.on("GET", "/controls", fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));
  // A browser that takes the page and keeps the owner there.
  const auto bin = home() / "bin";
  test_support::write_text(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  auto changes = environment();
  changes.emplace_back("PATH", bin.string() + ":" + env::var("PATH").value_or("/usr/bin:/bin"));

  ShownProgram app(changes, home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_shows(app.pid(), "Give your Agents a home"));
  ASSERT_TRUE(program_presses(app.pid(), "Set up this Mac"));
  ASSERT_TRUE(wait_shows(app.pid(), "What should this Mac do?"));
  ASSERT_TRUE(program_presses(app.pid(), "Continue"));
  ASSERT_TRUE(wait_shows(app.pid(), "First, connect your account"));

  // Other tests' windows share the display and can take the keyboard's focus for a moment: a
  // Return that went to one of them is pressed again (the button is disabled once it acts).
  bool waiting = false;
  for (int attempt = 0; attempt < 3 && !waiting; ++attempt) {
    ASSERT_TRUE(grab(app.pid(), "Continue with Google"));
    app.key(XK_Return);
    for (int i = 0; i < 100 && !waiting; ++i) {
      waiting = program_shows(app.pid(), "Finish signing in in your browser\u2026");
      if (!waiting) std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(waiting) << "the sign-in never waited";
  ASSERT_TRUE(grab(app.pid(), "Cancel"));
  app.key(XK_Return);
  const auto focus = wait_focus(
      app.pid(), [](const Focus& f) { return f.role == "heading" && f.text == "First, connect your account"; });
  EXPECT_TRUE(focus && focus->role == "heading" && focus->text == "First, connect your account")
      << "focus after Cancel: " << describe(focus);
  EXPECT_FALSE(app.shows("Sign-in didn\u2019t finish.")) << "Cancel was taken for a failure";
  app.save("sign-in-cancelled-focus");
}

}  // namespace
