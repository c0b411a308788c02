/*
 * Exercises the field tables that drive both writing a record to JSON and reading it back,
 * including the exact wording of faults. Each group declares a small record, a constexpr table for
 * it and, where the record is nested by table, a json_table overload that lets the outer table
 * find the inner one. Writing follows table order; reading stops at the first fault and, depending
 * on the table, adds the path to it. Types with a writer or reader of their own take part through
 * that function, and the assertions at the end tie member counts to the records at compile time.
 */
#include "common/json_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

namespace {

using json_fields::Absent;
using json_fields::Field;
using json_fields::Form;

struct Part {
  std::string path;
  std::uint8_t level = 0;
};

// The tests fill this by position, so the member order matters to them as well as to the table.
// The default of note is not empty, which lets a test tell a kept default from a string that was
// read as empty.
struct Sample {
  std::string name;
  std::uint64_t size = 0;
  std::string note = "unset";
  std::vector<Part> parts;
  std::map<std::string, std::string> files;
  std::optional<bool> flag;
};

// The second form accepts an array whose items follow table order, so ["p",256] puts 256 at level.
// Writing still gives an object.
constexpr auto kPart =
    json_fields::record<Part>("Part", Form::object_or_array, Field{"path", &Part::path}, Field{"level", &Part::level});

// Lets the parts field of Sample reach this table from its element type alone.
constexpr const auto& json_table(const Part*) { return kPart; }

// name, size and parts must be present; the three fields marked kept may be missing. The quoted
// name is what a fault calls the record, as in "expected struct Sample".
constexpr auto kSample = json_fields::record<Sample>(
    "Sample", Form::object, Field{"name", &Sample::name}, Field{"size", &Sample::size},
    Field{"note", &Sample::note, Absent::kept}, Field{"parts", &Sample::parts},
    Field{"files", &Sample::files, Absent::kept}, Field{"flag", &Sample::flag, Absent::kept});

TEST(JsonFields, WritesInTableOrderAndReadsBackTheSameRecord) {
  // The files are given as z then a, but std::map sorts them, so a comes first in both written
  // forms. Only the record's own keys differ in order between the two.
  Sample s{"one", 7, "n", {{"a/b", 2}}, {{"z", "1"}, {"a", "2"}}, std::nullopt};
  const auto ordered = json_fields::write(s, kSample);
  EXPECT_EQ(json_text::to_compact(ordered),
            R"({"name":"one","size":7,"note":"n","parts":[{"path":"a/b","level":2}],"files":{"a":"2","z":"1"},)"
            R"("flag":null})");
  // The sorted form orders keys by byte, as the files on disk want.
  EXPECT_EQ(json_text::to_compact(json_fields::write<nlohmann::json>(s, kSample)),
            R"({"files":{"a":"2","z":"1"},"flag":null,"name":"one","note":"n","parts":[{"level":2,"path":"a/b"}],)"
            R"("size":7})");

  auto back = json_fields::parse(json_text::to_compact(ordered), kSample);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, "one");
  EXPECT_EQ(back->parts.size(), 1u);
  EXPECT_EQ(back->parts[0].level, 2);
  EXPECT_EQ(back->files, s.files);
}

