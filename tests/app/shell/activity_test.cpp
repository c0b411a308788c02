/*
 * Tests the tray icon that tells the user what an agent is doing, from the raw service reply to
 * the drawn pixels. The first tests call the pure steps directly: drawing an icon, parsing a
 * status, deciding whether a procedure waits, and turning these into a frame of notices, state
 * number and tooltip. The watch tests then run whole passes against a fake host service and a
 * headless shell, and compare the icons and tooltips the shell recorded, so the order of passes
 * within a test matters. The last test runs the status command as a separate process and checks
 * its exit code and output.
 */
#include "app/shell/activity.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/fake/headless_shell.h"
#include "app/shell/tray.h"
#include "common/process.h"
#include "tests/fakes/host_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using fakes::HostServiceReply;
using nlohmann::json;
using shell::fake::HeadlessShell;

constexpr int kDot = 8;  // the fixture glyph's one opaque pixel sits at (8, 8)

// The pixel index is row times width plus column, times four bytes for RGBA; the added 3 picks the
// alpha byte. A single opaque pixel makes the glow measurable, because any other alpha near it
// must have been added by the drawing code.
activity::Glyph one_pixel_glyph() {
  activity::Glyph glyph{};
  glyph[(kDot * activity::kIconSize + kDot) * 4 + 3] = 255;
  return glyph;
}

