// The X11 stand-ins of bounded control on a display of the test's own: held keys and buttons from
// the pointer state, the session without a login session, and control events arriving in a
// focused window (modifiers as keys around the key, text through borrowed key codes).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "tests/support/skip.h"
// X headers last: their macros (None, Status, …) would clash with names in the headers above.
#include "helper/platform/x11/x11_control.h"
#include "x_session.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using helper::platform::ControlEvent;
using helper_test::XSession;
namespace x11 = helper::platform::x11;
namespace platform = helper::platform;

class X11Control : public ::testing::Test {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    session_.emplace(false);
    display_var_.emplace("DISPLAY", session_->name());
    no_login_.emplace("XDG_SESSION_ID", std::nullopt);
  }
  Display* d() { return session_->display(); }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d(), XKeysymToKeycode(d(), sym), down, CurrentTime);
    XSync(d(), False);
  }
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(d(), number, down, CurrentTime);
    XSync(d(), False);
  }
  // Key presses that reached `window`, as (key symbol, modifier state).
  std::vector<std::pair<KeySym, unsigned>> presses(Window window) {
    std::vector<std::pair<KeySym, unsigned>> out;
    while (auto e = session_->next_event(window, KeyPress, std::chrono::milliseconds(300))) {
      KeySym sym = NoSymbol;
      unsigned int consumed = 0;
      XkbLookupKeySym(d(), static_cast<KeyCode>(e->xkey.keycode), 0, &consumed, &sym);
      out.emplace_back(sym, e->xkey.state);
    }
    return out;
  }

  std::optional<XSession> session_;
  std::optional<env::ScopedVar> display_var_, no_login_;
  x11::Connection connection_;
};

TEST_F(X11Control, HeldKeysAndButtonsComeFromThePointerState) {
  x11::X11ControlSession s(connection_);
  EXPECT_EQ(s.session_state(), (std::optional<platform::SessionState>{{false, true}}));
  EXPECT_EQ(s.held_modifiers(), 0u);
  const std::pair<KeySym, std::uint64_t> keys[] = {{XK_Shift_L, platform::kFlagShift},
                                                   {XK_Control_R, platform::kFlagControl},
                                                   {XK_Alt_L, platform::kFlagOption},
                                                   {XK_Super_L, platform::kFlagCommand}};
  for (const auto& [sym, flag] : keys) {
    key(sym, true);
    EXPECT_EQ(s.held_modifiers(), flag) << XKeysymToString(sym);
    key(sym, false);
  }
  key(XK_Caps_Lock, true);
  key(XK_Caps_Lock, false);
  EXPECT_EQ(s.held_modifiers(), platform::kFlagCapsLock);  // locked, not held: the gate lets it pass
  key(XK_Caps_Lock, true);
  key(XK_Caps_Lock, false);

  for (const auto& [number, index] : {std::pair{1u, 0}, std::pair{3u, 1}, std::pair{2u, 2}}) {
    button(number, true);
    for (int b = 0; b < 3; ++b) EXPECT_EQ(s.button_down(b), b == index) << number;
    button(number, false);
  }
}

TEST_F(X11Control, EventsArriveInTheFocusedWindow) {
  const Window w = session_->create({.x = 10, .y = 10, .width = 200, .height = 100});
  XSetInputFocus(d(), w, RevertToPointerRoot, CurrentTime);
  XSync(d(), False);
  x11::X11ControlEvents events(connection_);
  ASSERT_TRUE(events.can_create());

  // ctrl+shift+a: the modifiers are held for the key and let go afterwards.
  const std::uint16_t key_a = 0;
  for (auto kind : {ControlEvent::Kind::KeyDown, ControlEvent::Kind::KeyUp}) {
    events.post(
        ControlEvent{.kind = kind, .flags = platform::kFlagControl | platform::kFlagShift, .virtual_key = key_a});
  }
  events.finish();
  const auto hotkey = presses(w);
  ASSERT_FALSE(hotkey.empty());
  const auto [sym, state] = hotkey.back();
  EXPECT_TRUE(sym == XK_a || sym == XK_A) << XKeysymToString(sym);
  EXPECT_EQ(state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
  x11::X11ControlSession s(connection_);
  EXPECT_EQ(s.held_modifiers(), 0u);

  // Text through borrowed key codes. An application that reads its events late, after the
  // request has ended, looks each code up in the keymap as it is then: the codes still type the
  // characters. The keymap is given back when the helper ends.
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d(), &low, &high);
  const auto keymap = [&] {
    KeySym* map = XGetKeyboardMapping(d(), static_cast<KeyCode>(low), high - low + 1, &per);
    std::vector<KeySym> copy(map, map + (high - low + 1) * per);
    XFree(map);
    return copy;
  };
  const auto read_late = [&](std::size_t count) {
    std::vector<KeySym> typed;
    for (std::size_t i = 0; i < count; ++i) {
      auto e = session_->next_event(w, KeyPress);
      if (!e) break;
      int n = 0;
      KeySym* syms = XGetKeyboardMapping(d(), static_cast<KeyCode>(e->xkey.keycode), 1, &n);
      typed.push_back(syms != nullptr ? syms[0] : NoSymbol);
      XFree(syms);
    }
    return typed;
  };
  const auto type = [&](const std::u16string& text) {
    events.post(ControlEvent{.kind = ControlEvent::Kind::KeyDown, .text = text});
    events.post(ControlEvent{.kind = ControlEvent::Kind::KeyUp, .text = text});
    events.finish();
  };
  const auto before = keymap();
  type(u"\u00e9\U0001F600x");
  type(u"xy");  // the next request reuses what is still mapped
  EXPECT_EQ(read_late(5), (std::vector<KeySym>{XK_eacute, 0x0101F600, XK_x, XK_x, XK_y}));
  EXPECT_NE(keymap(), before);
  events.give_back();
  EXPECT_EQ(keymap(), before);

  // A borrowed code that someone else mapped meanwhile is theirs, and stays as they left it.
  type(u"q");
  auto e = session_->next_event(w, KeyPress);
  ASSERT_TRUE(e);
  const auto code = static_cast<KeyCode>(e->xkey.keycode);
  KeySym theirs[2] = {XK_Greek_alpha, XK_Greek_ALPHA};
  XChangeKeyboardMapping(d(), code, 2, theirs, 1);
  XSync(d(), False);
  events.give_back();
  int n = 0;
  KeySym* syms = XGetKeyboardMapping(d(), code, 1, &n);
  EXPECT_EQ(syms[0], XK_Greek_alpha);
  XFree(syms);
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d(), code, 2, none, 1);
  XSync(d(), False);
  EXPECT_EQ(keymap(), before);
}

}  // namespace
