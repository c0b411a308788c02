// Input injection over the scripted desktop: placement, the checks' order, clicks counted across
// presses, drags, wheel amounts and held modifiers.
#include "helper/input.h"

#include <gtest/gtest.h>

#include "helper/desktop_handlers.h"
#include "helper/platform/fake/fake_desktop.h"
#include "helper/state.h"
#include "helper_harness.h"
#include "tests/support/fake_clock.h"

namespace {

using helper::platform::AccessibleWindow;
using helper::platform::KeyEvent;
using helper::platform::MouseButton;
using helper::platform::MouseEvent;
using helper::platform::MouseType;
using helper::platform::Point;
using helper::platform::Rect;
using helper::platform::ScrollEvent;
using helper::platform::WindowEntry;
using helper::platform::fake::FakeDesktop;
using helper::platform::fake::PostedEvent;
using nlohmann::json;
using namespace std::chrono_literals;

// A window at (100, 200) of 800 × 600 points owned by pid 9, a 1440 × 900 main display and a
// second display; a fresh process state and a clock that moves only when told.
class InputTest : public ::testing::Test {
 protected:
  // The two window tables are tied by pid 9 and by an equal frame, which is how a press on window
  // 5 comes to raise handle 50. A test that moves one frame has to move the other as well, or the
  // raise finds no match.
  InputTest() : scoped_state_({.output_fd = -1}), use_clock_(clock_) {
    fake_.window_entries[5] = WindowEntry{.number = 5, .bounds = Rect{100, 200, 800, 600}, .owner_pid = 9};
    fake_.accessible_windows[9] = {AccessibleWindow{.handle = 50, .position = Point{100, 200}, .size = {{800, 600}}}};
    fake_.display_rects = {{1, Rect{0, 0, 1440, 900}}, {2, Rect{1440, 0, 800, 600}}};
    fake_.main_display_id = 1;
  }

  // Returns only the reply; what was injected lands in `fake_.posted`, and raises and activations
  // in `fake_.calls`. The default id is the one window the fixture knows.
  helper::InputResult input(const json& event, std::uint32_t id = 5) {
    return helper::handle_input(fake_.desktop(), id, event);
  }
  // The default is the second display, whose left edge is at x = 1440, so a result that ignored
  // the display's origin would show.
  helper::InputResult display(const json& event, std::uint32_t id = 2) {
    return helper::handle_display_input(fake_.desktop(), id, event);
  }
  // Needs at least one posted event, and the newest must be a mouse event: `std::get` throws on a
  // key or scroll event.
  MouseEvent last_mouse() { return std::get<MouseEvent>(fake_.posted.back()); }

  FakeDesktop fake_;
  helper::ScopedState scoped_state_;
  clocks::FakeClock clock_{false};
  // Declared after `clock_` because members are built in order and destroyed in reverse, so the
  // clock exists for as long as it is installed.
  clocks::ScopedClock use_clock_;
};

const helper::InputResult kOk{true, std::nullopt};

TEST_F(InputTest, MouseDownRaisesTheWindowThenPressesAtThePoint) {
  // The fractions are scaled by the window's size and added to its origin: x = 100 + 0.5 × 800 =
  // 500 and y = 200 + 0.5 × 600 = 500.
  EXPECT_EQ(input({{"kind", "mouse"}, {"action", "down"}, {"nx", 0.5}, {"ny", 0.5}}), kOk);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"raise:50", "activate:9"}));
  ASSERT_EQ(fake_.posted.size(), 1u);
  EXPECT_EQ(last_mouse(), (MouseEvent{MouseType::LeftDown, {500, 500}, MouseButton::Left, 1, 0}));
  // A press on a display raises nothing.
  fake_.calls.clear();
  EXPECT_EQ(display({{"kind", "mouse"}, {"action", "down"}, {"nx", 0}, {"ny", 0}}), kOk);
  EXPECT_TRUE(fake_.calls.empty());
  // Fraction 0 gives the display's own corner, in coordinates shared by all displays.
  EXPECT_EQ(last_mouse().at, (Point{1440, 0}));
}

