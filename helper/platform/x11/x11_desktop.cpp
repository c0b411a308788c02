/*
 * Builds the process's one set of X11 back ends on the first call and returns that same object
 * ever after; all but the permissions share one connection.
 */
#include "helper/platform/x11/x11_desktop.h"

#include "helper/platform/x11/x11_control.h"
#include "helper/platform/x11/x11_permissions.h"

namespace helper::platform {

Desktop& system_desktop() {
  // C++ runs this initialiser once, even when threads race here.
  static Desktop* desktop = [] {
    auto& connection = x11::Connection::shared();
    // Never destroyed: threads may still use the desktop at exit.
    return new Desktop{
        *new x11::X11WindowServer(connection),   *new x11::X11Capture(connection),
        *new x11::LinuxApplications(connection), *new x11::X11Accessibility(connection, system_x11_permissions()),
        *new x11::XTestEvents(connection),       system_permissions(),
        *new x11::X11ControlSession(connection), *new x11::X11ControlEvents(connection)};
  }();
  return *desktop;
}

}  // namespace helper::platform