// Keeping a field covers a missing key and not a null: a null note is still refused, because a
// string cannot hold it. The level 256 is one past the largest u8, and the one-item array is
// refused for its length before any item is blamed. A fault inside files names the field and not
// the map's key.
TEST(JsonFields, ReadsWithTheTypedReadersWording) {
  const struct {
    const char* text;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"name":"x","size":1,"parts":[]})", ""},
      {R"({"name":"x","size":1,"parts":[],"extra":true})", ""},
      {R"([1])", "invalid type: sequence, expected struct Sample"},
      {R"({"size":1,"parts":[]})", "missing field `name`"},
      {R"({"name":"x","parts":[]})", "missing field `size`"},
      {R"({"name":"x","size":-1,"parts":[]})", "invalid value: integer `-1`, expected u64 for `size`"},
      {R"({"name":"x","size":1,"parts":[],"note":null})", "invalid type: null, expected a string for `note`"},
      // The first fault in table order is the one named.
      {R"({"name":7,"parts":[]})", "invalid type: integer `7`, expected a string for `name`"},
      {R"({"name":"x","size":1,"parts":{}})", "invalid type: map, expected a sequence for `parts`"},
      // An item's error names the path to it.
      {R"({"name":"x","size":1,"parts":[{"path":"p","level":1},{"path":"p"}]})", "missing field `parts[1].level`"},
      {R"({"name":"x","size":1,"parts":[["p",256]]})",
       "invalid value: integer `256`, expected u8 for `parts[0].level`"},
      {R"({"name":"x","size":1,"parts":[["p"]]})",
       "invalid length 1, expected struct Part with 2 elements for `parts[0]`"},
      {R"({"name":"x","size":1,"parts":[7]})", "invalid type: integer `7`, expected struct Part for `parts[0]`"},
      {R"({"name":"x","size":1,"parts":[],"files":{"a":1}})",
       "invalid type: integer `1`, expected a string for `files`"},
  };
  for (const auto& c : cases) {
    auto read = json_fields::parse(c.text, kSample);
    // An empty expected error marks a case that must read. The assertions in both branches come
    // before the result or its error is used, and a failed one ends the test at that case.
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(read->note, "unset") << c.text;  // an absent kept field keeps its default
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

// Types that write themselves: by a function in their namespace, or by the JSON library's hook.
namespace own {
struct Flags {
  bool a = false;
};
// The keys run z then a, against sorted order, so the expected text shows whether the ordered form
// survives the trip through the record's table.
nlohmann::ordered_json to_json(const Flags& f) { return {{"z", f.a}, {"a", !f.a}}; }
enum class Mode { off, on };
// The JSON library finds this hook by the namespace of Mode. Its default for an enumeration is the
// underlying number, which would give 1 instead of "on".
void to_json(nlohmann::ordered_json& j, Mode m) { j = m == Mode::on ? "on" : "off"; }
}  // namespace own

struct Holder {
  own::Flags flags;
  std::optional<own::Flags> maybe;
  own::Mode mode = own::Mode::off;
  std::array<nlohmann::ordered_json, 2> pair;
};

// This table is used for writing alone in these tests, so it gives neither a record name nor a
// form, which the reading tables pass.
constexpr auto kHolder = json_fields::record(Field{"flags", &Holder::flags}, Field{"maybe", &Holder::maybe},
                                             Field{"mode", &Holder::mode}, Field{"pair", &Holder::pair});

TEST(JsonFields, WritesATypeByItsOwnWriterKeepingItsKeyOrder) {
  const Holder h{{true}, std::nullopt, own::Mode::on, {nlohmann::ordered_json(1), nlohmann::ordered_json("b")}};
  EXPECT_EQ(json_text::to_compact(json_fields::write(h, kHolder)),
            R"({"flags":{"z":true,"a":false},"maybe":null,"mode":"on","pair":[1,"b"]})");
  // A filled optional must go through the same writer as the plain member. The empty braces leave
  // both array items as default JSON values, which are written as null.
  const Holder set{{false}, own::Flags{false}, own::Mode::off, {}};
  EXPECT_EQ(json_text::to_compact(json_fields::write(set, kHolder)),
            R"({"flags":{"z":false,"a":true},"maybe":{"z":false,"a":true},"mode":"off","pair":[null,null]})");
}

// A type with its own reader keeps its errors and has the key added, as a plain value's are.
struct Stamp {
  std::uint64_t at = 0;
  // Errors leave here without a position, and the field that holds the stamp adds it: "missing
  // field `at`" becomes "missing field `at` for `stamps[1]`".
  static Result<Stamp> read(const nlohmann::json& value) {
    if (!value.is_object()) return fail(json_text::type_error(value, "struct Stamp"));
    // The key is checked before it is indexed, because indexing a const JSON object with a missing
    // key is undefined.
    if (!value.contains("at")) return fail("missing field `at`");
    // The number's error is passed on without naming "at", so for {"at":-1} the final message ends
    // at `stamps[0]` and not at a path below it.
    auto at = json_text::as_unsigned(value["at"]);
    if (!at) return fail(std::move(at.error()));
    return Stamp{*at};
  }
};

struct Stamped {
  std::vector<Stamp> stamps;
  std::optional<Stamp> last;
};

// last may be missing or null, and both leave it empty. A value that is present goes to Stamp's
// reader, so the string "x" is refused in that reader's words.
constexpr auto kStamped = json_fields::record<Stamped>("Stamped", Form::object, Field{"stamps", &Stamped::stamps},
                                                       Field{"last", &Stamped::last, Absent::kept});

TEST(JsonFields, ReadsATypeByItsOwnReaderNamingTheField) {
  const struct {
    const char* text;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"stamps":[{"at":1}],"last":null})", ""},
      {R"({"stamps":[{"at":1},{}]})", "missing field `at` for `stamps[1]`"},
      {R"({"stamps":[{"at":-1}]})", "invalid value: integer `-1`, expected u64 for `stamps[0]`"},
      {R"({"stamps":[{"at":1},{"at":2},7]})", "invalid type: integer `7`, expected struct Stamp for `stamps[2]`"},
      {R"({"stamps":{}})", "invalid type: map, expected a sequence for `stamps`"},
      {R"({"stamps":[],"last":"x"})", "invalid type: string \"x\", expected struct Stamp for `last`"},
  };
  for (const auto& c : cases) {
    auto read = json_fields::parse(c.text, kStamped);
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(read->stamps.size(), 1u);
      EXPECT_FALSE(read->last);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

// A record inside a record, read with the path to a fault or in the nested record's own words.
struct Limits {
  std::uint16_t port = 0;
  std::int64_t offset = 0;
};
// pathed and plain share a type on purpose: any difference in their messages comes from the
// table's settings and not from the record.
struct Outer {
  Limits pathed;
  Limits plain;
  std::optional<Limits> maybe;
};

constexpr auto kLimits =
    json_fields::record<Limits>("Limits", Form::object, Field{"port", &Limits::port}, Field{"offset", &Limits::offset});
constexpr const auto& json_table(const Limits*) { return kLimits; }
// The same missing offset is reported as `pathed.offset` under the first field and as plain
// `offset` under the second, which leaves the nested record's message untouched.
constexpr auto kOuter =
    json_fields::record<Outer>("Outer", Form::object, Field{"pathed", &Outer::pathed},
                               Field{"plain", &Outer::plain, Absent::refused, json_fields::Nested::own_words},
                               Field{"maybe", &Outer::maybe, Absent::kept});

TEST(JsonFields, ReadsSignedAndSixteenBitNumbersAndNamesTheWayToANestedFault) {
  // A valid plain member to splice into the cases, so that the fault under test is the only one.
  // The cases that break plain spell out the whole record instead.
  const std::string good = R"("plain":{"port":1,"offset":0})";
  const struct {
    // The text is a std::string because most cases are joined at run time; a bare pointer would
    // outlive the joined string.
    std::string text;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"pathed":{"port":65535,"offset":-9223372036854775808},)" + good + "}", ""},
      {R"({"pathed":{"port":0,"offset":9223372036854775807},)" + good + R"(,"maybe":null})", ""},
      {R"({"pathed":{"port":65536,"offset":0},)" + good + "}",
       "invalid value: integer `65536`, expected u16 for `pathed.port`"},
      {R"({"pathed":{"port":-1,"offset":0},)" + good + "}",
       "invalid value: integer `-1`, expected u16 for `pathed.port`"},
      {R"({"pathed":{"port":1,"offset":9223372036854775808},)" + good + "}",
       "invalid value: integer `9223372036854775808`, expected i64 for `pathed.offset`"},
      {R"({"pathed":{"port":1,"offset":1.5},)" + good + "}",
       "invalid type: floating point `1.5`, expected i64 for `pathed.offset`"},
      {R"({"pathed":{"port":1},)" + good + "}", "missing field `pathed.offset`"},
      {R"({"pathed":[],)" + good + "}", "invalid type: sequence, expected struct Limits for `pathed`"},
      // Formats whose errors name the bare key keep them.
      {R"({"pathed":{"port":1,"offset":0},"plain":{"port":1}})", "missing field `offset`"},
      {R"({"pathed":{"port":1,"offset":0},"plain":{"port":"1","offset":0}})",
       "invalid type: string \"1\", expected u16 for `port`"},
      {R"({"pathed":{"port":1,"offset":0},"plain":7})", "invalid type: integer `7`, expected struct Limits"},
      {R"({"pathed":{"port":1,"offset":0},)" + good + R"(,"maybe":{"port":1}})", "missing field `maybe.offset`"},
  };
  for (const auto& c : cases) {
    auto read = json_fields::parse(c.text, kOuter);
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      const auto written = json_fields::write(*read, kOuter);
      // Compares with the input parsed separately, so both ends of the signed 64-bit range and the
      // port 65535 must come out as they went in.
      EXPECT_EQ(written["pathed"], json_text::parse_ordered(c.text).value()["pathed"]) << "the extremes stay whole";
      // A second trip, this time through read on a parsed value. nlohmann::json sorts the keys,
      // putting maybe before pathed, so the equality below also shows that the order comes from
      // the table and not from the input. An absent maybe is written as null and must read back as
      // empty.
      auto again = json_fields::read(nlohmann::json::parse(written.dump()), kOuter);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(json_fields::write(*again, kOuter), written);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

// An optional is refused when its key is absent, as every field is, unless the field keeps it.
struct Maybe {
  // Both members have the same type, so the table alone decides which may be missing.
  std::optional<std::string> refused;
  std::optional<std::string> kept;
};
constexpr auto kMaybe = json_fields::record<Maybe>("Maybe", Form::object, Field{"refused", &Maybe::refused},
                                                   Field{"kept", &Maybe::kept, Absent::kept});

TEST(JsonFields, AnAbsentOptionalIsRefusedUnlessItsFieldKeepsIt) {
  EXPECT_EQ(json_fields::parse(R"({"kept":"k"})", kMaybe).error(), "missing field `refused`");
  // A null counts as a present key: refused accepts it and becomes empty, while kept is missing
  // altogether and keeps its empty default.
  const auto nulls = json_fields::parse(R"({"refused":null})", kMaybe);
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->refused, std::nullopt);
  EXPECT_EQ(nulls->kept, std::nullopt);
}

