// The activity watch over the scripted feeder, the scripted desktop and a test clock: key
// categories, typing bursts, scrolling per tick, clicks, idle periods, focus changes, text fields
// and the clipboard, and the watch's life under the request loop.
#include "helper/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "helper/platform/events.h"
#include "helper/platform/fake/fake_accessibility.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/platform/fake/fake_watch.h"
#include "helper_harness.h"
#include "tests/support/fake_clock.h"

namespace {

using helper::platform::AxElementPtr;
using helper::platform::ContentWindow;
using helper::platform::FrontApplication;
using helper::platform::OwningApplication;
using helper::platform::Point;
using helper::platform::Rect;
using helper::platform::ShareableContent;
using helper::platform::Size;
using helper::platform::WatchEvent;
using helper::platform::WatchEventType;
using helper::platform::WindowEntry;
using helper::platform::fake::fake_element;
using helper::platform::fake::FakeElement;
using helper::platform::fake::FeedStep;
using nlohmann::json;

// The scripted front application and the desktop's entry for window 7 both carry this pid, so that
// the watch sees one consistent owner for the window.
constexpr std::int32_t kPid = 42;
constexpr std::uint32_t kWindow = 7;
// Origin x 100, y 100, then width 200 and height 100. The fractions expected below follow from it:
// a point at (150, 125) is (50/200, 25/100), that is 0.25 and 0.25.
const Rect kFrame{100, 100, 200, 100};

WatchEvent key(std::uint16_t code, std::uint64_t flags = 0) {
  return WatchEvent{.type = WatchEventType::KeyDown, .key_code = code, .flags = flags};
}
// The count travels in the event as its click state. The watch is expected to report that number
// and not to work it out from the time between clicks.
WatchEvent click(Point at, std::int64_t count = 1, WatchEventType type = WatchEventType::LeftMouseDown) {
  return WatchEvent{.type = type, .at = at, .click_state = count};
}
// The vertical amount comes first. The default point lies inside kFrame at (0.25, 0.5), so a test
// that leaves it out still has a definite position to expect.
WatchEvent scroll(std::int64_t dy, std::int64_t dx = 0, Point at = {150, 150}) {
  return WatchEvent{.type = WatchEventType::ScrollWheel, .at = at, .scroll_dy = dy, .scroll_dx = dx};
}

FrontApplication editor() {
  return FrontApplication{.pid = kPid,
                          .name = "Editor",
                          .bundle = "org.example.editor",
                          .window = kWindow,
                          .title = "Doc",
                          .frame = kFrame};
}

struct WatchScene : testing::Test {
  // Declared before the ScopedClock that takes it, so it is built first and destroyed last. The
  // desktops and the capture come after both and are gone before the clock is.
  clocks::FakeClock clock{true};
  clocks::ScopedClock use_clock{clock};
  helper_test::OutputCapture capture;
  helper::platform::fake::FakeDesktop desktop;
  helper::platform::fake::FakeWatchDesktop watch_desktop;

  // Gives a test an ordinary front window to begin with. A test that needs something else calls
  // set_front again before run(), since the watch looks at the desktop once it is started.
  WatchScene() {
    watch_desktop.set_front(editor());
    desktop.window_entries[kWindow] = WindowEntry{kWindow, kFrame, kPid};
  }

  // Runs one watch over the steps, stops it once they are used up, and answers every message.
  std::vector<json> run(const std::vector<FeedStep>& steps) {
    // The script is requested and filled before the watch starts, so the watch finds the steps
    // waiting and does not race with the pushing.
    auto script = watch_desktop.feed();
    for (const auto& s : steps) script->push(s);
    auto watch = std::make_shared<helper::DesktopWatch>(desktop.desktop(), watch_desktop);
    watch->start();
    script->wait_drained();
    // Stopping before the script is drained would cut off steps. Waiting for the finish before
    // reading the capture brings in what the stop itself produces: a typing burst still open and
    // the closing watch_stopped message.
    watch->stop("stop_watch");
    watch->wait_finished();
    return helper_test::headers(capture.messages());
  }
};

std::vector<json> of_kind(const std::vector<json>& messages, std::string_view kind) {
  std::vector<json> out;
  for (const auto& m : messages) {
    // The type is tested first because messages such as watch_started carry no kind, and reading a
    // missing key from a const json object is not allowed.
    if (m["type"] == "activity" && m["kind"] == kind) out.push_back(m);
  }
  return out;
}

// The activity kinds in order, leaving out the given ones.
std::vector<std::string> kinds(const std::vector<json>& messages, std::vector<std::string> skip = {}) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m["type"] != "activity") continue;
    const auto kind = m["kind"].get<std::string>();
    // Tests mostly skip "app", the focus report that comes out when the watch first sees the front
    // application, so that their expected lists hold just what the steps caused.
    if (std::find(skip.begin(), skip.end(), kind) == skip.end()) out.push_back(kind);
  }
  return out;
}

