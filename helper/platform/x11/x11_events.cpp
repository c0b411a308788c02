/*
 * Turns pointer, wheel and key events into XTest fake input, and translates between the key
 * table's codes and the server's X key codes. A post holds the connection, returns false when
 * there is none or XTest is missing, then sends its requests under an error trap that decides the
 * result. Key posts find their key by its physical name; virtual_keys walks the same table to
 * build the reverse map. The keymap is read afresh on each call, so a changed one is picked up.
 */
#include "helper/platform/x11/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <cstring>
#include <string_view>

namespace helper::platform::x11 {
namespace {

// The physical key behind each virtual key code, by its XKB key name (and the aliases some
// keymaps give it instead). Names are positions, not symbols, so the layout does not matter.
struct KeyName {
  std::uint16_t code;
  // Tried in order; a key with one name leaves the second pointer null, which the lookups must
  // skip.
  const char* names[2];
};

constexpr KeyName kKeyNames[] = {
    {0, {"AC01"}},           {1, {"AC02"}},          {2, {"AC03"}},          {3, {"AC04"}},          {4, {"AC06"}},
    {5, {"AC05"}},           {6, {"AB01"}},          {7, {"AB02"}},          {8, {"AB03"}},          {9, {"AB04"}},
    {11, {"AB05"}},          {12, {"AD01"}},         {13, {"AD02"}},         {14, {"AD03"}},         {15, {"AD04"}},
    {16, {"AD06"}},          {17, {"AD05"}},         {18, {"AE01"}},         {19, {"AE02"}},         {20, {"AE03"}},
    {21, {"AE04"}},          {22, {"AE06"}},         {23, {"AE05"}},         {24, {"AE12"}},         {25, {"AE09"}},
    {26, {"AE07"}},          {27, {"AE11"}},         {28, {"AE08"}},         {29, {"AE10"}},         {30, {"AD12"}},
    {31, {"AD09"}},          {32, {"AD07"}},         {33, {"AD11"}},         {34, {"AD08"}},         {35, {"AD10"}},
    {36, {"RTRN"}},          {37, {"AC09"}},         {38, {"AC07"}},         {39, {"AC11"}},         {40, {"AC08"}},
    {41, {"AC10"}},          {42, {"BKSL", "AC12"}}, {43, {"AB08"}},         {44, {"AB10"}},         {45, {"AB06"}},
    {46, {"AB07"}},          {47, {"AB09"}},         {48, {"TAB"}},          {49, {"SPCE"}},         {50, {"TLDE"}},
    {51, {"BKSP"}},          {53, {"ESC"}},          {54, {"RWIN", "RMTA"}}, {55, {"LWIN", "LMTA"}}, {56, {"LFSH"}},
    {57, {"CAPS"}},          {58, {"LALT"}},         {59, {"LCTL"}},         {60, {"RTSH"}},         {61, {"RALT"}},
    {62, {"RCTL"}},          {65, {"KPDL"}},         {67, {"KPMU"}},         {69, {"KPAD"}},         {71, {"NMLK"}},
    {75, {"KPDV"}},          {76, {"KPEN"}},         {78, {"KPSU"}},         {81, {"KPEQ"}},         {82, {"KP0"}},
    {83, {"KP1"}},           {84, {"KP2"}},          {85, {"KP3"}},          {86, {"KP4"}},          {87, {"KP5"}},
    {88, {"KP6"}},           {89, {"KP7"}},          {91, {"KP8"}},          {92, {"KP9"}},          {96, {"FK05"}},
    {97, {"FK06"}},          {98, {"FK07"}},         {99, {"FK03"}},         {100, {"FK08"}},        {101, {"FK09"}},
    {103, {"FK11"}},         {105, {"FK13"}},        {106, {"FK16"}},        {107, {"FK14"}},        {109, {"FK10"}},
    {110, {"COMP", "MENU"}}, {111, {"FK12"}},        {113, {"FK15"}},        {114, {"INS"}},         {115, {"HOME"}},
    {116, {"PGUP"}},         {117, {"DELE"}},        {118, {"FK04"}},        {119, {"END"}},         {120, {"FK02"}},
    {121, {"PGDN"}},         {122, {"FK01"}},        {123, {"LEFT"}},        {124, {"RGHT"}},        {125, {"DOWN"}},
    {126, {"UP"}},
};

// XKB names are four bytes, zero-padded when shorter and without a terminator when full: "FK01"
// fills all four, "UP" does not. The bounded compare handles both.
bool same_name(const char (&key)[XkbKeyNameLength], const char* name) {
  return std::strncmp(key, name, XkbKeyNameLength) == 0;
}

// The X key code of a physical key on the server's current keymap; 0 when it has none.
KeyCode keycode_of(Display* d, std::uint16_t virtual_key) {
  const KeyName* wanted = nullptr;
  for (const auto& k : kKeyNames) {
    if (k.code == virtual_key) wanted = &k;
  }
  if (!wanted) return 0;
  // The 0 mask asks for no map components, as only the names fetched below are needed.
  XkbDescPtr keyboard = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (!keyboard) return 0;
  KeyCode found = 0;
  if (XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success && keyboard->names &&
      keyboard->names->keys) {
    // The first name is tried as a key and then as an alias before the second is considered: code
    // 42 falls back to "AC12" only when "BKSL" leads to no key.
    for (const char* name : wanted->names) {
      if (!name || found) continue;
      for (int kc = keyboard->min_key_code; kc <= keyboard->max_key_code && !found; ++kc) {
        if (same_name(keyboard->names->keys[kc].name, name)) found = static_cast<KeyCode>(kc);
      }
      // An alias names the real key it stands for.
      for (int i = 0; i < keyboard->names->num_key_aliases && !found; ++i) {
        const XkbKeyAliasRec& alias = keyboard->names->key_aliases[i];
        if (!same_name(alias.alias, name)) continue;
        for (int kc = keyboard->min_key_code; kc <= keyboard->max_key_code && !found; ++kc) {
          if (same_name(keyboard->names->keys[kc].name, alias.real)) found = static_cast<KeyCode>(kc);
        }
      }
    }
  }
  XkbFreeKeyboard(keyboard, 0, True);
  return found;
}

}  // namespace

// Unlike keycode_of this keeps every match: if a keymap has both "BKSL" and "AC12", both key codes
// map to 42. Keys outside the table are left out, and the map is empty when the keymap cannot be
// read.
std::map<unsigned, std::uint16_t> virtual_keys(Display* d) {
  std::map<unsigned, std::uint16_t> out;
  XkbDescPtr keyboard = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (!keyboard) return out;
  if (XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success && keyboard->names &&
      keyboard->names->keys) {
    for (const auto& k : kKeyNames) {
      for (const char* name : k.names) {
        if (!name) continue;
        // The key's own name, or the real key an alias of that name stands for.
        const char* real = name;
        // Without an alias, real stays equal to name. Otherwise it points into keyboard, so it
        // must not be used after the free below.
        for (int i = 0; i < keyboard->names->num_key_aliases; ++i) {
          if (same_name(keyboard->names->key_aliases[i].alias, name)) real = keyboard->names->key_aliases[i].real;
        }
        for (int kc = keyboard->min_key_code; kc <= keyboard->max_key_code; ++kc) {
          if (same_name(keyboard->names->keys[kc].name, name) || same_name(keyboard->names->keys[kc].name, real)) {
            // emplace keeps the first entry, so the earlier table row wins if a key code matches
            // twice.
            out.emplace(static_cast<unsigned>(kc), k.code);
          }
        }
      }
    }
  }
  XkbFreeKeyboard(keyboard, 0, True);
  return out;
}

namespace {

bool xtest(Display* d) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &event, &error, &major, &minor);
}