// A format whose errors never named the field keeps its bare wording, a missing key included.
constexpr auto kBareOuter = json_fields::bare(
    json_fields::record<Outer>("Outer", Form::object, Field{"pathed", &Outer::pathed}, Field{"plain", &Outer::plain},
                               Field{"maybe", &Outer::maybe, Absent::kept}));

// Unlike kOuter, no field here asks for the nested record's own words; the wrapper around the
// table takes the names away for all of them. A port of 65536 is therefore reported for `port`,
// and a pathed of the wrong type gets no suffix at all. Each case must fail, so there is no empty
// error to look for.
TEST(JsonFields, ABareTableWordsFaultsWithoutTheField) {
  const std::string good = R"("plain":{"port":1,"offset":0})";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"pathed":{"port":65536,"offset":0},)" + good + "}",
       "invalid value: integer `65536`, expected u16 for `port`"},  // the nested record words its own
      {R"({"pathed":{"port":1},)" + good + "}", "missing field `offset`"},
      {R"({"pathed":[],)" + good + "}", "invalid type: sequence, expected struct Limits"},
      {R"({"pathed":{"port":1,"offset":0},)" + good + R"(,"maybe":"x"})",
       "invalid type: string \"x\", expected struct Limits"},
      {"{" + good + "}", "missing field `pathed`"},
      {"[]", "invalid type: sequence, expected struct Outer"},
  };
  for (const auto& c : cases) {
    auto read = json_fields::parse(c.text, kBareOuter);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // The bare form changes the wording and not what is accepted: a valid record still reads, with a
  // negative offset and with maybe left out.
  auto read = json_fields::parse(R"({"pathed":{"port":2,"offset":-3},)" + good + "}", kBareOuter);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pathed.offset, -3);
  EXPECT_FALSE(read->maybe);
}

