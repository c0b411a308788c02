#pragma once
// Times and pictures as the live cast passes them between capture and encoder.
#include <cstdint>
#include <memory>

namespace helper::platform {

// A rational time: value / timescale seconds, or one of the special times. A time that is not
// valid stands for "no time" (an unknown time stamp, an unspecified duration).
struct MediaTime {
  static constexpr std::uint32_t kValid = 1;
  static constexpr std::uint32_t kPositiveInfinity = 4;
  static constexpr std::uint32_t kNegativeInfinity = 8;
  static constexpr std::uint32_t kIndefinite = 16;

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;

  static MediaTime invalid() { return {}; }
  // A numeric time; a timescale below 1 gives an invalid time.
  static MediaTime make(std::int64_t value, std::int32_t timescale);
  bool valid() const { return (flags & kValid) != 0; }
  bool numeric() const { return valid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0; }
  // NaN for an invalid or indefinite time, ±infinity for the infinite ones.
  double seconds() const;
  bool operator==(const MediaTime&) const = default;
};

// The sum in the least common multiple of both timescales (the largest 32-bit timescale when that
// is too large, rounded half away from zero). Invalid when either is invalid, indefinite when
// either is, and infinite (or indefinite, for opposite infinities) when either is.
MediaTime add(MediaTime a, MediaTime b);
// `seconds` in the given timescale, rounded half away from zero; invalid when not finite.
MediaTime from_seconds(double seconds, std::int32_t timescale);

// A captured picture, converted for the encoder. Shared and never copied: the cast keeps the last
// one by reference to encode it again.
class Picture {
 public:
  virtual ~Picture() = default;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
};
using ImageBuffer = std::shared_ptr<const Picture>;

}  // namespace helper::platform
