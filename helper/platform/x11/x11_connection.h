#pragma once
// One connection to the X display shared by the desktop layer, with the few queries every facility
// needs: the windows of applications (as the window manager lists them, or the root's children
// without one) and the monitors.
// Project headers first: Xlib defines Status as a macro.
#include "common/result.h"
#include "helper/platform/geometry.h"

#include <X11/Xlib.h>

#include "helper/platform/x11/xlib_functions.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper::platform::x11 {

// Window layers as the listing filters them: 0 is an ordinary application window.
inline constexpr std::int64_t kNormalLayer = 0;
inline constexpr std::int64_t kDockLayer = 20;
inline constexpr std::int64_t kPopUpLayer = 101;  // menus, tooltips, notifications, override-redirect
inline constexpr std::int64_t kDesktopLayer = -2147483623;

struct Atoms {
  Atom net_supporting_wm_check, net_client_list, net_client_list_stacking, net_active_window, net_wm_name, net_wm_pid,
      net_wm_window_type, utf8_string, wm_state, edid;
  Atom type_dock, type_desktop, type_menu, type_dropdown, type_popup, type_tooltip, type_notification;
};

// An application's window: the client (whose id is the window's number) and the top-level window
// that holds it on the root (the window manager's frame, or the client itself).
struct ClientWindow {
  Window client = 0;
  Window frame = 0;
  Rect frame_rect;  // root coordinates, border included
  bool viewable = false;
  bool input_only = false;
  std::int64_t layer = kNormalLayer;
  std::string title;
  std::string class_name;
  std::optional<std::int32_t> pid;
};

struct Monitor {
  std::uint32_t id = 0;
  Rect rect;
  std::array<std::uint8_t, 16> uuid{};
  bool primary = false;
};

// The monitors as last read, kept until the server reports a change of its screens (RandR).
struct MonitorTable {
  int change_event = -1;  // RandR's first event number; -1 without RandR
  std::optional<std::vector<Monitor>> monitors;
};

// Collects the X errors of the requests made while it lives, on this thread, instead of letting
// the default handler end the process. Requests with a reply report their error at once; for the
// others, failed() waits for the server.
class ErrorTrap {
 public:
  struct Caught {
    unsigned long first_serial = 0;
    int code = 0;
  };
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to have handled every request so far; true when one of them failed.
  bool failed();

 private:
  Display* display_;
  Caught caught_;
  Caught* previous_;
};

class Connection {
 public:
  // The display is used only while the lock is held.
  struct Held {
    std::unique_lock<std::mutex> lock;
    Display* display;
    const Atoms& atoms;
    Window root;
    // Each application's window raised last by this helper: the one that activating the
    // application brings forward, as an application's main window is. A window manager acts on
    // requests in its own time, so the stacking cannot tell yet.
    std::map<std::int32_t, Window>& raised;
    MonitorTable& monitor_table;
  };

  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the display named by DISPLAY on first use (and again after a failed attempt, or once
  // the display was lost).
  Result<Held> hold();
  // The connection to the server broke: every request on it fails from then on. The process goes
  // on; the next hold() connects again.
  bool lost() const { return lost_.load(); }
  // For the holder that saw the server hang up before Xlib did: the display is dropped without
  // another request, its socket closed and its memory left behind. Xlib's own recovery from a
  // broken connection unlocks the display lock twice, so nothing may let it find out.
  void abandon();

  // The connection all facilities of the system desktop share.
  static Connection& shared();

 private:
  std::mutex mutex_;
  Display* display_ = nullptr;
  std::atomic<bool> lost_ = false;
  Atoms atoms_{};
  std::map<std::int32_t, Window> raised_;
  MonitorTable monitor_table_;
};

// The window manager's own check window, when one runs.
bool window_manager_running(const Connection::Held& x);
// The window manager's active window (a client window); nothing without a manager or an active window.
std::optional<Window> active_window(const Connection::Held& x);
// Applications' windows, front to back; with `only_viewable`, those shown on screen.
std::vector<ClientWindow> client_windows(const Connection::Held& x, bool only_viewable = true);
// One window as an application's window; nothing when it does not exist. With `only_viewable`
// a window not shown is described by its geometry and state alone.
std::optional<ClientWindow> describe(const Connection::Held& x, Window window, bool managed,
                                     bool only_viewable = false);
// X texts as UTF-8, converted where they come from the server: STRING properties (WM_CLASS,
// WM_NAME) and atom names are Latin-1; UTF8_STRING properties keep their text with each sequence
// that is not UTF-8 replaced by U+FFFD.
std::string from_latin1(std::string_view bytes);
std::string from_utf8(std::string_view bytes);
// An atom's name as UTF-8; empty for None or an unknown atom.
std::string atom_text(Display* display, Atom atom);

// The monitors, the primary one first; one of the screen's size without RandR monitors. Read from
// the server only when the table is new or the server has said its screens changed since.
std::vector<Monitor> monitors(const Connection::Held& x);
std::optional<Monitor> monitor(const Connection::Held& x, std::uint32_t id);

}  // namespace helper::platform::x11