// A record whose own format words its faults bare, kept inside a record that names the way to a
// fault: the outer path still says where the fault is, for a missing key and a wrong type alike.
struct Gauge {
  std::uint16_t port = 0;
};
constexpr auto kGauge =
    json_fields::bare(json_fields::record<Gauge>("Gauge", Form::object, Field{"port", &Gauge::port}));
// The overload hands out the bare table, so the list in Panel meets the bare form and not a pathed
// twin of it.
constexpr const auto& json_table(const Gauge*) { return kGauge; }
struct Panel {
  std::vector<Gauge> gauges;
};
// This table is not bare, so it supplies the `gauges[1]` part of the path, to which the gauge's
// field is joined as `gauges[1].port`.
constexpr auto kPanel = json_fields::record<Panel>("Panel", Form::object, Field{"gauges", &Panel::gauges});

// Covers a missing key, a wrong type and an out-of-range number, since 70000 is above the u16
// limit of 65535. The good first item in two of the cases makes sure the index belongs to the
// faulty item and is not simply zero.
TEST(JsonFields, ABareTableInsideAPathedOneIsNamedByThePath) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"gauges":[{"port":1},{}]})", "missing field `gauges[1].port`"},
      {R"({"gauges":[{"port":1},{"port":"1"}]})", "invalid type: string \"1\", expected u16 for `gauges[1].port`"},
      {R"({"gauges":[{"port":70000}]})", "invalid value: integer `70000`, expected u16 for `gauges[0].port`"},
  };
  for (const auto& c : cases) {
    auto read = json_fields::parse(c.text, kPanel);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // Read alone, the same record keeps its bare words.
  EXPECT_EQ(json_fields::parse(R"({"port":"1"})", kGauge).error(), "invalid type: string \"1\", expected u16");
}

