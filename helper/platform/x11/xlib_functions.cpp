#include "helper/platform/x11/xlib_functions.h"

namespace helper::platform {

const Xlib* xlib() {
  static const Xlib* const opened =
      SharedLibraries::open_table<Xlib>(
          {"libX11.so.6", "libXext.so.6", "libXtst.so.6", "libXi.so.6", "libXcomposite.so.1", "libXdamage.so.1",
           "libXfixes.so.3", "libXrandr.so.2", "libXRes.so.1"},
          [](const SharedLibraries& libraries, Xlib& table) { return true VH_XLIB_FUNCTIONS(VH_BIND_SHARED_FUNCTION); })
          .release();  // displays opened through it may outlive any one user
  return opened;
}

}  // namespace helper::platform
