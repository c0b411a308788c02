/*
 * Checks the JSON helpers from the outside: literal texts go in, and the values, printed forms and
 * exact error strings that come out are compared. The parse tests send text through the sorted
 * reader, the insertion-ordered reader or both, and print accepted values back in compact form to
 * see what was kept. The typed tests start from values already parsed by the library and check how
 * single values, members, lists, maps and records are extracted. Since many expectations are whole
 * messages, rewording an error in the helpers fails tests here. No state passes from one test to
 * the next.
 */
#include "common/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/json_internal.h"
#include "common/text.h"

namespace {

TEST(JsonPretty, SortedTwoSpaceIndentEmptiesAndNoFinalLineFeed) {
  auto value = nlohmann::json::parse(R"({"b":{"z":1,"a":[]},"a":{},"c":[1,2.5,"x/y"],"d":1.0})");
  EXPECT_EQ(json_text::to_pretty(value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": {\n"
            "    \"a\": [],\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"c\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    \"x/y\"\n"
            "  ],\n"
            "  \"d\": 1.0\n"
            "}");
  EXPECT_EQ(json_text::to_pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(json_text::to_compact(value), R"({"a":{},"b":{"a":[],"z":1},"c":[1,2.5,"x/y"],"d":1.0})");
}

TEST(JsonParse, RefusesDuplicateKeysAtAnyDepthAndKeepsNumberKinds) {
  // Repeats are counted per object: the a under x and the a under y are different members, so the
  // third text passes. The fourth repeats a key in one object and is accepted because the check is
  // turned off.
  EXPECT_FALSE(json_text::parse(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(json_text::parse(R"({"x":{"a":1,"a":2}})").has_value());
  EXPECT_TRUE(json_text::parse(R"({"x":{"a":1},"y":{"a":2}})").has_value());
  EXPECT_TRUE(json_text::parse(R"({"a":1,"a":2})", {.refuse_duplicate_keys = false}).has_value());

  auto parsed = json_text::parse(R"([7, 7.0, -3])");
  ASSERT_TRUE(parsed);
  // The library's is_number_integer also holds for unsigned numbers, the form in which it stores a
  // 7 without a sign, so it fits both 7 and -3. The written fraction alone makes 7.0 a float.
  EXPECT_TRUE((*parsed)[0].is_number_integer());
  EXPECT_TRUE((*parsed)[1].is_number_float());
  EXPECT_TRUE((*parsed)[2].is_number_integer());

  auto bad = json_text::parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  // A second document after the first is refused, not ignored.
  EXPECT_FALSE(json_text::parse("{} {}"));
}

// A map whose format lets a repeated key count once, the later value winning, while every other
// object of the same document still refuses repeats.
TEST(JsonParse, NamedMapsLetTheLaterKeyWin) {
  // Each entry is a path of keys from the top object down to a map: {"a", "b"} means the object
  // stored under b inside a. The allowance covers the keys of that map alone, not the objects held
  // in its entries.
  const json_text::ParseOptions maps{.later_key_wins_in = {{"platforms"}, {"a", "b"}}};
  const struct {
    const char* text;
    std::optional<const char*> kept;  // compact form of the result; nullopt: refused
  } cases[] = {
      {R"({"platforms":{"p":1,"p":2}})", R"({"platforms":{"p":2}})"},
      {R"({"a":{"b":{"k":1,"k":{"x":3}}}})", R"({"a":{"b":{"k":{"x":3}}}})"},
      {R"({"platforms":{"p":{"x":1,"x":2}}})", std::nullopt},  // inside an entry: refused
      {R"({"platforms":{},"platforms":{}})", std::nullopt},    // the top object: refused
      {R"({"other":{"p":1,"p":2}})", std::nullopt},
      {R"({"x":{"platforms":{"p":1,"p":2}}})", std::nullopt},  // the path starts at the top
      {R"([{"platforms":{"p":1,"p":2}}])", std::nullopt},      // arrays on the way match nothing
  };
  for (const auto& c : cases) {
    const auto parsed = json_text::parse(c.text, maps);
    // Stopping on a mismatch keeps the comparison below valid: past this point a parsed value
    // means that c.kept holds a text to dereference.
    ASSERT_EQ(parsed.has_value(), c.kept.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(json_text::to_compact(*parsed), *c.kept) << c.text;
    }
  }
}

TEST(JsonParse, OrderedReaderKeepsInsertionOrder) {
  // The keys arrive in reverse alphabetical order, so a reader that sorted them would print a
  // first.
  auto parsed = json_text::parse_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json_text::to_compact(*parsed), R"({"z":1,"a":2})");
}

// Objects far past a handful of members, where the ordered reader stops walking its members and
// looks keys up instead: each reader keeps every key once, in its order, refuses a repeat
// wherever it lands, and lets a map whose format allows it keep the later value in the earlier
// place.
TEST(JsonParse, LargeObjectsKeepEachKeyOnceInBothReaders) {
  // Key numbers count down while values count up: object(3) gives {"k3":0,"k2":1,"k1":2}, so
  // insertion order and sorted order differ once there are two members. With `repeated` set, the
  // key at that position is appended again: object(3, 1) ends in "k2":"again".
  const auto object = [](std::size_t count, std::optional<std::size_t> repeated = std::nullopt) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}\"k{}\":{}", i == 0 ? "" : ",", count - i, i);
    if (repeated) text += fmt::format(",\"k{}\":\"again\"", count - *repeated);
    return text + "}";
  };
  // The single empty path names the top object itself, the one whose keys repeat in these texts.
  const json_text::ParseOptions later_wins{.later_key_wins_in = {{}}};
  for (const std::size_t count : {1, 15, 16, 17, 40, 5000}) {
    const std::string text = object(count);
    auto ordered = json_text::parse_ordered(text);
    ASSERT_TRUE(ordered) << count << ": " << ordered.error();
    ASSERT_EQ(ordered->size(), count);
    EXPECT_EQ(json_text::to_compact(*ordered), text) << "insertion order kept";
    auto sorted = json_text::parse(text);
    ASSERT_TRUE(sorted) << count << ": " << sorted.error();
    // Only the size is compared, because sorting puts k1 ahead of the higher numbers and the
    // printed text no longer equals the input.
    EXPECT_EQ(sorted->size(), count);

    // Repeats the first, middle and last member: for 5000 these are positions 0, 2500 and 4999,
    // the keys k5000, k2500 and k1. The zero is spelled as std::size_t because a braced list in a
    // range-for needs one element type.
    for (const std::size_t repeated : {std::size_t{0}, count / 2, count - 1}) {
      const std::string twice = object(count, repeated);
      const std::string expected = fmt::format("duplicate field `k{}`", count - repeated);
      EXPECT_EQ(json_text::parse_ordered(twice).error(), expected) << count << " " << repeated;
      EXPECT_EQ(json_text::parse(twice).error(), expected) << count << " " << repeated;
      // Allowing repeats in the top object by its path and allowing them everywhere must give the
      // same result.
      for (const auto& options : {later_wins, json_text::ParseOptions{.refuse_duplicate_keys = false}}) {
        auto kept = json_text::parse_ordered(twice, options);
        ASSERT_TRUE(kept) << count << " " << repeated;
        ASSERT_EQ(kept->size(), count);
        // The later value replaces the earlier one where it stood, so it is found at the index of
        // the first occurrence and not at the end.
        EXPECT_EQ(std::next(kept->begin(), static_cast<std::ptrdiff_t>(repeated)).value(), "again");
        EXPECT_EQ(kept->begin().key(), fmt::format("k{}", count)) << "the first member stays first";
        auto kept_sorted = json_text::parse(twice, options);
        ASSERT_TRUE(kept_sorted);
        // The sorted reader has its own order, so the kept value is looked up by key instead of by
        // position.
        EXPECT_EQ(kept_sorted->at(fmt::format("k{}", count - repeated)), "again");
      }
    }
  }
}

// Keys a peer picked so that a fixed hash gives them all the same low bits, as a hostile status
// document may: the ordered reader's index must still spread them, or every key walks the others.
TEST(JsonParse, KeysSharingTheirFixedHashBitsSpreadInTheOrderedIndex) {
  constexpr std::size_t kKeys = 1000;
  constexpr std::uint64_t kLowBits = 0xfff;
  std::vector<std::string> keys;
  // About one candidate in 4,096 has twelve zero bits at the low end of its hash, so this loop
  // tries roughly four million short strings to collect 1,000 keys. It ends on the number found,
  // not on the number tried.
  for (std::uint64_t i = 0; keys.size() < kKeys; ++i) {
    std::string key = fmt::format("k{:x}", i);
    if ((std::hash<std::string_view>()(key) & kLowBits) == 0) keys.push_back(std::move(key));
  }
  // Counts the distinct values of the low twelve bits, which is how many of 4,096 places the keys
  // would occupy under the given hash.
  const auto places = [&](auto hash) {
    std::set<std::uint64_t> seen;
    for (const auto& key : keys) seen.insert(hash(key) & kLowBits);
    return seen.size();
  };
  // At random, 1,000 keys take about 886 of 4,096 places; a fixed hash gives them one.
  EXPECT_GT(places([](const std::string& key) { return json_text::internal::key_hash(key); }), 700u);
  // Here the key of the hash is given as two numbers instead of being left to the function.
  EXPECT_GT(places([](const std::string& key) { return json_text::internal::key_hash(key, 1, 2); }), 700u);
  // The places depend on the key of the hash, not on the text alone.
  std::size_t moved = 0;
  // Each comparison adds 1 if the two hashes of a text differ, so the sum reaches 1,000 only if no
  // key hashes alike under both.
  for (const auto& key : keys)
    moved += json_text::internal::key_hash(key, 1, 2) != json_text::internal::key_hash(key, 3, 4);
  EXPECT_EQ(moved, kKeys);

  std::string text = "{";
  for (const auto& key : keys) text += fmt::format("{}\"{}\":1", text.size() == 1 ? "" : ",", key);
  // Repeats the key at index 500 after all 1,000 have been written. The repeat must still be found
  // among keys that share their fixed hash bits. The doubled brace is fmt's escape for a single
  // closing one.
  text += fmt::format(",\"{}\":2}}", keys[kKeys / 2]);
  EXPECT_EQ(json_text::parse_ordered(text).error(), fmt::format("duplicate field `{}`", keys[kKeys / 2]));
}

// The library reads a NUL as the end of its input, so a document followed by one must be refused
// here; white space alone may follow a document.
TEST(JsonParse, RefusesAnythingButWhiteSpaceAfterTheDocumentNulIncluded) {
  using namespace std::string_literals;
  // The column counts from one and points at the NUL itself: {"version":"1"} is 15 characters
  // long, so the NUL behind it is at column 16. A line feed starts the count again.
  const auto after = [](const char* place) {
    return fmt::format("parse error at {}: syntax error while parsing value - unexpected NUL; expected end of input",
                       place);
  };
  const struct {
    // Texts holding a NUL are written with the s suffix, which keeps the full length. Converted
    // from a plain literal, the string would end at the first NUL and the case would test a valid
    // document.
    std::string text;
    bool accepted;
    std::string error;  // empty: the library's own wording
  } cases[] = {
      {"{\"version\":\"1\"}\0trailing"s, false, after("line 1, column 16")},
      {"{}\0"s, false, after("line 1, column 3")},
      {"[1]\n  \0{}"s, false, after("line 2, column 3")},
      {"7\0"s, false, after("line 1, column 2")},
      {"\0"s, false, ""},
      {"{\"a\":\0}"s, false, ""},
      {"{} x", false, ""},
      {"{} \n\t\r ", true, ""},
  };
  for (const auto& c : cases) {
    const auto sorted = json_text::parse(c.text);
    const auto ordered = json_text::parse_ordered(c.text);
    EXPECT_EQ(sorted.has_value(), c.accepted) << testing::PrintToString(c.text);
    EXPECT_EQ(ordered.has_value(), c.accepted) << testing::PrintToString(c.text);
    // The two expectations above do not stop the test, so the wording is compared only when both
    // readers failed and have an error to read.
    if (!c.error.empty() && !sorted && !ordered) {
      EXPECT_EQ(sorted.error(), c.error);
      EXPECT_EQ(ordered.error(), c.error);
    }
  }
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimitBeforeBuildingIt) {
  // nested(2, '[', ']') gives [[]], so `levels` is the exact depth.
  const auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
  };
  // objects(2) gives {"a":{"a":1}}. The number inside adds no level: the limit of 256 objects
  // around it is still accepted.
  const auto objects = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
  };
  const struct {
    std::string name, text;
    bool accepted;
  } cases[] = {
      {"arrays at the limit", nested(json_text::kMaxDepth, '[', ']'), true},
      {"arrays one past it", nested(json_text::kMaxDepth + 1, '[', ']'), false},
      {"objects at the limit", objects(json_text::kMaxDepth), true},
      {"objects one past it", objects(json_text::kMaxDepth + 1), false},
      // Deep enough to exhaust any stack if it were built and then printed or copied.
      {"a hostile file", nested(140000, '[', ']'), false},
  };
  for (const auto& c : cases) {
    // The depth limit must hold whether or not duplicate keys are checked, and with the same
    // message.
    for (bool refuse_duplicates : {true, false}) {
      auto parsed = json_text::parse(c.text, {.refuse_duplicate_keys = refuse_duplicates});
      EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
      if (parsed) {
        // Printing descends through the levels again, so a document exactly at the limit is shown
        // to be usable after parsing.
        EXPECT_FALSE(json_text::to_compact(*parsed).empty()) << c.name;
      } else {
        EXPECT_EQ(parsed.error(), "nesting deeper than 256 levels") << c.name;
      }
    }
    EXPECT_EQ(json_text::parse_ordered(c.text).has_value(), c.accepted) << c.name;
  }
}

