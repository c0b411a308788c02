/*
 * Checks the in-memory side of signals: which codes, frames and attributes pass, how values are
 * repaired, the two JSON forms, and how repeats are grouped within limits. Most tests walk a table
 * of inputs and expected results. The plain tests call the grammar, JSON and sanitize functions or
 * a local Aggregator directly, while those on the SignalsTest fixture go through report_detailed
 * or report_ui_signal and read the shared state back with snapshot(). That state gathers across
 * reports, so a test that judges each case alone calls reset_for_tests first.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/build_constants.h"
#include "common/json.h"
#include "tests/app/signals/signals_fixture.h"

namespace {

using namespace signals;
using nlohmann::json;
using signals_test::kStart;
using signals_test::make_signal;
using signals_test::SignalsTest;

// Turns JSON text into a value for the tests below. A parse failure is noted with its text but
// does not stop the caller, which then carries on with a null json; a fatal ASSERT could not be
// used here because the function returns a value.
json parse(std::string_view text) {
  auto j = json_text::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : json();
}

TEST(SignalGrammar, CodesNeedTheirComponentsPrefixAndOneToFiveLowerCasePieces) {
  // The prefix with its dot is 9 bytes, so 87 more make 96, the longest code accepted; the next
  // case adds one byte and is refused.
  const std::string longest = "host_app." + std::string(87, 'a');
  const struct {
    Component component;
    std::string code;
    bool valid;
  } cases[] = {
      {Component::HostApp, "host_app", false},
      {Component::HostApp, "host_app.", false},
      {Component::HostApp, "host_app..x", false},
      {Component::HostApp, "host_app.ui.", false},
      {Component::HostApp, "host_app.Ui.x", false},
      {Component::HostApp, "host_app.ui.x-y", false},
      {Component::HostApp, "host_appx.ui", false},
      {Component::HostApp, longest, true},
      {Component::HostApp, longest + "a", false},
      {Component::HostApp, "cell_supervisor.x", false},
      {Component::CellSupervisor, "host_app.ui.x", false},
      {Component::CellSupervisor, "cell_supervisor.cell.error", true},
      {Component::HostApp, "host_app.ui", true},
      {Component::HostApp, "host_app.ui.2fa", true},
      {Component::HostApp, "host_app._x.0", true},
      {Component::HostApp, "host_app.a.b.c.d.e", true},
      {Component::HostApp, "host_app.a.b.c.d.e.f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_code(c.component, c.code), c.valid) << c.code;
}

// Folder names may hold hyphens and underscores but no dots, which refuses both dir.d and a step
// up through "..". The file name takes exactly one dot, before a known extension in lower case,
// and the whole path is at most 200 bytes.
TEST(SignalGrammar, FrameFilesMustBeOwnSourcesUnderASourceRoot) {
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {"assets/index.js", true},
      {"src/ui/main.ts", true},
      {"src/a-b/c_d.tsx", true},
      {"app/signals/signals.cpp", true},
      {"src/helper/x.h", true},
      {"src/bridge.mm", true},
      {"src/tool.py", true},
      {"assets/app.min.js", false},  // a second dot
      {"src//x.py", false},          // an empty folder name
      {"lib/x.py", false},           // no source root
      {"/src/x.ts", false},
      {"src/.py", false},    // an empty name
      {"src/x.txt", false},  // not a source extension
      {"assets/x.JS", false},
      {"src/x", false},
      {"src/x.ts/", false},
      {"src/dir.d/x.ts", false},
      {"src/../x.ts", false},
      {"src/" + std::string(193, 'a') + ".ts", true},  // 200 bytes
      {"src/" + std::string(194, 'a') + ".ts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_frame_file(c.path), c.valid) << c.path;
}

TEST(SignalGrammar, FramesLoseOnlyABadFunctionButNotABadFileOrLine) {
  const struct {
    Frame in;
    std::optional<Frame> out;
  } cases[] = {
      {{"assets/index.js", 42, "onClick"}, Frame{"assets/index.js", 42, "onClick"}},
      {{"assets/index.js", 0, "<anonymous>"}, Frame{"assets/index.js", 0, "<anonymous>"}},
      {{"assets/index.js", 1'000'000, "$a.b_c"}, Frame{"assets/index.js", 1'000'000, "$a.b_c"}},
      {{"assets/index.js", 1'000'001, std::nullopt}, std::nullopt},
      {{"lib/index.js", 1, std::nullopt}, std::nullopt},
      {{"assets/index.js", 7, "1abc"}, Frame{"assets/index.js", 7, std::nullopt}},
      {{"assets/index.js", 7, "a b"}, Frame{"assets/index.js", 7, std::nullopt}},
      {{"assets/index.js", 7, "f()"}, Frame{"assets/index.js", 7, std::nullopt}},
      {{"assets/index.js", 7, std::string(81, 'f')}, Frame{"assets/index.js", 7, std::nullopt}},
      {{"assets/index.js", 7, ""}, Frame{"assets/index.js", 7, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Comparing the optionals covers both outcomes: nullopt means the whole frame was refused, and
    // a Frame with no function means that only the name was lost.
    EXPECT_EQ(sanitize_frame(c.in), c.out) << c.in.file << ":" << c.in.line << " " << c.in.function.value_or("-");
  }
}

// Each key has its own rule for type and range, and values are dropped rather than clamped:
// exit_code runs from -1024 to 1024, and 1025 below zero is gone, not -1024.
TEST(SignalGrammar, AttributesKeepOnlyAllowListedKeysWithValidValues) {
  const struct {
    const char* key;
    std::string value;  // JSON text
    bool kept;
  } cases[] = {
      {"model", R"("mlx-community/Llama-3.2@q4:1+x_y")", true},
      {"model", "\"" + std::string(161, 'm') + "\"", false},
      {"provider", R"("a b")", false},
      {"stage", R"("download")", true},
      {"reason", R"("Timeout")", false},
      {"phase", R"("1abc")", false},
      {"signal", "\"" + std::string(49, 's') + "\"", false},
      {"framework", R"("mlx_2")", true},
      {"attempt", "1000000", true},
      {"attempt", "1000001", false},
      {"attempt", "-1", false},
      {"attempt", "2.0", false},
      {"consecutive_failures", "1e2", false},
      {"exit_code", "-1024", true},
      {"exit_code", "-1025", false},
      {"exit_code", "1024", true},
      {"http_status", "999", true},
      {"http_status", "1000", false},
      {"duration_ms", "1.5", true},
      {"duration_ms", "604800000", true},
      {"duration_ms", "604800000.5", false},
      {"duration_ms", "-1", false},
      {"duration_ms", R"("5")", false},
      {"retryable", "true", true},
      {"retryable", "1", false},
      {"a_retry", "1", false},
      {"message", R"("secret text")", false},
  };
  for (const auto& c : cases) {
    // Parsing from text keeps the kind of number. The library stores 2.0 and 1e2 as floating
    // point, so the integer keys refuse them although they are whole, while duration_ms accepts
    // 1.5.
    const json value = parse(c.value);
    // The inner pair starts with a string, so these braces build an object with one member and not
    // an array.
    const Attrs out = sanitize_attrs(json{{c.key, value}});
    EXPECT_EQ(out.contains(c.key), c.kept) << c.key << "=" << c.value;
    // The value must come through unchanged; at() throws for a missing key, so it is reached only
    // for entries that should be kept.
    if (c.kept) {
      EXPECT_EQ(out.at(c.key), value) << c.key;
    }
  }
  // Together, as the web interface might send them.
  const Attrs mixed =
      sanitize_attrs(parse(R"({"a_retry":1,"attempt":2.0,"exit_code":-1,"reason":"Timeout","stage":"download"})"));
  // A refused entry takes nothing else with it: a_retry is not an allowed key, 2.0 is not an
  // integer and Timeout has a capital, which leaves the other two.
  EXPECT_EQ(json(mixed), parse(R"({"exit_code":-1,"stage":"download"})"));
  // Input that is not an object yields no attributes instead of an error, so the signal itself can
  // still be recorded.
  EXPECT_TRUE(sanitize_attrs(parse("[1]")).empty());
  EXPECT_TRUE(sanitize_attrs(parse(R"("x")")).empty());
}

// All fourteen entries are valid, so only the limit removes some. Sorted by key, signal is the
// twelfth, and stage and state come after it and are cut, wherever they stood in the text.
TEST(SignalGrammar, AttributesStopAtTwelveInByteOrder) {
  const json all = parse(R"({"model":"m","provider":"p","stage":"s","phase":"p","state":"s","reason":"r",
    "signal":"s","framework":"f","attempt":1,"consecutive_failures":2,"exit_code":3,"http_status":200,
    "duration_ms":5,"retryable":false})");
  const Attrs out = sanitize_attrs(all);
  EXPECT_EQ(out.size(), 12u);
  EXPECT_FALSE(out.contains("stage"));
  EXPECT_FALSE(out.contains("state"));
  // A refused entry does not take one of the twelve places.
  json with_bad = all;
  // Without attempt thirteen valid entries remain, which moves stage up to twelfth place.
  with_bad["attempt"] = "x";
  EXPECT_TRUE(sanitize_attrs(with_bad).contains("stage"));
}

TEST(SignalSanitize, RepairsTimesCountsAndOptionalTexts) {
  clocks::FakeClock clock;
  // Repaired times are taken from the current clock, so it must be fixed before sanitize runs for
  // the results to be exact.
  clocks::ScopedClock scoped(clock);
  const double now = kStart;
  const double nan = std::nan("");
  const double inf = INFINITY;
  const struct {
    // The expected values follow two steps: a bad first time becomes now and a bad last time
    // becomes the first, then the pair is put in order. So {nan, 5} becomes {now, 5} and ends as
    // {5, now}, while {5, inf} ends as {5, 5}.
    double first, last, want_first, want_last;
  } times[] = {{10, 20, 10, 20}, {20, 10, 10, 20}, {nan, 5, 5, now}, {-1, -1, now, now},
               {5, inf, 5, 5},   {-0.0, 3, 0, 3},  {7, -0.5, 7, 7}};
  for (const auto& t : times) {
    auto s = make_signal("host_app.ui.x");
    s.first_ts = t.first;
    s.last_ts = t.last;
    auto out = sanitize(s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first_ts, t.want_first) << t.first << "," << t.last;
    EXPECT_EQ(out->last_ts, t.want_last) << t.first << "," << t.last;
    // Negative zero compares equal to zero, so the checks above cannot see it; the sign bit is
    // tested because JSON output would show it as -0.0.
    EXPECT_FALSE(std::signbit(out->first_ts));
  }

  auto s = make_signal("host_app.ui.x");
  // A count outside 1 to 1'000'000 is moved to the nearer end and the signal is kept.
  s.count = 0;
  EXPECT_EQ(sanitize(s)->count, 1u);
  s.count = 2'000'000;
  EXPECT_EQ(sanitize(s)->count, 1'000'000u);

  const struct {
    // A text that fails is removed by itself. The limits show in neighbouring rows: 64 bytes for a
    // version and 32 for a platform pass, one more does not. Every row must set all three texts,
    // because the failure messages below dereference them.
    std::optional<std::string> error_class, version, platform;
    bool class_kept, version_kept, platform_kept;
  } texts[] = {
      {"TypeError", "1.2.3+g1a2b3c4", "linux-x86_64", true, true, true},
      {"Type Error", "1 2", "Linux", false, false, false},
      {"_x1", std::string(64, 'v'), std::string(32, 'p'), true, true, true},
      {"1x", std::string(65, 'v'), std::string(33, 'p'), false, false, false},
      {std::string(81, 'E'), "", "", false, false, false},
  };
  for (const auto& t : texts) {
    auto in = make_signal("host_app.ui.x");
    in.error_class = t.error_class;
    in.version = t.version;
    in.platform = t.platform;
    auto out = sanitize(in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error_class.has_value(), t.class_kept) << *t.error_class;
    EXPECT_EQ(out->version.has_value(), t.version_kept) << *t.version;
    EXPECT_EQ(out->platform.has_value(), t.platform_kept) << *t.platform;
  }
  // A code has no repair, since the grouping depends on it, so the whole signal is refused.
  EXPECT_FALSE(sanitize(make_signal("host_app.Bad")));
}

TEST(SignalSanitize, KeepsTheFirstTwentyAcceptedFrames) {
  auto s = make_signal("host_app.ui.x");
  // Of f0 to f24 the limit keeps f0 to f19, so the frames at the front of the list survive.
  for (int i = 0; i < 25; ++i) s.frames.push_back({"src/f" + std::to_string(i) + ".ts", 1, std::nullopt});
  auto out = sanitize(s);
  ASSERT_EQ(out->frames.size(), 20u);
  EXPECT_EQ(out->frames.back().file, "src/f19.ts");

  s.frames.clear();
  // The limit counts accepted frames, not those looked at: three bad ones come first, and all
  // twenty good ones after them still fit.
  for (int i = 0; i < 3; ++i) s.frames.push_back({"lib/bad.ts", 1, std::nullopt});
  for (int i = 0; i < 20; ++i) s.frames.push_back({"src/g" + std::to_string(i) + ".ts", 1, std::nullopt});
  out = sanitize(s);
  ASSERT_EQ(out->frames.size(), 20u);
  EXPECT_EQ(out->frames.front().file, "src/g0.ts");
}

// Both forms carry the same members and differ in order only. In a frame, the spool writes file,
// line, function and the upload writes file, function, line.
TEST(SignalJson, WritesFieldOrderForTheSpoolAndByteOrderForUploads) {
  Signal s = make_signal("host_app.ui.unhandled_error", 1.5);
  s.last_ts = 2.25;
  s.error_class = "TypeError";
  s.frames = {{"assets/index.js", 42, std::nullopt}, {"assets/index.js", 7, "run"}};
  // Stage is put in before attempt, yet both outputs list attempt first, so attributes are sorted
  // even in the spool form.
  s.attrs = {{"stage", "download"}, {"attempt", 2}};
  s.version = "1.0.0";
  s.platform = "linux-x86_64";
  s.count = 3;
  EXPECT_EQ(json_text::to_compact(to_spool_json(s)),
            R"({"component":"host_app","code":"host_app.ui.unhandled_error","severity":"error",)"
            R"("error_class":"TypeError","frames":[{"file":"assets/index.js","line":42},)"
            R"({"file":"assets/index.js","line":7,"function":"run"}],"attrs":{"attempt":2,"stage":"download"},)"
            R"("version":"1.0.0","platform":"linux-x86_64","count":3,"first_ts":1.5,"last_ts":2.25})");
  EXPECT_EQ(json_text::to_compact(to_upload_json(s)),
            R"({"attrs":{"attempt":2,"stage":"download"},"code":"host_app.ui.unhandled_error",)"
            R"("component":"host_app","count":3,"error_class":"TypeError","first_ts":1.5,)"
            R"("frames":[{"file":"assets/index.js","line":42},{"file":"assets/index.js","function":"run","line":7}],)"
            R"("last_ts":2.25,"platform":"linux-x86_64","severity":"error","version":"1.0.0"})");
  // Absent optionals and empty lists are left out.
  EXPECT_EQ(
      json_text::to_compact(to_spool_json(make_signal("host_app.ui.x", 3))),
      R"({"component":"host_app","code":"host_app.ui.x","severity":"error","count":1,"first_ts":3.0,"last_ts":3.0})");

  // Reading finds members by name and not by position, so the sorted form can be read back.
  // Comparing the spool forms then checks each written field at once.
  auto back = signal_from_json(to_upload_json(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(to_spool_json(*back), to_spool_json(s));
}

// Unlike sanitize, reading does not repair: one member of the wrong type refuses the whole signal,
// and so does one bad frame. Unknown members are ignored and a null optional counts as absent.
TEST(SignalJson, ReadingRefusesMissingOrMistypedRequiredMembers) {
  // Held without its braces so that the cases can append members to a set that is valid by itself.
  // The line number 4294967296 in a later case is one more than 32 bits can hold.
  const std::string base =
      R"("component":"host_app","code":"host_app.ui.x","severity":"error","count":1,"first_ts":1,"last_ts":2)";
  const struct {
    std::string doc;
    bool ok;
  } cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"extra":{"x":[1]},"error_class":null})", true},
      {R"({"component":"host_app","code":"host_app.ui.x","severity":"error","count":1,"first_ts":1})", false},
      {R"({"component":"host_app","severity":"error","count":1,"first_ts":1,"last_ts":2})", false},
      {R"({"component":"host_app","code":"host_app.ui.x","severity":"Error","count":1,"first_ts":1,"last_ts":2})",
       false},
      {R"({"component":"other","code":"host_app.ui.x","severity":"error","count":1,"first_ts":1,"last_ts":2})", false},
      {R"({"component":"host_app","code":"host_app.ui.x","severity":"error","count":-1,"first_ts":1,"last_ts":2})",
       false},
      {R"({"component":"host_app","code":"host_app.ui.x","severity":"error","count":1.0,"first_ts":1,"last_ts":2})",
       false},
      {R"({"component":"host_app","code":"host_app.ui.x","severity":"error","count":1,"first_ts":"1","last_ts":2})",
       false},
      {"{" + base + R"(,"frames":[{"file":"assets/a.js"}]})", false},
      {"{" + base + R"(,"frames":[{"file":"assets/a.js","line":4294967296}]})", false},
      {"{" + base + R"(,"frames":{}})", false},
      {"{" + base + R"(,"attrs":[]})", false},
      {"{" + base + R"(,"version":5})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_from_json(parse(c.doc)).has_value(), c.ok) << c.doc;
}

// Each merged field has its own rule: counts add up, the higher severity stays, the time span
// widens, frames and platform stay with the first report, and attributes come from the latest one.
TEST(AggregatorTest, MergesRepeatsIntoOneGroup) {
  Aggregator a;
  Signal first = make_signal("host_app.ui.x", 100, Severity::Error);
  // Adding the 5 of the second signal would give 1'000'004, so the merged count shows the cap.
  first.count = 999'999;
  first.frames = {{"assets/index.js", 42, std::nullopt}, {"assets/a.js", 1, std::nullopt}};
  first.platform = "linux-x86_64";
  first.version = "1.0.0";
  first.attrs = {{"stage", "one"}};
  Signal second = make_signal("host_app.ui.x", 50, Severity::Warning);
  second.last_ts = 300;
  second.count = 5;
  // Only the top frame is part of the group key. The second frames differ here, and the two
  // signals must still meet in one group.
  second.frames = {{"assets/index.js", 42, std::nullopt}, {"assets/b.js", 2, std::nullopt}};
  second.platform = "macos-aarch64";
  second.version = "1.0.1";
  second.attrs = {{"reason", "two"}};
  a.record(first);
  a.record(second);
  ASSERT_EQ(a.groups.size(), 1u);
  const Signal& g = a.groups.begin()->second;
  // The key joins component, code, error class and top frame with bars. An absent error class
  // leaves an empty field, and an absent function leaves the colon at the end.
  EXPECT_EQ(a.groups.begin()->first, "host_app|host_app.ui.x||assets/index.js:42:");
  EXPECT_EQ(g.count, 1'000'000u);
  EXPECT_EQ(g.severity, Severity::Error);
  EXPECT_EQ(g.first_ts, 50);
  EXPECT_EQ(g.last_ts, 300);
  // Attributes are replaced as a whole, not merged, so stage from the first report is gone.
  EXPECT_EQ(json(g.attrs), json({{"reason", "two"}}));
  EXPECT_EQ(g.frames, first.frames);
  EXPECT_EQ(g.platform, "linux-x86_64");
  EXPECT_EQ(g.version, "1.0.1");

  Signal third = make_signal("host_app.ui.x", 400, Severity::Fatal);
  third.frames = first.frames;
  // A missing version keeps the last known one, but missing attributes still clear the old set.
  a.record(third);  // no version, no attributes
  EXPECT_EQ(a.groups.begin()->second.version, "1.0.1");
  EXPECT_TRUE(a.groups.begin()->second.attrs.empty());
  EXPECT_EQ(a.groups.begin()->second.severity, Severity::Fatal);
  EXPECT_TRUE(a.dirty);
}

// The class is cleaned before the key is built. "Type Error" has a space and is removed, so the
// first two reports share a key with an empty class and only the third gets its own.
TEST_F(SignalsTest, ABadErrorClassStillGroupsWithSignalsWithoutOne) {
  report_detailed(Component::HostApp, "host_app.ui.x", Severity::Error, "Type Error", {}, json::object());
  report_detailed(Component::HostApp, "host_app.ui.x", Severity::Error, std::nullopt, {}, json::object());
  report_detailed(Component::HostApp, "host_app.ui.x", Severity::Error, "TypeError", {}, json::object());
  const auto a = snapshot();
  ASSERT_EQ(a.groups.size(), 2u);
  EXPECT_EQ(a.groups.at("host_app|host_app.ui.x||").count, 2u);
  EXPECT_EQ(a.groups.at("host_app|host_app.ui.x|TypeError|").count, 1u);
  const Signal& s = a.groups.at("host_app|host_app.ui.x||");
  EXPECT_EQ(s.version, build_constants::revision());  // reported before any init
  EXPECT_EQ(s.platform, current_platform());
  EXPECT_EQ(s.first_ts, kStart);
}

// Once kMaxGroups keys exist, a new key is no longer stored; its occurrences are only counted, for
// each component apart. Keys already in the map go on merging as before.
TEST(AggregatorTest, AFullMapTurnsNewKeysIntoOverflowCounts) {
  Aggregator a;
  for (std::size_t i = 0; i < kMaxGroups; ++i) a.record(make_signal("host_app.g" + std::to_string(i)));
  Signal extra = make_signal("host_app.new");
  // Overflow grows by the signal's count and not by one, so this single record adds 3.
  extra.count = 3;
  a.record(extra);
  a.record(make_signal("cell_supervisor.new", kStart, Severity::Error, Component::CellSupervisor));
  EXPECT_EQ(a.groups.size(), kMaxGroups);
  EXPECT_EQ(a.overflow.at(Component::HostApp), 3u);
  EXPECT_EQ(a.overflow.at(Component::CellSupervisor), 1u);
  a.record(make_signal("host_app.g7"));
  EXPECT_EQ(a.groups.at(group_key(make_signal("host_app.g7"))).count, 2u);

  Signal huge = make_signal("host_app.new2");
  // The overflow already stands at 3, so adding the largest count would pass kMaxCount and is held
  // there.
  huge.count = kMaxCount;
  a.record(huge);
  EXPECT_EQ(a.overflow.at(Component::HostApp), kMaxCount);
}

TEST(AggregatorTest, BatchesOverflowFirstThenTheOldestGroups) {
  clocks::FakeClock clock;
  clocks::ScopedClock scoped(clock);
  Aggregator a;
  // 60 groups; first_ts descends with the key so that age order differs from key order, with
  // one tie to show that ties keep key order.
  for (int i = 0; i < 60; ++i) {
    // The two-digit padding makes key order follow the number. Times fall as the number rises, so
    // g59, at 941, is the oldest and shares its time with the tie added below.
    a.record(make_signal(fmt::format("host_app.g{:02}", i), 1000.0 - i));
  }
  a.record(make_signal("host_app.tie", 1000.0 - 59));
  a.overflow[Component::HostApp] = 4;
  // Written straight into the map because record() would stop at kMaxCount.
  a.overflow[Component::CellSupervisor] = 2'000'000;  // more than any single count may say
  const auto before = a.groups.size();
  // Taking a batch removes nothing. It returns the signals to send and, in the same positions,
  // entries that say how much to subtract once they are accepted.
  auto [batch, entries] = a.batch("1.2.3", "Not A Platform");
  EXPECT_EQ(a.groups.size(), before);
  ASSERT_EQ(batch.size(), kMaxBatch);
  ASSERT_EQ(entries.size(), kMaxBatch);
  EXPECT_EQ(batch[0].code, "host_app.signals.overflow");
  EXPECT_EQ(batch[0].count, 4u);
  EXPECT_EQ(batch[0].severity, Severity::Warning);
  EXPECT_EQ(batch[0].version, "1.2.3");
  // The platform given to batch() breaks the platform grammar, so the overflow signal is still
  // made, but without one.
  EXPECT_FALSE(batch[0].platform.has_value());
  EXPECT_EQ(batch[0].first_ts, kStart);
  EXPECT_EQ(batch[1].code, "cell_supervisor.signals.overflow");
  EXPECT_EQ(batch[1].count, kMaxCount);
  EXPECT_EQ(entries[0], Entry(OverflowEntry{Component::HostApp, 4}));
  // The entry keeps the real 2'000'000 although the signal says kMaxCount, so an acknowledgement
  // can clear the full amount.
  EXPECT_EQ(entries[1], Entry(OverflowEntry{Component::CellSupervisor, 2'000'000}));
  EXPECT_EQ(batch[2].code, "host_app.g59");
  EXPECT_EQ(batch[3].code, "host_app.tie");
  EXPECT_EQ(batch[4].code, "host_app.g58");
  // From position 4 on, position n holds g(62 - n), which gives g13 at 49; two overflow signals
  // and 48 of the 61 groups fill the batch.
  EXPECT_EQ(batch[49].code, "host_app.g13");
  EXPECT_EQ(entries[2], Entry(GroupEntry{group_key(batch[2]), 1}));
}

// Callers from the interface may use codes under host_app.ui and host_app.setup, but not
// host_app.runtime. The last case passes that test and then fails the general grammar because of
// its capital.
TEST_F(SignalsTest, UiSignalsTakeOnlyInterfaceCodesAndExactSeverities) {
  const struct {
    std::string code, severity;
    bool recorded;
  } cases[] = {{"host_app.runtime.x", "error", false},
               {"host_app.ui.x", "Error", false},
               {"host_app.ui.x", "fatal", true},
               {"host_app.setup.lume_failed", "warning", true},
               {"host_app.ui.Bad", "info", false}};
  for (const auto& c : cases) {
    signals::reset_for_tests();
    // The return value is null for recorded and refused signals alike, so only the snapshot tells
    // which of them happened.
    EXPECT_EQ(report_ui_signal(c.code, c.severity, std::nullopt, std::nullopt, std::nullopt), nullptr);
    EXPECT_EQ(snapshot().groups.size(), c.recorded ? 1u : 0u) << c.code << " " << c.severity;
  }

  signals::reset_for_tests();
  // Bad frames from the interface are skipped one by one, where signal_from_json would refuse the
  // whole signal. Of these eight, the first and the one for b.js remain; 3.0 fails because a line
  // must be an integer.
  const json frames = parse(R"([{"file":"assets/index.js","line":42},{"file":"assets/index.js","line":-1},
      {"file":5,"line":1},"x",{"file":"assets/a.js","line":4294967296},{"file":"lib/a.js","line":1},
      {"file":"assets/b.js","line":7,"function":"onClick"},{"file":"assets/c.js","line":3.0}])");
  EXPECT_EQ(report_ui_signal("host_app.setup.lume_failed", "error", "TypeError", frames,
                             parse(R"({"reason":"timeout","text":"free words"})")),
            nullptr);
  const auto a = snapshot();
  ASSERT_EQ(a.groups.size(), 1u);
  const Signal& s = a.groups.begin()->second;
  EXPECT_EQ(s.frames, (std::vector<Frame>{{"assets/index.js", 42, std::nullopt}, {"assets/b.js", 7, "onClick"}}));
  // The key named text is not on the allow list, so free wording does not reach the stored signal.
  EXPECT_EQ(json(s.attrs), parse(R"({"reason":"timeout"})"));
  EXPECT_EQ(s.error_class, "TypeError");

  // Frames that are not a list, and attributes that are null, count as none.
  signals::reset_for_tests();
  report_ui_signal("host_app.ui.y", "info", std::nullopt, parse(R"({"file":"assets/index.js","line":1})"), json());
  ASSERT_EQ(snapshot().groups.size(), 1u);
  EXPECT_TRUE(snapshot().groups.begin()->second.frames.empty());
}

}  // namespace
