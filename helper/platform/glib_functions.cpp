#include "helper/platform/glib_functions.h"

namespace helper::platform {

const Glib* glib() {
  static const Glib* const opened =
      SharedLibraries::open_table<Glib>({"libglib-2.0.so.0"}, [](const SharedLibraries& libraries, Glib& table) {
        return true VH_GLIB_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
      }).release();  // what it hands out may outlive any one user
  return opened;
}

}  // namespace helper::platform
