// Bounded control and the control context on a scripted desktop: validation, the point formula,
// buttons and counts, scroll limits, key and modifier names, text limits and pieces, and a target
// that changes while the action runs. The fake records where each event goes and its fields.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "control_scene.h"
#include "helper/state.h"

namespace {

using helper::platform::AxElementPtr;
using helper::platform::ControlEvent;
using helper::platform::MouseButton;
using helper::platform::Point;
using helper::platform::Rect;
using helper_test::ControlScene;
using helper_test::kFrame;
using helper_test::kPid;
using nlohmann::json;
using Kind = ControlEvent::Kind;

// Replies are compared whole, so a member added to the helper's answer breaks these tests even
// when its verdict stays the same.
const json kOk{{"type", "control"}, {"ok", true}};
// A refusal means nothing was sent, so the tests that expect it also look for an empty event list
// where that matters.
const json kRefused{{"type", "control"}, {"ok", false}, {"refused", true}};
// This answer means the action had begun and then could not be completed, so events or a raise may
// already have gone out.
const json kStopped{{"type", "control"}, {"ok", false}, {"refused", false}};

// A scripted desktop plus builders for requests. The builders join pieces of JSON text rather than
// objects, so a test can send malformed or mismatched members. Each piece has to bring the commas
// and braces that its neighbours leave out.
struct Scene : ControlScene {
  // The identities the listing gives the scripted application.
  const std::string application_id = "macos:TEAM:app";
  // The identity follows the launch time the scene scripts for the process; a test that changes
  // that time to 1700000001 makes this text stale.
  const std::string process_id = "1700000000.5";

  // Gives a bare `"target":{...}` member without outer braces. `extra` lands inside the target
  // object after the last member, so it must start with its own comma, as in `,"desktop":true`.
  std::string window_target(const std::string& extra = "") const {
    // These numbers repeat the scripted window 7 of pid 42 and its frame. A test that moves the
    // window before acting needs a target text of its own.
    return R"("target":{"id":7,"x":100,"y":50,"width":400,"height":300,"pid":42,"application_id":")" + application_id +
           R"(","process_identity":")" + process_id + "\"" + extra + "}";
  }
  // `command` is raw JSON and `target` is a bare member. The gate members follow the command with
  // no comma between them here, so their text has to begin with one.
  json control(const std::string& command, const std::string& target) {
    return one(R"({"cmd":"control",)" + target + R"(,"command":)" + command + gate_members() + "}");
  }
  json act(const std::string& command) { return control(command, window_target()); }

  // A desktop target: the display, its identity and the context as "control_context" gives it.
  std::string desktop_target(json focus = nullptr) {
    // Without a focus given, the helper is asked for the context at the moment of the call, so
    // changes made to the scene earlier are already in it. Passing a focus lets a test send an
    // altered one.
    if (focus.is_null()) focus = one(R"({"cmd":"control_context"})")["focus"];
    // Here "desktop" stands beside the target, which is what selects the display; the same member
    // inside the target has no effect. The focus is put in as dumped JSON, so the form of its
    // numbers is kept.
    return R"("desktop":true,"target":{"id":1,"x":0,"y":0,"width":1280,"height":800,)"
           R"("display_identity":"01020304-0506-0708-090A-0B0C0D0E0F10","focus":)" +
           focus.dump() + "}";
  }
  // Each call without a focus sends two requests, the context first and then the action that must
  // match it.
  json desktop(const std::string& command, json focus = nullptr) { return control(command, desktop_target(focus)); }

  // A live view of the fake's record. It grows over all actions of one scene, so a test with
  // several actions must count from the start or look at the last event.
  const std::vector<ControlEvent>& events() { return fake.control_posted; }
};