// Parse failures reach messages about peers' replies and stored secrets: they describe the fault
// without repeating what was read.
TEST(JsonParse, FailuresNeverRepeatTheBytesRead) {
  const std::string secret = "hunter2-password";
  // Far longer than an excerpt may be: a message quoting this key in full would fail the length
  // check below.
  const std::string long_key(100'000, 'k');
  const std::string cases[] = {
      R"({"password":")" + secret,                             // truncated
      R"({"password":")" + secret + R"(" x})",                 // junk after a value
      R"({"password":)" + secret + "}",                        // a bare word
      "\xFF\xFE" + secret,                                     // not UTF-8
      R"({")" + long_key + R"(":1,")" + long_key + R"(":2})",  // a repeated huge key
  };
  for (const auto& text : cases) {
    auto parsed = json_text::parse(text);
    ASSERT_FALSE(parsed);
    const std::string& message = parsed.error();
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    // The library starts its messages with an exception tag and quotes the latest token after
    // "last read". Neither may remain, the quote above all, since that token can contain the
    // secret.
    EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
    EXPECT_TRUE(text::is_utf8(message));
    // The one character beyond the excerpt limit leaves room for the ellipsis that marks a cut
    // text.
    EXPECT_LE(text::char_count(message), text::kExcerptChars + 1) << message;
    EXPECT_FALSE(message.empty());
  }
  // A number too large for a double is named by its place, not repeated.
  for (const auto& [text, place] :
       {std::pair{"1e309", "line 1, column 5"}, std::pair{"[\n-12345e999]", "line 2, column 10"},
        std::pair{"{\"a\":1.5e400}", "line 1, column 12"}}) {
    // The place is that of the number's last character: 1e309 has five characters, and in
    // {"a":1.5e400} five characters stand before the seven of the number, which gives column 12.
    EXPECT_EQ(json_text::parse(text).error(), fmt::format("parse error at {}: number overflow", place)) << text;
    EXPECT_EQ(json_text::parse_ordered(text).error(), fmt::format("parse error at {}: number overflow", place)) << text;
  }
  // The end of input is placed one column past the three characters read.
  EXPECT_EQ(json_text::parse("[1,").error(),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; expected "
            "'[', '{', or a literal");
}