// One stroke per row. The rows that name a key must match the "key" messages one by one and in
// order, while the rows with a null key must leave no such message and are checked through the
// typing bursts instead.
TEST_F(WatchScene, KeysFallIntoTheirCategories) {
  using helper::platform::kFlagCommand;
  using helper::platform::kFlagControl;
  using helper::platform::kFlagOption;
  using helper::platform::kFlagShift;
  const struct {
    WatchEvent event;
    const char* key;  // null: counted as typing, no "key" message
    const char* category;
    std::vector<std::string> modifiers;
  } cases[] = {
      {key(48, kFlagShift), "Tab", "navigation", {"shift"}},
      {key(8, kFlagCommand), "c", "hotkey", {"cmd"}},
      {key(10, kFlagControl | kFlagOption), "vk10", "hotkey", {"ctrl", "alt"}},
      {key(76), "Enter", "navigation", {}},
      {key(96), "F5", "hotkey", {}},
      {key(96, kFlagShift), "F5", "hotkey", {"shift"}},
      {key(25, kFlagCommand | kFlagShift), "9", "hotkey", {"cmd", "shift"}},
      {key(51), "Backspace", "edit", {}},
      {key(126), "ArrowUp", "navigation", {}},
      {key(0, kFlagShift | kFlagOption), nullptr, nullptr, {}},  // shift and option make no hotkey
      {key(49), nullptr, nullptr, {}},                           // Space
      {key(56, kFlagShift), nullptr, nullptr, {}},               // a modifier key alone: nothing at all
  };
  std::vector<FeedStep> steps;
  double at = 1;
  // The strokes fall at 2, 3, 4 and so on. A full second between them is longer than the half
  // second that ends a burst, so two typed strokes cannot merge into one.
  for (const auto& c : cases) steps.push_back({.at = at += 1, .event = c.event});
  const auto messages = run(steps);
  const auto keys = of_kind(messages, "key");
  std::size_t next = 0;
  for (const auto& c : cases) {
    if (!c.key) continue;
    // Ends the test when a message is missing, before the index below would run past the end.
    ASSERT_LT(next, keys.size()) << c.key;
    EXPECT_EQ(keys[next]["key"], c.key);
    EXPECT_EQ(keys[next]["category"], c.category) << c.key;
    // Arrays compare in order, so the modifiers have a fixed sequence: cmd comes before shift,
    // ctrl before alt. A key without modifiers must carry an empty array, not leave the field out.
    EXPECT_EQ(keys[next]["modifiers"], json(c.modifiers)) << c.key;
    EXPECT_EQ(keys[next]["app"], "Editor");
    EXPECT_EQ(keys[next]["window"], kWindow);
    ++next;
  }
  // Nine rows name a key, so next ends at 9. A tenth message, for instance one from the lone
  // modifier key, would show up here.
  EXPECT_EQ(next, keys.size());
  // The two typed strokes, each its own burst (a second apart); the modifier key is not counted.
  const auto typing = of_kind(messages, "typing");
  ASSERT_EQ(typing.size(), 2u);
  EXPECT_EQ(typing[0]["chars"], 1);
  EXPECT_EQ(typing[1]["chars"], 1);
  // The scene scripts no element tree, so there is no text field for the typing to name.
  EXPECT_FALSE(typing[0].contains("target"));
}

TEST_F(WatchScene, TypingIsReportedPerBurstAndBeforeTheKeyThatEndsIt) {
  const auto messages = run({
      {.at = 1.0, .event = key(0)},
      {.at = 1.1, .event = key(1)},
      {.at = 1.4, .event = key(2)},   // 0.3 s later: still the same burst
      {.at = 1.5, .event = key(53)},  // Escape ends the burst at once
      {.at = 2.0, .event = key(3)},
      {.at = 2.2, .event = key(4)},
      {.at = 4.0},  // quiet: the burst ends half a second after its last stroke
      {.at = 5.0, .event = key(5)},
  });
  // "typing" ahead of "key" is the point here: the open burst has to be written out before the
  // Escape that ended it, or a reader would see the events in the wrong order.
  EXPECT_EQ(kinds(messages, {"app"}), (std::vector<std::string>{"typing", "key", "typing", "typing"}));
  const auto typing = of_kind(messages, "typing");
  EXPECT_EQ(typing[0]["chars"], 3);
  EXPECT_EQ(typing[1]["chars"], 2);
  EXPECT_EQ(typing[2]["chars"], 1);  // flushed when the watch stops
}

