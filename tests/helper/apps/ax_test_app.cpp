// A small GTK 3 application for the accessibility, control and watch tests: one window with a row
// of buttons, a text field, a password field, a text area, a check box, two radio buttons and two
// tabs. It prints one line on standard output for everything that happens to it, flushed at once:
//   ready <window id> <pid>          the window is mapped (the id is the client window's X id)
//   clicked <label>                  a button was activated
//   changed <name> <text>            a field's text changed (the password field prints its length)
//   toggled <label> <0|1>            the check box or a radio button changed
//   page <index>                     the shown tab changed
//   key <key name> <modifier mask>   a key press reached the window (GDK names and state bits)
//   button <number> <x> <y>          a mouse press reached the window (window coordinates)
//   focus <name>                     keyboard focus moved to the named widget
// Arguments: --at X Y puts the window's top-left corner there (default 100 100); --title T names it;
// --rows N adds a third tab holding N rows of a label, a button and a check box (a larger tree);
// --busy MS keeps the application working MS milliseconds at a time between the requests it
// answers, as one that draws or computes all the time does.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void name_widget(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

void on_clicked(GtkButton* button, gpointer) { say(std::string("clicked ") + gtk_button_get_label(button)); }

void on_toggled(GtkToggleButton* button, gpointer) {
  say(std::string("toggled ") + gtk_button_get_label(GTK_BUTTON(button)) + " " +
      (gtk_toggle_button_get_active(button) ? "1" : "0"));
}

void on_entry_changed(GtkEditable* editable, gpointer) {
  const char* name = gtk_widget_get_name(GTK_WIDGET(editable));
  const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
  if (!gtk_entry_get_visibility(GTK_ENTRY(editable))) {
    say(std::string("changed ") + name + " " + std::to_string(g_utf8_strlen(text, -1)));
  } else {
    say(std::string("changed ") + name + " " + text);
  }
}

void on_buffer_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  say(std::string("changed Notes ") + text);
  g_free(text);
}

void on_page(GtkNotebook*, GtkWidget*, guint index, gpointer) { say("page " + std::to_string(index)); }

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  say(std::string("key ") + (name ? name : "?") + " " + std::to_string(event->state & GDK_MODIFIER_MASK));
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  say("button " + std::to_string(event->button) + " " + std::to_string(static_cast<int>(event->x)) + " " +
      std::to_string(static_cast<int>(event->y)));
  return FALSE;
}

void on_focus(GtkWindow*, GtkWidget* widget, gpointer) {
  if (widget) say(std::string("focus ") + gtk_widget_get_name(widget));
}

// Work of `ms` milliseconds, at the priority of the requests, so that they wait for it.
gboolean on_busy(gpointer ms) {
  const gint64 until = g_get_monotonic_time() + 1000 * GPOINTER_TO_INT(ms);
  volatile unsigned spin = 0;
  while (g_get_monotonic_time() < until) spin = spin + 1;
  return G_SOURCE_CONTINUE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  say("ready " + std::to_string(xid) + " " + std::to_string(getpid()));
  return FALSE;
}

GtkWidget* button(const char* label) {
  GtkWidget* b = gtk_button_new_with_label(label);
  name_widget(b, label);
  g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 2;
  int x = 100, y = 100, rows = 0, busy = 0;
  std::string title = "AX Test";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--at") == 0 && i + 2 < argc) {
      x = std::atoi(argv[i + 1]);
      y = std::atoi(argv[i + 2]);
      i += 2;
    } else if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      title = argv[++i];
    } else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      rows = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busy = std::atoi(argv[++i]);
    }
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 380);
  gtk_window_move(GTK_WINDOW(window), x, y);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "set-focus", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);

  GtkWidget* tabs = gtk_notebook_new();
  g_signal_connect(tabs, "switch-page", G_CALLBACK(on_page), nullptr);
  gtk_container_add(GTK_CONTAINER(window), tabs);

  GtkWidget* form = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(form), 8);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  name_widget(buttons, "Buttons");
  gtk_box_pack_start(GTK_BOX(buttons), button("OK"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), button("Cancel"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(form), buttons, FALSE, FALSE, 0);

  GtkWidget* name = gtk_entry_new();
  name_widget(name, "Name");
  g_signal_connect(name, "changed", G_CALLBACK(on_entry_changed), nullptr);
  gtk_box_pack_start(GTK_BOX(form), name, FALSE, FALSE, 0);

  GtkWidget* secret = gtk_entry_new();
  name_widget(secret, "Secret");
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(secret), GTK_INPUT_PURPOSE_PASSWORD);
  g_signal_connect(secret, "changed", G_CALLBACK(on_entry_changed), nullptr);
  gtk_box_pack_start(GTK_BOX(form), secret, FALSE, FALSE, 0);

  GtkWidget* notes = gtk_text_view_new();
  name_widget(notes, "Notes");
  gtk_widget_set_size_request(notes, -1, 80);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)), "changed", G_CALLBACK(on_buffer_changed), nullptr);
  gtk_box_pack_start(GTK_BOX(form), notes, FALSE, FALSE, 0);

  GtkWidget* bold = gtk_check_button_new_with_label("Bold");
  name_widget(bold, "Bold");
  g_signal_connect(bold, "toggled", G_CALLBACK(on_toggled), nullptr);
  gtk_box_pack_start(GTK_BOX(form), bold, FALSE, FALSE, 0);

  GtkWidget* small = gtk_radio_button_new_with_label(nullptr, "Small");
  name_widget(small, "Small");
  GtkWidget* large = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(small), "Large");
  name_widget(large, "Large");
  for (GtkWidget* r : {small, large}) {
    g_signal_connect(r, "toggled", G_CALLBACK(on_toggled), nullptr);
    gtk_box_pack_start(GTK_BOX(form), r, FALSE, FALSE, 0);
  }

  gtk_notebook_append_page(GTK_NOTEBOOK(tabs), form, gtk_label_new("Form"));
  GtkWidget* other = gtk_label_new("Nothing here");
  gtk_notebook_append_page(GTK_NOTEBOOK(tabs), other, gtk_label_new("Other"));
  if (rows > 0) {
    GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    for (int i = 1; i <= rows; ++i) {
      const std::string n = std::to_string(i);
      GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
      gtk_box_pack_start(GTK_BOX(row), gtk_label_new(("Row " + n).c_str()), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(row), button(("Open " + n).c_str()), FALSE, FALSE, 0);
      GtkWidget* done = gtk_check_button_new_with_label(("Done " + n).c_str());
      name_widget(done, ("Done " + n).c_str());
      gtk_box_pack_start(GTK_BOX(row), done, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(list), row, FALSE, FALSE, 0);
    }
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scrolled), list);
    gtk_notebook_append_page(GTK_NOTEBOOK(tabs), scrolled, gtk_label_new("Rows"));
  }

  gtk_widget_show_all(window);
  if (busy > 0) g_timeout_add(1, on_busy, GINT_TO_POINTER(busy));
  gtk_main();
  return 0;
}
