#pragma once
// Unsigned arithmetic that stops at the largest value instead of wrapping: sizes and byte counts
// read from peers may be anything, and a wrapped sum would pass a check it should fail.
#include <cstdint>
#include <limits>

namespace saturating {

inline std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

inline std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace saturating
