/*
 * Checks that the shape of a record, a JSON description made of kinds such as text, number, list
 * and nullable, comes from member types rather than from the values a record happens to hold. A
 * nested record is reached either through the json_table overload for its type or through its own
 * to_ordered_json. Another test writes an ordinary record right after describing it, and the last
 * one describes a finished JSON value, where the kinds can come from nothing but its contents.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_fields.h"

namespace {

using json_fields::Field;

struct ShapeLeaf {
  std::string path;
  std::uint8_t level = 0;
};
constexpr auto kShapeLeaf = json_fields::record(Field{"path", &ShapeLeaf::path}, Field{"level", &ShapeLeaf::level});
// The pointer is unused: its type picks the overload, so the table can be found for a list's
// element type without an element.
constexpr const auto& json_table(const ShapeLeaf*) { return kShapeLeaf; }

// Writes itself by a table the describer cannot see, as most records do, and adds a member by hand.
struct ShapeInner {
  std::optional<std::string> note;
  nlohmann::ordered_json to_ordered_json() const;
};
constexpr auto kShapeInner = json_fields::record(Field{"note", &ShapeInner::note});
nlohmann::ordered_json ShapeInner::to_ordered_json() const {
  // The table's fields go in first and the ordered form keeps insertion order, so "added" comes
  // last. The exact dump in the writing test depends on this.
  auto out = json_fields::write(*this, kShapeInner);
  out["added"] = true;
  return out;
}

struct ShapeOuter {
  std::string name;
  std::optional<std::uint64_t> size;
  std::vector<ShapeLeaf> leaves;
  std::vector<std::string> tags;
  std::map<std::string, std::string> files;
  std::optional<ShapeInner> inner;
  ShapeInner always;
  nlohmann::json extra;
};
constexpr auto kShapeOuter = json_fields::record(
    Field{"name", &ShapeOuter::name}, Field{"size", &ShapeOuter::size}, Field{"leaves", &ShapeOuter::leaves},
    Field{"tags", &ShapeOuter::tags}, Field{"files", &ShapeOuter::files}, Field{"inner", &ShapeOuter::inner},
    Field{"always", &ShapeOuter::always}, Field{"extra", &ShapeOuter::extra});
constexpr const auto& json_table(const ShapeOuter*) { return kShapeOuter; }

// An empty record holds null optionals and empty lists: its kinds come from the table's types.
TEST(JsonFieldsShape, DescribesEveryMemberFromItsTypeNotFromAnEmptyValue) {
  // "added" is in no table, so it can appear here only if the description passes through
  // to_ordered_json. The same text serves for the optional member, the plain one and the list
  // below.
  const auto inner = R"({"record":{"note":{"nullable":"text"},"added":"boolean"}})";
  const auto expected =
      nlohmann::ordered_json::parse(std::string(R"({"record":{)") + R"("name":"text","size":{"nullable":"number"},)" +
                                    R"("leaves":{"list":{"record":{"path":"text","level":"number"}}},)" +
                                    R"("tags":{"list":"text"},"files":{"map":"text"},)" + R"("inner":{"nullable":)" +
                                    inner + R"(},"always":)" + inner + R"(,"extra":"value"}})");
  EXPECT_EQ(json_fields::shape_of<ShapeOuter>(), expected);
  // The list inside the optional has no element to look at, yet the full inner record is expected.
  EXPECT_EQ(json_fields::shape_of<std::optional<std::vector<ShapeInner>>>(),
            nlohmann::ordered_json::parse(std::string(R"({"nullable":{"list":)") + inner + "}}"));
}

TEST(JsonFieldsShape, WritingAfterDescribingWritesValuesAgain) {
  (void)json_fields::shape_of<ShapeOuter>();
  // Describing must leave nothing behind: these writes have to give "n" and 1, not kinds such as
  // "text" and "number".
  ShapeOuter outer;
  outer.name = "n";
  outer.leaves = {{"a", 1}};
  const auto written = json_fields::write(outer, kShapeOuter);
  EXPECT_EQ(written["name"], "n");
  EXPECT_EQ(written["leaves"][0]["level"], 1);
  EXPECT_TRUE(written["size"].is_null());
  EXPECT_EQ(written["always"].dump(), R"({"note":null,"added":true})");
}

// A value written by hand says what it holds; its null says nothing.
TEST(JsonFieldsShape, AValueWrittenByHandIsDescribedByItsKinds) {
  // The empty list "c" has no item to take a kind from, so it becomes a list of "value", while "b"
  // takes "number" from its single item.
  const auto value = nlohmann::ordered_json::parse(R"({"a":"x","b":[1],"c":[],"d":null,"e":{"f":false}})");
  EXPECT_EQ(
      json_fields::shape_of_written(value).dump(),
      R"({"record":{"a":"text","b":{"list":"number"},"c":{"list":"value"},"d":"value","e":{"record":{"f":"boolean"}}}})");
}

}  // namespace
