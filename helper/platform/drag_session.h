#pragma once
// A real drag-and-drop of files at one screen point, as the window system performs it: a tiny
// almost transparent panel under the point is pressed and dragged by synthetic input, the drag
// begins at the first motion, the panel then stops taking input and turns invisible, and the
// pointer wanders around the point and is released so that the window beneath gets the drop.
#include <string>
#include <vector>

#include "helper/platform/geometry.h"

namespace helper::platform {

enum class DragOutcome {
  Dropped,      // the drag ended with an action
  DidNotStart,  // 2 s after start the drag had not begun
  Refused,      // the drag ended without an action
  TimedOut,     // 15 s after start there was no other outcome
  Failed,       // no display, or the event loop ended by itself
};

// Runs the whole drag in this process (which it takes over: the window system is initialised
// here, and only here). `uris` are file URIs. A point the window system cannot address (not
// finite, or beyond its coordinate range) is Refused before anything is shown.
DragOutcome run_drag_session(Point at, const std::vector<std::string>& uris);

}  // namespace helper::platform