// The click used here is valid in itself, so where it appears the refusal must come from the
// target, the gate or the state of the desktop.
TEST(BoundedControl, ValidationRefusesBeforeAnythingIsSent) {
  const std::string click = R"({"action":"click","x":0.5,"y":0.5})";
  struct Case {
    const char* what;
    // The closing brace is missing too: the loop appends the gate members and then the brace.
    std::string request;  // without the gate members
    // Runs on the fresh scene before the request is sent; by default it leaves the desktop as
    // scripted.
    std::function<void(Scene&)> change = [](Scene&) {};
  };
  // Only supplies target texts. They fit the scenes made later because every scene starts from the
  // same scripted window and identities.
  Scene base;
  const std::string good_target = base.window_target();
  std::string zero_pid = good_target;
  // The 8 is the length of `"pid":42`, so exactly that member is replaced and the rest of the
  // target stays valid.
  zero_pid.replace(zero_pid.find("\"pid\":42"), 8, "\"pid\":0");
  const Case cases[] = {
      {"no target", R"({"cmd":"control","command":)" + click},
      {"command not an object", R"({"cmd":"control",)" + good_target + R"(,"command":"click")"},
      {"unknown action", R"({"cmd":"control",)" + good_target + R"(,"command":{"action":"drag"})"},
      {"action in capitals", R"({"cmd":"control",)" + good_target + R"(,"command":{"action":"Click","x":0,"y":0})"},
      {"id 0", R"({"cmd":"control","target":{"id":0,"x":100,"y":50,"width":400,"height":300},"command":)" + click},
      {"no height", R"({"cmd":"control","target":{"id":7,"x":100,"y":50,"width":400,"pid":42},"command":)" + click},
      {"zero width", R"({"cmd":"control","target":{"id":7,"x":100,"y":50,"width":0,"height":300},"command":)" + click},
      {"pid 0", R"({"cmd":"control",)" + zero_pid + R"(,"command":)" + click},
      {"application id differs", R"({"cmd":"control",)" + good_target + R"(,"command":)" + click,
       [](Scene& s) { s.fake.signings[kPid].identifier = "other"; }},
      {"process identity differs", R"({"cmd":"control",)" + good_target + R"(,"command":)" + click,
       [](Scene& s) { s.fake.launch_times[kPid] = 1'700'000'001.0; }},
      {"no accessibility window", R"({"cmd":"control",)" + good_target + R"(,"command":)" + click,
       [](Scene& s) { s.app->set("AXWindows", std::vector<AxElementPtr>{}); }},
      {"two on-screen windows with the frame", R"({"cmd":"control",)" + good_target + R"(,"command":)" + click,
       [](Scene& s) {
         // A copy with another id but the same frame, so the frame no longer singles out one
         // window.
         auto twin = s.fake.content->windows[0];
         twin.id = 8;
         s.fake.content->windows.push_back(twin);
       }},
      {"frame not exactly the listed one", R"({"cmd":"control",)" + good_target + R"(,"command":)" + click,
       [](Scene& s) { s.fake.content->windows[0].frame.x = 100.5; }},
      {"gate closed", R"({"cmd":"control",)" + good_target + R"(,"command":)" + click,
       [](Scene& s) { s.fake.held_buttons[1] = true; }},
  };
  // A new scene per case keeps one case's change from causing the refusal of the next.
  for (const auto& c : cases) {
    Scene s;
    c.change(s);
    EXPECT_EQ(s.one(c.request + s.gate_members() + "}"), kRefused) << c.what;
    EXPECT_TRUE(s.events().empty()) << c.what;
  }
  // One scene serves all three requests, which also shows that a refused request does not block
  // the valid ones after it.
  Scene s;
  EXPECT_EQ(s.one(R"({"cmd":"control",)" + good_target + R"(,"command":)" + click + R"(,"cancel_epoch":0})"),
            kRefused);  // no deadline
  // "desktop" inside the target means nothing: a window target.
  EXPECT_EQ(s.act(R"({"action":"click","x":0,"y":0})"), kOk);
  EXPECT_EQ(s.control(R"({"action":"click","x":0,"y":0})", s.window_target(R"(,"desktop":true)")), kOk);
}

// The point is origin + fraction * (size - 1), so 1 hits the last point inside the frame. For x =
// 1 that is 100 + 399 = 499; for y = 0.25 it is 50 + 0.25 * 299 = 124.75.
TEST(BoundedControl, ClicksLandOnTheFormulaPointWithTheirButtonAndCount) {
  struct Case {
    std::string command;
    Point at;
    MouseButton button;
    int clicks;
  };
  // Odd optional members fall back instead of refusing: an unknown button is the left one, and a
  // count that is no number is 1. A fractional count loses its fraction, so 2.9 clicks twice.
  const Case cases[] = {
      {R"({"action":"click","x":0,"y":0})", {100, 50}, MouseButton::Left, 1},
      {R"({"action":"click","x":1,"y":1})", {499, 349}, MouseButton::Left, 1},
      {R"({"action":"click","x":0.5,"y":0.25,"button":"right"})", {299.5, 124.75}, MouseButton::Right, 1},
      {R"({"action":"click","x":0,"y":0,"button":"middle"})", {100, 50}, MouseButton::Left, 1},
      {R"({"action":"click","x":0,"y":0,"count":2})", {100, 50}, MouseButton::Left, 2},
      {R"({"action":"click","x":0,"y":0,"count":"3"})", {100, 50}, MouseButton::Left, 1},  // not a number: 1
      {R"({"action":"click","x":0,"y":0,"count":1.5})", {100, 50}, MouseButton::Left, 1},  // read as an integer
      {R"({"action":"click","x":0,"y":0,"count":2.9})", {100, 50}, MouseButton::Left, 2},
      {R"({"action":"click","x":0,"y":0,"count":true})", {100, 50}, MouseButton::Left, 1},
  };
  for (const auto& c : cases) {
    Scene s;
    ASSERT_EQ(s.act(c.command), kOk) << c.command;
    // Each click is a press and a release, so a count of 2 gives four events.
    ASSERT_EQ(s.events().size(), static_cast<std::size_t>(2 * c.clicks)) << c.command;
    for (int i = 0; i < 2 * c.clicks; ++i) {
      const auto& e = s.events()[i];
      EXPECT_EQ(e.kind, i % 2 ? Kind::MouseUp : Kind::MouseDown);
      EXPECT_EQ(e.at, c.at) << c.command;
      EXPECT_EQ(e.button, c.button) << c.command;
      // The press and release of one click share its number: a double click carries 1, 1, 2, 2.
      EXPECT_EQ(e.click_state, i / 2 + 1);
      EXPECT_EQ(e.pid, kPid);         // posted to the window's process
      EXPECT_EQ(e.window_under, 7u);  // and meant for its window
      EXPECT_EQ(e.flags, 0u);
    }
    // The finish is counted once per action, not once per click.
    EXPECT_EQ(s.fake.control_finishes, 1);
  }
  // A numeric count outside 1 to 2 is refused, unlike the text "3" above, which counts as absent.
  // Coordinates have no fallback: a missing one, or one outside 0 to 1, refuses the action.
  for (const char* command : {R"({"action":"click","x":0,"y":0,"count":3})",
                              R"({"action":"click","x":0,"y":0,"count":0})", R"({"action":"click","x":1.01,"y":0})",
                              R"({"action":"click","x":0})", R"({"action":"click","x":-0.1,"y":0})"}) {
    Scene s;
    EXPECT_EQ(s.act(command), kRefused) << command;
    EXPECT_TRUE(s.events().empty()) << command;
  }
  // A frame one point wide: every x hits its left edge.
  Scene narrow;
  // The listed frame has to equal the target's exactly, so the window is narrowed first and a
  // matching target is written by hand. With width 1 the formula gives 100 + 0.7 * 0 = 100.
  narrow.move_window({100, 50, 1, 300});
  const std::string target = R"("target":{"id":7,"x":100,"y":50,"width":1,"height":300,"pid":42,"application_id":")" +
                             narrow.application_id + R"(","process_identity":")" + narrow.process_id + "\"}";
  ASSERT_EQ(narrow.control(R"({"action":"click","x":0.7,"y":0})", target), kOk);
  EXPECT_EQ(narrow.events()[0].at.x, 100);
}

TEST(BoundedControl, AWindowMovingBetweenTwoClicksStopsPartWay) {
  Scene s;
  // The window shifts by 10 points after the first release. The first click is therefore complete,
  // and the frame must be checked again before the second press for the test to pass.
  s.fake.on_control = [&](const ControlEvent& e) {
    if (e.kind == Kind::MouseUp) s.move_window({110, 50, 400, 300});
  };
  EXPECT_EQ(s.act(R"({"action":"click","x":0,"y":0,"count":2})"), kStopped);
  EXPECT_EQ(s.events().size(), 2u);
}

// Both directions change sign on the way to the wheel fields: dy -30 becomes vertical 30, and dx
// 1000 becomes horizontal -1000. The limit of 1000 itself is still allowed.
TEST(BoundedControl, ScrollLimits) {
  struct Case {
    std::string command;
    bool ok;
    int vertical, horizontal;
  };
  // The fraction goes before the limit is checked: -1000.5 becomes -1000, passes, and is sent as
  // 1000. Whole numbers must be checked at full width, since 4294967297 would shrink to 1 and
  // -4294967296 to 0 in 32 bits, and both would pass.
  const Case cases[] = {
      {R"({"action":"scroll","x":0,"y":0,"dx":1000,"dy":-30})", true, 30, -1000},
      {R"({"action":"scroll","x":0,"y":0})", true, 0, 0},
      {R"({"action":"scroll","x":0,"y":0,"dx":1001})", false, 0, 0},
      {R"({"action":"scroll","x":0,"y":0,"dy":-1001})", false, 0, 0},
      {R"({"action":"scroll","x":0,"y":0,"dy":1e30})", false, 0, 0},
      {R"({"action":"scroll","x":0,"y":0,"dy":4294967297})", false, 0, 0},  // 1 once cut to 32 bits
      {R"({"action":"scroll","x":0,"y":0,"dx":-4294967296})", false, 0, 0},
      {R"({"action":"scroll","x":0,"y":0,"dx":18446744073709551615})", false, 0, 0},
      {R"({"action":"scroll","x":0,"y":0,"dx":999.9,"dy":-1000.5})", true, 1000, -999},  // fractions dropped
  };
  for (const auto& c : cases) {
    Scene s;
    EXPECT_EQ(s.act(c.command), c.ok ? kOk : kRefused) << c.command;
    if (!c.ok) {
      EXPECT_TRUE(s.events().empty());
      continue;
    }
    // A scroll without dx and dy is still sent, as a single event with zero on both wheels.
    ASSERT_EQ(s.events().size(), 1u);
    EXPECT_EQ(s.events()[0].kind, Kind::Scroll);
    EXPECT_EQ(s.events()[0].at, (Point{100, 50}));
    EXPECT_EQ(s.events()[0].wheel_vertical, c.vertical);
    EXPECT_EQ(s.events()[0].wheel_horizontal, c.horizontal);
  }
}

TEST(BoundedControl, KeyAndModifierNames) {
  // Takes the expected code from the helper's own table, so the test checks which name is chosen
  // and not the number behind it. The name must be in the table, because the result of the lookup
  // is used unchecked. The code is returned by value and outlives the temporary scene.
  const auto code = [](const char* name) {
    Scene s;
    return s.state().vkMap.find(name).value();
  };
  struct Case {
    std::string command;
    bool ok;
    std::uint16_t key = 0;
    std::uint64_t flags = 0;
  };
  // Modifiers combine as bits, so a repeated shift counts once and the second case gives 0xE0000.
  // A hotkey takes "a" but not "A" and needs a known modifier; press_key refuses letters and works
  // without modifiers. An unknown name next to shift is ignored, while a list holding a non-string
  // is dropped whole, shift included. Four entries pass and five are refused, even when they
  // repeat.
  const Case cases[] = {
      {R"({"action":"hotkey","key":"a","modifiers":["cmd"]})", true, code("KeyA"), 0x100000},
      {R"({"action":"hotkey","key":"7","modifiers":["ctrl","alt","shift","shift"]})", true, code("Digit7"),
       0x40000 | 0x80000 | 0x20000},
      {R"({"action":"hotkey","key":"Enter","modifiers":["cmd"]})", true, code("Enter"), 0x100000},
      {R"({"action":"press_key","key":"PageDown"})", true, code("PageDown"), 0},
      {R"({"action":"press_key","key":"Tab","modifiers":["foo","shift"]})", true, code("Tab"), 0x20000},
      {R"({"action":"press_key","key":"Tab","modifiers":["shift",1]})", true, code("Tab"), 0},  // not all strings
      {R"({"action":"hotkey","key":"A","modifiers":["cmd"]})", false},
      {R"({"action":"press_key","key":"a"})", false},
      {R"({"action":"hotkey","key":"a"})", false},
      {R"({"action":"hotkey","key":"a","modifiers":["cmd","cmd","cmd","cmd","cmd"]})", false},
      {R"({"action":"hotkey","key":"a","modifiers":["command"]})", false},
      {R"({"action":"press_key","key":"F1"})", false},
      {R"({"action":"press_key"})", false},
  };
  for (const auto& c : cases) {
    Scene s;
    EXPECT_EQ(s.act(c.command), c.ok ? kOk : kRefused) << c.command;
    if (!c.ok) {
      EXPECT_TRUE(s.events().empty()) << c.command;
      continue;
    }
    ASSERT_EQ(s.events().size(), 2u) << c.command;
    EXPECT_EQ(s.events()[0].kind, Kind::KeyDown);
    EXPECT_EQ(s.events()[1].kind, Kind::KeyUp);
    // Press and release must carry the same key and flags.
    for (const auto& e : s.events()) {
      EXPECT_EQ(e.virtual_key, c.key) << c.command;
      EXPECT_EQ(e.flags, c.flags) << c.command;
      EXPECT_EQ(e.pid, kPid);
    }
  }
}

TEST(BoundedControl, TypedTextLimitsAndPieces) {
  // Returns copies of the reply and the events, because the scene that owns the record ends with
  // the call. The argument is raw JSON, so a case can pass a number or an escaped control
  // character.
  const auto type = [](const std::string& text_json) {
    auto s = std::make_unique<Scene>();
    const json reply = s->act(R"({"action":"type_text","text":)" + text_json + "}");
    return std::pair{reply, s->events()};
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // The limit of 1024 counts code points and not UTF-16 units, which is why 1023 letters and an
  // emoji still pass. Empty text, tab, newline and DEL are refused, not stripped.
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {json(std::string(1024, 'a')).dump(), true},
           {json(std::string(1023, 'a') + emoji).dump(), true},  // 1024 scalars, 1025 units
           {json(std::string(1025, 'a')).dump(), false},
           {R"("a\tb")", false},
           {R"("a\nb")", false},
           {R"("a\u007fb")", false},
           {R"("")", false},
           {"12", false},
       }) {
    const auto [reply, events] = type(text);
    EXPECT_EQ(reply, ok ? kOk : kRefused) << text.substr(0, 20);
  }
  // The text has 15 + 2 + 1 = 18 units. A piece holds up to 16, and the emoji would take units 16
  // and 17, so the pieces are 15 and 3 units long. Each piece is sent as a press and a release,
  // four events in all.
  const auto [reply, events] = type(json(std::string(15, 'a') + emoji + "\xC3\xA9").dump());
  ASSERT_EQ(reply, kOk);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text, std::u16string(15, u'a'));  // the emoji would straddle: it goes whole in the next
  EXPECT_EQ(events[1].text, events[0].text);
  EXPECT_EQ(events[2].text, u"\U0001F600\u00e9");
  for (const auto& e : events) {
    // The characters travel in the event's text, so no key code or modifier may go along with
    // them.
    EXPECT_EQ(e.virtual_key, 0);
    EXPECT_EQ(e.flags, 0u);
  }
}

