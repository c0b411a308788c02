// The drag on X11 through GTK 3's drag source (XDND), driven by XTest. GTK is opened here, in
// the drop child, and never in a helper that serves requests (see shared_libraries.h).
// Project headers first: Xlib defines Status as a macro.
#include "helper/platform/drag_session.h"
#include "helper/platform/shared_libraries.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "helper/platform/glib_functions.h"
#include "helper/platform/x11/xlib_functions.h"

#include <cmath>
#include <memory>
#include <optional>

// The toolkit's functions called, each as its header declares it, with GObject's (found through
// the toolkit, which depends on it). GLib is called as glib_functions.h opens it.
// clang-format off
#define VH_GTK_FUNCTIONS(X)                \
  X(gtk_init_check)                        \
  X(gtk_window_new)                        \
  X(gtk_window_move)                       \
  X(gtk_window_set_default_size)           \
  X(gtk_window_set_keep_above)             \
  X(gtk_widget_add_events)                 \
  X(gtk_widget_get_display)                \
  X(gtk_widget_get_opacity)                \
  X(gtk_widget_get_screen)                 \
  X(gtk_widget_get_window)                 \
  X(gtk_widget_queue_draw)                 \
  X(gtk_widget_set_app_paintable)          \
  X(gtk_widget_set_opacity)                \
  X(gtk_widget_set_visual)                 \
  X(gtk_widget_show_all)                   \
  X(gtk_drag_begin_with_coordinates)       \
  X(gtk_selection_data_set_uris)           \
  X(gtk_target_list_new)                   \
  X(gtk_target_list_add_uri_targets)       \
  X(gdk_display_get_default)               \
  X(gdk_display_sync)                      \
  X(gdk_drag_context_get_selected_action)  \
  X(gdk_screen_get_rgba_visual)            \
  X(gdk_window_input_shape_combine_region) \
  X(gdk_window_raise)                      \
  X(gdk_x11_display_get_type)              \
  X(gdk_x11_display_get_xdisplay)          \
  X(cairo_paint)                           \
  X(cairo_region_create)                   \
  X(cairo_region_destroy)                  \
  X(cairo_set_operator)                    \
  X(cairo_set_source_rgba)                 \
  X(g_signal_connect_data)                 \
  X(g_type_check_instance_is_a)
// clang-format on

namespace helper::platform {
namespace {

struct Gtk {
  VH_GTK_FUNCTIONS(VH_SHARED_FUNCTION)
};

struct Session {
  const Gtk* gtk = nullptr;
  Point at;
  std::vector<std::string> uris;
  GtkWidget* panel = nullptr;
  Display* x = nullptr;
  GtkTargetList* targets = nullptr;
  bool started = false;
  bool failed = false;
  std::optional<DragOutcome> outcome;
  GMainLoop* loop = nullptr;
};

void end(Session& s, DragOutcome outcome) {
  if (s.outcome) return;
  s.outcome = outcome;
  g_main_loop_quit(s.loop);
}

// X places windows and the pointer at 16-bit coordinates; the panel reaches 16 points either side
// of the drop point.
constexpr double kFarthest = 32767 - 16;
bool addressable(Point at) {
  return std::isfinite(at.x) && std::isfinite(at.y) && std::fabs(at.x) <= kFarthest && std::fabs(at.y) <= kFarthest;
}

// Only ever given points that addressable() let through.
int px(double v) { return static_cast<int>(std::lround(v)); }

void move(Session& s, double dx, double dy) {
  XTestFakeMotionEvent(s.x, -1, px(s.at.x + dx), px(s.at.y + dy), CurrentTime);
  XFlush(s.x);
}

void button(Session& s, bool down) {
  XTestFakeButtonEvent(s.x, 1, down ? True : False, CurrentTime);
  XFlush(s.x);
}

// One step of a timeline: after `ms`, do `step` unless the drag has an outcome already.
struct Step {
  Session* session;
  void (*run)(Session&);
};
void later(Session& s, guint ms, void (*run)(Session&)) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* step = static_cast<Step*>(data);
        if (!step->session->outcome) step->run(*step->session);
        return G_SOURCE_REMOVE;
      },
      new Step{&s, run}, [](gpointer data) { delete static_cast<Step*>(data); });
}

void press(Session& s) {
  // A window manager may still be raising the target it was asked to activate: stay on top.
  if (GdkWindow* window = s.gtk->gtk_widget_get_window(s.panel)) s.gtk->gdk_window_raise(window);
  s.gtk->gdk_display_sync(s.gtk->gtk_widget_get_display(s.panel));
  move(s, 0, 0);
  button(s, true);
  later(s, 30, [](Session& s) { move(s, 2, 0); });
  later(s, 60, [](Session& s) { move(s, 4, 0); });
  later(s, 90, [](Session& s) { move(s, 6, 0); });
}

