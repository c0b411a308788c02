// The real program's tray on a desktop whose status area goes away and comes back (a panel that
// crashes or restarts, an XEmbed tray or a StatusNotifier host): the owner is never left with a
// program that runs with neither window nor icon, and a status area that comes back shows the
// icon again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "common/process.h"
#include "tests/fakes/host_service.h"
#include "tests/fakes/status_notifier_watcher.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

// Brings in Xlib: after every other header of the project.
#include "tests/app/shell_gtk/desktop_program.h"
#include "tests/app/shell_gtk/managed_desktop.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop_program;

// A session bus of the test's own: the stand-in StatusNotifier host owns its one watcher name
// there without meeting another test's, and the program's tray registers with it alone. It starts
// no services on demand (no keyring, no accessibility bus): nothing outside the test's folder.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder) : address_("unix:path=" + (folder / "bus").string()) {
    test_support::write_text(folder / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" + address_ + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    auto daemon = process::start(
        {"/usr/bin/dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork", "--nopidfile"},
        {.env = {"PATH=/usr/bin:/bin", "HOME=" + folder.string()}});
    if (!daemon) return;
    daemon_.emplace(std::move(*daemon));
    for (int i = 0; i < 200 && !std::filesystem::exists(folder / "bus"); ++i) std::this_thread::sleep_for(50ms);
  }
  bool up() const { return daemon_.has_value(); }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::optional<process::Child> daemon_;
};

// The kind of status area: an XEmbed tray, or a StatusNotifier host.
struct Kind {
  bool xembed;
  friend void PrintTo(const Kind& kind, std::ostream* out) {
    *out << (kind.xembed ? "an XEmbed tray" : "a StatusNotifier host");
  }
};

// The desktop's status area of one kind, started and stopped as a panel is.

class StatusArea {
 public:
  StatusArea(Kind kind, std::string bus) : kind_(kind), bus_(std::move(bus)) {}
  void start() {
    if (kind_.xembed) {
      tray_.emplace();
    } else {
      watcher_.emplace(bus_);
    }
  }
  // As a panel that ends: its tray window and selection go, or its name leaves the bus.
  void stop() {
    tray_.reset();
    watcher_.reset();
  }
  // Whether the program's icon came to it (waited for up to a minute).
  bool took_icon() {
    if (tray_) return tray_->wait_docked();
    return watcher_ && watcher_->ready() && watcher_->wait_for_items(1, 60s);
  }

 private:
  Kind kind_;
  std::string bus_;
  std::optional<XEmbedTray> tray_;
  std::optional<fakes::StatusNotifierWatcher> watcher_;
};

// What the owner is left with.
enum class Left { window, ended, hidden };

const char* told(Left left) {
  return left == Left::window ? "its window" : left == Left::ended ? "an ended program" : "nothing in sight";
}

class TrayLossTest : public DesktopProgramTest, public ::testing::WithParamInterface<Kind> {
 protected:
  // Starts the program, on a bus of the test's own, with a status area of this test's kind that
  // has taken its icon; `set_up` computers count as set up completely.
  void start(bool set_up) {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    display_ = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    if (set_up) set_up_completely(home(), service_);
    bus_.emplace(home());
    ASSERT_TRUE(bus_->up());
    area_.emplace(GetParam(), bus_->address());
    area_->start();
    auto changes = environment();
    changes.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    app_.emplace(changes, home() / "program-errors.txt");
    ASSERT_TRUE(area_->took_icon()) << "the tray icon never came to the status area";
  }
  // Waits up to `limit` for the window to show or the program to end.
  Left wait_left(std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit;;) {
      if (find_window(display_, app_->pid())) return Left::window;
      if (app_->exit_status(0s)) return Left::ended;
      if (std::chrono::steady_clock::now() > end) return Left::hidden;
      std::this_thread::sleep_for(50ms);
    }
  }
  bool wait_hidden() {
    for (int i = 0; i < 300 && find_window(display_, app_->pid()); ++i) std::this_thread::sleep_for(50ms);
    return !find_window(display_, app_->pid());
  }
  bool no_critical() const { return app_->errors().find("CRITICAL") == std::string::npos; }

  fakes::FakeHostService service_;
  Display* display_ = nullptr;
  // Dropped in reverse: the program first, then the status area, then the bus.
  std::optional<PrivateBus> bus_;
  std::optional<StatusArea> area_;
  std::optional<Program> app_;
};