TEST(JsonTyped, OneWordingForTypeErrors) {
  using nlohmann::json;
  // The three texts are what `shown` returns: "ok " and the value, or the error. A wrong kind is
  // an invalid type, while an integer outside the range is an invalid value, so -1 and 256 change
  // their wording only in the u8 column. 2.0 is refused there although it is whole, because its
  // kind is floating point.
  const struct {
    json value;
    std::string as_string, as_bool, as_u8;
  } cases[] = {
      {"x", "ok x", "invalid type: string \"x\", expected a boolean", "invalid type: string \"x\", expected u8"},
      {true, "invalid type: boolean `true`, expected a string", "ok true", "invalid type: boolean `true`, expected u8"},
      {nullptr, "invalid type: null, expected a string", "invalid type: null, expected a boolean",
       "invalid type: null, expected u8"},
      {7, "invalid type: integer `7`, expected a string", "invalid type: integer `7`, expected a boolean", "ok 7"},
      {-1, "invalid type: integer `-1`, expected a string", "invalid type: integer `-1`, expected a boolean",
       "invalid value: integer `-1`, expected u8"},
      {256, "invalid type: integer `256`, expected a string", "invalid type: integer `256`, expected a boolean",
       "invalid value: integer `256`, expected u8"},
      {2.0, "invalid type: floating point `2.0`, expected a string",
       "invalid type: floating point `2.0`, expected a boolean", "invalid type: floating point `2.0`, expected u8"},
      {json::array(), "invalid type: sequence, expected a string", "invalid type: sequence, expected a boolean",
       "invalid type: sequence, expected u8"},
      {json::object(), "invalid type: map, expected a string", "invalid type: map, expected a boolean",
       "invalid type: map, expected u8"},
      // A long outside text is repeated only in part.
      {std::string(100'000, 'z'), "ok " + std::string(100'000, 'z'),
       "invalid type: string \"" + std::string(200, 'z') + "\u2026\", expected a boolean",
       "invalid type: string \"" + std::string(200, 'z') + "\u2026\", expected u8"},
  };
  const auto shown = [](const auto& r) { return r ? "ok " + fmt::format("{}", *r) : r.error(); };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(json_text::as_string(c.value)), c.as_string) << c.value;
    EXPECT_EQ(shown(json_text::as_bool(c.value)), c.as_bool) << c.value;
    // The bound of 255 is what turns 256 away; the name is repeated in the message.
    EXPECT_EQ(shown(json_text::as_unsigned(c.value, 255, "u8")), c.as_u8) << c.value;
  }
}

