/*
 * Does the arithmetic on rational times. Adding brings both values to one timescale with 128-bit
 * products, and special times are settled before any number is touched. Results too large for 64
 * bits become infinities instead of wrapping.
 */
#include "helper/platform/media.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace helper::platform {
namespace {

__extension__ using Wide = __int128;  // exact products of two 64-bit numbers

constexpr std::int64_t kMaxTimescale = std::numeric_limits<std::int32_t>::max();

// value × to / from, rounded half away from zero; nothing when it leaves the 64-bit range.
bool rescale(std::int64_t value, std::int64_t from, std::int64_t to, std::int64_t& out) {
  // The product of two 64-bit numbers fits in 128 bits, so only the quotient needs a range check.
  const Wide scaled = static_cast<Wide>(value) * to;
  Wide q = scaled / from;
  const Wide r = scaled % from;
  // Division truncates toward zero and the remainder takes the sign of the product, so a remainder
  // of at least half moves q one step outward: 5 × 1 / 2 gives 2 remainder 1, then 3, and -5 gives
  // -3. This needs a positive `from`.
  if (2 * (r < 0 ? -r : r) >= from) q += scaled < 0 ? -1 : 1;
  if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min()) return false;
  out = static_cast<std::int64_t>(q);
  return true;
}

MediaTime infinity(bool positive) {
  MediaTime t;
  t.flags = MediaTime::kValid | (positive ? MediaTime::kPositiveInfinity : MediaTime::kNegativeInfinity);
  return t;
}

MediaTime indefinite() {
  MediaTime t;
  t.flags = MediaTime::kValid | MediaTime::kIndefinite;
  return t;
}

}  // namespace

MediaTime MediaTime::make(std::int64_t value, std::int32_t timescale) {
  if (timescale < 1) return invalid();
  return MediaTime{value, timescale, kValid};
}

double MediaTime::seconds() const {
  if (!valid() || (flags & kIndefinite)) return std::numeric_limits<double>::quiet_NaN();
  if (flags & kPositiveInfinity) return std::numeric_limits<double>::infinity();
  if (flags & kNegativeInfinity) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(value) / static_cast<double>(timescale);
}

MediaTime add(MediaTime a, MediaTime b) {
  if (!a.valid() || !b.valid()) return MediaTime::invalid();
  if ((a.flags | b.flags) & MediaTime::kIndefinite) return indefinite();
  const bool a_inf = a.flags & (MediaTime::kPositiveInfinity | MediaTime::kNegativeInfinity);
  const bool b_inf = b.flags & (MediaTime::kPositiveInfinity | MediaTime::kNegativeInfinity);
  if (a_inf && b_inf && (a.flags & MediaTime::kPositiveInfinity) != (b.flags & MediaTime::kPositiveInfinity)) {
    return indefinite();
  }
  if (a_inf) return a;
  if (b_inf) return b;
  // Taken in 64 bits, since the multiple of two 32-bit timescales can exceed 32. For example,
  // 1/600 + 1/1000 becomes 5/3000 + 3/3000 = 8/3000.
  std::int64_t timescale = std::lcm(static_cast<std::int64_t>(a.timescale), static_cast<std::int64_t>(b.timescale));
  if (timescale > kMaxTimescale) timescale = kMaxTimescale;
  std::int64_t av = 0, bv = 0;
  // A value that leaves the range in the common timescale is taken as infinite.
  if (!rescale(a.value, a.timescale, timescale, av)) return infinity(a.value >= 0);
  if (!rescale(b.value, b.timescale, timescale, bv)) return infinity(b.value >= 0);
  std::int64_t sum = 0;
  // A sum overflows only when both terms have the same sign, so the sign of av picks the infinity.
  if (__builtin_add_overflow(av, bv, &sum)) return infinity(av > 0);
  return MediaTime::make(sum, static_cast<std::int32_t>(timescale));
}

MediaTime from_seconds(double seconds, std::int32_t timescale) {
  if (!std::isfinite(seconds) || timescale < 1) return MediaTime::invalid();
  const double scaled = std::round(seconds * timescale);
  // The bounds are ±2^63, both exact as doubles. 2^63 itself no longer fits in 64 bits but -2^63
  // does, hence >= here and < below; casting a value outside them would be undefined.
  if (scaled >= 9223372036854775808.0) return infinity(true);
  if (scaled < -9223372036854775808.0) return infinity(false);
  return MediaTime::make(static_cast<std::int64_t>(scaled), timescale);
}

}  // namespace helper::platform