// An enumeration is read by the function of its namespace, its fault named as a plain value's.
enum class Colour { red, blue };
// The pointer is unused and there to select the overload, as functions cannot differ by return
// type alone. Comparing a number with a string is false and raises nothing, so 7 ends in the same
// "unknown colour" as "green".
Result<Colour> json_read(const nlohmann::json& value, const Colour*) {
  if (value == "red") return Colour::red;
  if (value == "blue") return Colour::blue;
  return fail("unknown colour");
}
struct Paint {
  Colour colour = Colour::red;
  std::optional<Colour> trim;
};
constexpr auto kPaint = json_fields::record<Paint>("Paint", Form::object, Field{"colour", &Paint::colour},
                                                   Field{"trim", &Paint::trim, Absent::kept});

// The same reader serves the plain member and the optional one, and each fault gets the name of
// its field.
TEST(JsonFields, ReadsAnEnumerationByItsNamespacesReader) {
  auto read = json_fields::parse(R"({"colour":"blue","trim":"red"})", kPaint);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->colour, Colour::blue);
  EXPECT_EQ(read->trim, Colour::red);
  EXPECT_EQ(json_fields::parse(R"({"colour":"green"})", kPaint).error(), "unknown colour for `colour`");
  EXPECT_EQ(json_fields::parse(R"({"colour":"red","trim":7})", kPaint).error(), "unknown colour for `trim`");
  // The null has to be taken as an empty optional before the colour reader sees it, since that
  // reader would answer "unknown colour".
  EXPECT_FALSE(json_fields::parse(R"({"colour":"red","trim":null})", kPaint)->trim);
}

// A table names every member of its record, so that none is silently left unread and unwritten.
struct Three {
  // The members are class types that take braces themselves, and each must still count as one.
  std::string a;
  std::optional<std::vector<Part>> b;
  std::map<std::string, std::string> c;
};
// These are checked while compiling, so adding a member to one of these records stops the build
// until its number is changed here.
static_assert(json_fields::detail::member_count<Three>() == 3);
static_assert(json_fields::detail::member_count<Sample>() == 6);
// The two-item array counts as one member, although brace elision would let its items take an
// initializer each and bring the total to five.
static_assert(json_fields::detail::member_count<Holder>() == 4);

}  // namespace