// Holds the channels as int so that a failed comparison prints numbers and not characters.
struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Pixel at(const activity::Glyph& image, int x, int y) {
  const auto i = static_cast<std::size_t>((y * activity::kIconSize + x) * 4);
  return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

TEST(ActivityIcon, EveryStateAndNoticeDrawsColourGlowBadgeAndSign) {
  const auto glyph = one_pixel_glyph();
  // Indexed by state number, 0 to 5. States 0 and 4 share a colour, so only the glow, the sign and
  // the tooltip can tell them apart.
  const std::array<std::array<int, 3>, 6> colours = {
      {{215, 155, 25}, {25, 180, 205}, {240, 125, 30}, {140, 140, 150}, {215, 155, 25}, {150, 90, 230}}};
  using Rows = std::array<const char*, 5>;
  // A '1' is a white cell; a '0' keeps the badge's colour.
  const Rows exclamation = {"010", "010", "010", "000", "010"}, question = {"111", "001", "011", "000", "010"},
             pause = {"101", "101", "101", "101", "101"}, play = {"100", "110", "111", "110", "100"},
             plus = {"000", "010", "111", "010", "000"};
  // Idle without notices is left out because it has no badge; it is checked after the loop.
  // Notices turn the sign into a question mark but keep the glow, as with state 1, which goes from
  // plus to question. State 5 keeps its exclamation mark either way, and state 4 has the question
  // mark even without notices.
  const struct {
    std::uint8_t state;
    bool notices;
    bool glow;
    Rows sign;
  } cases[] = {
      {0, true, false, question},    {1, false, true, plus},       {1, true, true, question},
      {2, false, true, play},        {2, true, true, question},    {3, false, false, pause},
      {3, true, false, question},    {4, false, false, question},  {4, true, false, question},
      {5, false, true, exclamation}, {5, true, true, exclamation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " notices " << c.notices);
    const auto icon = activity::pixels(c.state, c.notices, glyph);
    const auto [r, g, b] = colours[c.state];
    // Every pixel takes the state's colour, even where it is transparent.
    EXPECT_EQ(at(icon, 0, 0), (Pixel{r, g, b, 0}));
    // The glyph's own pixel stays fully opaque, so the glow must not lower or replace the alpha of
    // the shape.
    EXPECT_EQ(at(icon, kDot, kDot), (Pixel{r, g, b, 255}));
    // The glow: 62 next to the shape, 19 at (3, 3), 30 at three along an axis, nothing further.
    const int glow_near = c.glow ? 62 : 0, glow_corner = c.glow ? 19 : 0, glow_three = c.glow ? 30 : 0;
    for (auto [x, y] : {std::pair{kDot + 1, kDot}, {kDot - 1, kDot}, {kDot, kDot + 1}, {kDot, kDot - 1}})
      EXPECT_EQ(at(icon, x, y).a, glow_near) << x << "," << y;
    EXPECT_EQ(at(icon, kDot + 3, kDot + 3).a, glow_corner);
    EXPECT_EQ(at(icon, kDot - 3, kDot - 3).a, glow_corner);
    EXPECT_EQ(at(icon, kDot + 3, kDot).a, glow_three);
    // The glow's reach is a square, not a circle: (3, 3) is about 4.2 pixels away and still glows,
    // while (4, 0) is only 4 away and must be clear.
    for (auto [x, y] : {std::pair{kDot + 4, kDot}, {kDot, kDot - 4}, {kDot + 4, kDot + 4}, {kDot + 3, kDot + 4}})
      EXPECT_EQ(at(icon, x, y).a, 0) << x << "," << y;
    // The badge: a disc of radius 6 around (28, 28), its edge included.
    for (auto [x, y] : {std::pair{28, 22}, {34, 28}, {22, 28}, {28, 34}, {24, 24}})
      EXPECT_EQ(at(icon, x, y), (Pixel{r, g, b, 255})) << x << "," << y;
    // Points just outside the disc. For example (33, 32) is 5 and 4 away from the centre, and 25 +
    // 16 = 41 is more than 36, whereas (24, 24) above gives 16 + 16 = 32 and lies inside.
    for (auto [x, y] : {std::pair{28, 21}, {35, 28}, {21, 28}, {23, 23}, {33, 32}})
      EXPECT_EQ(at(icon, x, y).a, 0) << x << "," << y;
    // The sign: five rows of three two-pixel cells from (25, 25).
    for (int row = 0; row < 5; ++row) {
      for (int cell = 0; cell < 3; ++cell) {
        const bool white = c.sign[static_cast<std::size_t>(row)][cell] == '1';
        const Pixel want = white ? Pixel{255, 255, 255, 255} : Pixel{r, g, b, 255};
        // Each cell is two pixels wide, so cell 2 covers x = 29 and 30 and the sign spans x 25 to
        // 30 and y 25 to 29. Both halves are checked.
        EXPECT_EQ(at(icon, 25 + 2 * cell, 25 + row), want) << "row " << row << " cell " << cell;
        EXPECT_EQ(at(icon, 26 + 2 * cell, 25 + row), want) << "row " << row << " cell " << cell;
      }
    }
  }
  // The plain idle icon is the glyph itself, and the only template image.
  EXPECT_EQ(activity::pixels(0, false, glyph), glyph);
  EXPECT_TRUE(activity::tray_image(0, false, glyph).is_template);
  EXPECT_FALSE(activity::tray_image(0, true, glyph).is_template);
  EXPECT_FALSE(activity::tray_image(5, false, glyph).is_template);
  // 5184 bytes is 36 by 36 pixels of four bytes each.
  EXPECT_EQ(activity::tray_image(3, false, glyph).rgba.size(), 5184u);
}

TEST(ActivityIcon, TheStoredGlyphIsBlackAndLeavesTheBadgeAlone) {
  const auto& glyph = activity::stored_glyph();
  int shape = 0;
  for (int y = 0; y < activity::kIconSize; ++y) {
    for (int x = 0; x < activity::kIconSize; ++x) {
      const Pixel p = at(glyph, x, y);
      // Alpha is set to 0 on both sides, so this compares the colour alone, also for transparent
      // pixels.
      EXPECT_EQ((Pixel{p.r, p.g, p.b, 0}), (Pixel{0, 0, 0, 0}));
      if (p.a > 0) ++shape;
      // A pixel of room around the badge's disc.
      if ((x - 28) * (x - 28) + (y - 28) * (y - 28) <= 49) {
        EXPECT_EQ(p.a, 0) << x << "," << y;
      }
    }
  }
  // Without this an empty glyph would pass the checks above.
  EXPECT_GT(shape, 100);
}

TEST(ActivityStatus, ReadsOnlyWholeStatusesOfVersionOne) {
  // Carries two members the parser does not know, "extra" and "more". They must be accepted here
  // and be gone from the JSON written back below.
  const std::string good =
      R"({"version":1,"state":"controlling","activities":[{"kind":"controlling","label":"Filing","actor":"ada",)"
      R"("extra":1}],"unavailable":["screen"],"paused":true,"more":{}})";
  auto status = activity::parse(good + " \n");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, activity::State::Controlling);
  EXPECT_EQ(status->activities, (std::vector<activity::Activity>{{"controlling", "Filing", "ada"}}));
  EXPECT_EQ(status->unavailable, std::vector<std::string>{"screen"});
  EXPECT_TRUE(status->paused);
  // Compared as text, so the order of the members is part of what is tested.
  EXPECT_EQ(
      status->to_json().dump(),
      R"({"version":1,"state":"controlling","activities":[{"kind":"controlling","label":"Filing","actor":"ada"}],)"
      R"("unavailable":["screen"],"paused":true})");

  // Only a well-formed integer version other than 1 gets the "Unsupported" message. The version
  // 4294967297 is 2^32 + 1, which would turn into 1 if it were cut to 32 bits, so it has to be
  // refused as invalid; 1.0 is refused because it is not an integer.
  const struct {
    std::string body;
    const char* error;
  } refused[] = {
      {R"({"version":2,"state":"idle","activities":[],"unavailable":[],"paused":false})",
       "Unsupported activity status"},
      {R"({"version":1,"state":"asleep","activities":[],"unavailable":[],"paused":false})", "Invalid activity"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[]})", "Invalid activity"},
      {R"({"version":1,"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false})",
       "Invalid activity"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false} x)", "Invalid activity"},
      {R"({"version":1,"state":"idle","activities":[{"kind":"a","label":"b"}],"unavailable":[],"paused":false})",
       "Invalid activity"},
      {R"({"version":1.0,"state":"idle","activities":[],"unavailable":[],"paused":false})", "Invalid activity"},
      {R"({"version":4294967297,"state":"idle","activities":[],"unavailable":[],"paused":false})", "Invalid activity"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[3],"paused":false})", "Invalid activity"},
      {R"({"version":1,"state":"idle","activities":{},"unavailable":[],"paused":false})", "Invalid activity"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":"no"})", "Invalid activity"},
      {R"([1,"idle",[],[],false])", "Invalid activity"},
      {"", "Invalid activity"},
  };
  for (const auto& c : refused) {
    const auto got = activity::parse(c.body);
    // A fatal check, because error() may only be read when parsing failed.
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), c.error) << c.body;
  }
}