TEST(JsonTyped, MembersMayBeAbsentButNotOfAnotherType) {
  const auto object = nlohmann::json::parse(R"({"s":"x","n":null,"u":5,"b":false})");
  EXPECT_EQ(json_text::member<std::string>(object, "s").value(), "x");
  // An absent member is a success holding nullopt, not an error: value() unwraps the result and
  // leaves the optional to compare.
  EXPECT_EQ(json_text::member<std::string>(object, "missing").value(), std::nullopt);
  EXPECT_EQ(json_text::member<std::uint64_t>(object, "u").value(), 5u);
  // A stored false must not be taken for an absent member: an empty optional does not equal false,
  // so this would fail.
  EXPECT_EQ(json_text::member<bool>(object, "b").value(), false);
  // The third argument lets a null count as absent. Without it, the same member is a type error,
  // as the next read shows.
  EXPECT_EQ(json_text::member<std::string>(object, "n", true).value(), std::nullopt);
  auto wrong = json_text::member<std::string>(object, "n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: null, expected a string for `n`");
  EXPECT_EQ(json_text::member<std::uint64_t>(object, "s").error(), "invalid type: string \"x\", expected u64 for `s`");
}

TEST(JsonTyped, ListsMapsAndNarrowCountsOfStrictMembers) {
  const auto object =
      nlohmann::json::parse(R"({"list":["a","b"],"map":{"k":"v"},"u32":4294967295,"big":4294967296,"mixed":["a",1],
                              "odd":{"k":2},"text":"x"})");
  EXPECT_EQ(json_text::required<std::vector<std::string>>(object, "list").value(),
            (std::vector<std::string>{"a", "b"}));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((json_text::required<std::map<std::string, std::string>>(object, "map").value()),
            (std::map<std::string, std::string>{{"k", "v"}}));
  // 4294967295 is the largest 32-bit value. The member `big` is one more and must be refused, not
  // wrapped to 0.
  EXPECT_EQ(json_text::required<std::uint32_t>(object, "u32").value(), 4294967295u);
  // Turns reads of different result types into one string. A read that succeeds unexpectedly gives
  // "read", which matches none of the messages below.
  const auto error = [&](auto read) -> std::string {
    auto value = read();
    return value ? "read" : value.error();
  };
  using Texts = std::vector<std::string>;
  using TextMap = std::map<std::string, std::string>;
  EXPECT_EQ(error([&] { return json_text::required<std::uint32_t>(object, "big"); }),
            "invalid value: integer `4294967296`, expected u32 for `big`");
  // A bad element is reported under the name of the list, without its index.
  EXPECT_EQ(error([&] { return json_text::required<Texts>(object, "mixed"); }),
            "invalid type: integer `1`, expected a string for `mixed`");
  EXPECT_EQ(error([&] { return json_text::required<Texts>(object, "text"); }),
            "invalid type: string \"x\", expected a sequence for `text`");
  EXPECT_EQ(error([&] { return json_text::required<TextMap>(object, "odd"); }),
            "invalid type: integer `2`, expected a string for `odd`");
  EXPECT_EQ(error([&] { return json_text::required<TextMap>(object, "list"); }),
            "invalid type: sequence, expected a map for `list`");
  EXPECT_EQ(error([&] { return json_text::required<TextMap>(object, "absent"); }), "missing field `absent`");
}

