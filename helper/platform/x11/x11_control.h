#pragma once
// What bounded control needs of an X11 session.
//  - Session: without a login session (a display of its own) the display is the console and is
//    never locked; in a logind session its "Active" and "LockedHint" say so. Held keys and buttons
//    come from the pointer's state: Shift, Control, Alt (as Option) and Super (as Command); the
//    left and right buttons.
//  - Events: XTest. X cannot post to one process, so events go where input goes: into the focused
//    window, which the caller has just verified. The window-under-pointer fields and the click
//    count have no counterpart. Modifiers are pressed and released as keys around the key. Text is
//    typed character by character through spare key codes mapped to each character's key symbol,
//    kept mapped for later requests (an application reads its events in its own time) and given
//    back when the helper ends.
#include <gio/gio.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "helper/platform/x11/x11_desktop.h"

namespace helper::platform::x11 {

class X11ControlSession final : public ControlSession {
 public:
  explicit X11ControlSession(Connection& connection);
  ~X11ControlSession() override;
  std::optional<SessionState> session_state() override;
  std::uint64_t held_modifiers() override;
  bool button_down(int button) override;

 private:
  Connection& connection_;
  GDBusConnection* system_bus_ = nullptr;
  std::string session_id_, session_path_;
};

class X11ControlEvents final : public ControlEvents {
 public:
  explicit X11ControlEvents(Connection& connection) : connection_(connection), plain_(connection) {}
  bool can_create() override;
  void post(const ControlEvent& event) override;
  void finish() override;
  void give_back() override;
  bool borrows() const override { return !borrowed_.empty(); }
  ~X11ControlEvents() override { give_back(); }

 private:
  // How long a posted release may take to reach the server's button state.
  static constexpr std::chrono::milliseconds kReleaseWait{500};

  void await_release(unsigned mask);
  void press_modifiers(std::uint64_t flags);
  void release_modifiers();
  void type_text(const std::u16string& text);
  void read_spares(Display* d);

  Connection& connection_;
  XTestEvents plain_;
  std::vector<unsigned char> held_;    // modifier key codes pressed
  std::vector<unsigned char> spares_;  // key codes the keymap leaves empty
  bool spares_read_ = false;
  std::size_t next_spare_ = 0;
  std::vector<std::pair<unsigned char, unsigned long>> borrowed_;  // spare key code, key symbol
};

}  // namespace helper::platform::x11
