#pragma once
// A desktop of the test's own with the GTK test application on it: Xvfb with openbox, a private
// session bus, the accessibility bus launcher (which the application's toolkit finds through the
// display), and tests/helper/apps/ax_test_app.cpp, whose lines of what happened to it the test
// reads. The variables a program needs to join this desktop are in force while the session lives
// (DISPLAY, DBUS_SESSION_BUS_ADDRESS), so a helper started by the test sees the same desktop.
// Everything is stopped by its process id at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/env.h"
#include "tests/support/temp_dir.h"
#include "x_session.h"

namespace helper_test {

class AxAppSession {
 public:
  // `app_args`: extra arguments of the test application (--at X Y, --title T).
  explicit AxAppSession(std::vector<std::string> app_args = {}) : x_(true) {
    display_.emplace("DISPLAY", x_.name());
    // A session bus of this test: the launcher owns a well-known name on it.
    const std::string socket = (dir_.path() / "bus").string();
    bus_address_ = "unix:path=" + socket;
    environment_ = env::child_environment();
    std::erase_if(environment_, [](const std::string& e) {
      return e.starts_with("DISPLAY=") || e.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
             e.starts_with("NO_AT_BRIDGE=") || e.starts_with("AT_SPI_BUS_ADDRESS=") ||
             e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("HOME=");
    });
    environment_.push_back("DISPLAY=" + x_.name());
    environment_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    environment_.push_back("XDG_RUNTIME_DIR=" + dir_.path().string());
    environment_.push_back("HOME=" + dir_.path().string());
    ::chmod(dir_.path().c_str(), 0700);
    bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_}, environment_);
    if (!x_.wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) {
      throw std::runtime_error("the session bus did not start");
    }
    bus_var_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    launcher_pid_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, environment_);
    // The launcher publishes the accessibility bus on the display's root window.
    const Atom property = XInternAtom(x_.display(), "AT_SPI_BUS", False);
    const bool published = x_.wait_until(
        [&] {
          Atom type;
          int format;
          unsigned long count = 0, after;
          unsigned char* data = nullptr;
          XGetWindowProperty(x_.display(), DefaultRootWindow(x_.display()), property, 0, 1024, False, AnyPropertyType,
                             &type, &format, &count, &after, &data);
          if (data) XFree(data);
          return count > 0;
        },
        std::chrono::seconds(10));
    if (!published) throw std::runtime_error("the accessibility bus did not start");

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{VH_AX_TEST_APP_BIN};
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    app_pid_ = spawn(argv, environment_, out[1]);
    ::close(out[1]);
    app_out_ = out[0];
    // Tens of thousands of elements take a toolkit half a minute or more on a busy machine.
    const auto ready = wait_for("ready ", std::chrono::seconds(180));
    if (!ready) throw std::runtime_error("the test application did not start");
    std::istringstream fields(ready->substr(6));
    fields >> window_ >> pid_;
  }
  ~AxAppSession() {
    stop(app_pid_);
    if (app_out_ >= 0) ::close(app_out_);
    stop(launcher_pid_);
    stop(bus_pid_);
  }
  AxAppSession(const AxAppSession&) = delete;
  AxAppSession& operator=(const AxAppSession&) = delete;

  XSession& x() { return x_; }
  std::uint32_t window() const { return static_cast<std::uint32_t>(window_); }
  int pid() const { return pid_; }
  int app_pid() const { return app_pid_; }
  // The accessibility bus launcher, whose child is the accessibility bus daemon.
  int launcher_pid() const { return launcher_pid_; }
  const std::vector<std::string>& environment() const { return environment_; }

  // The application's next line that starts with `prefix`, skipping (and keeping) the others.
  std::optional<std::string> wait_for(const std::string& prefix,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].starts_with(prefix)) {
          std::string line = pending_[i];
          pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
          return line;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{app_out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(app_out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      partial_.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
        pending_.push_back(partial_.substr(0, nl));
        all_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  // Every line read so far.
  const std::vector<std::string>& lines() const { return all_; }

 private:
  test_support::TempDir dir_;
  XSession x_;
  std::optional<env::ScopedVar> display_, bus_var_;
  std::string bus_address_;
  std::vector<std::string> environment_;
  int bus_pid_ = -1, launcher_pid_ = -1, app_pid_ = -1;
  int app_out_ = -1;
  unsigned long window_ = 0;
  int pid_ = 0;
  std::string partial_;
  std::vector<std::string> pending_, all_;
};

}  // namespace helper_test
