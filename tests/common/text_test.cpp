#include "common/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte on its own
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

TEST(TextExcerpt, CutsOutsideValuesToAFewHundredCharacters) {
  const std::string ellipsis = "\u2026";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"name", "name"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + ellipsis},
      {std::string(200, 'a') + "\xC3\xA9", std::string(200, 'a') + ellipsis},
      {"bad\xFF", "bad\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::excerpt(c.in), c.out) << c.in.size();
  // Bytes that are not UTF-8 at all: still a short, valid text.
  const std::string huge = text::excerpt(std::string(120'000, '\xC3'));
  EXPECT_TRUE(text::is_utf8(huge));
  EXPECT_EQ(text::char_count(huge), 201u);
  EXPECT_EQ(text::excerpt("h\xC3\xA9llo", 2), "h\xC3\xA9" + ellipsis);
}

// A garbage reply: its controls never reach a message, its line breaks read as spaces, and a
// quoted value keeps them for its escapes.
TEST(TextExcerpt, ReplacesControlCharactersButShortenedKeepsThem) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\tb\nc\r\nd", "a b c  d"},
      {std::string("nul\0bell\a\x1B[2J", 13), "nul\uFFFDbell\uFFFD\uFFFD[2J"},
      {"del\x7F c1\xC2\x85\xC2\x9F", "del\uFFFD c1\uFFFD\uFFFD"},
      {"not c1 \xC2\xA0\xE2\x80\xA8", "not c1 \xC2\xA0\xE2\x80\xA8"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::excerpt(c.in), c.out) << c.in;
  EXPECT_EQ(text::shortened("a\nb\x1B"), "a\nb\x1B");
  EXPECT_EQ(text::shortened(std::string(201, 'a')), std::string(200, 'a') + "\u2026");
  const std::string controls = text::excerpt(std::string(1'000'000, '\x01'));
  EXPECT_EQ(text::char_count(controls), 201u);
  EXPECT_EQ(controls.find('\x01'), std::string::npos);
}

TEST(TextExcerpt, WithholdsEachSecretWholeWhereverTheCutFalls) {
  const std::string key = "vhk_0123456789.abcdefghijklmnop";
  const std::string token = "vses_token";
  const std::vector<std::string> secrets = {"", key, token};
  const std::string ellipsis = "\u2026";
  const std::string marker(text::kWithheld);
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"no secret", "no secret"},
      {"key " + key + " and " + key + ", token " + token, "key " + marker + " and " + marker + ", token " + marker},
      // The longer of two that begin at one place wins.
      {token + "_more", marker + "_more"},
      // A secret astride the cut is withheld, not cut.
      {std::string(190, 'a') + key, std::string(190, 'a') + marker},
      {std::string(195, 'a') + key + "tail", std::string(195, 'a') + marker.substr(0, 5) + ellipsis},
      // One that begins beyond what the excerpt reads cannot move into it, whole or in part.
      {std::string(790, 'b') + key + std::string(10, 'c') + key, std::string(200, 'b') + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(text::excerpt_withholding(c.in, secrets), c.out) << c.in;
  // Many echoes in a megabyte: short, and no piece of the key.
  std::string echo;
  while (echo.size() < 1'000'000) echo += key.substr(0, 7) + key + "\x1B";
  const std::string cut = text::excerpt_withholding(echo, secrets);
  EXPECT_LE(text::char_count(cut), 201u);
  EXPECT_EQ(cut.find(key.substr(7)), std::string::npos) << cut;
  EXPECT_EQ(cut.find('\x1B'), std::string::npos);
  // A secret split across a long run of withheld copies keeps the excerpt's own length.
  std::string copies;
  for (int i = 0; i < 1000; ++i) copies += key;
  EXPECT_EQ(text::excerpt_withholding(copies, secrets).find("vhk"), std::string::npos);
}

// However JSON text writes a secret, the span it takes is withheld whole, escapes and all, so that
// no reading of the message (the page decodes a refusal's JSON body) gives it back.
TEST(TextExcerpt, WithholdsASecretHoweverJsonEscapesWriteIt) {
  const std::string key = "vhk_01/23.abc\xF0\x9F\x98\x80z";  // a "/" and a character beyond U+FFFF
  const std::string token = "vses_token";
  const std::vector<std::string> secrets = {key, token};
  const std::string marker(text::kWithheld);
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"detail":"vhk_01/23\u002eabc)"
       "\xF0\x9F\x98\x80"
       R"(z"})",
       R"({"detail":")" + marker + R"("})"},
      {R"({"detail":"vhk_01\/23.abc)"
       "\xF0\x9F\x98\x80"
       R"(z"})",
       R"({"detail":")" + marker + R"("})"},
      {R"(vhk_01/23.abc\ud83d\uDE00z!)", marker + "!"},
      {R"(<\u0076\u0073\u0065\u0073\u005F\u0074\u006F\u006B\u0065\u006E>)", "<" + marker + ">"},
      // An escape of an escape, as in a JSON text that is itself a string of the body.
      {R"({"detail":"{\"detail\":\"vses\\u005ftoken\"}"})", R"({"detail":"{\"detail\":\")" + marker + R"(\"}"})"},
      {R"({"detail":"vses\\\u0075005ftoken"})", R"({"detail":")" + marker + R"("})"},
      {R"(vses_\u0074oken and vses_token)", marker + " and " + marker},
      // Escapes that stand for no character, or for other text, stay as they are.
      {R"(vses\_token vses\u005_token vses_tok\u0065 vhk_01/23.abc\ud83dz)",
       R"(vses\_token vses\u005_token vses_tok\u0065 vhk_01/23.abc\ud83dz)"},
      // An escaped secret that begins before the cut is withheld whole.
      {std::string(190, 'a') + R"(\u0076ses_token)" + std::string(20, 'b'), std::string(190, 'a') + marker + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::excerpt_withholding(c.in, secrets), c.out) << c.in;

  // A refusal cut where its protocol says, without "…", withholds the same way.
  EXPECT_EQ(text::refusal_withholding("key vses\\u005ftoken\x07", secrets, 300), "key " + marker + "\uFFFD");
  EXPECT_EQ(text::refusal_withholding(std::string(299, 'd') + "vses\\u005ftoken", secrets, 300),
            std::string(299, 'd') + "[");
  EXPECT_EQ(text::refusal_withholding(std::string(400, 'd'), secrets, 300), std::string(300, 'd'));
  // A megabyte of escapes costs no more than its readings.
  std::string escapes;
  while (escapes.size() < 1'000'000) escapes += R"(\\\\\\\\\u005c\u0076ses_token)";
  EXPECT_EQ(text::excerpt_withholding(escapes, secrets).find("token"), std::string::npos);
  // Escaped seven levels deep, as seven JSON texts each inside a string of the next write it.
  EXPECT_EQ(text::excerpt_withholding("<" + std::string(64, '\\') + "u0076ses_token>", secrets), "<" + marker + ">");
  // A megabyte in which each decoding makes just one new escape (each pass of the old reading
  // took a link of the chain, and a megabyte took hours) costs a few readings.
  std::string chain = "\\u005c";
  while (chain.size() < 1'000'000) chain += "u005c";
  EXPECT_EQ(text::excerpt_withholding(chain + "u0076ses_token", secrets), text::excerpt(chain + "u0076ses_token"));
}

