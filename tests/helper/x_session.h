#pragma once
// A display of the test's own: an Xvfb server started for one test (so tests that move the
// pointer, type or restack windows never meet), optionally with openbox managing it, and small
// Xlib windows the test owns. Everything is stopped by its process id at the end.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdexcept>
#include <thread>
#include "common/env.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace helper_test {

class XSession {
 public:
  // Starts the server (width × height × 24) and, when asked, openbox; waits for both. The server
  // runs on `display` (":N"), or when empty on the first free one.
  XSession(bool window_manager, int width = 1280, int height = 800, const std::string& display = {});
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  Display* display() const { return display_; }
  bool managed() const { return wm_pid_ > 0; }
  int server_pid() const { return server_pid_; }

  struct WindowOptions {
    int x = 50, y = 50, width = 200, height = 100;
    std::optional<std::string> title;       // _NET_WM_NAME (UTF-8)
    std::optional<std::string> wm_name;     // WM_NAME (Latin-1)
    std::optional<std::string> class_name;  // WM_CLASS
    bool set_pid = true;                    // _NET_WM_PID
    bool override_redirect = false;
    bool map = true;
    long events = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
  };
  // Creates (and maps) a window, waiting until the server shows it.
  Window create(const WindowOptions& options);
  // Fills the window's four quadrants: top-left red, top-right green, bottom-left blue,
  // bottom-right white.
  void paint_quadrants(Window window, int width, int height);

  // The next event of `type` for `window`, waiting up to `wait`.
  std::optional<XEvent> next_event(Window window, int type, std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Polls until `done` holds, up to `wait`.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::seconds(5));

  // The window's top-level (its frame under a window manager) and where the client sits in it.
  Window top_level(Window window);
  // The root's children, bottom to top.
  std::vector<Window> stacking();
  // Kills the server at once, as a crash would; this session's own connection is closed first.
  void lose_server();
  // After lose_server: a new server on the same display (without a window manager), as when the
  // session's server is restarted; this session connects to it again. A session to be restarted
  // runs on restartable_display(): another test's server could take a freed display of the range
  // that servers pick for themselves.
  void restart_server();

 private:
  // Starts Xvfb (on `display`, or on a free display when empty) and answers its display number.
  std::string start_server(const std::string& display);

  test_support::TempDir dir_;
  int width_ = 0, height_ = 0;
  std::string name_;
  int server_pid_ = -1;
  int wm_pid_ = -1;
  Display* display_ = nullptr;
};

// A free display far above those that servers choosing their own take (from 0 up), so that it
// stays free while its server is restarted.
std::string restartable_display();

// The pixel at (x, y) of the root window as 0xRRGGBB.
std::uint32_t root_pixel(Display* display, int x, int y);

}  // namespace helper_test

namespace helper_test {
namespace x_session_detail {

// Starts argv (looked up in PATH) with only `environment`; its standard output goes to `out`
// (-1: the null device), its input and errors to the null device.
inline int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int out = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

inline void stop(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace x_session_detail

using namespace x_session_detail;

inline std::string XSession::start_server(const std::string& display) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The server writes its display number to this descriptor once it accepts clients.
  std::vector<std::string> argv{"Xvfb"};
  if (!display.empty()) argv.push_back(display);
  const std::vector<std::string> options{"-displayfd",
                                         std::to_string(fds[1]),
                                         "-screen",
                                         "0",
                                         std::to_string(width_) + "x" + std::to_string(height_) + "x24",
                                         "-nolisten",
                                         "tcp",
                                         "-noreset"};
  argv.insert(argv.end(), options.begin(), options.end());
  server_pid_ = spawn(argv, env::child_environment());
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
    char c[16];
    const ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    stop(server_pid_);
    throw std::runtime_error("Xvfb did not start");
  }
  return ":" + number.substr(0, number.find('\n'));
}

inline XSession::XSession(bool window_manager, int width, int height, const std::string& display)
    : width_(width), height_(height) {
  name_ = start_server(display);
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) throw std::runtime_error("cannot open " + name_);
  if (window_manager) {
    auto environment = env::child_environment();
    std::erase_if(environment, [](const std::string& e) {
      return e.starts_with("DISPLAY=") || e.starts_with("HOME=") || e.starts_with("XDG_CONFIG_HOME=") ||
             e.starts_with("XDG_CACHE_HOME=");
    });
    environment.push_back("DISPLAY=" + name_);
    // Whatever the window manager keeps stays in the test's folder.
    environment.push_back("HOME=" + dir_.path().string());
    environment.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "config").string());
    environment.push_back("XDG_CACHE_HOME=" + (dir_.path() / "cache").string());
    wm_pid_ = spawn({"openbox", "--sm-disable"}, environment);
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    const bool up = wait_until(
        [&] {
          Atom type;
          int format;
          unsigned long count, after;
          unsigned char* data = nullptr;
          const bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW,
                                                &type, &format, &count, &after, &data) == Success &&
                             count == 1;
          if (data) XFree(data);
          return found;
        },
        std::chrono::seconds(20));
    if (!up) throw std::runtime_error("openbox did not start");
    // The check window appears before the manager handles map requests: a map request in that
    // moment is lost. Map a probe until the manager takes it into a frame.
    const Window probe = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
    bool managing = false;
    for (int attempt = 0; attempt < 20 && !managing; ++attempt) {
      XMapWindow(display_, probe);
      managing = wait_until([&] { return top_level(probe) != probe; }, std::chrono::milliseconds(500));
      if (!managing) XUnmapWindow(display_, probe);
    }
    XDestroyWindow(display_, probe);
    XSync(display_, False);
    if (!managing) throw std::runtime_error("openbox does not manage windows");
  }
}

