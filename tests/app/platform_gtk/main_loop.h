#pragma once
// Turning the GTK main loop from a test, which owns the main thread.
#include <glib.h>

#include <chrono>
#include <functional>

namespace platform_gtk_test {

// Turns the main loop until `done` holds or `limit` passes; false when it never held.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

}  // namespace platform_gtk_test
