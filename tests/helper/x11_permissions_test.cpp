// The X11 answers to the three permission checks, against the test display.
#include "helper/platform/x11/x11_permissions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/env.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

// Last: its macros (None, Status, …) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include "x_session.h"

namespace {

using helper::platform::X11Permissions;

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Against the test display only: outside scripts/test the display is the developer's desktop.
TEST(X11Permissions, DisplayGivesCaptureAndInputMonitoring) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  // A test server resets when its last client leaves and refuses connections meanwhile; one
  // connection held for the whole test keeps it up, as the clients of a real desktop do.
  Display* held = nullptr;
  ASSERT_TRUE(eventually([&] { return (held = XOpenDisplay(nullptr)) != nullptr; }));
  X11Permissions permissions;
  EXPECT_TRUE(permissions.screen_capture_granted());
  EXPECT_TRUE(permissions.request_screen_capture());
  EXPECT_TRUE(permissions.input_monitoring_granted());  // the test server offers RECORD and XInput 2
  EXPECT_TRUE(permissions.request_input_monitoring());
  XCloseDisplay(held);
}

// The capture check, which the watch makes every second, keeps one connection while the server
// stands; it answers no once the server is gone, and yes when one is back on the same display.
TEST(X11Permissions, CaptureFollowsTheServerOnOneKeptConnection) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  helper_test::XSession session(false, 1280, 800, helper_test::restartable_display());
  X11Permissions permissions(session.name());
  const auto clients = [&] {
    int count = 0;
    XResClient* list = nullptr;
    XResQueryClients(session.display(), &count, &list);
    if (list) XFree(list);
    return count;
  };
  const int before = clients();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(permissions.screen_capture_granted());
  EXPECT_TRUE(permissions.input_monitoring_granted());
  EXPECT_EQ(clients(), before + 1) << "one connection, kept";
  session.lose_server();
  EXPECT_FALSE(permissions.screen_capture_granted());
  EXPECT_FALSE(permissions.input_monitoring_granted());
  session.restart_server();
  EXPECT_TRUE(permissions.screen_capture_granted());
}

TEST(X11Permissions, NoDisplayGivesNothing) {
  X11Permissions permissions(":86");  // no server listens there
  EXPECT_FALSE(permissions.screen_capture_granted());
  EXPECT_FALSE(permissions.input_monitoring_granted());
}

// A bus address that asks for a bus to be started on demand is not reachable: looking must not
// start one. The bus library would run dbus-launch from the search path, here a fake that says so.
TEST(X11Permissions, AccessibilityNeverStartsABus) {
  if (env::var("AT_SPI_BUS_ADDRESS")) GTEST_SKIP() << "AT_SPI_BUS_ADDRESS pins the bus for this process";
  test_support::TempDir dir;
  const auto marker = dir.path() / "dbus-launch-ran";
  test_support::write_text(dir.path() / "dbus-launch", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  std::filesystem::permissions(dir.path() / "dbus-launch", std::filesystem::perms::owner_all);
  for (const char* bus : {"autolaunch:", "unix:path=/nonexistent/bus;autolaunch:"}) {
    // The bus library reads PATH and DISPLAY from the process environment itself, so the check
    // runs in a child whose environment may change without touching this process.
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
      ::setenv("DISPLAY", ":86", 1);  // the library only launches for a desktop session
      X11Permissions permissions(":86", bus);
      ::_exit(permissions.accessibility_trusted() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bus << ": the bus was reachable";
    EXPECT_FALSE(std::filesystem::exists(marker)) << bus;
  }
}

pid_t spawn(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// A child of the test, stopped and waited for when the test ends, also when an assertion ends it early.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env) : pid_(spawn(std::move(args), std::move(env))) {}
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The accessibility answer follows the accessibility bus: there while its launcher runs. The
// launcher runs on a private session bus of the test, without a display.
TEST(X11Permissions, AccessibilityFollowsTheBus) {
  const char* launcher = "/usr/libexec/at-spi-bus-launcher";
  if (::access(launcher, X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0) {
    GTEST_SKIP() << "needs dbus-daemon and the accessibility bus launcher (at-spi2-core)";
  }
  if (env::var("AT_SPI_BUS_ADDRESS")) GTEST_SKIP() << "AT_SPI_BUS_ADDRESS pins the bus for this process";
  test_support::TempDir dir;
  const std::string socket = (dir.path() / "session_bus").string();
  const std::string bus = "unix:path=" + socket;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
                                        "XDG_RUNTIME_DIR=" + dir.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + bus};
  Child daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus}, env);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));

  X11Permissions permissions(":86", bus);  // no display: the answer comes from the session bus alone
  EXPECT_FALSE(permissions.accessibility_trusted());
  EXPECT_FALSE(permissions.request_accessibility_trust());  // asking starts nothing

  Child bus_launcher({launcher, "--launch-immediately"}, env);
  ASSERT_TRUE(bus_launcher.started());
  EXPECT_TRUE(eventually([&] { return permissions.accessibility_trusted(); }));
  EXPECT_TRUE(permissions.request_accessibility_trust());
  bus_launcher.stop();
  EXPECT_TRUE(eventually([&] { return !permissions.accessibility_trusted(); }));
}

}  // namespace
