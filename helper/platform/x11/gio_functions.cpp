#include "helper/platform/x11/gio_functions.h"

namespace helper::platform::x11 {

const Gio* gio() {
  static const Gio* const opened =
      SharedLibraries::open_table<Gio>({"libgio-2.0.so.0"}, [](const SharedLibraries& libraries, Gio& table) {
        return true VH_GIO_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
      }).release();  // threads may still use it at exit
  return opened;
}

}  // namespace helper::platform::x11
