/*
 * Answers questions about the windows and monitors of an X display over one shared connection.
 * Connection::hold() takes the mutex, opens or reopens the display when needed and returns a Held;
 * the window and monitor queries take that Held, so they run under its lock. X errors go to a
 * handler that notes them in the thread's innermost ErrorTrap, and a vanished window then shows up
 * as a failed call or an empty result. Monitors come from a table kept in the connection, which is
 * read again after the server's change events have been taken from the queue.
 */
#include "helper/platform/x11/x11_connection.h"
#include "helper/platform/libcrypto.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "common/env.h"
#include "common/text.h"

namespace helper::platform::x11 {
namespace {

// The innermost trap of this thread. The error handler is one for the whole process and gets no
// context of its own, so it finds the trap here. Traps nest, and each puts back the one before it,
// so they must end in reverse order on the thread that made them.
thread_local ErrorTrap::Caught* t_trap = nullptr;

int record_error(Display*, XErrorEvent* event) {
  // Only errors of requests made since the trap was set belong to it.
  if (t_trap && t_trap->code == 0 && event->serial >= t_trap->first_serial) t_trap->code = event->error_code;
  return 0;  // never fatal: a window may vanish between any two requests
}

// A broken connection is reported by the connection's own exit handler, which lets the process
// go on; nothing is written to standard error.
int quiet_io_error(Display*) { return 0; }

// Runs inside the Xlib call that met the break, so it only sets the flag; hold() closes the
// display later, under the lock. The flag is atomic because lost() reads it without the mutex.
void on_display_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

template <class T>
struct XFreer {
  void operator()(T* p) const {
    if (p) XFree(p);
  }
};

// The count is in items of the given format, not in bytes. Format and count must both be checked
// before the data is read as anything wider than bytes.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreer<unsigned char>> data;
};

// The length limit is in 32-bit units: the default of 65536 allows 262144 bytes, and a longer
// property is cut there. A missing property has type None; one of another type than asked for
// comes back without items.
std::optional<Property> property(Display* d, Window w, Atom name, Atom type, long max_longs = 1 << 16) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(d);
  if (XGetWindowProperty(d, w, name, 0, max_longs, False, type, &p.type, &p.format, &p.count, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  // Ownership is taken before the checks, so the early return below frees the buffer too.
  p.data.reset(data);
  if (p.type == None || !data) return std::nullopt;
  return p;
}

// A missing property, one of another format and an empty list all give an empty vector. Where a
// long has 8 bytes, three windows fill 24 bytes, so stepping through them 4 bytes at a time would
// yield halves of items.
std::vector<Window> window_list(Display* d, Window w, Atom name) {
  auto p = property(d, w, name, XA_WINDOW);
  std::vector<Window> out;
  if (!p || p->format != 32) return out;
  const auto* items = reinterpret_cast<const unsigned long*>(p->data.get());  // 32-bit items come as longs
  out.assign(items, items + p->count);
  return out;
}

std::optional<unsigned long> cardinal(Display* d, Window w, Atom name) {
  auto p = property(d, w, name, XA_CARDINAL);
  if (!p || p->format != 32 || p->count < 1) return std::nullopt;
  return reinterpret_cast<const unsigned long*>(p->data.get())[0];
}

// A UTF-8 _NET_WM_NAME wins, even when it is empty. Otherwise WM_NAME is decoded by the encoding
// it declares, and Xlib converts those not handled here.
std::string title_of(const Connection::Held& x, Window w) {
  if (auto p = property(x.display, w, x.atoms.net_wm_name, x.atoms.utf8_string); p && p->format == 8) {
    return from_utf8(std::string_view(reinterpret_cast<const char*>(p->data.get()), p->count));
  }
  XTextProperty text{};
  std::string title;
  ErrorTrap trap(x.display);
  if (XGetWMName(x.display, w, &text) && text.value) {
    const std::string_view bytes(reinterpret_cast<const char*>(text.value), text.nitems);
    if (text.format == 8 && text.encoding == XA_STRING) {
      title = from_latin1(bytes);
    } else if (text.format == 8 && text.encoding == x.atoms.utf8_string) {
      title = from_utf8(bytes);
    } else {
      char** list = nullptr;
      int count = 0;
      // Negative results are errors, while a positive one counts characters that could not be
      // converted; the text is still usable then, hence the comparison with >=. Only the first
      // string of the list is used.
      if (Xutf8TextPropertyToTextList(x.display, &text, &list, &count) >= Success && list) {
        if (count > 0 && list[0]) title = from_utf8(list[0]);
        XFreeStringList(list);
      }
    }
    XFree(text.value);
  }
  return title;
}

std::string class_of(Display* d, Window w) {
  XClassHint hint{};
  ErrorTrap trap(d);
  std::string name;
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) name = from_latin1(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return name;
}

// The process behind a window: what it says of itself, else what the server knows of its client.
std::optional<std::int32_t> pid_of(const Connection::Held& x, Window w) {
  // The client writes this property itself, so the value is checked: 0 names no process, and
  // anything above 0x7fffffff would turn negative in the 32-bit result. Such values fall through
  // to the server's answer.
  if (auto pid = cardinal(x.display, w, x.atoms.net_wm_pid); pid && *pid > 0 && *pid <= 0x7fffffff) {
    return static_cast<std::int32_t>(*pid);
  }
  int event = 0, error = 0;
  if (!XResQueryExtension(x.display, &event, &error)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  ErrorTrap trap(x.display);
  std::optional<std::int32_t> found;
  if (XResQueryClientIds(x.display, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      const pid_t pid = XResGetClientPid(&values[i]);
      // Entries that carry no process id give a value that is not positive and are passed over.
      if (pid > 0) found = pid;
    }
    XResClientIdsDestroy(count, values);
  }
  return found;
}

// Override-redirect decides first and spares the request. After that the first type known here
// wins and others are skipped: an unlisted type followed by the dock type gives 20.
std::int64_t layer_of(const Connection::Held& x, Window w, bool override_redirect) {
  if (override_redirect) return kPopUpLayer;
  auto p = property(x.display, w, x.atoms.net_wm_window_type, XA_ATOM);
  if (!p || p->format != 32) return kNormalLayer;
  const auto* types = reinterpret_cast<const unsigned long*>(p->data.get());
  for (unsigned long i = 0; i < p->count; ++i) {
    const Atom t = types[i];
    if (t == x.atoms.type_dock) return kDockLayer;
    if (t == x.atoms.type_desktop) return kDesktopLayer;
    if (t == x.atoms.type_menu || t == x.atoms.type_dropdown || t == x.atoms.type_popup || t == x.atoms.type_tooltip ||
        t == x.atoms.type_notification) {
      return kPopUpLayer;
    }
  }
  return kNormalLayer;
}

// Climbs one parent per round trip. For a client inside a frame, the first pass finds the frame as
// parent and the second finds the root, so the frame is returned. The parent is 0 only for a root
// window itself. Nothing is returned if a window vanishes on the way.
std::optional<Window> top_level(Display* d, Window root, Window w) {
  for (;;) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    ErrorTrap trap(d);
    if (!XQueryTree(d, w, &root_return, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

// All zero when it cannot be computed, as the ids below have no other source.
Sha256Digest digest_of(std::string_view bytes) { return sha256(bytes).value_or(Sha256Digest{}); }

// The identity comes from what the monitor says of itself (its EDID), so it survives other ports
// and restarts; the id also tells apart two identical monitors on different outputs.
Monitor make_monitor(const std::string& seed, const std::string& output_name, const Rect& rect, bool primary) {
  Monitor m;
  m.rect = rect;
  m.primary = primary;
  // The two hashes start with different labels, so the uuid and the id do not share bytes.
  // Changing a label or a seed's prefix changes the identity of every monitor that anyone has
  // stored.
  const auto uuid_hash = digest_of("glassport display identity\n" + seed);
  std::copy_n(uuid_hash.begin(), 16, m.uuid.begin());
  // Only the high four bits are replaced: 0x4B becomes 0x8B. In the line below the top two bits
  // are: 0xE7 becomes 0xA7.
  m.uuid[6] = static_cast<std::uint8_t>((m.uuid[6] & 0x0F) | 0x80);  // version 8: made by its own rule
  m.uuid[8] = static_cast<std::uint8_t>((m.uuid[8] & 0x3F) | 0x80);  // the standard variant
  const auto id_hash = digest_of("glassport display id\n" + seed + "\n" + output_name);
  // The first four hash bytes, highest first: 12 34 56 78 gives 0x12345678. They are widened
  // before the shift so that a high first byte does not land in the sign bit of an int.
  m.id = (std::uint32_t{id_hash[0]} << 24) | (std::uint32_t{id_hash[1]} << 16) | (std::uint32_t{id_hash[2]} << 8) |
         id_hash[3];
  if (m.id == 0) m.id = 1;  // 0 asks for the main display
  return m;
}

std::string atom_name(Display* d, Atom atom) {
  if (atom == None) return "";
  ErrorTrap trap(d);
  char* name = XGetAtomName(d, atom);
  std::string text = name ? name : "";
  if (name) XFree(name);
  return text;
}

// Reads up to 1024 units of 32 bits, which is 4096 bytes or 32 EDID blocks of 128. An empty result
// makes read_monitors() fall back to the output's name.
std::string edid_of(const Connection::Held& x, RROutput output) {
  if (x.atoms.edid == None) return "";
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(x.display);
  std::string edid;
  if (XRRGetOutputProperty(x.display, output, x.atoms.edid, 0, 1024, False, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
      data) {
    if (format == 8) edid.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return edid;
}

}  // namespace

std::string from_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x80) {
      out += c;
    } else {
      // A code from 0x80 to 0xFF takes two bytes, the upper two bits going into the first: 0xE9
      // becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::string from_utf8(std::string_view bytes) {
  return text::is_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
}

std::string atom_text(Display* display, Atom atom) { return from_latin1(atom_name(display, atom)); }

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(t_trap) {
  // Errors of earlier requests may still be on their way. If the next request is number 120, an
  // error for 118 is ignored and one for 120 counts.
  caught_.first_serial = NextRequest(display);
  t_trap = &caught_;
}

// Does not wait for the server: an error that arrives later goes to the outer trap, or is dropped
// if there is none. Call failed() first when the outcome of a request without a reply matters.
ErrorTrap::~ErrorTrap() { t_trap = previous_; }

bool ErrorTrap::failed() {
  // False keeps the queued events, which screens_changed() still has to find.
  XSync(display_, False);
  return caught_.code != 0;
}

Connection::~Connection() {
  if (display_) XCloseDisplay(display_);
}

// The lock moves into the Held, so the mutex stays taken until that is destroyed; calling hold()
// again on the same thread before then would block on itself. Atoms, raised windows and the
// monitor table are references into this connection. After a failure the display stays null and
// the next call tries again.
Result<Connection::Held> Connection::hold() {
  std::unique_lock lock(mutex_);
  if (display_ && lost_) {
    XCloseDisplay(display_);
    display_ = nullptr;
  }
  if (!display_) {
    // These handlers belong to the process, not to a display, so they are set once, and before the
    // first display is opened. The exit handler below belongs to one display and is set after each
    // opening.
    static std::once_flag handler;
    std::call_once(handler, [] {
      XSetErrorHandler(record_error);
      XSetIOErrorHandler(quiet_io_error);
    });
    const auto name = env::var("DISPLAY");
    if (!name || name->empty()) return std::unexpected("no X display: DISPLAY is not set");
    display_ = XOpenDisplay(name->c_str());
    if (!display_) return std::unexpected("cannot open X display " + *name);
    lost_ = false;
    XSetIOErrorExitHandler(display_, on_display_lost, &lost_);
    // False creates an atom that does not exist yet, so the values also hold for a window manager
    // that starts later. Another server may number its atoms differently, hence the new lookup on
    // each connection.
    const auto intern = [&](const char* n) { return XInternAtom(display_, n, False); };
    atoms_ = Atoms{
        .net_supporting_wm_check = intern("_NET_SUPPORTING_WM_CHECK"),
        .net_client_list = intern("_NET_CLIENT_LIST"),
        .net_client_list_stacking = intern("_NET_CLIENT_LIST_STACKING"),
        .net_active_window = intern("_NET_ACTIVE_WINDOW"),
        .net_wm_name = intern("_NET_WM_NAME"),
        .net_wm_pid = intern("_NET_WM_PID"),
        .net_wm_window_type = intern("_NET_WM_WINDOW_TYPE"),
        .utf8_string = intern("UTF8_STRING"),
        .wm_state = intern("WM_STATE"),
        .edid = intern("EDID"),
        .type_dock = intern("_NET_WM_WINDOW_TYPE_DOCK"),
        .type_desktop = intern("_NET_WM_WINDOW_TYPE_DESKTOP"),
        .type_menu = intern("_NET_WM_WINDOW_TYPE_MENU"),
        .type_dropdown = intern("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
        .type_popup = intern("_NET_WM_WINDOW_TYPE_POPUP_MENU"),
        .type_tooltip = intern("_NET_WM_WINDOW_TYPE_TOOLTIP"),
        .type_notification = intern("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
    };
    // The monitor table is read again only after the server reports a change of its screens: its
    // outputs through RandR's events, a monitor set or removed through the root's ConfigureNotify.
    monitor_table_ = MonitorTable{};
    int event = 0, error = 0;
    if (XRRQueryExtension(display_, &event, &error)) {
      monitor_table_.change_event = event;
      XRRSelectInput(
          display_, DefaultRootWindow(display_),
          RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask | RROutputPropertyNotifyMask);
    }
    XSelectInput(display_, DefaultRootWindow(display_), StructureNotifyMask);
  }
  Display* d = display_;
  return Held{std::move(lock), d, atoms_, DefaultRootWindow(d), raised_, monitor_table_};
}

// Takes no lock: the caller must still own the Held, and must not use its display pointer
// afterwards.
void Connection::abandon() {
  if (!display_) return;
  ::close(ConnectionNumber(display_));
  display_ = nullptr;
  lost_ = false;
}

Connection& Connection::shared() {
  static auto* connection = new Connection;  // threads may still use it at exit
  return *connection;
}

// The root names a check window, and that window must name itself. A manager that died can leave
// the root's property behind, but its window is gone, so the second list comes back empty.
bool window_manager_running(const Connection::Held& x) {
  const auto check = window_list(x.display, x.root, x.atoms.net_supporting_wm_check);
  if (check.empty()) return false;
  const auto self = window_list(x.display, check[0], x.atoms.net_supporting_wm_check);
  return !self.empty() && self[0] == check[0];
}

std::optional<Window> active_window(const Connection::Held& x) {
  // The property may outlive the manager that wrote it, so it counts only while one runs.
  if (!window_manager_running(x)) return std::nullopt;
  const auto active = window_list(x.display, x.root, x.atoms.net_active_window);
  if (active.empty() || active[0] == 0) return std::nullopt;
  return active[0];
}

// Pass managed as false only for a direct child of the root: the climb to the frame is skipped
// then. X gives positions relative to the parent, so only the top-level window's position is in
// root coordinates.
std::optional<ClientWindow> describe(const Connection::Held& x, Window window, bool managed, bool only_viewable) {
  XWindowAttributes client{}, frame{};
  {
    ErrorTrap trap(x.display);
    if (!XGetWindowAttributes(x.display, window, &client)) return std::nullopt;
  }
  const auto top = managed ? top_level(x.display, x.root, window) : std::optional<Window>(window);
  if (!top) return std::nullopt;
  if (*top == window) {
    frame = client;
  } else {
    ErrorTrap trap(x.display);
    if (!XGetWindowAttributes(x.display, *top, &frame)) return std::nullopt;
  }
  ClientWindow w;
  w.client = window;
  w.frame = *top;
  // X leaves the border out of the size: a width of 800 with a border of 2 takes up 804. The
  // position is already the border's outer corner.
  w.frame_rect = Rect{static_cast<double>(frame.x), static_cast<double>(frame.y),
                      static_cast<double>(frame.width + 2 * frame.border_width),
                      static_cast<double>(frame.height + 2 * frame.border_width)};
  // A window is viewable only if all its ancestors are mapped too, so the client's state also
  // covers a hidden frame.
  w.viewable = client.map_state == IsViewable;
  w.input_only = client.c_class == InputOnly;
  if (only_viewable && (!w.viewable || w.input_only)) return w;  // about to be left out: spare the round trips
  w.layer = layer_of(x, window, client.override_redirect || frame.override_redirect);
  w.title = title_of(x, window);
  w.class_name = class_of(x.display, window);
  w.pid = pid_of(x, window);
  return w;
}

std::vector<ClientWindow> client_windows(const Connection::Held& x, bool only_viewable) {
  std::vector<Window> order;  // bottom to top
  const bool managed = window_manager_running(x);
  if (managed) {
    order = window_list(x.display, x.root, x.atoms.net_client_list_stacking);
    // This list is in the order the windows were mapped, so with it the result runs from newest to
    // oldest instead of front to back.
    if (order.empty()) order = window_list(x.display, x.root, x.atoms.net_client_list);
  } else {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    ErrorTrap trap(x.display);
    if (XQueryTree(x.display, x.root, &root_return, &parent, &children, &count) && children) {
      order.assign(children, children + count);
      XFree(children);
    }
  }
  std::vector<ClientWindow> windows;
  // Walked backwards to get front to back: A, B, C from the bottom gives C, B, A. A window that
  // vanished since the list was read is skipped.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto w = describe(x, *it, managed, only_viewable);
    if (w && !w->input_only && (w->viewable || !only_viewable)) windows.push_back(std::move(*w));
  }
  return windows;
}

namespace {

// Takes the screen change events that have arrived; true when there was one.
bool screens_changed(const Connection::Held& x) {
  const int base = x.monitor_table.change_event;
  bool changed = false;
  XEvent event;
  // Empties the queue without blocking, so a burst of changes costs one new read. RandR's events
  // are numbered from the base; a base of -1 skips them.
  while (XCheckTypedWindowEvent(x.display, x.root, ConfigureNotify, &event) ||
         (base >= 0 && (XCheckTypedEvent(x.display, base + RRScreenChangeNotify, &event) ||
                        XCheckTypedEvent(x.display, base + RRNotify, &event)))) {
    // Updates the screen size Xlib keeps, which the fallback in read_monitors() takes its
    // rectangle from.
    XRRUpdateConfiguration(&event);
    changed = true;
  }
  return changed;
}

std::vector<Monitor> read_monitors(const Connection::Held& x) {
  std::vector<Monitor> out;
  int event = 0, error = 0, major = 0, minor = 0;
  // Monitor objects came with RandR 1.5; older servers get the single-screen fallback.
  if (XRRQueryExtension(x.display, &event, &error) && XRRQueryVersion(x.display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    ErrorTrap trap(x.display);
    XRRMonitorInfo* infos = XRRGetMonitors(x.display, x.root, True, &count);
    // The "Current" call returns what the server already knows, without making it probe the
    // outputs again.
    XRRScreenResources* resources = infos ? XRRGetScreenResourcesCurrent(x.display, x.root) : nullptr;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& info = infos[i];
      std::string output_name = atom_name(x.display, info.name);
      // The seed gets better step by step: the monitor's name, then its first output's name, then
      // that output's EDID. The prefix keeps a name of one kind from matching the same name of
      // another.
      std::string seed = "monitor:" + output_name;
      if (info.noutput > 0 && resources) {
        if (XRROutputInfo* output = XRRGetOutputInfo(x.display, resources, info.outputs[0])) {
          output_name.assign(output->name, static_cast<std::size_t>(output->nameLen));
          XRRFreeOutputInfo(output);
        }
        const std::string edid = edid_of(x, info.outputs[0]);
        seed = edid.empty() ? "output:" + output_name : "edid:" + edid;
      }
      out.push_back(make_monitor(seed, output_name,
                                 Rect{static_cast<double>(info.x), static_cast<double>(info.y),
                                      static_cast<double>(info.width), static_cast<double>(info.height)},
                                 info.primary != 0));
    }
    if (resources) XRRFreeScreenResources(resources);
    if (infos) XRRFreeMonitors(infos);
  }
  // Also reached when the request failed or listed nothing, so the result always has at least one
  // monitor. The fixed seed gives it the same id each time.
  if (out.empty()) {
    const int screen = DefaultScreen(x.display);
    out.push_back(make_monitor("screen", "screen",
                               Rect{0, 0, static_cast<double>(DisplayWidth(x.display, screen)),
                                    static_cast<double>(DisplayHeight(x.display, screen))},
                               true));
  }
  std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  return out;
}

}  // namespace

std::vector<Monitor> monitors(const Connection::Held& x) {
  auto& table = x.monitor_table;
  // The events are taken first, even when the table is empty: left in the queue, they would force
  // a second read on the next call. A change during the read queues a new event, so the next call
  // picks it up.
  if (screens_changed(x) || !table.monitors) table.monitors = read_monitors(x);
  return *table.monitors;
}

// Looks in the current table, so the id of a monitor that has gone finds nothing. Nor does 0,
// since make_monitor() never gives it out.
std::optional<Monitor> monitor(const Connection::Held& x, std::uint32_t id) {
  for (auto& m : monitors(x)) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

}  // namespace helper::platform::x11
