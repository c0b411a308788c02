/*
 * One table drives three ascii functions together: each row pairs a character with what digit,
 * alnum and hex_value must return for it, -1 being the answer for a character that is no hex
 * digit.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

namespace {

// The characters beside each range, and bytes above ASCII (negative as a signed char), fall outside.
TEST(Ascii, ClassesAndHexValuesAtTheEdgesOfTheirRanges) {
  const struct {
    char c;
    bool digit, alnum;
    int hex;
  } cases[] = {
      {'0', true, true, 0},       {'9', true, true, 9},       {'/', false, false, -1},  {':', false, false, -1},
      {'a', false, true, 10},     {'f', false, true, 15},     {'g', false, true, -1},   {'A', false, true, 10},
      {'F', false, true, 15},     {'G', false, true, -1},     {'z', false, true, -1},   {'Z', false, true, -1},
      {'`', false, false, -1},    {'@', false, false, -1},    {'[', false, false, -1},  {'{', false, false, -1},
      {'\xC3', false, false, -1}, {'\xB9', false, false, -1}, {'\0', false, false, -1},
  };
  for (const auto& c : cases) {
    // The character is printed as a number because '\0' and the high bytes would be unreadable in
    // a failure message; '\xC3' shows as -61 where char is signed.
    EXPECT_EQ(ascii::digit(c.c), c.digit) << int(c.c);
    EXPECT_EQ(ascii::alnum(c.c), c.alnum) << int(c.c);
    EXPECT_EQ(ascii::hex_value(c.c), c.hex) << int(c.c);
  }
}

}  // namespace