TEST_F(WatchScene, ScrollingIsSummedIntoOneMessagePerTick) {
  const auto messages = run({
      {.at = 1.01, .event = scroll(1)},
      {.at = 1.02, .event = scroll(2, -1)},
      {.at = 1.03, .event = scroll(-1, 0, {400, 50})},  // outside the window: clamped
      {.at = 2.0},
      {.at = 2.01, .event = scroll(3)},
      {.at = 2.02, .event = click({200, 150})},  // a click reports pending scrolling first
      {.at = 3.0},
  });
  // Three scroll events before the tick make one message. The fourth is written out by the click
  // 0.01 s later without waiting for a tick, so it stands before the click.
  EXPECT_EQ(kinds(messages, {"app"}), (std::vector<std::string>{"scroll", "scroll", "click"}));
  const auto scrolls = of_kind(messages, "scroll");
  // The amounts are added with their signs: 1 + 2 - 1 = 2 down the page and 0 - 1 + 0 = -1 across.
  EXPECT_EQ(scrolls[0]["dy"], 2.0);
  EXPECT_EQ(scrolls[0]["dx"], -1.0);
  // The position is that of the last event in the sum, (400, 50). It lies right of and above the
  // window, so it is clamped to the top right corner, (1, 0).
  EXPECT_EQ(scrolls[0]["x"], 1.0);
  EXPECT_EQ(scrolls[0]["y"], 0.0);
  EXPECT_EQ(scrolls[1]["dy"], 3.0);
  EXPECT_EQ(scrolls[1]["x"], 0.25);
  EXPECT_EQ(scrolls[1]["y"], 0.5);
}

// Points become fractions of the window's frame, clamped to 0 and 1 and rounded to three decimals:
// a third of the width gives 0.333, and 0.12345 of the height gives 0.123.
TEST_F(WatchScene, ClicksCarryTheirButtonCountAndNormalisedPoint) {
  const struct {
    WatchEvent event;
    const char* button;
    std::int64_t count;
    double x, y;
  } cases[] = {
      {click({150, 125}, 0), "left", 1, 0.25, 0.25},  // a click state of 0 counts as one
      {click({150, 125}, 2), "left", 2, 0.25, 0.25},
      {click({50, 20}, 1, WatchEventType::RightMouseDown), "right", 1, 0.0, 0.0},     // left of and above
      {click({900, 900}, 1, WatchEventType::OtherMouseDown), "middle", 1, 1.0, 1.0},  // beyond
      {click({100.0 + 200.0 / 3.0, 100.0 + 100.0 * 0.12345}), "left", 1, 0.333, 0.123},
      {click({200, 175}), "left", 1, 0.5, 0.75},
  };
  std::vector<FeedStep> steps;
  double at = 1;
  for (const auto& c : cases) steps.push_back({.at = at += 1, .event = c.event});
  const auto clicks = of_kind(run(steps), "click");
  // The loop below pairs clicks and rows by index, so the numbers must agree before it starts.
  ASSERT_EQ(clicks.size(), std::size(cases));
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    EXPECT_EQ(clicks[i]["button"], cases[i].button) << i;
    EXPECT_EQ(clicks[i]["count"], cases[i].count) << i;
    EXPECT_DOUBLE_EQ(clicks[i]["x"].get<double>(), cases[i].x) << i;
    EXPECT_DOUBLE_EQ(clicks[i]["y"].get<double>(), cases[i].y) << i;
    EXPECT_FALSE(clicks[i].contains("target")) << i;  // the application has no tree to hit-test
  }
}

