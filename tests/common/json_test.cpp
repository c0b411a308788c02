#include "common/json.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(json_text::parse(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(json_text::parse(R"({"x":{"a":1,"a":2}})").has_value());
  EXPECT_TRUE(json_text::parse(R"({"x":{"a":1},"y":{"a":2}})").has_value());
  EXPECT_TRUE(json_text::parse(R"({"a":1,"a":2})", {.refuse_duplicate_keys = false}).has_value());

  auto parsed = json_text::parse(R"([7, 7.0, -3])");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)[0].is_number_integer());
  EXPECT_TRUE((*parsed)[1].is_number_float());
  EXPECT_TRUE((*parsed)[2].is_number_integer());

  auto bad = json_text::parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_FALSE(json_text::parse("{} {}"));
}

TEST(JsonParse, OrderedReaderKeepsInsertionOrder) {
  auto parsed = json_text::parse_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json_text::to_compact(*parsed), R"({"z":1,"a":2})");
}

}  // namespace
