// User-perceived characters: counting and cutting across scripts, emoji, flags and line breaks;
// text long enough to be read in several windows; threads; bytes that are not UTF-8.
#include "helper/grapheme.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Every script is written out with its code points, so what a case holds stays visible whatever
// the editor makes of the text.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
const std::string kFlagFr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";                  // regional indicators F R
const std::string kFlagDe = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                  // regional indicators D E
const std::string kKssi = "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF";    // Devanagari KA VIRAMA SSA I
const std::string kMyanmarKaAa = "\xE1\x80\x80\xE1\x80\xAC";                     // Myanmar KA, vowel sign AA
const std::string kAcute = "\xCC\x81";                                           // combining acute accent

TEST(Graphemes, ClustersAsAReaderSeesThem) {
  const struct {
    std::string text;
    std::size_t clusters;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"Save as: report-2024.txt (final)", 32},  // plain ASCII is one cluster a byte
      {"\r\n", 1},
      {"\n\r", 2},
      {"a\r\n\r\nb", 4},
      {"e\xCC\x81\xCC\xA3", 1},                 // base with two combining marks
      {"\xD7\xA9\xD6\xB8\xD7\x81", 1},          // Hebrew SHIN with QAMATS and SHIN DOT
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 1},          // heart + variation selector
      {"1\xEF\xB8\x8F\xE2\x83\xA3", 1},         // keycap one
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
      {kFamily, 1},
      {"\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman, skin tone, ZWJ, laptop
      {"\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88", 1},      // white flag, VS16, ZWJ, rainbow
      {"\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE\xF3\xA0\x81\xA7"
       "\xF3\xA0\x81\xBF",
       1},  // black flag + tag letters "gbeng" + cancel tag
      {"a\xE2\x80\x8D"
       "b",
       2},                                          // a joiner only joins pictographs
      {kFlagFr + kFlagDe, 2},                       // four indicators are two flags
      {kFlagFr + "\xF0\x9F\x87\xA9", 2},            // a flag and a lone indicator
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},  // Hangul jamo L V T
      {"\xEA\xB0\x80\xEA\xB0\x80", 2},              // two precomposed syllables
      {"\xE0\xA4\xA8\xE0\xA4\xBF", 1},              // Devanagari letter + vowel sign
      {"a\x01\xCC\x81", 3},                         // a mark after a control stands alone
      {"\xD8\x80"
       "1\xD8\x80",
       2},                              // a prepended sign joins what follows
      {"\xD8\x80\n", 2},                // but never a line break
      {"\xE0\xB8\x81\xE0\xB8\xB3", 1},  // Thai letter + SARA AM
      // Consonants joined by a virama are one conjunct in the scripts that write them so.
      {kKssi, 1},
      {"\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80",
       1},                                                      // Devanagari SA VIRAMA TA VIRAMA RA II
      {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7", 1},  // Devanagari KA VIRAMA ZWJ SSA (half form)
      {"\xE0\xA6\x95\xE0\xA7\x8D\xE0\xA6\xB7", 1},              // Bengali KA VIRAMA SSA
      {"\xE0\xAA\x95\xE0\xAB\x8D\xE0\xAA\xB7", 1},              // Gujarati KA VIRAMA SSA
      {"\xE0\xB4\x95\xE0\xB5\x8D\xE0\xB4\xB7", 1},              // Malayalam KA VIRAMA SSA
      {"\xE0\xB0\x95\xE0\xB1\x8D\xE0\xB0\xB7", 1},              // Telugu KA VIRAMA SSA
      {"\xE0\xAE\x95\xE0\xAF\x8D\xE0\xAE\xB7", 2},              // Tamil KA VIRAMA SSA: Tamil writes no conjunct
      {"\xE0\xB2\x95\xE0\xB3\xB3", 1},                          // Kannada KA + sign COMBINING ANUSVARA ABOVE RIGHT
      {"\xE0\xA4\x95\xE0\xA5\x8D"
       "a",
       2},  // a virama before a non-letter joins nothing
      // Myanmar: the medials, vowel signs above and below and the killer join; the AA signs and
      // the visarga stand as characters of their own.
      {kMyanmarKaAa, 2},
      {"\xE1\x80\x99\xE1\x80\xBC\xE1\x80\x94\xE1\x80\xBA\xE1\x80\x99\xE1\x80\xAC", 4},  // MA MEDIAL-RA NA ASAT MA AA
      {"\xE1\x80\x9E\xE1\x80\xB9\xE1\x80\x99\xE1\x80\xAE\xE1\x80\xB8", 3},              // SA VIRAMA MA II VISARGA
      {"\xE1\x80\x80\xE1\x80\xBB\xE1\x80\xBD\xE1\x80\x94\xE1\x80\xBA", 2},  // KA MEDIAL-YA MEDIAL-WA NA ASAT
      // Khmer: vowel signs and the marks above join their consonant.
      {"\xE1\x9E\x80\xE1\x9E\xB6\xE1\x9F\x86", 1},  // KA, vowel sign AA, NIKAHIT
      {"\xE1\x9E\x80\xE1\x9F\x8F", 1},              // KA, AHSDA
  };
  for (const auto& c : cases) EXPECT_EQ(helper::grapheme_count(c.text), c.clusters) << c.text;
}