// With no window the frame has no width or height to divide by. The point (150, 150), which would
// be (0.25, 0.5) in the usual frame, must then come out as the origin with window 0.
TEST_F(WatchScene, ClicksWithoutAWindowReportTheOrigin) {
  auto front = editor();
  front.window = 0;
  front.frame = {};
  watch_desktop.set_front(front);
  const auto clicks =
      of_kind(run({{.at = 1, .event = click({150, 150})}, {.at = 2, .event = scroll(1)}, {.at = 3}}), "click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["x"], 0.0);
  EXPECT_EQ(clicks[0]["y"], 0.0);
  EXPECT_EQ(clicks[0]["window"], 0);
}

TEST_F(WatchScene, SilenceIsReportedAtSixtyAndNinetySecondsThenAsTheInputEndsIt) {
  const auto messages = run({{.at = 100.0, .event = key(0)}, {.at = 101.0}});
  // The stroke at 100.0 ends the silence with a third idle report. The stroke's own burst is
  // reported later, once half a second of quiet has passed, so "typing" comes last.
  EXPECT_EQ(kinds(messages, {"app"}), (std::vector<std::string>{"idle", "idle", "idle", "typing"}));
  const auto idle = of_kind(messages, "idle");
  EXPECT_EQ(idle[0]["seconds"], 60);
  EXPECT_EQ(idle[1]["seconds"], 90);
  // The silence is counted from the start of the watch, since no input came before the stroke.
  EXPECT_EQ(idle[2]["seconds"], 100);
}

TEST_F(WatchScene, NoApplicationIsReportedUntilOneIsFrontmost) {
  // Replaces the editor that the fixture put in front.
  watch_desktop.set_front(std::nullopt);
  const auto messages = run({
      {.at = 1.0, .event = key(0)},
      {.at = 2.0, .action = [this] { watch_desktop.set_front(editor()); }},
      {.at = 3.0},
  });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["type"], "watch_started");
  EXPECT_EQ(messages[0]["input_tap"], true);
  EXPECT_EQ(messages[0]["protocol"], 1);
  // The burst from 1.0 is over by 1.5, before the editor comes to the front at 2.0. It is
  // therefore reported without an application, as pid 0 and an empty name, and the first "app"
  // follows it.
  EXPECT_EQ(kinds(messages), (std::vector<std::string>{"typing", "app"}));
  const auto typing = of_kind(messages, "typing");
  EXPECT_EQ(typing[0]["pid"], 0);
  EXPECT_EQ(typing[0]["app"], "");
  const auto app = of_kind(messages, "app");
  EXPECT_EQ(app[0]["bundle"], "org.example.editor");
  EXPECT_EQ(app[0]["title"], "Doc");
  EXPECT_EQ(messages.back()["type"], "watch_stopped");
  EXPECT_EQ(messages.back()["reason"], "stop_watch");
}

TEST_F(WatchScene, InputFromAnotherApplicationIsPrecededByItsFocusChange) {
  FrontApplication other{.pid = 77, .name = "Terminal", .bundle = "org.example.term", .window = 9, .title = "sh"};
  // The front application changes in the same step that delivers the key. The key must be credited
  // to Terminal, and the change of focus must be written out first.
  const auto messages = run({
      {.at = 1.0, .event = key(8, helper::platform::kFlagCommand), .action = [&] { watch_desktop.set_front(other); }},
      {.at = 2.0},
  });
  EXPECT_EQ(kinds(messages), (std::vector<std::string>{"app", "app", "key"}));
  EXPECT_EQ(of_kind(messages, "key")[0]["app"], "Terminal");
  // The status once a second names the focus.
  const auto status =
      std::find_if(messages.begin(), messages.end(), [](const json& m) { return m["type"] == "watch_status"; });
  // Guards the dereference below, as the search returns end() when no status was sent.
  ASSERT_NE(status, messages.end());
  EXPECT_EQ((*status)["input_tap"], true);
  EXPECT_TRUE(status->contains("screen_recording"));
}

TEST_F(WatchScene, WithoutInputTheWatchStillTicks) {
  watch_desktop.input_available = false;
  const auto messages = run({{.at = 70}});
  // The watch starts even though input is refused, and says so in its first message. The clock
  // reaches 70, past the 60 second mark and short of 90, so exactly one idle report is due.
  EXPECT_EQ(messages[0]["input_tap"], false);
  EXPECT_EQ(kinds(messages), (std::vector<std::string>{"app", "idle"}));
}

// --- under the request loop ---

struct ServedWatch : testing::Test {
  clocks::FakeClock clock{false};  // nothing moves unless the test says so
  clocks::ScopedClock use_clock{clock};
  helper_test::OutputCapture capture;
  helper::platform::fake::FakeDesktop desktop;
  helper::platform::fake::FakeWatchDesktop watch_desktop;
  // Keeps hold of each watch the loop creates, so that serve() can wait for them after the loop
  // has returned.
  std::vector<std::shared_ptr<helper::DesktopWatch>> made;

  helper::Handlers handlers() {
    // Takes the regular handlers and replaces just the factory, with one that also records the
    // watch it hands out.
    auto h = helper::watch_handlers(desktop.desktop(), watch_desktop);
    h.make_watch = [this]() -> Result<std::shared_ptr<helper::ActivityWatch>> {
      made.push_back(std::make_shared<helper::DesktopWatch>(desktop.desktop(), watch_desktop));
      return made.back();
    };
    return h;
  }
  std::vector<json> serve(const std::string& input) {
    helper_test::Pipe in;
    // The whole input is written and the write end closed before anything reads, so it has to be
    // short enough for the pipe's buffer. The loop then meets the end of input right after the
    // last command.
    helper_test::write_all(in.write, input);
    in.close_write();
    helper::serve(in.read, handlers());
    for (auto& w : made) w->wait_finished();
    return helper_test::headers(capture.messages());
  }
};

