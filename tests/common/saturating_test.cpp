#include "common/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Exact below the edge, the largest value at and past it, never a wrapped small one.
TEST(Saturating, SumsAndProductsStopAtTheLargestValue) {
  const struct {
    std::uint64_t a, b, sum, product;
  } cases[] = {
      {0, 0, 0, 0},
      {3, 4, 7, 12},
      {kMax - 1, 1, kMax, kMax - 1},
      {kMax, 1, kMax, kMax},
      {kMax, kMax, kMax, kMax},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, kMax},
      {kMax / 100 + 1, 100, kMax / 100 + 101, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating::add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating::mul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
}

}  // namespace