inline XSession::~XSession() {
  if (display_) XCloseDisplay(display_);
  stop(wm_pid_);
  stop(server_pid_);
}

inline Window XSession::create(const WindowOptions& o) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = o.override_redirect ? True : False;
  attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
  attributes.event_mask = o.events;
  const Window w = XCreateWindow(display_, DefaultRootWindow(display_), o.x, o.y, static_cast<unsigned>(o.width),
                                 static_cast<unsigned>(o.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  if (o.title) {
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.title->data()), static_cast<int>(o.title->size()));
  }
  if (o.wm_name) XStoreName(display_, w, o.wm_name->c_str());
  if (o.class_name) {
    XClassHint hint{const_cast<char*>("vh-test"), const_cast<char*>(o.class_name->c_str())};
    XSetClassHint(display_, w, &hint);
  }
  if (o.set_pid) {
    const long pid = ::getpid();
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  // Managers honour a program's own position only when it says so.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition | USSize;
  hints.x = o.x, hints.y = o.y, hints.width = o.width, hints.height = o.height;
  XSetWMNormalHints(display_, w, &hints);
  if (o.map) {
    XMapWindow(display_, w);
    XSync(display_, False);
    if (o.events & ExposureMask) next_event(w, Expose);
    wait_until([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
    });
  }
  XSync(display_, False);
  return w;
}

inline void XSession::paint_quadrants(Window window, int width, int height) {
  const unsigned long colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  GC gc = XCreateGC(display_, window, 0, nullptr);
  for (int i = 0; i < 4; ++i) {
    XSetForeground(display_, gc, colours[i]);
    XFillRectangle(display_, window, gc, (i % 2) * width / 2, (i / 2) * height / 2, static_cast<unsigned>(width / 2),
                   static_cast<unsigned>(height / 2));
  }
  XFreeGC(display_, gc);
  XSync(display_, False);
}

inline std::optional<XEvent> XSession::next_event(Window window, int type, std::chrono::milliseconds wait) {
  XEvent event{};
  std::optional<XEvent> found;
  wait_until(
      [&] {
        if (XCheckTypedWindowEvent(display_, window, type, &event)) {
          found = event;
          return true;
        }
        return false;
      },
      wait);
  return found;
}

inline bool XSession::wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    XSync(display_, False);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline Window XSession::top_level(Window window) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

inline std::vector<Window> XSession::stacking() {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) && children) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

inline void XSession::lose_server() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
  if (server_pid_ > 0) {
    ::kill(server_pid_, SIGKILL);
    ::waitpid(server_pid_, nullptr, 0);
    server_pid_ = -1;
  }
}

inline void XSession::restart_server() {
  if (start_server(name_) != name_) throw std::runtime_error("the server came back on another display");
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) throw std::runtime_error("cannot open " + name_ + " again");
}

inline std::string restartable_display() {
  const auto taken = [](int n) {
    const auto number = std::to_string(n);
    return std::filesystem::exists("/tmp/.X" + number + "-lock") ||
           std::filesystem::exists("/tmp/.X11-unix/X" + number);
  };
  int n = 700 + static_cast<int>(::getpid() % 200);
  while (taken(n)) ++n;
  return ":" + std::to_string(n);
}

inline std::uint32_t root_pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xffffffff;
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
  XDestroyImage(image);
  return pixel;
}

}  // namespace helper_test
