// A window of the program's that another program destroys, with requests about it already on
// their way: what survives the loss and what still ends the program. Each case runs in a process
// of its own, as an X error that is not forgiven ends it. Runs only inside scripts/test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "app/platform/gtk/gtk_shell_x11.h"
#include "tests/app/platform_gtk/main_loop.h"
#include "tests/support/skip.h"

// Brings in Xlib: after every other header.
#include <gdk/gdkx.h>

namespace {

using platform_gtk_test::spin_until;

// Shows a window, has another client destroy it, and paints it as GTK does (a pixmap made on the
// window, drawn into through a picture of it, then freed) before the program reads of the loss;
// then `after` runs and the loss is handled. Ends the process with status 0 when it gets that far.
[[noreturn]] void paint_a_window_destroyed_meanwhile(void (*after)(Display*)) {
  if (!gtk_init_check(nullptr, nullptr)) std::_Exit(3);
  platform::shell::x11::survive_vanished_windows();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  gtk_widget_show(window);
  if (!spin_until([&] { return gtk_widget_get_mapped(window); })) std::_Exit(4);
  GdkWindow* shown = gtk_widget_get_window(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(shown));
  XSync(display, False);

  Display* other = XOpenDisplay(DisplayString(display));
  if (other == nullptr) std::_Exit(5);
  XDestroyWindow(other, GDK_WINDOW_XID(shown));
  XSync(other, False);

  cairo_surface_t* paint = gdk_window_create_similar_surface(shown, CAIRO_CONTENT_COLOR_ALPHA, 60, 40);
  cairo_t* cr = cairo_create(paint);
  cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, 0.5);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(paint);
  // The errors come in here, ahead of the window's unmap and destruction.
  XSync(display, False);
  after(display);
  spin_until([&] { return false; }, std::chrono::milliseconds(300));
  XSync(display, False);
  XCloseDisplay(other);
  std::_Exit(0);
}

bool ended_with_failure(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

class VanishedWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(VanishedWindowTest, WhatAPaintMadeOnTheWindowEndsNothing) {
  EXPECT_EXIT(paint_a_window_destroyed_meanwhile([](Display*) {}), testing::ExitedWithCode(0), "");
}

// Only what was made on the lost window is forgiven: a pixmap of the program's own that was made
// and freed is still a fault when it is freed again, in the same moment.
TEST_F(VanishedWindowTest, AnotherBadPixmapStillEndsTheProgram) {
  EXPECT_EXIT(paint_a_window_destroyed_meanwhile([](Display* display) {
                const Pixmap pixmap =
                    XCreatePixmap(display, DefaultRootWindow(display), 4, 4,
                                  static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))));
                XFreePixmap(display, pixmap);
                XFreePixmap(display, pixmap);
                XSync(display, False);
              }),
              ended_with_failure, "BadPixmap");
}

}  // namespace