TEST_F(InputTest, PointIsClampedAndDefaultsToTheCentre) {
  const struct {
    json event;
    Point at;
  } cases[] = {
      {{{"kind", "mouse"}, {"nx", 1.7}, {"ny", -0.2}}, {900, 200}},
      {{{"kind", "mouse"}}, {500, 500}},
      {{{"kind", "mouse"}, {"nx", "0.1"}, {"ny", true}}, {500, 800}},  // a string is absent; true is 1
      {{{"kind", "mouse"}, {"nx", 0.25}, {"ny", 0.75}}, {300, 650}},
  };
  // Without an action the event is a move. Clamping comes out as 1.7 → 1, so x = 100 + 800 = 900,
  // and -0.2 → 0, so y = 200. A fraction that is missing or a string becomes 0.5, while `true`
  // counts as 1 and gives y = 200 + 600 = 800.
  for (const auto& c : cases) {
    EXPECT_EQ(input(c.event), kOk);
    EXPECT_EQ(last_mouse().at, c.at) << c.event;
    EXPECT_EQ(last_mouse().type, MouseType::Moved);
  }
}

TEST_F(InputTest, ChecksTrustThenWindowThenKind) {
  // Both the window and the kind are wrong here, so the error returned shows which check comes
  // first. Key events need the window too, although they carry no point.
  EXPECT_EQ(input({{"kind", "nonsense"}}, 77), (helper::InputResult{false, "window_gone"}));
  EXPECT_EQ(input({{"kind", "key"}, {"code", "KeyA"}}, 77), (helper::InputResult{false, "window_gone"}));
  EXPECT_EQ(input({{"kind", "nonsense"}}), (helper::InputResult{false, "bad_kind"}));
  EXPECT_EQ(input(json::object()), (helper::InputResult{false, "bad_kind"}));
  EXPECT_EQ(input({{"kind", 1}}), (helper::InputResult{false, "bad_kind"}));
  EXPECT_EQ(display({{"kind", "Mouse"}}), (helper::InputResult{false, "bad_kind"}));
  // A code outside the key table and a missing code give the same error.
  EXPECT_EQ(input({{"kind", "key"}, {"code", "F19"}}), (helper::InputResult{false, "unknown_key"}));
  EXPECT_EQ(input({{"kind", "key"}}), (helper::InputResult{false, "unknown_key"}));
  fake_.accessibility = false;
  EXPECT_EQ(input({{"kind", "mouse"}}), (helper::InputResult{false, "accessibility_not_granted"}));
  EXPECT_EQ(display({{"kind", "mouse"}}), (helper::InputResult{false, "accessibility_not_granted"}));
  // Covers every request above: a refused event must leave nothing posted.
  EXPECT_TRUE(fake_.posted.empty());
}

TEST_F(InputTest, UnknownDisplayMeansTheMainDisplay) {
  // Neither 0 nor 4242 is in `display_rects`, so the point is placed on display 1 instead of being
  // refused, unlike an unknown window id.
  EXPECT_EQ(display({{"kind", "mouse"}, {"nx", 1}, {"ny", 1}}, 0), kOk);
  EXPECT_EQ(last_mouse().at, (Point{1440, 900}));
  EXPECT_EQ(display({{"kind", "mouse"}, {"nx", 0.5}, {"ny", 0.5}}, 4242), kOk);
  EXPECT_EQ(last_mouse().at, (Point{720, 450}));
}

TEST_F(InputTest, ClicksCountOnlyQuickNearbyPressesOfOneButton) {
  // Sends a press and its release at one point and returns the press's count. The clock stands
  // still in between, so only the `advance` calls below separate one press from the next.
  const auto press = [&](double nx, double ny, int button = 0) {
    input({{"kind", "mouse"}, {"action", "down"}, {"nx", nx}, {"ny", ny}, {"button", button}});
    const auto down = last_mouse().click_state;
    input({{"kind", "mouse"}, {"action", "up"}, {"nx", nx}, {"ny", ny}, {"button", button}});
    EXPECT_EQ(last_mouse().click_state, down) << "a release carries its press's count";
    return down;
  };
  // 4 points apart in x and y on an 800 × 600 window.
  const double dx = 4.0 / 800, dy = 4.0 / 600;
  EXPECT_EQ(press(0.5, 0.5), 1);
  clock_.advance(300ms);
  EXPECT_EQ(press(0.5 + dx, 0.5 + dy), 2);
  clock_.advance(300ms);
  // This press is 600 ms after the first but 300 ms after the second, and still counts 3: time is
  // measured from the previous press, not from the start of the series.
  EXPECT_EQ(press(0.5, 0.5), 3);
  clock_.advance(600ms);
  EXPECT_EQ(press(0.5, 0.5), 1);  // too late
  clock_.advance(100ms);
  EXPECT_EQ(press(0.5 + 5.0 / 800, 0.5), 1);  // too far in x
  clock_.advance(100ms);
  // The previous press was already 5 points to the right, so x has not changed and the 5 points in
  // y alone restart the count.
  EXPECT_EQ(press(0.5 + 5.0 / 800, 0.5 + 5.0 / 600), 1);  // too far in y
  clock_.advance(100ms);
  EXPECT_EQ(press(0.5 + 5.0 / 800, 0.5 + 5.0 / 600, 2), 1);  // another button
  EXPECT_EQ(last_mouse().type, MouseType::RightUp);
  EXPECT_EQ(last_mouse().button, MouseButton::Right);
}