TEST(BoundedControl, ACancelByteDuringALongTextStopsIt) {
  Scene s;
  // Cancelling on the release lets the first piece end as a full pair. The 100 letters would need
  // seven pieces, so the stop is seen well before the end.
  s.fake.on_control = [&](const ControlEvent& e) {
    if (e.kind == Kind::KeyUp) s.cancel();
  };
  EXPECT_EQ(s.act(R"({"action":"type_text","text":")" + std::string(100, 'x') + "\"}"), kStopped);
  EXPECT_EQ(s.events().size(), 2u);  // one piece
  // A stopped action is finished too, and exactly once.
  EXPECT_EQ(s.fake.control_finishes, 1);
}

// Two conditions are tested one after the other: the process must be frontmost, and the target
// must be the focused window within it. The second half restores the first condition, so only the
// focused window can cause that refusal.
TEST(BoundedControl, KeysNeedTheWindowFocused) {
  Scene s;
  s.fake.frontmost = 43;
  EXPECT_EQ(s.act(R"({"action":"press_key","key":"Enter"})"), kRefused);
  s.fake.frontmost = kPid;
  auto other = s.app->add("AXWindow");
  s.app->set("AXFocusedWindow", AxElementPtr(other));
  EXPECT_EQ(s.act(R"({"action":"press_key","key":"Enter"})"), kRefused);
  EXPECT_TRUE(s.events().empty());
}

