#include "app/platform/gtk/gtk_shell_x11.h"

#include <set>
#include <string>

#include <gdk/gdkx.h>
// The hook that sees an X error before any handler (XESetWireToError).
#include <X11/Xlibint.h>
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
  bool trapped = false;    // X errors no longer end the program
  using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);
  WireToError bad_window = nullptr, bad_drawable = nullptr;  // the hooks that were there before
};
Survival survival;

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
// error, and is dropped before it reaches GDK's handler.
Bool on_wire_error(Display* display, XErrorEvent* error, xError* wire) {
  GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), error->resourceid);
  if (survival.vanished.contains(error->resourceid) || ours_and_there(window)) {
    survival.vanished.insert(error->resourceid);
    return False;
  }
  const auto previous = error->error_code == BadWindow ? survival.bad_window : survival.bad_drawable;
  return previous != nullptr ? previous(display, error, wire) : True;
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
    survival.bad_window = XESetWireToError(xdisplay, BadWindow, &on_wire_error);
    survival.bad_drawable = XESetWireToError(xdisplay, BadDrawable, &on_wire_error);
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