TEST_F(InputTest, ButtonsAndDrags) {
  // Returns type and button separately because they come from different places: a move takes its
  // type from the buttons held and its button from the event itself.
  const auto mouse = [&](const char* action, int button) {
    input({{"kind", "mouse"}, {"action", action}, {"button", button}});
    return std::pair{last_mouse().type, last_mouse().button};
  };
  EXPECT_EQ(mouse("down", 1), std::pair(MouseType::OtherDown, MouseButton::Center));
  // Button 1 is held, so the move is an "other" drag even though the event names button 0.
  EXPECT_EQ(mouse("move", 0), std::pair(MouseType::OtherDragged, MouseButton::Left));
  EXPECT_EQ(mouse("down", 2), std::pair(MouseType::RightDown, MouseButton::Right));
  // With 1 and 2 both held, 2 decides the type. Together with the cases below the order is 0, then
  // 2, then anything else.
  EXPECT_EQ(mouse("drag", 1), std::pair(MouseType::RightDragged, MouseButton::Center));
  EXPECT_EQ(mouse("down", 7), std::pair(MouseType::LeftDown, MouseButton::Left));      // other numbers post as left
  EXPECT_EQ(mouse("move", 0), std::pair(MouseType::RightDragged, MouseButton::Left));  // 7 is not 0
  EXPECT_EQ(mouse("down", 0), std::pair(MouseType::LeftDown, MouseButton::Left));
  EXPECT_EQ(mouse("move", 2), std::pair(MouseType::LeftDragged, MouseButton::Right));  // 0 wins over 2
  // Held buttons are kept under the numbers received, so 7 stays apart from 0 even though it posts
  // as left.
  EXPECT_EQ(helper::state().buttonsDown, (std::set<std::int64_t>{0, 1, 2, 7}));
  for (const int b : {0, 1, 2, 7, 7}) mouse("up", b);  // a second release of 7 changes nothing
  EXPECT_EQ(mouse("move", 0), std::pair(MouseType::Moved, MouseButton::Left));
  EXPECT_EQ(last_mouse().click_state, 0);
}

TEST_F(InputTest, WheelAmountsAreInvertedAndHeld) {
  const struct {
    double dx, dy;
    std::int32_t horizontal, vertical;
  } cases[] = {{0, 120, 0, -120}, {0, -2000, 0, 500}, {0.9, 0, 0, 0}, {-0.9, 3000, 0, -500}, {42.7, -7.5, -42, 7}};
  // Each amount changes sign, is limited to 500 either way and loses its fraction towards zero:
  // 42.7 → -42, -7.5 → 7, -2000 → 500. The table lists horizontal first, while `ScrollEvent` takes
  // vertical first.
  for (const auto& c : cases) {
    EXPECT_EQ(input({{"kind", "scroll"}, {"dx", c.dx}, {"dy", c.dy}, {"nx", 0}, {"ny", 0}}), kOk);
    EXPECT_EQ(std::get<ScrollEvent>(fake_.posted.back()), (ScrollEvent{{100, 200}, c.vertical, c.horizontal}));
  }
  EXPECT_TRUE(fake_.calls.empty()) << "a scroll raises nothing";
}

