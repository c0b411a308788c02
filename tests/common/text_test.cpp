#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong: each byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(text::is_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(TextTruncate, CountsCharactersNotBytes) {
  EXPECT_EQ(text::truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(text::truncate_chars("abc", 5), "abc");
  EXPECT_EQ(text::truncate_chars("abc", 0), "");
  EXPECT_EQ(text::char_count("\xF0\x9F\x98\x80x"), 2u);
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace

namespace {

TEST(TextSplitWhitespace, SplitsOnRunsOfUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::split_whitespace("HTTP/1.0  200\tOK\r"), (V{"HTTP/1.0", "200", "OK"}));
  EXPECT_EQ(text::split_whitespace("\xE3\x80\x80" "a\xC2\xA0" "b "), (V{"a", "b"}));
  EXPECT_EQ(text::split_whitespace("   "), V{});
  EXPECT_EQ(text::split_whitespace("\xC3\xA9t\xC3\xA9"), V{"\xC3\xA9t\xC3\xA9"});
}

}  // namespace
