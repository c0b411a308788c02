#pragma once
// zlib, opened at the first picture rather than when the helper starts (see shared_libraries.h):
// only pictures are compressed, and many helpers are never asked for one.
#include <zlib.h>

#include "helper/platform/shared_libraries.h"

#define VH_LIBZ_FUNCTIONS(X) X(deflateInit2_) X(deflate) X(deflateEnd) X(adler32) X(adler32_combine) X(crc32)

namespace helper::platform {

struct Libz {
  VH_LIBZ_FUNCTIONS(VH_SHARED_FUNCTION)
};

// Opened at the first call and kept; null when zlib cannot be.
const Libz* libz();

}  // namespace helper::platform