// How long the owner may wait, once the status area went, for the window (or the end): the few
// seconds a status area gets to come back, then the page's first screen.
constexpr auto kLeftWithin = 20s;

// The window was closed to the tray; then the status area goes: the window comes back. A status
// area that starts again takes the icon, and the window closes to it once more.
TEST_P(TrayLossTest, AHiddenWindowShowsWhenTheStatusAreaGoesAndItsIconReturnsWithIt) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  if (IsSkipped()) return;
  // Nothing is set up: the launch check shows the window; the owner closes it to the tray.
  auto window = wait_for_window(display_, app_->pid());
  ASSERT_TRUE(window) << "the launch check never showed the window";
  // A second launch is answered on the program's main loop, after what the status area told it.
  EXPECT_EQ(app_->launch_again(), 0);
  ask_to_close(display_, *window);
  ASSERT_TRUE(wait_hidden()) << "closing did not hide the window";
  EXPECT_EQ(app_->exit_status(0s), std::nullopt) << "closing to a shown tray ended the program";

  area_->stop();
  const Left left = wait_left(kLeftWithin);
  ASSERT_EQ(left, Left::window) << "with the status area gone, the owner was left with " << told(left) << ": "
                                << app_->errors();

  area_->start();
  ASSERT_TRUE(area_->took_icon()) << "the icon did not come back to the status area";
  EXPECT_EQ(app_->launch_again(), 0);
  window = find_window(display_, app_->pid());
  ASSERT_TRUE(window);
  ask_to_close(display_, *window);
  ASSERT_TRUE(wait_hidden()) << "closing did not hide the window";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app_->exit_status(0s), std::nullopt) << "closing to the returned tray ended the program";
  EXPECT_FALSE(find_window(display_, app_->pid())) << "the window showed again with the tray there";
  EXPECT_TRUE(no_critical()) << app_->errors();
}

// The status area goes while the window shows, and the owner closes it: with no tray to close to,
// the close ends the program, or (when it came before the program heard of the loss) the window
// comes back. Either way the owner is not left with a program out of sight.
TEST_P(TrayLossTest, ClosingTheWindowAfterTheStatusAreaWentNeverLeavesTheProgramOutOfSight) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  if (IsSkipped()) return;
  const auto window = wait_for_window(display_, app_->pid());
  ASSERT_TRUE(window) << "the launch check never showed the window";

  area_->stop();
  ask_to_close(display_, *window);
  for (int i = 0; i < 300 && find_window(display_, app_->pid()) && !app_->exit_status(0s); ++i)
    std::this_thread::sleep_for(50ms);
  const Left left = wait_left(kLeftWithin);
  ASSERT_NE(left, Left::hidden) << "the window closed and the program runs on with no tray: " << app_->errors();
  if (left == Left::ended) {
    EXPECT_EQ(app_->exit_status(0s), 0);
  }
  EXPECT_TRUE(no_critical()) << app_->errors();
}

