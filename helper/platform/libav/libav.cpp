/*
 * Binds the functions of libavcodec, libswscale and libavutil into tables at the first call. The
 * sonames carry the major versions of the headers compiled against, so the bound signatures match
 * the declared ones. The full table and the scaler's alone are opened independently, and each
 * keeps its first outcome, a failure included.
 */
#include "helper/platform/libav/libav.h"

namespace helper::platform::libav {

namespace {
constexpr const char* kAvcodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kSwscale = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
constexpr const char* kAvutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
}  // namespace

std::vector<std::string> libav_sonames() { return {kAvcodec, kSwscale, kAvutil}; }

std::unique_ptr<const Libav> open_libav(const std::vector<std::string>& sonames) {
  auto av = SharedLibraries::open_table<Libav>(sonames, [](const SharedLibraries& libraries, Libav& table) {
    // Expands to a chain of && binds, so the first function not found stops the rest and the table
    // is dropped.
    return true VH_LIBAV_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
  });
  if (av) av->av_log_set_level(AV_LOG_QUIET);
  return av;
}

const Libav* libav() {
  static const auto* opened = open_libav(libav_sonames()).release();  // threads may still use it at exit
  return opened;
}

const Swscale* swscale() {
  static const auto* opened = [] {
    const auto bind = [](const SharedLibraries& libraries, Swscale& table) {
      return true VH_SWSCALE_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
    };
    auto scaler = SharedLibraries::open_table<Swscale>({kSwscale, kAvutil}, bind);
    if (scaler) scaler->av_log_set_level(AV_LOG_QUIET);
    return scaler.release();  // threads may still use it at exit
  }();
  return opened;
}

}  // namespace helper::platform::libav
