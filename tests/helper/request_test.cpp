// Reading request members: the number, flag and strict flag rules, and text normalisation with
// cuts at user-perceived characters.
#include "helper/request.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "helper/grapheme.h"

namespace {

using nlohmann::json;

// Each row is read as a whole number, as a real number and as a yes/no answer, so the three
// readers are held to one idea of what counts as a number. Booleans count as 1 and 0. Strings,
// null, arrays and objects do not count, even a string such as "5".
TEST(RequestMembers, NumberRule) {
  const struct {
    // Spliced into the object unquoted, so a row that means a JSON string has to bring its own
    // escaped quotes.
    const char* value;  // JSON text of member "n"
    std::optional<std::int64_t> whole;
    std::optional<double> real;
  } cases[] = {
      {"5", 5, 5.0},
      {"-2.7", -2, -2.7},
      {"2.7", 2, 2.7},
      {"true", 1, 1.0},
      {"false", 0, 0.0},
      {"1e300", INT64_MAX, 1e300},
      {"-1e300", INT64_MIN, -1e300},
      {"18446744073709551615", INT64_MAX, 18446744073709551615.0},
      {"\"5\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[5]", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json request = json::parse(std::string("{\"n\":") + c.value + "}");
    // Fractions are cut towards zero, so -2.7 gives -2 and not -3. Values outside the 64-bit range
    // stop at its ends: 18446744073709551615 is 2^64 - 1, which a plain cast would turn into -1.
    EXPECT_EQ(helper::int_member(request, "n"), c.whole) << c.value;
    EXPECT_EQ(helper::double_member(request, "n"), c.real) << c.value;
    EXPECT_EQ(helper::has_number(request, "n"), c.whole.has_value()) << c.value;
    // An absent member is no value at all, not 0, so callers can put their own default in its
    // place.
    EXPECT_EQ(helper::int_member(request, "other"), std::nullopt);
  }
}

// The plain flag is true for a number other than zero and false for anything that is not a number
// or boolean. The strict flag takes only booleans and numbers equal to 0 or 1, and gives no value
// otherwise. The 0.5 row shows that the plain flag must not go through int_member, which would cut
// it to 0 and so to false.
TEST(RequestMembers, FlagAndStrictFlagRules) {
  const struct {
    const char* value;
    bool flag;
    std::optional<bool> strict;
  } cases[] = {
      {"true", true, true},          {"false", false, false},     {"1", true, true},
      {"0", false, false},           {"1.0", true, true},         {"2", true, std::nullopt},
      {"0.5", true, std::nullopt},   {"-1", true, std::nullopt},  {"\"true\"", false, std::nullopt},
      {"null", false, std::nullopt}, {"[]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const json request = json::parse(std::string("{\"f\":") + c.value + "}");
    EXPECT_EQ(helper::flag_member(request, "f"), c.flag) << c.value;
    EXPECT_EQ(helper::strict_flag_member(request, "f"), c.strict) << c.value;
  }
  // Absent reads like a value of the wrong type: false for the plain flag, no value for the strict
  // one.
  EXPECT_FALSE(helper::flag_member(json::object(), "f"));
  EXPECT_EQ(helper::strict_flag_member(json::object(), "f"), std::nullopt);
}

// The limit is 256 characters as a reader sees them, not bytes or code points. Rows with 255 x's
// put a multi-code-point character exactly at the limit, where it must be kept whole and the z
// after it dropped.
TEST(RequestMembers, TextNormalisation) {
  const std::string e_acute = "e\xCC\x81";  // e + combining acute
  // Three emoji and two joiners, 18 bytes in all, that count as one character.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
  // Regional indicators pair up from the left, so of two flags in a row after 255 x's the first is
  // character 256 and the second is cut off between the pairs.
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";                     // two regional indicators
  const struct {
    std::string value;  // JSON text of member "t"
    std::string text;
  } cases[] = {
      {"\"plain\"", "plain"},
      {"42", "42"},
      {"-7", "-7"},
      {"42.0", "42"},
      {"0.25", "0.25"},
      {"true", "1"},
      {"null", ""},
      {"\"a\\u0000b\"", "ab"},
      {"\"" + std::string(300, 'x') + "\"", std::string(256, 'x')},
      {"\"" + std::string(255, 'x') + e_acute + "z\"", std::string(255, 'x') + e_acute},
      {"\"" + std::string(255, 'x') + family + "z\"", std::string(255, 'x') + family},
      {"\"" + std::string(255, 'x') + flag + flag + "\"", std::string(255, 'x') + flag},
      {"\"" + std::string(255, 'x') + "\\u0000\\u0000yz\"", std::string(255, 'x') + "y"},
  };
  // The last row fixes the order of the steps: NULs go before the cut. After 255 x's and two NULs,
  // y is character 256 and stays; counting the NULs would have lost it.
  for (const auto& c : cases) {
    const json request = json::parse("{\"t\":" + c.value + "}");
    EXPECT_EQ(helper::text_member(request, "t"), c.text) << c.value;
  }
  EXPECT_EQ(helper::text_member(json::object(), "t"), "");
}

// Arrays and objects read as their compact JSON text, cut like any text; a value nested far
// deeper than any stack must still come back cut, not crash.
TEST(RequestMembers, StructuredValuesReadAsTheirJsonText) {
  // 300 zeros, 299 commas and two brackets make 601 characters, well past the cut.
  std::string zeros = "[";
  for (int i = 0; i < 300; ++i) zeros += i ? ",0" : "0";
  zeros += "]";
  const std::string values[] = {
      "[]",
      "{}",
      R"([1,"a/b",{"k":null,"j":[true,2.5]}])",
      R"({"b":{"c":[]},"a":"\u0000x"})",
      zeros,
      "[" + std::string(130, '1') + ",[" + std::string(200, '2') + "]]",
      "[\"" + std::string(250, 'x') + "\",\"e\u0301\u0301\"]",
  };
  for (const auto& v : values) {
    const json request = json::parse("{\"t\":" + v + "}");
    // The expected text comes from the library's own dump(), so key order, escapes and number
    // formats must agree with it. The 130-digit integer, for one, does not fit 64 bits and is
    // written in exponent form.
    EXPECT_EQ(helper::text_member(request, "t"), helper::truncate_graphemes(request["t"].dump(), 256)) << v;
  }
  const std::size_t depth = 1000000;
  const json deep = json::parse("{\"t\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
  // Written out by hand because dump() recurses once per level and could not be used at this
  // depth.
  EXPECT_EQ(helper::text_member(deep, "t"), std::string(256, '['));
}

// Normalised coordinates: held to [0, 1]; NaN, which no JSON number gives but a division can, is 0.
TEST(RequestMembers, UnitClampHoldsCoordinatesToTheUnitRange) {
  // NaN fails every ordering comparison, so a clamp that only tests for below 0 and above 1 would
  // pass it through.
  const struct {
    double in, out;
  } cases[] = {{-0.5, 0},
               {0, 0},
               {0.25, 0.25},
               {1, 1},
               {7, 1},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {-std::numeric_limits<double>::infinity(), 0},
               {std::numeric_limits<double>::infinity(), 1}};
  for (const auto& c : cases) EXPECT_EQ(helper::clamp_unit(c.in), c.out) << c.in;
}

}  // namespace