TEST(JsonRecord, ObjectOnlyRecordsAndTextMembersReadInOrder) {
  // An array is refused here outright, whereas `record` in the next test accepts one of the right
  // length.
  EXPECT_EQ(json_text::record_object(nlohmann::json::parse(R"(["a"])"), "Pair").error(),
            "invalid type: sequence, expected struct Pair");
  EXPECT_TRUE(json_text::record_object(nlohmann::json::object(), "Pair"));

  std::string left, right;
  const auto object = nlohmann::json::parse(R"({"left":"a","right":"b"})");
  // Each name is paired with the string that receives its text.
  ASSERT_TRUE(json_text::required_texts(object, {{"left", &left}, {"right", &right}}));
  EXPECT_EQ(left + right, "ab");
  // `right` is faulty too, being a number, but the order of the list decides which fault is
  // reported.
  EXPECT_EQ(
      json_text::required_texts(nlohmann::json::parse(R"({"right":1})"), {{"left", &left}, {"right", &right}}).error(),
      "missing field `left`")
      << "the first member named fails first";
}

TEST(JsonRecord, ReadsTheObjectOrTheArrayOfItsValuesAndNamesTheRecord) {
  // Works in two stages: `record` checks only the shape, then `left` is read by name. So
  // {"right":1} passes the first stage and fails in the second, and the null in ["a",null] does no
  // harm because nothing reads `right`.
  const auto read = [](const char* text) -> std::string {
    auto record = json_text::record(nlohmann::json::parse(text), "Pair", {"left", "right"});
    if (!record) return record.error();
    auto left = json_text::required<std::string>(*record, "left");
    return left ? *left : left.error();
  };
  const struct {
    const char* text;
    std::string read;
  } cases[] = {
      {R"({"left":"a","right":1,"other":true})", "a"},
      {R"(["a",null])", "a"},
      {R"({"right":1})", "missing field `left`"},
      {R"({"left":7})", "invalid type: integer `7`, expected a string for `left`"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"(["a",1,2])", "invalid length 3, expected struct Pair with 2 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Pair"},
      {"null", "invalid type: null, expected struct Pair"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.read) << c.text;
}

}  // namespace
