#include "helper/platform/x11/x11_control.h"
#include "helper/platform/x11/gio_functions.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "common/clock.h"
#include "common/env.h"

namespace helper::platform::x11 {
namespace {

// Which modifier bits of the core state hold Shift, Control, Alt and Super: Shift and Control have
// fixed bits, the others sit on whichever ModN bit the keymap gives them.
std::uint64_t flags_of(Display* d, unsigned state) {
  std::uint64_t flags = 0;
  if (state & ShiftMask) flags |= kFlagShift;
  if (state & ControlMask) flags |= kFlagControl;
  if (state & LockMask) flags |= kFlagCapsLock;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return flags;
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
    if (!(state & (1u << mod))) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      if (code == 0) continue;
      const KeySym sym = XkbKeycodeToKeysym(d, code, 0, 0);
      if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) flags |= kFlagOption;
      if (sym == XK_Super_L || sym == XK_Super_R || sym == XK_Hyper_L || sym == XK_Hyper_R) flags |= kFlagCommand;
    }
  }
  XFreeModifiermap(map);
  return flags;
}

std::optional<unsigned> pointer_state(Connection& connection) {
  auto x = connection.hold();
  if (!x) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  ErrorTrap trap(x->display);
  if (!XQueryPointer(x->display, x->root, &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return mask;
}

// The logind session's object path, or empty when it cannot be found.
std::string session_path(const Gio& gio, GDBusConnection* bus, const std::string& id) {
  GError* error = nullptr;
  GVariant* reply = gio.g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
      g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 200, nullptr, &error);
  std::string path;
  if (reply) {
    const gchar* p = nullptr;
    g_variant_get(reply, "(&o)", &p);
    if (p) path = p;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  return path;
}

// Whether a key code's symbols are still the ones a borrowing put there: the symbol first, and
// nothing else (the server may repeat it in further columns).
bool holds(std::span<const KeySym> syms, KeySym sym) {
  return !syms.empty() && syms[0] == sym &&
         std::all_of(syms.begin(), syms.end(), [&](KeySym s) { return s == sym || s == NoSymbol; });
}

}  // namespace

X11ControlSession::X11ControlSession(Connection& connection) : connection_(connection) {}

X11ControlSession::~X11ControlSession() {
  if (system_bus_) x11::gio()->g_object_unref(system_bus_);  // a bus was reached: GIO is there
}

std::optional<SessionState> X11ControlSession::session_state() {
  const auto id = env::var("XDG_SESSION_ID");
  if (!id || id->empty()) {
    // Not a login session (a display of its own, as under Xvfb): the display is the console,
    // and nothing can lock it.
    if (!connection_.hold()) return std::nullopt;
    return SessionState{false, true};
  }
  const Gio* gio = x11::gio();
  if (!gio) return std::nullopt;
  // The gate runs before every event: the bus connection and the session's path are kept.
  if (system_bus_ && gio->g_dbus_connection_is_closed(system_bus_)) {
    gio->g_object_unref(system_bus_);
    system_bus_ = nullptr;
    session_path_.clear();
  }
  if (!system_bus_) {
    system_bus_ = gio->g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!system_bus_) return std::nullopt;
    gio->g_dbus_connection_set_exit_on_close(system_bus_, FALSE);  // a lost bus refuses control, nothing more
  }
  if (session_path_.empty() || session_id_ != *id) {
    session_path_ = session_path(*gio, system_bus_, *id);
    session_id_ = *id;
  }
  if (session_path_.empty()) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = gio->g_dbus_connection_call_sync(
      system_bus_, "org.freedesktop.login1", session_path_.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.freedesktop.login1.Session"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 200, nullptr, &error);
  if (error) g_error_free(error);
  if (!reply) return std::nullopt;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  gboolean locked = FALSE, active = FALSE;
  const bool has_active = g_variant_lookup(properties, "Active", "b", &active);
  g_variant_lookup(properties, "LockedHint", "b", &locked);  // absent: not locked
  g_variant_unref(properties);
  g_variant_unref(reply);
  return SessionState{locked == TRUE, has_active && active == TRUE};
}

std::uint64_t X11ControlSession::held_modifiers() {
  auto x = connection_.hold();
  if (!x) return 0;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  {
    ErrorTrap trap(x->display);
    if (!XQueryPointer(x->display, x->root, &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
  }
  return flags_of(x->display, mask);
}

bool X11ControlSession::button_down(int button) {
  const auto mask = pointer_state(connection_);
  if (!mask) return false;
  switch (button) {
    case 0: return *mask & Button1Mask;
    case 1: return *mask & Button3Mask;
    case 2: return *mask & Button2Mask;
    default: return false;
  }
}

bool X11ControlEvents::can_create() {
  auto x = connection_.hold();
  if (!x) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(x->display, &event, &error, &major, &minor);
}

void X11ControlEvents::post(const ControlEvent& e) {
  switch (e.kind) {
    case ControlEvent::Kind::MouseDown:
    case ControlEvent::Kind::MouseUp: {
      const bool right = e.button == MouseButton::Right;
      const bool down = e.kind == ControlEvent::Kind::MouseDown;
      const MouseType type =
          right ? (down ? MouseType::RightDown : MouseType::RightUp) : (down ? MouseType::LeftDown : MouseType::LeftUp);
      if (plain_.post(MouseEvent{.type = type, .at = e.at, .button = e.button, .click_state = e.click_state}) &&
          !down) {
        await_release(right ? Button3Mask : Button1Mask);
      }
      return;
    }
    case ControlEvent::Kind::Scroll:
      plain_.post(ScrollEvent{.at = e.at, .vertical = e.wheel_vertical, .horizontal = e.wheel_horizontal});
      return;
    case ControlEvent::Kind::KeyDown:
      if (!e.text.empty()) return type_text(e.text);
      press_modifiers(e.flags);
      plain_.post(KeyEvent{.virtual_key = e.virtual_key, .down = true});
      return;
    case ControlEvent::Kind::KeyUp:
      if (!e.text.empty()) return;  // the press typed the whole text
      plain_.post(KeyEvent{.virtual_key = e.virtual_key, .down = false});
      release_modifiers();
      return;
  }
}

// A window manager that grabs clicks on its clients holds the pointer's events until it lets them
// through, so for a moment the server still counts a button as held that this helper has released.
// The control gate would take that for the user holding the button: wait, within a bound, until the
// server has processed the release.
void X11ControlEvents::await_release(unsigned mask) {
  auto& clock = clocks::current();
  const auto until = clock.steady_now() + kReleaseWait;
  for (;;) {
    const auto state = pointer_state(connection_);
    if (!state || !(*state & mask) || clock.steady_now() >= until) return;
    clock.sleep_for(std::chrono::milliseconds(2));
  }
}

// Modifiers travel as real key presses around the key: X has no flags on a synthetic key.
void X11ControlEvents::press_modifiers(std::uint64_t flags) {
  auto x = connection_.hold();
  if (!x) return;
  const std::pair<std::uint64_t, KeySym> keys[] = {
      {kFlagCommand, XK_Super_L}, {kFlagControl, XK_Control_L}, {kFlagOption, XK_Alt_L}, {kFlagShift, XK_Shift_L}};
  ErrorTrap trap(x->display);
  for (const auto& [flag, sym] : keys) {
    if (!(flags & flag)) continue;
    const KeyCode code = XKeysymToKeycode(x->display, sym);
    if (code == 0) continue;
    XTestFakeKeyEvent(x->display, code, True, CurrentTime);
    held_.push_back(code);
  }
  trap.failed();
}

void X11ControlEvents::release_modifiers() {
  if (held_.empty()) return;
  auto x = connection_.hold();
  if (!x) return;  // the server is gone, and with it the pressed keys
  ErrorTrap trap(x->display);
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(x->display, *it, False, CurrentTime);
  held_.clear();
  trap.failed();
}

// The spare key codes: those the keymap leaves empty, and those borrowed earlier that still hold
// what this helper put there (someone else may have changed the keymap between requests).
void X11ControlEvents::read_spares(Display* d) {
  spares_.clear();
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  if (!map) return;
  const auto syms_of = [&](int code) { return std::span<const KeySym>(map + (code - low) * per, per); };
  std::erase_if(borrowed_,
                [&](const auto& b) { return b.first < low || b.first > high || !holds(syms_of(b.first), b.second); });
  for (int code = low; code <= high; ++code) {
    const auto syms = syms_of(code);
    const bool ours = std::any_of(borrowed_.begin(), borrowed_.end(), [&](const auto& b) { return b.first == code; });
    if (ours || std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == NoSymbol; })) {
      spares_.push_back(static_cast<KeyCode>(code));
    }
  }
  XFree(map);
}

// Each character goes through a spare key code mapped to the character's key symbol: X types
// symbols of the keymap only. The code stays mapped after the request: an application reads its
// events, and the keymap with them, in its own time, and a code given back before it has read
// them would type nothing.
void X11ControlEvents::type_text(const std::u16string& text) {
  auto x = connection_.hold();
  if (!x) return;
  Display* d = x->display;
  if (!spares_read_) {
    spares_read_ = true;
    read_spares(d);
  }
  if (spares_.empty()) return;
  ErrorTrap trap(d);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    // Latin-1 characters are their own key symbols; every other one has the Unicode form.
    const KeySym sym = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF) ? static_cast<KeySym>(c)
                                                                            : static_cast<KeySym>(0x01000000 | c);
    KeyCode code = 0;
    for (const auto& [borrowed, mapped] : borrowed_) {
      if (mapped == sym) code = borrowed;
    }
    if (code == 0) {
      // Round the spares, so a key code is mapped anew only long after its last use: the
      // application reads the keymap in its own time.
      code = spares_[next_spare_++ % spares_.size()];
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(d, code, 2, syms, 1);
      XSync(d, False);
      std::erase_if(borrowed_, [&](const auto& b) { return b.first == code; });
      borrowed_.emplace_back(code, sym);
    }
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
  }
  trap.failed();
}

void X11ControlEvents::finish() {
  release_modifiers();
  spares_read_ = false;  // the keymap may change between requests
}

void X11ControlEvents::give_back() {
  if (borrowed_.empty()) return;  // nothing typed: the display need not even be opened
  auto x = connection_.hold();
  if (!x) return;
  ErrorTrap trap(x->display);
  read_spares(x->display);  // only the codes that still hold what this helper put there
  for (const auto& [code, sym] : borrowed_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(x->display, code, 2, none, 1);
  }
  XSync(x->display, False);
  borrowed_.clear();
  spares_.clear();
  spares_read_ = false;
  trap.failed();
}

}  // namespace helper::platform::x11