TEST(ActivityStatus, AProcedureWaitsOnlyWhileItsRunIsOpenAndUnapproved) {
  // A missing state or approval, or one of the wrong type, still counts as waiting. Only a closing
  // state, an approval that is really true, or the lack of a run ends it.
  const struct {
    const char* reply;
    bool waiting;
  } cases[] = {
      {R"({"run":{"id":"r1"},"state":"running","approved":false})", true},
      {R"({"run":{"id":"r1"}})", true},
      {R"({"run":{"id":"r1"},"state":7,"approved":"yes"})", true},
      {R"({"run":{"id":"r1"},"state":"completed"})", false},
      {R"({"run":{"id":"r1"},"state":"exception"})", false},
      {R"({"run":{"id":"r1"},"state":"cancelled"})", false},
      {R"({"run":{"id":"r1"},"state":"running","approved":true})", false},
      {R"({"run":null,"state":"running"})", false},
      {R"({"state":"running"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(activity::waiting_for_owner(json::parse(c.reply)), c.waiting) << c.reply;
}

TEST(ActivityStatus, TheFrameNamesTheControllingActivityOrTheStateAndBlinksWhileAProcedureWaits) {
  activity::Status status;
  status.state = activity::State::Observing;
  EXPECT_EQ(activity::frame(status, false, false), (activity::Frame{false, 1, "Agent is viewing your screen"}));
  // The controlling activity wins although it comes second. Its line break is removed without a
  // space in its place, hence "Filingthe report".
  status.activities = {{"observing", "Reading mail", "ada"}, {"controlling", "Filing\nthe report", "bob"}};
  EXPECT_EQ(activity::frame(status, false, false).tooltip, "Filingthe report");
  status.activities.pop_back();
  EXPECT_EQ(activity::frame(status, false, false).tooltip, "Reading mail");

  // A long label with line breaks: the breaks go, then 120 characters stay.
  std::string label;
  for (int i = 0; i < 100; ++i) label += "\u00e9t\u00e9\n\u0085";
  status.activities = {{"observing", label, "ada"}};
  std::string want;
  for (int i = 0; i < 40; ++i) want += "\u00e9t\u00e9";
  EXPECT_EQ(activity::frame(status, false, false).tooltip, want);

  status.unavailable = {"screen"};
  const std::string waiting = "A procedure is waiting for your approval";
  // The last argument is the blink phase. In the lit phase state 5 replaces the real state and
  // hides the notices; in the other phase the real state and its notices return. The tooltip stays
  // the same in both, so it does not flicker.
  EXPECT_EQ(activity::frame(status, true, true), (activity::Frame{false, 5, waiting}));
  EXPECT_EQ(activity::frame(status, true, false), (activity::Frame{true, 1, waiting}));
  EXPECT_EQ(activity::frame(activity::Status::unknown(), false, false),
            (activity::Frame{true, 4, "Check observation status in Vantor Host"}));
}

class ActivityWatchTest : public test_support::TempHomeTest {
 protected:
  // Starts with a tray and a reply without a run, so a test that says nothing about procedures
  // sees none waiting.
  ActivityWatchTest() {
    app.create_tray(tray::spec(app));
    run(R"({"run":null})");
  }

  void activity_reply(activity::State state, std::vector<std::string> notices = {}) {
    activity::Status status;
    status.state = state;
    status.unavailable = std::move(notices);
    service.on("GET", "/activity", HostServiceReply::json(200, status.to_json().dump()));
  }
  void run(const std::string& body, std::uint16_t code = 200) {
    service.on("GET", "/apprentice/run", HostServiceReply::json(code, body));
  }
  // The pictures set by the watch, as (state, notices) of the icon they show.
  std::vector<std::pair<int, bool>> shown() const {
    std::vector<std::pair<int, bool>> out;
    const auto icons = app.tray_icons();
    for (std::size_t i = 1; i < icons.size(); ++i) {  // the first one is the tray's own
      bool found = false;
      for (int s = 0; s < 6 && !found; ++s)
        for (bool n : {false, true})
          if (!found && icons[i] == activity::tray_image(static_cast<std::uint8_t>(s), n)) {
            out.emplace_back(s, n);
            found = true;
          }
      // An icon that matches no combination is kept as -1, so the list still has one entry per
      // icon set and the comparison fails visibly.
      if (!found) out.emplace_back(-1, false);
    }
    return out;
  }

  fakes::FakeHostService service;
  HeadlessShell app;
  // Carried from one pass to the next; its shown member stays empty until a frame has fully
  // reached the tray.
  activity::WatchState state;
};

TEST_F(ActivityWatchTest, RedrawsOnlyWhenWhatItShowsChanged) {
  activity_reply(activity::State::Idle);
  for (int i = 0; i < 3; ++i) activity::watch_pass(app, state);
  activity_reply(activity::State::Controlling);
  activity::watch_pass(app, state);
  activity::watch_pass(app, state);
  // Five passes but two entries, because repeated passes with an unchanged frame set nothing.
  EXPECT_EQ(shown(), (std::vector<std::pair<int, bool>>{{0, false}, {2, false}}));
  EXPECT_EQ(app.tray_tooltips(),
            (std::vector<std::string>{"Vantor Host", "Vantor Host \u2014 No Agent activity right now",
                                      "Vantor Host \u2014 Agent is using your computer"}));
  EXPECT_TRUE(app.tray()->icon.rgba == activity::tray_image(2, false).rgba);
}

TEST_F(ActivityWatchTest, ABrokenOrMissingServiceShowsUnknownOrIdle) {
  service.on("GET", "/activity", HostServiceReply::json(500, "{}"));
  activity::watch_pass(app, state);
  ASSERT_EQ(app.tray_icons().size(), 2u);
  // Compared with the picture directly, since shown() cannot tell this icon from idle with
  // notices.
  EXPECT_EQ(app.tray_icons().back(), activity::tray_image(4, true));
  EXPECT_EQ(app.tray_tooltips().back(), "Vantor Host \u2014 Check observation status in Vantor Host");
  // No socket and no LaunchAgent: the host service is not installed, and that is no alarm.
  service.stop();
  activity::watch_pass(app, state);
  EXPECT_EQ(shown().back(), (std::pair<int, bool>{0, false}));
  EXPECT_TRUE(app.tray()->icon.is_template);
  EXPECT_EQ(app.tray_tooltips().back(), "Vantor Host \u2014 No Agent activity right now");
}

TEST_F(ActivityWatchTest, AWaitingProcedureBlinksThroughSlowAnswersAndStopsOnAFailedOne) {
  activity_reply(activity::State::Observing);
  run(R"({"run":{"id":"r1"},"state":"running","approved":false})");
  activity::watch_pass(app, state);
  activity::watch_pass(app, state);
  // A slow answer keeps the procedure waiting (the limit is 2 s of real time).
  service.on("GET", "/apprentice/run", HostServiceReply::hold());
  activity::watch_pass(app, state);
  // A failed one ends the waiting.
  run("{}", 500);
  activity::watch_pass(app, state);
  activity::watch_pass(app, state);
  // Five passes give four icons: lit, unlit, lit during the held answer, then the plain state
  // after the failure. The fifth pass adds nothing, which proves the blinking stopped, as a
  // waiting procedure would have lit the icon again.
  EXPECT_EQ(shown(), (std::vector<std::pair<int, bool>>{{5, false}, {1, false}, {5, false}, {1, false}}));
  const auto tooltips = app.tray_tooltips();
  ASSERT_EQ(tooltips.size(), 5u);
  EXPECT_EQ(tooltips[1], "Vantor Host \u2014 A procedure is waiting for your approval");
  EXPECT_EQ(tooltips[3], tooltips[1]);
  EXPECT_EQ(tooltips[4], "Vantor Host \u2014 Agent is viewing your screen");
}

TEST_F(ActivityWatchTest, AChangeTheTrayRefusedIsTriedAgainOnTheNextPass) {
  activity_reply(activity::State::Paused);
  app.fail_tray_icon(1, "icon gone");
  activity::watch_pass(app, state);
  // The frame is not remembered as shown when either half fails, otherwise the next pass would see
  // no change and never retry.
  EXPECT_FALSE(state.shown);
  app.fail_tray_tooltip(1, "tooltip gone");
  activity::watch_pass(app, state);
  EXPECT_FALSE(state.shown);
  activity::watch_pass(app, state);
  activity::watch_pass(app, state);
  // The second pass set the icon but lost the tooltip, so the third sets both again; that makes
  // two equal icons. The fourth finds the frame shown and does nothing.
  EXPECT_EQ(shown(), (std::vector<std::pair<int, bool>>{{3, false}, {3, false}}));
  EXPECT_EQ(app.tray_tooltips().back(), "Vantor Host \u2014 Learning from your work is paused");

  // Without a tray icon nothing is set, and the frame stays unshown.
  HeadlessShell bare;
  activity::WatchState fresh;
  activity::watch_pass(bare, fresh);
  EXPECT_FALSE(fresh.shown);
  EXPECT_TRUE(bare.tray_icons().empty());
}

TEST_F(ActivityWatchTest, TheTaskPassesEverySevenTenthsOfASecondUntilStopped) {
  clocks::FakeClock clock(false);
  clocks::ScopedClock scoped(clock);
  tasks::TaskSet tasks;
  activity_reply(activity::State::Idle);
  tasks.start("activity", [&] { activity::watch(app, tasks); });
  // A pass makes two requests, one for the activity and one for the run, so two requests mean one
  // pass and four mean two.
  ASSERT_TRUE(service.wait_for_requests(2));
  // The requests can arrive before the task has gone to sleep. Advancing the clock only once a
  // sleeper is registered keeps the step from being missed; the loop gives up after about 2 s of
  // real time.
  for (int i = 0; i < 1000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(2ms);
  clock.advance(700ms);
  ASSERT_TRUE(service.wait_for_requests(4));
  // The task uses app and tasks by reference, so it must have ended before the recorded icons and
  // sleeps are read.
  tasks.stop_and_wait();
  const auto sleeps = clock.sleeps();
  // The task may or may not have begun its second sleep when it is stopped, so only the first is
  // certain.
  ASSERT_GE(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 700ms);
  EXPECT_EQ(shown(), (std::vector<std::pair<int, bool>>{{0, false}}));
}

// Command host_activity_status as the page calls it, through the command-invocation tool.
class ActivityCommandTest : public test_support::TempHomeTest {
 protected:
  // If the process cannot be run, the test is marked failed and an empty output is returned, so
  // the remaining cases still run.
  process::Output invoke() {
    auto out = process::run({VH_INVOKE_BIN, "--home", home().string(), "host_activity_status"},
                            {.time_limit = std::chrono::seconds(60)});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : process::Output{};
  }
};

TEST_F(ActivityCommandTest, AnswersTheStatusOrTheReadsMessageWordForWord) {
  const std::string status =
      R"({"version":1,"state":"observing","activities":[{"kind":"observing","label":"Mail","actor":"ada"}],)"
      R"("unavailable":[],"paused":false})";
  {
    // Lives only in this inner block, so nothing answers any more when the two cases after it run.
    fakes::FakeHostService service;
    const struct {
      HostServiceReply reply;
      int exit_code;
      std::string out;
    } cases[] = {
        {HostServiceReply::json(200, status), 0, status + "\n"},
        {HostServiceReply::json(503, "{}"), 1, "Activity unavailable\n"},
        {HostServiceReply::json(200, R"({"version":1})"), 1, "Invalid activity\n"},
        {HostServiceReply::json(200, R"({"version":3,"state":"idle","activities":[],"unavailable":[],"paused":false})"),
         1, "Unsupported activity status\n"},
        {HostServiceReply::hold(), 1, "Activity timeout\n"},
    };
    for (const auto& c : cases) {
      service.on("GET", "/activity", c.reply);
      const auto out = invoke();
      EXPECT_EQ(out.exit_code, c.exit_code) << c.out;
      // The status goes to standard output, a failure's message to standard error.
      EXPECT_EQ(c.exit_code == 0 ? out.out : out.err, c.out);
    }
  }
  // Installed (its LaunchAgent is there) but not running: the exchange's own message.
  test_support::write_text(home() / "Library" / "LaunchAgents" / "ai.vantorhq.quorl-host-daemon.plist", "<plist/>");
  auto out = invoke();
  EXPECT_EQ(out.exit_code, 1);
  // Only the start is compared, because the text in the brackets depends on how the connection
  // failed.
  EXPECT_TRUE(out.err.starts_with("host daemon not reachable (")) << out.err;
  // Not installed at all: the idle status.
  std::filesystem::remove_all(home() / "Library");
  out = invoke();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false})"
                     "\n");
}

}  // namespace