TEST_F(InputTest, ModifierKeysHoldTheirFlagsForLaterEvents) {
  const auto key = [&](const char* code, const char* action) {
    EXPECT_EQ(input({{"kind", "key"}, {"code", code}, {"action", action}}), kOk) << code;
    return std::get<KeyEvent>(fake_.posted.back());
  };
  // The flag is updated before the event is built, so the modifier's own press already carries it
  // and, below, its own release no longer does.
  EXPECT_EQ(key("ShiftLeft", "down"), (KeyEvent{56, true, 0x20000}));
  EXPECT_EQ(key("KeyA", "down"), (KeyEvent{0, true, 0x20000}));
  EXPECT_EQ(key("KeyA", "up"), (KeyEvent{0, false, 0x20000}));
  input({{"kind", "mouse"}, {"action", "down"}});
  EXPECT_EQ(last_mouse().flags, 0x20000u);
  // Only the left shift was pressed, yet releasing the right one clears the flag.
  EXPECT_EQ(key("ShiftRight", "up"), (KeyEvent{60, false, 0}));  // one flag for both shift keys
  EXPECT_EQ(key("KeyA", "down"), (KeyEvent{0, true, 0}));
  EXPECT_EQ(key("MetaLeft", "down").flags, 0x100000u);
  // Flags add up: 0x100000 from MetaLeft plus 0x40000 for control. AltLeft then adds 0x80000, and
  // CapsLock 0x10000.
  EXPECT_EQ(key("ControlRight", "down").flags, 0x140000u);
  EXPECT_EQ(key("AltLeft", "down").flags, 0x1C0000u);
  EXPECT_EQ(key("CapsLock", "press").flags, 0x1C0000u);  // any other action releases
  EXPECT_EQ(key("CapsLock", "down").flags, 0x1D0000u);   // held, not toggled
  EXPECT_EQ(key("Enter", "other").down, false);
  EXPECT_EQ(input({{"kind", "key"}, {"code", "F19"}, {"action", "down"}}), (helper::InputResult{false, "unknown_key"}));
  EXPECT_EQ(helper::state().modFlags, 0x1D0000u);
  // The key cannot be created: unknown_key, but the modifier's flag has changed.
  fake_.refuse_events = true;
  // 0x1D0000 less MetaLeft's 0x100000 leaves 0x0D0000, so state is changed before the event is
  // created and is not rolled back on failure.
  EXPECT_EQ(input({{"kind", "key"}, {"code", "MetaLeft"}, {"action", "up"}}),
            (helper::InputResult{false, "unknown_key"}));
  EXPECT_EQ(helper::state().modFlags, 0x0D0000u);
  EXPECT_EQ(input({{"kind", "mouse"}, {"action", "down"}, {"button", 2}}), kOk);  // mouse failures are not reported
  EXPECT_TRUE(helper::state().buttonsDown.contains(2));
}

TEST(InputRequests, RepliesOnTheWire) {
  FakeDesktop fake;
  fake.window_entries[5] = WindowEntry{.number = 5, .bounds = Rect{0, 0, 10, 10}, .owner_pid = 9};
  fake.display_rects[1] = Rect{0, 0, 10, 10};
  // The third request has no id and the fourth an empty event, yet both get as far as the key and
  // kind checks. One reply comes back per request, in order.
  const auto replies = helper_test::headers(
      helper_test::serve_input("{\"cmd\":\"input\",\"id\":5,\"event\":{\"kind\":\"mouse\"}}\n"
                               "{\"cmd\":\"input\",\"id\":6,\"event\":{\"kind\":\"mouse\"}}\n"
                               "{\"cmd\":\"input_display\",\"event\":{\"kind\":\"key\",\"code\":\"F20\"}}\n"
                               "{\"cmd\":\"input_display\",\"event\":{}}\n",
                               helper::desktop_handlers(fake.desktop())));
  // Whole objects are compared, so a success reply must have no "error" member at all.
  EXPECT_EQ(replies, (std::vector<json>{{{"type", "input"}, {"ok", true}},
                                        {{"type", "input"}, {"ok", false}, {"error", "window_gone"}},
                                        {{"type", "input"}, {"ok", false}, {"error", "unknown_key"}},
                                        {{"type", "input"}, {"ok", false}, {"error", "bad_kind"}}}));
}

}  // namespace
