#pragma once
// The desktop as the helper sees and acts on it: one interface per facility, gathered here so a
// handler can be given the whole of it, the system's or a test's.
#include "helper/platform/accessibility.h"
#include "helper/platform/applications.h"
#include "helper/platform/capture.h"
#include "helper/platform/control_events.h"
#include "helper/platform/events.h"
#include "helper/platform/permissions.h"
#include "helper/platform/session.h"
#include "helper/platform/window_server.h"

namespace helper::platform {

struct Desktop {
  WindowServer& window_server;
  ScreenCapture& capture;
  Applications& applications;
  Accessibility& accessibility;
  EventPoster& events;
  Permissions& permissions;
  ControlSession& session;
  ControlEvents& control;
};

// The desktop of the session the helper runs in.
Desktop& system_desktop();

}  // namespace helper::platform
