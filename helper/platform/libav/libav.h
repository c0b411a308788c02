#pragma once
// The functions of libavcodec, libswscale and libavutil that the helper calls, opened when a cast
// or a scaled grab first needs them, not when the helper starts (see shared_libraries.h).
// Opening them switches their messages off: standard error belongs to the cast's own diagnostics.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>
#include <vector>

#include "helper/platform/shared_libraries.h"

// Each function as its library's header declares it: the encoder's, and the scaler's alone,
// which grabs use without the encoders' far larger libraries.
// clang-format off
#define VH_LIBAV_FUNCTIONS(X)     \
  X(av_log_set_level)             \
  X(av_dict_set)                  \
  X(av_dict_free)                 \
  X(av_frame_alloc)               \
  X(av_frame_ref)                 \
  X(av_frame_free)                \
  X(av_frame_is_writable)         \
  X(av_frame_get_buffer)          \
  X(av_packet_alloc)              \
  X(av_packet_unref)              \
  X(av_packet_free)               \
  X(avcodec_find_encoder_by_name) \
  X(avcodec_alloc_context3)       \
  X(avcodec_free_context)         \
  X(avcodec_open2)                \
  X(avcodec_send_frame)           \
  X(avcodec_receive_packet)       \
  X(sws_getContext)               \
  X(sws_scale)                    \
  X(sws_freeContext)
#define VH_SWSCALE_FUNCTIONS(X) \
  X(av_log_set_level)           \
  X(sws_getContext)             \
  X(sws_scale)                  \
  X(sws_freeContext)
// clang-format on

namespace helper::platform::libav {

struct Libav {
  VH_LIBAV_FUNCTIONS(VH_SHARED_FUNCTION)
};
struct Swscale {
  VH_SWSCALE_FUNCTIONS(VH_SHARED_FUNCTION)
};

// The sonames of the libraries this build was compiled against.
std::vector<std::string> libav_sonames();
// Null when a library or one of the functions is missing.
std::unique_ptr<const Libav> open_libav(const std::vector<std::string>& sonames);
// The system's libraries, opened at the first call and kept; null when they cannot be.
const Libav* libav();
// libswscale and libavutil alone, the same way.
const Swscale* swscale();

}  // namespace helper::platform::libav