TEST(Graphemes, CutsKeepWholeClusters) {
  const struct {
    std::string text;
    std::size_t max;
    std::string kept;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"", 3, ""},
      {"e" + kAcute + "abc", 2, "e" + kAcute + "a"},
      {"e" + kAcute + kAcute, 1, "e" + kAcute + kAcute},
      {"a\r\nb", 2, "a\r\n"},
      {kFamily + "x", 1, kFamily},
      {kFlagFr + kFlagDe, 1, kFlagFr},
      {kKssi + "a", 1, kKssi},
      {"x" + kKssi + kKssi, 2, "x" + kKssi},
      {kMyanmarKaAa, 1, "\xE1\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::truncate_graphemes(c.text, c.max), c.kept) << c.text << " / " << c.max;
}

// Text over a mebibyte is read in windows; no boundary may move where one window meets the next,
// whether it falls inside a character, a conjunct, a flag or one cluster longer than a window.
TEST(Graphemes, LongTextKeepsEveryBoundary) {
  const std::size_t mib = std::size_t{1} << 20;
  const struct {
    const char* name;
    std::string lead;   // one cluster before the repeated ones, to move them off any alignment
    std::string piece;  // one cluster
  } cases[] = {
      {"conjuncts", "a", kKssi},
      {"flags", "a", kFlagFr},
      {"families", "ab", kFamily},
      {"marks", "ab", "o" + kAcute + kAcute},
  };
  for (const auto& c : cases) {
    std::string text = c.lead;
    const std::size_t pieces = 3 * mib / c.piece.size();
    for (std::size_t i = 0; i < pieces; ++i) text += c.piece;
    const std::size_t lead_clusters = c.lead.size();
    EXPECT_EQ(helper::grapheme_count(text), lead_clusters + pieces) << c.name;
    // Cut just past where the first window ends.
    const std::size_t keep = (mib - c.lead.size()) / c.piece.size() + 2;
    const std::string cut = helper::truncate_graphemes(text, lead_clusters + keep);
    EXPECT_EQ(cut.size(), c.lead.size() + keep * c.piece.size()) << c.name;
  }

  std::string one_cluster = "e";  // a single cluster longer than the first window
  for (std::size_t i = 0; i < mib; ++i) one_cluster += kAcute;
  EXPECT_EQ(helper::grapheme_count(one_cluster), 1u);
  EXPECT_EQ(helper::grapheme_count(one_cluster + "x"), 2u);
  EXPECT_EQ(helper::truncate_graphemes(one_cluster + "x", 1), one_cluster);
}

// Each thread has its own iterator: concurrent calls never see each other's text.
TEST(Graphemes, ThreadsCountIndependently) {
  const std::string texts[] = {kFamily + "abc", kKssi + kKssi, kFlagFr + kFlagDe + kFlagFr, std::string(40, 'x')};
  const std::size_t expected[] = {4, 2, 3, 40};
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (helper::grapheme_count(texts[t]) != expected[t]) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Callers pass valid UTF-8; anything else must still come back as a prefix of the input,
// without reading past it.
TEST(Graphemes, BytesThatAreNotUtf8DoNotCrash) {
  const std::string inputs[] = {
      "\x80",
      "\xBF\xBF"
      "a",
      "\xFF",
      "\xFE\xFF"
      "ab",
      "\xC3",
      "a\xE2\x82",
      "\xF0\x9F\x91",
      "\xC0\xAF",
      "\xED\xA0\x80",
      "\xF8\x88\x80\x80\x80",
      "\xE0\xA4\x95\xE0\xA5",
      std::string("a\0b", 3),
  };
  for (const auto& in : inputs) {
    // An exact copy keeps the bytes alone in their own allocation, so reading past them shows.
    const std::string text(in.begin(), in.end());
    const std::size_t n = helper::grapheme_count(text);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, text.size());
    EXPECT_EQ(helper::truncate_graphemes(text, n), text);
    for (std::size_t max = 1; max <= n; ++max) {
      const std::string cut = helper::truncate_graphemes(text, max);
      EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
    }
  }
}

}  // namespace
