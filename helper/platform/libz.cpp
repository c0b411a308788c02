#include "helper/platform/libz.h"

namespace helper::platform {

const Libz* libz() {
  // zlib's soname has stayed the same since its first shared release.
  static const Libz* const opened =
      SharedLibraries::open_table<Libz>({"libz.so.1"}, [](const SharedLibraries& libraries, Libz& table) {
        return true VH_LIBZ_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
      }).release();  // threads may still use it at exit
  return opened;
}

}  // namespace helper::platform
