#include "app/platform/gtk/gtk_shell_x11.h"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gdk/gdkx.h>
// The hook that sees an X error before any handler (XESetWireToError).
#include <X11/Xlibint.h>
#include <X11/extensions/render.h>
#include <X11/extensions/shmproto.h>
// Xlibint.h defines min and max as macros, which would rewrite the standard library's (and, in a
// batch, the next sources' uses).
#undef min
#undef max

namespace platform::shell::x11 {
namespace {

bool on_x11(GdkDisplay* display) { return display != nullptr && GDK_IS_X11_DISPLAY(display); }

// Main thread only, as GTK is (GDK reads the display there alone).
struct Survival {
  std::set<XID> vanished;  // X windows of ours that another program destroyed
  // What the program asked to be made on such a window (a pixmap to paint it in, a picture of
  // that pixmap) before it heard of the loss: the server refused to make it, and every later
  // request about it fails too.
  std::set<XID> unmade;
  bool trapped = false;  // X errors no longer end the program
  using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);
  std::map<int, WireToError> previous;        // the hooks that were there before, by error code
  int render_request = -1, bad_picture = -1;  // the RENDER extension's codes, if the server has it
  int shm_request = -1;                       // MIT-SHM's, through which cairo makes the pixmaps it uploads images in
  // The resource ids the program took lately, each with the request it went into: Xlib's creating
  // calls take the id after starting their request, with the display locked, as the error hooks
  // run. Enough for the requests a paint sends before their errors are read.
  XID (*allocate)(Display*) = nullptr;
  std::array<std::pair<unsigned long, XID>, 1024> taken{};
  std::size_t next = 0;
};
Survival survival;

XID take_id(Display* display) {
  const XID id = survival.allocate(display);
  survival.unmade.erase(id);
  survival.taken[survival.next++ % survival.taken.size()] = {reinterpret_cast<_XPrivDisplay>(display)->request, id};
  return id;
}

// The resource a refused request would have made: only the creating requests of the kinds made on
// a window, and only when one id alone was taken in that request.
std::optional<XID> made_by(const XErrorEvent& error) {
  const bool creates = error.request_code == X_CreatePixmap ||
                       (error.request_code == survival.render_request && error.minor_code == X_RenderCreatePicture) ||
                       (error.request_code == survival.shm_request && error.minor_code == X_ShmCreatePixmap);
  if (!creates) return std::nullopt;
  std::optional<XID> made;
  for (const auto& [request, id] : survival.taken) {
    if (request != error.serial || id == 0) continue;
    if (made) return std::nullopt;
    made = id;
  }
  return made;
}

// A window of the program's own (not another program's that GDK watches, such as a tray's) that
// GDK has not destroyed itself.
bool ours_and_there(GdkWindow* window) {
  if (window == nullptr || gdk_window_is_destroyed(window)) return false;
  const GdkWindowType type = gdk_window_get_window_type(window);
  return type != GDK_WINDOW_FOREIGN && type != GDK_WINDOW_ROOT;
}

// Whether the X window still exists: an unmap that another program's destruction caused looks
// like any other until GTK handles it, so the server is asked.
bool exists(GdkDisplay* display, GdkWindow* window) {
  gdk_x11_display_error_trap_push(display);
  gdk_window_get_geometry(window, nullptr, nullptr, nullptr, nullptr);
  return gdk_x11_display_error_trap_pop(display) == 0;
}

// A request sent about a window in the moment between its destruction and the program reading
// of it is answered with an error that comes in before the events that tell of it: an error that
// names a window of ours that GDK still counts as there (or one already found vanished) is that
// error, and is dropped before it reaches GDK's handler. So are the errors about what such a
// request would have made (a paint's pixmap made on the window, its picture, a pixmap made on that
// pixmap), which GTK and cairo go on using and freeing in the same moment.
Bool on_wire_error(Display* display, XErrorEvent* error, xError* wire) {
  GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), error->resourceid);
  if (survival.unmade.contains(error->resourceid)) {
    if (const auto made = made_by(*error)) survival.unmade.insert(*made);
    return False;
  }
  if (survival.vanished.contains(error->resourceid) || ours_and_there(window)) {
    survival.vanished.insert(error->resourceid);
    if (const auto made = made_by(*error)) survival.unmade.insert(*made);
    return False;
  }
  const auto previous = survival.previous.find(error->error_code);
  return previous != survival.previous.end() && previous->second != nullptr ? previous->second(display, error, wire)
                                                                            : True;
}

GdkFilterReturn on_event(GdkXEvent* raw, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(raw);
  if (event->type != DestroyNotify && event->type != UnmapNotify) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gdk_display_get_default();
  const XID id = event->type == DestroyNotify ? event->xdestroywindow.window : event->xunmap.window;
  GdkWindow* window = gdk_x11_window_lookup_for_display(display, id);
  if (!ours_and_there(window)) return GDK_FILTER_CONTINUE;
  // The question's own error goes through the hook above, which counts the window as vanished.
  if (event->type == UnmapNotify && !survival.vanished.contains(id) && exists(display, window) &&
      !survival.vanished.contains(id))
    return GDK_FILTER_CONTINUE;
  survival.vanished.insert(id);
  if (!survival.trapped) {
    survival.trapped = true;
    // A trap that is never taken down covers every request from here on: whatever GTK and WebKit
    // ask of the window, and the pictures and pixmaps that went with it.
    gdk_x11_display_error_trap_push(display);
  }
  gpointer owner = nullptr;
  gdk_window_get_user_data(window, &owner);
  if (gdk_window_get_window_type(window) == GDK_WINDOW_TOPLEVEL && owner != nullptr && GTK_IS_WINDOW(owner)) {
    GtkWidget* widget = GTK_WIDGET(g_object_ref(owner));
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void* survive_vanished_windows() {
  GdkDisplay* display = gdk_display_get_default();
  if (!on_x11(display)) return nullptr;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    int first_event = 0, first_error = 0;
    if (XQueryExtension(xdisplay, "RENDER", &survival.render_request, &first_event, &first_error)) {
      survival.bad_picture = first_error + BadPicture;
    } else {
      survival.render_request = -1;
    }
    if (!XQueryExtension(xdisplay, "MIT-SHM", &survival.shm_request, &first_event, &first_error))
      survival.shm_request = -1;
    for (const int code : {BadWindow, BadPixmap, BadDrawable, survival.bad_picture})
      if (code > 0) survival.previous[code] = XESetWireToError(xdisplay, code, &on_wire_error);
    XLockDisplay(xdisplay);
    auto* xlib = reinterpret_cast<_XPrivDisplay>(xdisplay);
    survival.allocate = xlib->resource_alloc;
    xlib->resource_alloc = &take_id;
    XUnlockDisplay(xdisplay);
  }
  gdk_window_add_filter(nullptr, &on_event, display);
  return display;
}

void stop_surviving(void* handle) {
  if (handle != nullptr) gdk_window_remove_filter(nullptr, &on_event, handle);
}

const char* tray_selection(GdkDisplay* display) {
  static thread_local std::string name;
  const int screen = on_x11(display) ? DefaultScreen(GDK_DISPLAY_XDISPLAY(display)) : 0;
  name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return name.c_str();
}

bool tray_manager_present(GdkDisplay* display) {
  if (!on_x11(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, tray_selection(display), False)) != None;
}

guint32 server_time(GtkWidget* toplevel) {
  if (!on_x11(gtk_widget_get_display(toplevel))) return 0;
  gtk_widget_realize(toplevel);
  return gdk_x11_get_server_time(gtk_widget_get_window(toplevel));
}

}  // namespace platform::shell::x11
