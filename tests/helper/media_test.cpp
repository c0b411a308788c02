// Rational media times: sums in seconds and the special times.
#include <gtest/gtest.h>

#include <cmath>

#include "helper/platform/media.h"

namespace {

namespace platform = helper::platform;
using platform::MediaTime;

TEST(MediaTimes, SumsSecondsAndSpecialTimes) {
  // The infinities and the indefinite time carry zero as value and timescale, so only their flags
  // tell them apart.
  const auto inf = MediaTime{0, 0, MediaTime::kValid | MediaTime::kPositiveInfinity};
  const auto neg_inf = MediaTime{0, 0, MediaTime::kValid | MediaTime::kNegativeInfinity};
  const auto indefinite = MediaTime{0, 0, MediaTime::kValid | MediaTime::kIndefinite};
  // Finite terms meet on a common timescale: 1/3 + 1/2 is 2/6 + 3/6 = 5/6. With the two timescales
  // near one billion, each term is about 2.147 ticks of 1/INT32_MAX, so the sum of about 4.29 is
  // expected as 4. The last row goes one past INT64_MAX and must give positive infinity, not a
  // wrapped value.
  const struct {
    MediaTime a, b, sum;
  } cases[] = {
      {MediaTime::make(3, 30), MediaTime::make(2, 30), MediaTime::make(5, 30)},
      {MediaTime::make(1, 1000), MediaTime::make(250'000'000, 1'000'000'000),
       MediaTime::make(251'000'000, 1'000'000'000)},
      {MediaTime::make(1, 3), MediaTime::make(1, 2), MediaTime::make(5, 6)},
      // The common timescale is too large: the largest one, rounded.
      {MediaTime::make(1, 1'000'000'007), MediaTime::make(1, 999'999'937), MediaTime::make(4, INT32_MAX)},
      {MediaTime::make(1, 30), MediaTime::invalid(), MediaTime::invalid()},
      {inf, MediaTime::make(1, 30), inf},
      {inf, neg_inf, indefinite},
      {indefinite, MediaTime::make(1, 30), indefinite},
      {MediaTime::make(INT64_MAX, 1), MediaTime::make(1, 1), inf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::add(c.a, c.b), c.sum)
        << c.a.value << "/" << c.a.timescale << " + " << c.b.value << "/" << c.b.timescale;
  }
  EXPECT_EQ(platform::from_seconds(0.25, 1'000'000'000), MediaTime::make(250'000'000, 1'000'000'000));
  // Half a tick rounds away from zero on both sides; rounding to even would give 2 and -2 here.
  EXPECT_EQ(platform::from_seconds(2.5, 1), MediaTime::make(3, 1));
  EXPECT_EQ(platform::from_seconds(-2.5, 1), MediaTime::make(-3, 1));
  EXPECT_FALSE(platform::from_seconds(NAN, 1000).valid());
  EXPECT_FALSE(MediaTime::make(1, 0).valid());
  // NaN is unequal even to itself, so these two need isnan, while an infinity can be compared
  // directly.
  EXPECT_TRUE(std::isnan(indefinite.seconds()));
  EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
  EXPECT_EQ(neg_inf.seconds(), -INFINITY);
  EXPECT_EQ(MediaTime::make(3, 4).seconds(), 0.75);
}

}  // namespace
