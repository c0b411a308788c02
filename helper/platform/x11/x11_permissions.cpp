#include "helper/platform/x11/x11_permissions.h"
#include "helper/platform/x11/gio_functions.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/record.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "helper/platform/x11/xlib_functions.h"

#include <cerrno>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/env.h"

namespace helper::platform {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display(const std::optional<std::string>& name) {
  return DisplayPtr(XOpenDisplay(name ? name->c_str() : nullptr));
}

std::string env_text(const char* name) { return env::var(name).value_or(""); }

// The accessibility bus address that the bus launcher publishes on the root window.
std::string address_from_display(const std::optional<std::string>& name) {
  auto display = open_display(name);
  if (!display) return "";
  const Atom property = XInternAtom(display.get(), "AT_SPI_BUS", True);
  if (property == None) return "";
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string address;
  if (XGetWindowProperty(display.get(), DefaultRootWindow(display.get()), property, 0, 4096, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) address.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return address;
}

// The session bus, only when one is named or sits at its usual place: the check must never
// start a bus of its own.
std::string session_bus_address() {
  std::string address = env_text("DBUS_SESSION_BUS_ADDRESS");
  if (!address.empty()) return address;
  const std::string runtime = env_text("XDG_RUNTIME_DIR");
  if (runtime.empty()) return "";
  struct stat st {};
  const std::string path = runtime + "/bus";
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + path;
}

GDBusConnection* connect_bus(const x11::Gio& gio, const std::string& address) {
  // An "autolaunch:" address would make the library start a bus (through dbus-launch) just to answer.
  if (address.find("autolaunch:") != std::string::npos) return nullptr;
  GError* error = nullptr;
  GDBusConnection* connection = gio.g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return connection;
}

// Asks the running bus launcher for the accessibility bus; never starts the launcher.
std::string address_from_session_bus(const x11::Gio& gio, const std::optional<std::string>& bus) {
  const std::string session = bus ? *bus : session_bus_address();
  if (session.empty()) return "";
  GDBusConnection* connection = connect_bus(gio, session);
  if (!connection) return "";
  GError* error = nullptr;
  GVariant* reply = gio.g_dbus_connection_call_sync(connection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  std::string address;
  if (reply) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    if (text) address = text;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  gio.g_dbus_connection_close_sync(connection, nullptr, nullptr);
  gio.g_object_unref(connection);
  return address;
}

}  // namespace

X11Permissions::X11Permissions(std::optional<std::string> display, std::optional<std::string> session_bus)
    : display_(std::move(display)), session_bus_(std::move(session_bus)) {}

Display* X11Permissions::display() {
  if (screen_) {
    // A server that hung up (it ended, or was restarted) is seen on the socket without a request.
    char byte;
    const ssize_t n = ::recv(ConnectionNumber(screen_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // Left behind, not closed: closing asks the dead server first, and Xlib's recovery from that
      // is not safe to rely on.
      ::close(ConnectionNumber(screen_));
      screen_ = nullptr;
    }
  }
  if (!screen_) {
    screen_ = open_display(display_).release();
    // A server lost in the middle of a check ends the check, not the process.
    if (screen_)
      XSetIOErrorExitHandler(
          screen_, [](Display*, void*) {}, nullptr);
  }
  return screen_;
}

bool X11Permissions::screen_capture_granted() {
  std::lock_guard hold(screen_lock_);
  return display() != nullptr;
}

X11Permissions::~X11Permissions() {
  if (live_) {
    const x11::Gio* gio = x11::gio();  // a bus was reached: GIO is there
    gio->g_dbus_connection_close_sync(live_, nullptr, nullptr);
    gio->g_object_unref(live_);
  }
  if (screen_) {
    ::close(ConnectionNumber(screen_));  // as when the server is lost: nothing is asked of it
  }
}

bool X11Permissions::accessibility_trusted() {
  std::lock_guard hold(lock_);
  const x11::Gio* gio = x11::gio();
  if (!gio) return false;
  if (live_ && !gio->g_dbus_connection_is_closed(live_)) return true;
  if (live_) {
    gio->g_object_unref(live_);
    live_ = nullptr;
  }
  // Looked up in the order the accessibility library itself uses.
  std::string address = env_text("AT_SPI_BUS_ADDRESS");
  if (address.empty()) address = address_from_display(display_);
  if (address.empty()) address = address_from_session_bus(*gio, session_bus_);
  if (address.empty()) return false;
  live_ = connect_bus(*gio, address);
  if (live_) live_address_ = address;
  return live_ != nullptr;
}

std::string X11Permissions::accessibility_bus_address() {
  std::lock_guard hold(lock_);
  return live_ ? live_address_ : std::string();
}

bool X11Permissions::input_monitoring_granted() {
  std::lock_guard hold(screen_lock_);
  Display* d = display();
  if (!d) return false;
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(d, "RECORD", &opcode, &event, &error)) {
    int major = 0, minor = 0;
    if (XRecordQueryVersion(d, &major, &minor)) return true;
  }
  if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    int major = 2, minor = 0;
    if (XIQueryVersion(d, &major, &minor) == Success && major >= 2) return true;
  }
  return false;
}

_GDBusConnection* X11Permissions::accessibility_bus() {
  if (!accessibility_trusted()) return nullptr;
  std::lock_guard hold(lock_);
  // In parentheses: GObject's header has a macro of the same name.
  return live_ ? static_cast<GDBusConnection*>((x11::gio()->g_object_ref)(live_)) : nullptr;
}

X11Permissions& system_x11_permissions() {
  static X11Permissions permissions;
  return permissions;
}

Permissions& system_permissions() { return system_x11_permissions(); }

}  // namespace helper::platform