TEST_F(ServedWatch, StopRightAfterStartAndEndOfInput) {
  watch_desktop.set_front(editor());
  const auto messages = serve(
      "{\"cmd\":\"start_watch\"}\n{\"cmd\":\"stop_watch\"}\n{\"cmd\":\"stop_watch\"}\n{\"cmd\":\"start_watch\"}\n");
  // Each message is folded into one string of type, reason and kind, so a single comparison covers
  // both the content and the order.
  std::vector<std::string> seen;
  for (const auto& m : messages) {
    std::string s = m["type"];
    if (m.contains("reason")) s += ":" + m["reason"].get<std::string>();
    if (m.contains("kind")) s += ":" + m["kind"].get<std::string>();
    seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"watch_started", "activity:app", "watch_stopped:stop_watch",
                                            "watch_stopped:not_running", "watch_started", "activity:app",
                                            "watch_stopped:stdin_closed"}));
}

// Two watches one after the other while input keeps coming: each event is reported by the watch
// whose input it came in on, and by nobody once that watch was asked to stop.
TEST(WatchHandOver, EachEventReachesItsOwnWatchOnly) {
  // No test clock is installed here: two watches and a pushing thread really run side by side.
  helper_test::OutputCapture capture;
  helper::platform::fake::FakeDesktop desktop;
  helper::platform::fake::FakeWatchDesktop watch_desktop;
  watch_desktop.set_front(editor());
  desktop.window_entries[kWindow] = WindowEntry{kWindow, kFrame, kPid};
  // The watch that starts first is expected to take the first feed, and the second watch the
  // second.
  auto first_feed = watch_desktop.feed();
  auto second_feed = watch_desktop.feed();
  std::atomic<bool> done = false;
  // Clicks at x 0.1 belong to the first watch, at x 0.2 to the second.
  std::thread pusher([&] {
    while (!done) {
      // In kFrame 120 is (120 - 100) / 200 = 0.1 and 140 is 0.2, so the reported x tells which
      // feed a click came from.
      first_feed->push({.at = 0, .event = click({120, 150})});
      second_feed->push({.at = 0, .event = click({140, 150})});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto first = std::make_shared<helper::DesktopWatch>(desktop.desktop(), watch_desktop);
  auto second = std::make_shared<helper::DesktopWatch>(desktop.desktop(), watch_desktop);
  // Each watch runs until it has reported a click of its own, however long load makes that.
  const auto clicked_at = [&](double x) {
    return capture.wait_for([x](const std::vector<nlohmann::json>& so_far) {
      for (const auto& m : so_far)
        if (m["type"] == "activity" && m["kind"] == "click" && m["x"] == x) return true;
      return false;
    });
  };
  first->start();
  EXPECT_TRUE(clicked_at(0.1));
  first->stop("stop_watch");
  // Started straight after the stop request, without waiting for the first watch to finish. Clicks
  // keep arriving on both feeds during this hand-over, which is the moment under test.
  second->start();
  EXPECT_TRUE(clicked_at(0.2));
  second->stop("stop_watch");
  done = true;
  // The thread uses local variables by reference and must be joined before they go out of scope.
  pusher.join();
  first->wait_finished();
  second->wait_finished();
  const auto messages = helper_test::headers(capture.messages());
  int phase = 0, first_clicks = 0, second_clicks = 0;  // 0 first running, 1 first stopped, 2 second started
  for (const auto& m : messages) {
    // The second watch's own stop takes the phase on to 3, so a click it reports after that fails
    // the check for 2 as well.
    if (m["type"] == "watch_stopped") ++phase;
    if (m["type"] == "watch_started" && phase == 1) phase = 2;
    if (m["type"] != "activity" || m["kind"] != "click") continue;
    if (m["x"] == 0.1) {
      EXPECT_EQ(phase, 0) << "the first watch reported after it stopped";
      ++first_clicks;
    } else {
      EXPECT_EQ(phase, 2) << "the second watch reported outside its run";
      ++second_clicks;
    }
  }
  // Without clicks from both watches the checks in the loop would pass without having tested
  // anything.
  EXPECT_GT(first_clicks, 0);
  EXPECT_GT(second_clicks, 0);
}

}  // namespace
