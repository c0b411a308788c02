#pragma once
// What the desktop shell needs of X11 itself, apart from the rest of the shell, whose names the
// Xlib macros (Status, None, Bool) would rename.
#include <gtk/gtk.h>

namespace platform::shell::x11 {

// Another program may destroy one of this program's windows (a client's XDestroyWindow). GTK and
// WebKit still ask the X server about it as they handle its unmap and its loss, and the errors the
// server answers with would end the program at once, before the shell hears of the loss; and once
// GDK has dropped the window, GTK's clean-up of the widgets inside it (their frame-clock callbacks)
// trips over what went with it. So a filter that sees the X events before GTK does finds the
// unmap or destruction of a vanished window: from then on X errors no longer end the program, and
// the window's widget is destroyed at once, while GDK still holds all it needs for that; the
// shell hears of it through the widget's "destroy". Main thread; answers a handle for the
// matching stop; nothing happens on displays other than X11.
void* survive_vanished_windows();
void stop_surviving(void* handle);

// Whether a system tray (the XEmbed kind) owns the tray selection of the display's screen now.
// An icon it took stays "embedded" for GTK after the tray ends when a window manager adopts the
// orphaned icon, so the owner of the selection is what tells whether a tray is there. False on
// displays other than X11.
bool tray_manager_present(GdkDisplay* display);
// The tray selection's name on the display's screen, as GTK's clipboards name selections.
const char* tray_selection(GdkDisplay* display);

// The X server's time now, for a request the owner made without an event of its own (a second
// start): a window manager that keeps programs from taking the focus lets a show with it through.
// 0 (no time) on displays other than X11.
guint32 server_time(GtkWidget* toplevel);

}  // namespace platform::shell::x11
