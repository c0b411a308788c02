// A GTK window that takes file drops, for the drop tests: placed at x y with size w h, it appends
// each dropped URI as a line to the output file and writes "ready" to standard output once shown.
// CLASS and TITLE, when given, replace the window's WM_CLASS class and _NET_WM_NAME with their
// bytes as they are, whether or not they are the text those properties should hold.
// Usage: vh-drop-target OUTPUT X Y W H [CLASS TITLE]
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

const char* g_output = nullptr;

void on_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  {
    std::ofstream out(g_output, std::ios::app);
    for (gchar** u = uris; u && *u; ++u) out << *u << "\n";
  }
  g_strfreev(uris);
  gtk_drag_finish(context, TRUE, FALSE, time);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

// Set once the toolkit has written its own, so they stand when the window is mapped.
void set_raw_names(GtkWidget* window, char* class_name, const char* title) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const Window xid = GDK_WINDOW_XID(gdk_window);
  XClassHint hint{const_cast<char*>("vh-drop"), class_name};
  XSetClassHint(display, xid, &hint);
  XChangeProperty(display, xid, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(title),
                  static_cast<int>(std::strlen(title)));
  XSync(display, False);
}

int main(int argc, char** argv) {
  if ((argc != 6 && argc != 8) || !gtk_init_check(&argc, &argv)) return 2;
  g_output = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drop area");
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[4]), std::atoi(argv[5]));
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_set_target_list(window, targets);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_received), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (argc == 8) {
    gtk_widget_realize(window);
    set_raw_names(window, argv[6], argv[7]);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