// Screen -1 means the one the pointer is on. CurrentTime is 0, which XTest takes as a delay of
// none.
void move_to(Display* d, Point at) {
  XTestFakeMotionEvent(d, -1, static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)), CurrentTime);
}

unsigned x_button(MouseButton button) {
  switch (button) {
    case MouseButton::Right: return 3;
    case MouseButton::Center: return 2;
    default: return 1;
  }
}

// Clicks of a wheel button for an amount of pixels; a part of a click still counts as one.
int clicks(std::int32_t pixels) {
  // The sign is dropped here, since the caller picks the button by it. Rounding up gives 0 clicks
  // for 0 pixels, 1 for 1 to 40 and 2 for 41.
  const long magnitude = std::labs(static_cast<long>(pixels));
  return static_cast<int>((magnitude + kPixelsPerWheelClick - 1) / kPixelsPerWheelClick);
}

void click(Display* d, unsigned button, int times) {
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

}  // namespace

// The pointer moves to the event's place first, as the system's own mouse events carry their place.
bool XTestEvents::post(const MouseEvent& event) {
  // Held until return, so the motion and the button go out under one hold; the trap, declared
  // later, is destroyed while the display is still held.
  auto x = connection_.hold();
  if (!x || !xtest(x->display)) return false;
  ErrorTrap trap(x->display);
  move_to(x->display, event.at);
  switch (event.type) {
    case MouseType::LeftDown:
    case MouseType::RightDown:
    // The type decides only between press and release; which button it is comes from event.button.
    case MouseType::OtherDown: XTestFakeButtonEvent(x->display, x_button(event.button), True, CurrentTime); break;
    case MouseType::LeftUp:
    case MouseType::RightUp:
    case MouseType::OtherUp: XTestFakeButtonEvent(x->display, x_button(event.button), False, CurrentTime); break;
    default: break;  // moves and drags: the held buttons make a drag of the motion
  }
  return !trap.failed();
}

bool XTestEvents::post(const ScrollEvent& event) {
  auto x = connection_.hold();
  if (!x || !xtest(x->display)) return false;
  ErrorTrap trap(x->display);
  move_to(x->display, event.at);
  // Positive amounts scroll up and left: buttons 4 and 6; negative ones down and right: 5 and 7.
  click(x->display, event.vertical > 0 ? 4 : 5, clicks(event.vertical));
  // An amount of 0 picks button 7 but gives 0 clicks, so an idle axis sends nothing. Vertical 100
  // with horizontal 0 is three clicks of button 4 alone.
  click(x->display, event.horizontal > 0 ? 6 : 7, clicks(event.horizontal));
  return !trap.failed();
}

bool XTestEvents::post(const KeyEvent& event) {
  auto x = connection_.hold();
  if (!x || !xtest(x->display)) return false;
  // Resolved before anything is sent: a code with no key on this keymap returns false. Only one
  // half of a keystroke is posted, so a press needs a later event with down false to end it.
  const KeyCode keycode = keycode_of(x->display, event.virtual_key);
  if (keycode == 0) return false;
  ErrorTrap trap(x->display);
  XTestFakeKeyEvent(x->display, keycode, event.down ? True : False, CurrentTime);
  return !trap.failed();
}

}  // namespace helper::platform::x11