TEST(BoundedControl, FocusRaisesThenWaitsForTheFocus) {
  {
    Scene s;
    // The window has to offer the raise action for this case, which then looks for both the raise
    // and the activation of the process in the logs.
    s.window->actions = std::vector<std::string>{"AXRaise"};
    EXPECT_EQ(s.act(R"({"action":"focus"})"), kOk);
    const auto& calls = s.window->log->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "app/1.perform:AXRaise"), calls.end());
    EXPECT_NE(std::find(s.fake.calls.begin(), s.fake.calls.end(), "activate:42"), s.fake.calls.end());
  }
  {
    // The window never becomes the focused one: the wait ends after 0.25 s, part-way.
    Scene s;
    // Another process stays frontmost throughout, so the wait can only run out. Sleeps are
    // recorded by the scene's clock; their sum is checked within 240 to 270 ms, which leaves room
    // for the length of a single step.
    s.fake.frontmost = 43;
    EXPECT_EQ(s.act(R"({"action":"focus"})"), kStopped);
    const auto sleeps = s.clock.sleeps();
    std::chrono::nanoseconds waited{0};
    for (const auto& d : sleeps) waited += d;
    EXPECT_GE(waited, std::chrono::milliseconds(240));
    EXPECT_LE(waited, std::chrono::milliseconds(270));
  }
  {
    Scene s;
    s.window->perform_result = std::unexpected(helper::platform::AxError::Failed);
    EXPECT_EQ(s.act(R"({"action":"focus"})"), kStopped);  // the raise was attempted
  }
  {
    Scene s;
    // A desktop target names no window that could be raised, so this is refused before anything is
    // tried.
    EXPECT_EQ(s.desktop(R"({"action":"focus"})"), kRefused);
  }
}