// A computer set up completely starts with its window hidden, the tray its only way in; when the
// status area goes, the window shows for the first time.
TEST_P(TrayLossTest, AWindowNeverShownShowsWhenTheStatusAreaGoes) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  if (IsSkipped()) return;
  // The launch check's last question, then its wait for a status area (which shows one): the
  // window stays hidden.
  const auto asked_for_vms = [&] {
    for (const auto& request : service_.requests())
      if (request.path == "/vms") return true;
    return false;
  };
  for (int i = 0; i < 600 && !asked_for_vms(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(asked_for_vms()) << "the launch check never ran";
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(find_window(display_, app_->pid())) << "the window showed although setup is complete and a tray shows";

  area_->stop();
  const Left left = wait_left(kLeftWithin);
  EXPECT_EQ(left, Left::window) << "with the status area gone, the owner was left with " << told(left) << ": "
                                << app_->errors();
  EXPECT_TRUE(no_critical()) << app_->errors();
}

// A desktop with a window manager, where the owner works in another program while the panel that
// holds the status area restarts, starts late at login, or loses its host: a status area back
// within a few seconds changes nothing the owner sees; one that stays away shows the window,
// without taking the focus from the owner's program.
class PanelTest : public DesktopProgramTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // A computer set up completely: nothing but a missing tray shows its window.
    set_up_completely(home(), service_);
    bus_.emplace(home());
    ASSERT_TRUE(bus_->up());
    desktop_.emplace(false);
  }
  // The status area of the test's kind; a StatusNotifier watcher with or without a host.
  void start_area(bool host = true) {
    if (GetParam().xembed) {
      desktop_->start_tray();
    } else {
      watcher_.emplace(bus_->address(), "", host);
    }
  }
  void stop_area() {
    desktop_->stop_tray();
    watcher_.reset();
  }
  bool area_took_icon() {
    if (GetParam().xembed) return desktop_->tray_docked();
    return watcher_ && watcher_->ready() && watcher_->wait_for_items(1, 60s);
  }
  void start_program() {
    auto changes = desktop_->environment(environment());
    changes.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    app_.emplace(changes, home() / "program-errors.txt");
  }
  // The launch check has asked its last question (and found setup complete).
  bool launch_checked() {
    const auto asked = [&] {
      for (const auto& request : service_.requests())
        if (request.path == "/vms") return true;
      return false;
    };
    for (int i = 0; i < 600 && !asked(); ++i) std::this_thread::sleep_for(100ms);
    return asked();
  }
  std::optional<::Window> window() { return find_window(desktop_->display(), app_->pid()); }
  // Whether the window stays off screen for `time`.
  bool stays_hidden(std::chrono::seconds time) {
    for (const auto end = std::chrono::steady_clock::now() + time; std::chrono::steady_clock::now() < end;) {
      if (window()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // How long until the window shows, up to a minute.
  std::optional<std::chrono::milliseconds> time_to_show() {
    const auto start = std::chrono::steady_clock::now();
    if (!wait_for_window(desktop_->display(), app_->pid())) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // Whether the focus is in one of the program's windows (GTK gives it to a window of its own
  // inside the top-level one).
  bool program_has_focus() {
    Display* display = desktop_->display();
    for (::Window at = desktop_->focus(); at != 0 && at != DefaultRootWindow(display);) {
      if (const auto owner = owner_of(display, at)) return *owner == app_->pid();
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, at, &root, &parent, &children, &count)) return false;
      if (children != nullptr) XFree(children);
      at = parent;
    }
    return false;
  }

  fakes::FakeHostService service_;
  // Dropped in reverse: the program first, then the status areas, the desktop and the bus.
  std::optional<PrivateBus> bus_;
  std::optional<ManagedDesktop> desktop_;
  std::optional<fakes::StatusNotifierWatcher> watcher_;
  std::optional<Program> app_;
};

// The few seconds a status area gets, as the owner sees them: a panel back in less shows nothing,
// one away for longer shows the window. (The shell waits five.)
constexpr auto kBackWithin = 3s;
constexpr auto kShownAfter = 4s;

TEST_P(PanelTest, APanelThatRestartsWithinAFewSecondsNeitherShowsTheWindowNorTakesTheFocus) {
  start_area();
  start_program();
  ASSERT_TRUE(area_took_icon()) << "the tray icon never came to the status area";
  ASSERT_TRUE(launch_checked()) << "the launch check never ran";
  ASSERT_TRUE(stays_hidden(2s)) << "the window showed although setup is complete and a tray shows";
  const ::Window other = desktop_->other_program_in_front();
  ASSERT_EQ(desktop_->focus(), other);

  stop_area();
  std::this_thread::sleep_for(kBackWithin);
  start_area();
  ASSERT_TRUE(area_took_icon()) << "the icon did not come back to the status area";
  EXPECT_TRUE(stays_hidden(8s)) << "a panel's restart brought the window up";
  // (The stand-in tray's own window may take the focus as it maps, as no panel's does.)
  EXPECT_FALSE(program_has_focus()) << "a panel's restart gave the program the focus";
  (void)other;
  EXPECT_EQ(app_->exit_status(0s), std::nullopt) << app_->errors();
}

TEST_P(PanelTest, AStatusAreaThatStaysAwayShowsTheWindowWithoutTakingTheFocus) {
  start_area();
  start_program();
  ASSERT_TRUE(area_took_icon()) << "the tray icon never came to the status area";
  ASSERT_TRUE(launch_checked()) << "the launch check never ran";
  const ::Window other = desktop_->other_program_in_front();

  stop_area();
  const auto shown_after = time_to_show();
  ASSERT_TRUE(shown_after) << "with the status area gone, the window never showed: " << app_->errors();
  EXPECT_GE(*shown_after, kShownAfter) << "the status area had no time to come back";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(program_has_focus()) << "the window took the focus from the owner's program";
  EXPECT_EQ(desktop_->focus(), other);
  // The owner asking (a second start) brings it forward with the focus.
  EXPECT_EQ(app_->launch_again(), 0);
  bool focused = false;
  for (int i = 0; i < 200 && !(focused = program_has_focus()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(focused) << "the owner's own start did not give the window the focus";
}

TEST_P(PanelTest, APanelThatStartsAFewSecondsAfterTheProgramAtLoginOpensNothing) {
  start_program();
  std::this_thread::sleep_for(kBackWithin);
  start_area();
  ASSERT_TRUE(area_took_icon()) << "the tray icon never came to the late status area";
  ASSERT_TRUE(launch_checked()) << "the launch check never ran";
  EXPECT_TRUE(stays_hidden(8s)) << "a set-up computer's window opened for a panel that started late";
}

INSTANTIATE_TEST_SUITE_P(StatusAreas, PanelTest, ::testing::Values(Kind{true}, Kind{false}),
                         [](const auto& info) { return std::string(info.param.xembed ? "XEmbed" : "StatusNotifier"); });

// A StatusNotifier watcher that no host (no panel) draws for shows nothing: it is no tray. The
// window shows in its place; once a host registers, closing hides to the tray; when the host goes
// and the watcher stays, the window shows again, and closing it then ends the program.
class HostlessWatcherTest : public PanelTest {};

TEST_P(HostlessWatcherTest, IsNoTrayUntilAHostRegisters) {
  start_area(false);
  start_program();
  ASSERT_TRUE(area_took_icon()) << "the tray icon never registered with the watcher";
  ASSERT_TRUE(launch_checked()) << "the launch check never ran";
  const ::Window other = desktop_->other_program_in_front();
  ASSERT_TRUE(time_to_show()) << "the window never showed with a watcher that shows nothing: " << app_->errors();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(program_has_focus()) << "the window took the focus from the owner's program";
  EXPECT_EQ(desktop_->focus(), other);

  watcher_->set_host(true);
  std::this_thread::sleep_for(1s);
  auto shown = window();
  ASSERT_TRUE(shown);
  ask_to_close(desktop_->display(), *shown);
  for (int i = 0; i < 300 && window(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(window()) << "closing did not hide the window";
  EXPECT_EQ(app_->exit_status(2s), std::nullopt) << "closing to a tray with a host ended the program";

  watcher_->set_host(false);
  ASSERT_TRUE(time_to_show()) << "the host went and the window never showed";
  shown = window();
  ASSERT_TRUE(shown);
  ask_to_close(desktop_->display(), *shown);
  EXPECT_EQ(app_->exit_status(30s), 0) << "closing with no tray left the program running out of sight";
}

INSTANTIATE_TEST_SUITE_P(Watchers, HostlessWatcherTest, ::testing::Values(Kind{false}),
                         [](const auto&) { return std::string("StatusNotifier"); });

INSTANTIATE_TEST_SUITE_P(StatusAreas, TrayLossTest, ::testing::Values(Kind{true}, Kind{false}),
                         [](const auto& info) { return std::string(info.param.xembed ? "XEmbed" : "StatusNotifier"); });

}  // namespace