// A peer that echoes a secret in part, under another prefix, with its separator written otherwise
// or with characters inside that draw nothing gets no run of kWithheldRun characters of it into
// the message; shorter pieces and the text around stay.
TEST(TextExcerpt, WithholdsEveryLongRunOfASecretHoweverThePeerDressesIt) {
  const std::string part = "q7fk2mzp9xwl4bvn8tcr3yhs";  // 24 characters
  const std::string token = "vses_Ab12Cd34Ef56Gh78Ij90";
  const std::vector<std::string> secrets = {"host_r12a1." + part, part, token};
  const std::string marker(text::kWithheld);
  // `part` with `mark` put after its eighth character.
  const auto marked = [&](std::string_view mark) { return part.substr(0, 8) + std::string(mark) + part.substr(8); };
  const struct {
    std::string in, out;
  } cases[] = {
      {"key host_r12a1." + part + " ok", "key " + marker + " ok"},
      // The private part alone, or under another prefix.
      {"key " + part + "!", "key " + marker + "!"},
      {"key HOST_R12A1." + part, "key " + marker},
      {"key vhk_x:" + part, "key vhk_x:" + marker},
      // Case changed throughout.
      {"key Q7FK2MZP9XWL4BVN8TCR3YHS", "key " + marker},
      {"token VSES_AB12CD34EF56GH78IJ90.", "token " + marker + "."},
      // The separator written otherwise: the key whole.
      {"host_r12a1%2E" + part, marker},
      {"host_r12a1&#46;" + part, marker},
      {"host_r12a1&#x2e;" + part, marker},
      {"host_r12a1\uFF0E" + part, marker},
      // Characters that draw nothing, inside: the whole run goes, marks and all.
      {"<" + marked("\u200E") + ">", "<" + marker + ">"},
      {"<" + marked("\u2066") + ">", "<" + marker + ">"},
      {"<" + marked("\u200B") + ">", "<" + marker + ">"},
      {"<" + marked("\u00AD\u2060\uFEFF") + ">", "<" + marker + ">"},
      {"<" + marked("\\u200e") + ">", "<" + marker + ">"},
      {"<" + marked("%E2%80%8B") + ">", "<" + part.substr(0, 8) + "%E2%80%8B" + marker + ">"},
      // A character of it written as an escape of any kind, or in its fullwidth form.
      {"<" + marked("").replace(8, 1, "%39") + ">", "<" + marker + ">"},
      {"<" + marked("").replace(8, 1, "&#57") + ">", "<" + marker + ">"},
      {"<" + marked("").replace(8, 1, "\uFF19") + ">", "<" + marker + ">"},
      // Any run of 16 characters goes; one of 15 stays, as do pieces the peer put apart.
      {"(" + part.substr(4, 16) + ")", "(" + marker + ")"},
      {"(" + part.substr(4, 15) + ")", "(" + part.substr(4, 15) + ")"},
      {"(" + part.substr(0, 12) + " " + part.substr(12) + ")", "(" + part.substr(0, 12) + " " + part.substr(12) + ")"},
      {"(" + token.substr(9) + ")", "(" + marker + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::excerpt_withholding(c.in, secrets), c.out) << c.in;
  // A secret shorter than a run is withheld whole, in any case, and only whole.
  const std::vector<std::string> short_secret = {"k3y.Pa55"};
  EXPECT_EQ(text::excerpt_withholding("a K3Y.pA55 b k3y.Pa5", short_secret), "a " + marker + " b k3y.Pa5");
}

// A refusal at the reply limit is read only as far as its message shows, and the margin past it
// that a secret may cross: what is shown at the edges is withheld as in a short text.
TEST(TextExcerpt, AFourMegabyteRefusalIsWithheldAtTheEdgesOfWhatIsShown) {
  const std::string key = "host_r12a1.Pq3Ws7Ed1Rf5Tg9Yh2Uj";
  std::string token = "vses_";
  while (token.size() < 100) token += "Ab12Cd34Ef";
  const std::vector<std::string> secrets = {key, token};
  const std::string marker(text::kWithheld), ellipsis = "\u2026";
  const std::string filler(4 * 1024 * 1024, 'z');
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  const auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The token with every character written as a JSON escape: six bytes each.
  std::string escaped;
  for (const char c : token) escaped += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  const struct {
    std::string name, head, out;
  } cases[] = {
      {"astride the cut", std::string(195, 'a') + key, std::string(195, 'a') + marker.substr(0, 5) + ellipsis},
      // Begins inside the shown bytes and ends 400 bytes past them.
      {"escaped, reaching past what is shown", times(emoji, 190) + escaped, times(emoji, 190) + marker + ellipsis},
      // Copies put away shorten the message: bytes far past the first cut come into view.
      {"shown after many copies", times(token + "-", 17) + "bbbbbbbb" + token,
       times(marker + "-", 17) + "bbbbbbbb" + marker.substr(0, 5) + ellipsis},
      {"beyond the cut", std::string(790, 'b') + key, std::string(200, 'b') + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::excerpt_withholding(c.head + filler, secrets), c.out);
    EXPECT_EQ(text::excerpt_withholding(c.head + "zz", secrets), c.out);
  }
  EXPECT_EQ(text::refusal_withholding(std::string(295, 'r') + escaped + filler, secrets, 300),
            std::string(295, 'r') + marker.substr(0, 5));
  // A refusal made of copies is shown as far as it was read: no piece of either secret, and "…".
  for (const auto& copy : {key, token, escaped}) {
    std::string copies;
    while (copies.size() < filler.size()) copies += copy;
    const std::string shown = text::excerpt_withholding(copies + "tail", secrets);
    EXPECT_TRUE(shown.starts_with(marker) && shown.ends_with(ellipsis)) << shown;
    EXPECT_EQ(shown.find("Pq3Ws7"), std::string::npos);
    EXPECT_EQ(shown.find("Ab12"), std::string::npos);
    EXPECT_EQ(shown.find("\\u"), std::string::npos);
  }
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(TextSplitWhitespace, SplitsOnRunsOfUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::split_whitespace("HTTP/1.0  200\tOK\r"), (V{"HTTP/1.0", "200", "OK"}));
  EXPECT_EQ(text::split_whitespace("\xE3\x80\x80"
                                   "a\xC2\xA0"
                                   "b "),
            (V{"a", "b"}));
  EXPECT_EQ(text::split_whitespace("   "), V{});
  EXPECT_EQ(text::split_whitespace("\xC3\xA9t\xC3\xA9"), V{"\xC3\xA9t\xC3\xA9"});
}

TEST(TextCuts, LastCharactersNeverSplitACharacter) {
  EXPECT_EQ(text::last_chars("h\xC3\xA9llo", 4), "\xC3\xA9llo");
  EXPECT_EQ(text::last_chars("\xF0\x9F\x98\x80x", 1), "x");
  EXPECT_EQ(text::last_chars("\xF0\x9F\x98\x80x", 2), "\xF0\x9F\x98\x80x");
  EXPECT_EQ(text::last_chars("abc", 10), "abc");
  EXPECT_EQ(text::last_chars("abc", 0), "");
}

TEST(TextDecode, NamesTheCharacterAtAByteOrNone) {
  const struct {
    std::string bytes;
    std::size_t at;
    std::optional<std::pair<char32_t, std::size_t>> expected;
  } cases[] = {
      {"a", 0, {{U'a', 1}}},
      {"\xC3\xA9", 0, {{U'\u00E9', 2}}},
      {"\xE2\x82\xAC", 0, {{U'\u20AC', 3}}},
      {"\xF0\x9F\x98\x80", 0, {{U'\U0001F600', 4}}},
      {"\xC3\xA9", 1, {}},
      {"\xFF", 0, {}},
      {"a", 1, {}},
      {"\xED\xA0\x80", 0, {}},
  };
  for (const auto& c : cases) {
    const auto got = text::decode_at(c.bytes, c.at);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.bytes << " @" << c.at;
    if (got) {
      EXPECT_EQ(std::pair(got->code_point, got->length), *c.expected) << c.bytes;
    }
  }
}

TEST(TextShell, QuotesAnythingIntoOneWord) {
  const struct {
    std::string in, quoted, word;
  } cases[] = {
      {"/bin/zsh", "'/bin/zsh'", "/bin/zsh"},
      {"it's", "'it'\"'\"'s'", "'it'\"'\"'s'"},
      {"a b", "'a b'", "'a b'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'", "'$(rm -rf ~)'"},
      {"", "''", "''"},
      {"x;y", "'x;y'", "'x;y'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::shell_quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(text::shell_word(c.in), c.word) << c.in;
  }
  EXPECT_EQ(text::ascii_lower("QuOrL-\xC3\x89"), "quorl-\xC3\x89");
}

TEST(TextDigest, SixtyFourHexDigitsInEitherOrLowerCase) {
  const std::string lower(64, 'a'), upper(64, 'A');
  const struct {
    std::string text;
    bool any, lower;
  } cases[] = {
      {lower, true, true},
      {upper, true, false},
      {std::string(63, 'a'), false, false},
      {std::string(65, 'a'), false, false},
      {std::string(63, 'a') + "g", false, false},
      {"sha256:" + std::string(57, 'a'), false, false},
      {std::string(63, '0') + " ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_hex_digest(c.text), c.any) << c.text;
    EXPECT_EQ(text::is_lower_hex_digest(c.text), c.lower) << c.text;
  }
}

TEST(TextLines, SplitsAtLineFeedsDroppingOneCarriageReturn) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(text::lines(""), Lines{});
  EXPECT_EQ(text::lines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(text::lines("a\r\nb\r\n"), (Lines{"a", "b"})) << "a final LF starts no empty line";
  EXPECT_EQ(text::lines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(text::lines("a\r\r\n"), (Lines{"a\r"})) << "only one CR goes";
}

TEST(TextReplaceAll, ReplacesEveryMarkerOnceLeftToRight) {
  const struct {
    std::string text;
    std::string marker, with;
    std::string out;
  } cases[] = {
      {"a __X__ b __X__", "__X__", "y", "a y b y"},
      {"__X____X__", "__X__", "", ""},
      {"aaa", "a", "aa", "aaaaaa"},  // what it put in is not looked at again
      {"abab", "aba", "x", "xb"},    // left to right, no overlaps
      {"no marker", "__X__", "y", "no marker"},
      {"", "a", "b", ""},
      // An empty marker marks nothing: the text comes back as it was, at once.
      {"anything", "", "y", "anything"},
      {"", "", "y", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    text::replace_all(text, c.marker, c.with);
    EXPECT_EQ(text, c.out) << c.text << " / " << c.marker;
  }
}

TEST(TextXml, EscapesEveryMarkupCharacterAndNothingElse) {
  const struct {
    std::string in, escaped;
  } cases[] = {
      {"/Users/ann/.quorl", "/Users/ann/.quorl"},
      {"/Users/a&b/<x>", "/Users/a&amp;b/&lt;x&gt;"},
      {"</string><string>--evil", "&lt;/string&gt;&lt;string&gt;--evil"},
      {"say \"it's\"", "say &quot;it&apos;s&quot;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9 \xEF\xBF\xBD", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::xml_escape(c.in), c.escaped) << c.in;
}

}  // namespace