TEST(BoundedControl, ControlContext) {
  {
    Scene s;
    EXPECT_EQ(s.one(R"({"cmd":"control_context"})"),
              (json{{"type", "control_context"},
                    {"focus",
                     {{"pid", kPid},
                      {"application_id", s.application_id},
                      {"process_identity", s.process_id},
                      {"window", 7},
                      {"bounds", {{"x", 100}, {"y", 50}, {"width", 400}, {"height", 300}}}}}}));
  }
  // Each of these leaves the focus null as a whole: a context that cannot be established for
  // certain is not given in part.
  const std::pair<const char*, std::function<void(Scene&)>> none[] = {
      {"not trusted", [](Scene& s) { s.fake.accessibility = false; }},
      {"no frontmost application", [](Scene& s) { s.fake.frontmost.reset(); }},
      {"no identity", [](Scene& s) { s.fake.launch_times.clear(); }},
      {"two windows with the frame",
       [](Scene& s) {
         auto twin = s.fake.content->windows[0];
         twin.id = 8;
         s.fake.content->windows.push_back(twin);
       }},
      {"one point off",
       [](Scene& s) {
         // Moves only the accessibility element; the on-screen listing still has x = 100, so the
         // two frames no longer match.
         Scene::place(*s.window, {101, 50, 400, 300});
       }},
  };
  for (const auto& [what, change] : none) {
    Scene s;
    change(s);
    EXPECT_TRUE(s.one(R"({"cmd":"control_context"})")["focus"].is_null()) << what;
  }
  Scene s;
  // With no focused window the application is still reported: window is 0 and the bounds are left
  // out. This differs from the cases above, where the whole focus is null.
  s.app->attributes.erase("AXFocusedWindow");
  const json focus = s.one(R"({"cmd":"control_context"})")["focus"];
  EXPECT_EQ(focus["window"], 0);
  EXPECT_FALSE(focus.contains("bounds"));
}