void begun(Session& s) {
  // From here the drop must land on what lies beneath.
  if (GdkWindow* window = s.gtk->gtk_widget_get_window(s.panel)) {
    cairo_region_t* nothing = s.gtk->cairo_region_create();
    s.gtk->gdk_window_input_shape_combine_region(window, nothing, 0, 0);
    s.gtk->cairo_region_destroy(nothing);
  }
  s.gtk->gtk_widget_set_opacity(s.panel, 0);
  s.gtk->gtk_widget_queue_draw(s.panel);
  later(s, 40, [](Session& s) { move(s, 6, 0); });
  later(s, 80, [](Session& s) { move(s, 3, 4); });
  later(s, 120, [](Session& s) { move(s, -3, 2); });
  later(s, 160, [](Session& s) { move(s, 0, 0); });
  later(s, 200, [](Session& s) { move(s, 0, 0); });
  later(s, 350, [](Session& s) { button(s, false); });
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  // The drag begins at the first motion with the button held, not after a threshold.
  if (s.started || !(event->state & GDK_BUTTON1_MASK)) return TRUE;
  s.started = true;
  s.gtk->gtk_drag_begin_with_coordinates(widget, s.targets,
                                         static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE), 1,
                                         reinterpret_cast<GdkEvent*>(event), -1, -1);
  begun(s);
  return TRUE;
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto& s = *static_cast<Session*>(user);
  std::vector<gchar*> list;
  for (auto& uri : s.uris) list.push_back(uri.data());
  list.push_back(nullptr);
  s.gtk->gtk_selection_data_set_uris(data, list.data());
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
  static_cast<Session*>(data)->failed = true;
  return TRUE;  // no animation back to the source
}

void on_end(GtkWidget*, GdkDragContext* context, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  const bool acted = !s.failed && s.gtk->gdk_drag_context_get_selected_action(context) != 0;
  end(s, acted ? DragOutcome::Dropped : DragOutcome::Refused);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto& s = *static_cast<Session*>(data);
  s.gtk->cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  s.gtk->cairo_set_source_rgba(cr, 1, 1, 1, s.gtk->gtk_widget_get_opacity(widget) > 0 ? 0.02 : 0.0);
  s.gtk->cairo_paint(cr);
  return TRUE;
}

// The child's only output is its result line: the toolkit's own messages go nowhere.
GLogWriterOutput quiet(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

}  // namespace

DragOutcome run_drag_session(Point at, const std::vector<std::string>& uris) {
  // No window can be beneath a point the window system cannot address.
  if (!addressable(at)) return DragOutcome::Refused;
  g_log_set_writer_func(quiet, nullptr, nullptr);
  // GDK and cairo come with GTK, which depends on them.
  const auto gtk = SharedLibraries::open_table<Gtk>(
      {"libgtk-3.so.0"},
      [](const SharedLibraries& libraries, Gtk& table) { return true VH_GTK_FUNCTIONS(VH_BIND_SHARED_FUNCTION); });
  if (!gtk || !gtk->gtk_init_check(nullptr, nullptr)) return DragOutcome::Failed;
  GdkDisplay* display = gtk->gdk_display_get_default();
  const GType x11_display = gtk->gdk_x11_display_get_type();
  if (!display || !gtk->g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(display), x11_display)) {
    return DragOutcome::Failed;
  }
  Session s{.gtk = gtk.get(), .at = at, .uris = uris};
  s.x = gtk->gdk_x11_display_get_xdisplay(display);
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.targets = gtk->gtk_target_list_new(nullptr, 0);
  gtk->gtk_target_list_add_uri_targets(s.targets, 0);

  s.panel = gtk->gtk_window_new(GTK_WINDOW_POPUP);
  // Through a plain cast: the checked one would link the toolkit into every helper.
  auto* const window = reinterpret_cast<GtkWindow*>(s.panel);
  if (GdkVisual* rgba = gtk->gdk_screen_get_rgba_visual(gtk->gtk_widget_get_screen(s.panel))) {
    gtk->gtk_widget_set_visual(s.panel, rgba);
  }
  gtk->gtk_widget_set_app_paintable(s.panel, TRUE);
  gtk->gtk_window_set_default_size(window, 32, 32);
  gtk->gtk_window_move(window, px(at.x) - 16, px(at.y) - 16);
  gtk->gtk_window_set_keep_above(window, TRUE);
  gtk->gtk_widget_add_events(
      s.panel, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_MOTION_MASK | GDK_POINTER_MOTION_MASK);
  const auto connect = [&](const char* signal, GCallback handler) {
    gtk->g_signal_connect_data(s.panel, signal, handler, &s, nullptr, GConnectFlags{});
  };
  connect("draw", G_CALLBACK(on_draw));
  connect("motion-notify-event", G_CALLBACK(on_motion));
  connect("drag-data-get", G_CALLBACK(on_data_get));
  connect("drag-failed", G_CALLBACK(on_failed));
  connect("drag-end", G_CALLBACK(on_end));
  gtk->gtk_widget_show_all(s.panel);
  gtk->gdk_display_sync(display);

  later(s, 80, press);
  later(s, 2000, [](Session& s) {
    if (s.started) return;
    button(s, false);
    end(s, DragOutcome::DidNotStart);
  });
  later(s, 15000, [](Session& s) { end(s, DragOutcome::TimedOut); });
  g_main_loop_run(s.loop);
  return s.outcome.value_or(DragOutcome::Failed);
}

}  // namespace helper::platform
