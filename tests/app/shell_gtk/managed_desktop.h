#pragma once
// A desktop of the test's own for the built program: a display that openbox manages, with a
// stand-in XEmbed tray that can end and start again as a panel does, the program's windows grabbed
// frame by frame from it, and (when asked) the program's accessibility on the test session's
// accessibility bus. What is on the display holds the keyboard focus as openbox gives it.
#include <signal.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Brings in Xlib: after every other header of the project.
#include "tests/app/shell_gtk/desktop_program.h"
#include "tests/helper/x_session.h"

namespace desktop_program {

// The program's WebKit page process other than `other`, once one runs (waited for up to `limit`).
// A process that ended and is not yet reaped by the program does not count.
inline std::optional<pid_t> page_process(pid_t program, std::chrono::milliseconds limit,
                                         std::optional<pid_t> other = std::nullopt) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    for (const pid_t pid : family(program)) {
      if (pid == other) continue;
      const auto proc = "/proc/" + std::to_string(pid);
      if (!test_support::read_text(proc + "/comm").starts_with("WebKitWebProces")) continue;
      const std::string stat = test_support::read_text(proc + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return pid;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

class ManagedDesktop {
 public:
  // With a tray that has started (`tray`), or none yet.
  explicit ManagedDesktop(bool tray = true) : session_(true) {
    gdk_ = gdk_display_open(session_.name().c_str());
    if (tray) start_tray();
  }
  ~ManagedDesktop() {
    tray_.reset();
    if (gdk_ != nullptr) gdk_display_close(gdk_);
  }
  ManagedDesktop(const ManagedDesktop&) = delete;
  ManagedDesktop& operator=(const ManagedDesktop&) = delete;

  Display* display() const { return session_.display(); }
  const std::string& name() const { return session_.name(); }

  // The program's environment on this display: `base` with DISPLAY (and the accessibility bus,
  // once started) set.
  std::vector<std::pair<std::string, std::string>> environment(
      std::vector<std::pair<std::string, std::string>> base) const {
    base.emplace_back("DISPLAY", session_.name());
    if (!accessibility_address_.empty()) base.emplace_back("AT_SPI_BUS_ADDRESS", accessibility_address_);
    return base;
  }

  // The accessibility bus of the test session, which the program on this display then speaks on.
  testing::AssertionResult start_accessibility() {
    Display* ours = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    accessibility_.emplace(start_accessibility_bus(ours));
    if (!*accessibility_) return testing::AssertionFailure() << accessibility_->error();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(ours, DefaultRootWindow(ours), XInternAtom(ours, "AT_SPI_BUS", False), 0, 1024, False,
                       AnyPropertyType, &type, &format, &count, &after, &data);
    if (data != nullptr) {
      accessibility_address_.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    if (accessibility_address_.empty()) return testing::AssertionFailure() << "the accessibility bus has no address";
    atspi_init();
    return testing::AssertionSuccess();
  }

  void start_tray() { tray_.emplace(session_.name().c_str()); }
  // As a panel that ends: its window and selection go.
  void stop_tray() { tray_.reset(); }
  bool tray_docked() const { return tray_ && tray_->wait_docked(); }

  // The window's picture as it is now; null when it cannot be read.
  GdkPixbuf* grab(::Window window) const {
    gdk_x11_display_error_trap_push(gdk_);
    XWindowAttributes attributes{};
    GdkPixbuf* picture = nullptr;
    if (XGetWindowAttributes(gdk_x11_display_get_xdisplay(gdk_), window, &attributes)) {
      GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_, window);
      if (foreign != nullptr) {
        picture = gdk_pixbuf_get_from_window(foreign, 0, 0, attributes.width, attributes.height);
        g_object_unref(foreign);
      }
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_);
    return picture;
  }

  // What the program's window shows now; none when it is not on screen.
  std::optional<Frame> frame(pid_t pid, const std::string& keep_as = {}) const {
    const auto window = find_window(display(), pid);
    if (!window) return std::nullopt;
    GdkPixbuf* picture = grab(*window);
    if (picture == nullptr) return std::nullopt;
    const Frame seen = classify(picture);
    if (!keep_as.empty()) gdk_pixbuf_save(picture, (artifacts() / (keep_as + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
    return seen;
  }

  // The window's frames from the moment it maps, one every 50 ms, until `count` of them show the
  // page's screen (or `limit` passes).
  std::vector<GdkPixbuf*> frames_from_map(pid_t pid, std::size_t count, std::chrono::seconds limit = 60s) const {
    const auto window = wait_for_window(display(), pid, limit);
    if (!window) return {};
    std::vector<GdkPixbuf*> frames;
    std::size_t screens = 0;
    for (auto end = std::chrono::steady_clock::now() + limit;
         screens < count && std::chrono::steady_clock::now() < end;) {
      const auto next = std::chrono::steady_clock::now() + 50ms;
      if (GdkPixbuf* picture = grab(*window)) {
        frames.push_back(picture);
        screens += classify(picture) == Frame::screen;
      }
      std::this_thread::sleep_until(next);
    }
    return frames;
  }

  // The window that holds the keyboard focus.
  ::Window focus() const {
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(display(), &focused, &revert);
    return focused;
  }

  // A window of another program, given the focus as a person clicking into it would (waited for).
  ::Window other_program_in_front() {
    const ::Window other = session_.create({.x = 600, .y = 100, .width = 300, .height = 200, .title = "Other program"});
    XSetInputFocus(display(), other, RevertToParent, CurrentTime);
    XSync(display(), False);
    session_.wait_until([&] { return focus() == other; });
    return other;
  }

 private:
  helper_test::XSession session_;
  GdkDisplay* gdk_ = nullptr;
  std::optional<XEmbedTray> tray_;
  std::optional<Result<process::Child>> accessibility_;
  std::string accessibility_address_;
};

}  // namespace desktop_program