TEST(BoundedControl, DesktopTargetsCompareTheContext) {
  {
    Scene s;
    // The same formula applied to the display: 0.5 * 1279 = 639.5 and 0.5 * 799 = 399.5.
    EXPECT_EQ(s.desktop(R"({"action":"click","x":0.5,"y":0.5})"), kOk);
    ASSERT_EQ(s.events().size(), 2u);
    EXPECT_EQ(s.events()[0].pid, 0);  // where hardware input enters
    EXPECT_EQ(s.events()[0].window_under, 0u);
    EXPECT_EQ(s.events()[0].at, (Point{639.5, 399.5}));
    // The scene already holds the two click events, so the typed text is checked on the last one.
    ASSERT_EQ(s.desktop(R"({"action":"type_text","text":"hi"})"), kOk);
    EXPECT_EQ(s.events().back().pid, kPid);  // keys go to the frontmost application
  }
  {
    Scene s;
    json focus = s.one(R"({"cmd":"control_context"})")["focus"];
    // The context is compared by value and not by its text, so 400.0 equals 400 while 401 is a
    // mismatch.
    focus["bounds"]["width"] = 400.0;  // the same number in another form
    EXPECT_EQ(s.desktop(R"({"action":"press_key","key":"Enter"})", focus), kOk);
    focus["bounds"]["width"] = 401;
    EXPECT_EQ(s.desktop(R"({"action":"press_key","key":"Enter"})", focus), kRefused);
  }
  {
    // The focused window reaches past the display: keyboard actions are refused.
    Scene s;
    // The right edge is at 1000 + 400 = 1400, beyond the display's 1280. The context is fetched
    // after the move and so matches; the refusal comes from the reach alone, and a click on the
    // display still works.
    s.move_window({1000, 50, 400, 300});
    EXPECT_EQ(s.desktop(R"({"action":"press_key","key":"Enter"})"), kRefused);
    EXPECT_EQ(s.desktop(R"({"action":"click","x":0,"y":0})"), kOk);
  }
  {
    Scene s;
    // Built before the change, so the focus in it is the one of the unchanged desktop. The first
    // identity byte then differs, 01 in the target against 09 on the display, and that is enough
    // to refuse.
    const std::string target = s.desktop_target();
    s.fake.uuids[1][0] = 9;  // another display identity
    EXPECT_EQ(s.control(R"({"action":"click","x":0,"y":0})", target), kRefused);
  }
}

}  // namespace
