#pragma once
// What the host's agents are doing on this computer, as the host service reports it, and the tray
// icon that shows it: read GET /activity, tell whether a procedure waits for the owner, draw the
// icon from the stored glyph, and keep the tray in step from a background task.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/shell.h"
#include "app/shell/tasks.h"
#include "common/result.h"

namespace activity {

enum class State : std::uint8_t { Idle = 0, Observing = 1, Controlling = 2, Paused = 3, Unknown = 4, Waiting = 5 };

std::string_view wire_name(State state);
std::optional<State> state_from_wire(std::string_view name);
// The tooltip of a state without activities.
std::string_view default_text(State state);

struct Activity {
  std::string kind;
  std::string label;
  std::string actor;
  bool operator==(const Activity&) const = default;
};

struct Status {
  std::uint32_t version = 1;
  State state = State::Idle;
  std::vector<Activity> activities;
  std::vector<std::string> unavailable;  // notices that part of the information is missing
  bool paused = false;

  // What the tray shows when the activity cannot be read.
  static Status unknown();
  // What a computer without the host service shows.
  static Status idle();
  // Members in the order version, state, activities, unavailable, paused.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Status&) const = default;
};

// The body of a 200 reply: "Invalid activity" unless it is one object with all five members of
// their types (unknown members ignored, a repeated one refused, nothing but white space after
// it); "Unsupported activity status" for a version other than 1.
Result<Status> parse(std::string_view body);

// GET /activity within 2 s. Failures are "Activity timeout", "Activity unavailable", "Invalid
// activity", "Unsupported activity status" or the exchange's message; a computer without the
// host service answers the idle status instead.
Result<Status> read();

// Whether the procedure-run reply shows a run waiting for the owner's approval.
bool waiting_for_owner(const nlohmann::json& run_status);

// Control characters (U+0000–U+001F, U+007F–U+009F) dropped, then at most `max_chars` characters.
std::string clean(std::string_view label, std::size_t max_chars = 120);

// What the tray shows.
struct Frame {
  bool notices = false;
  std::uint8_t state = 0;  // index of State
  std::string tooltip;
  bool operator==(const Frame&) const = default;
};
Frame frame(const Status& status, bool waiting, bool phase);

inline constexpr int kIconSize = 36;
inline constexpr std::size_t kIconBytes = kIconSize * kIconSize * 4;
using Glyph = std::array<std::uint8_t, kIconBytes>;

// The stored glyph: black, its shape in the alpha channel, room for the badge at the lower right.
const Glyph& stored_glyph();

// The icon for a state index and the notices flag, drawn from `glyph`.
Glyph pixels(std::uint8_t state, bool notices, const Glyph& glyph = stored_glyph());
// The same as the tray takes it; a template image exactly for the plain idle icon.
platform::shell::TrayImage tray_image(std::uint8_t state, bool notices, const Glyph& glyph = stored_glyph());

// The tray menu: open, check_update, quit.
std::vector<platform::shell::TrayItem> menu();

// The memory of the watch between passes.
struct WatchState {
  std::optional<Frame> shown;
  bool waiting = false;
  bool phase = false;
};

// One pass of the watch: read the activity and the procedure run, and hand the tray a new icon
// and tooltip only when the frame changed. A failed change is tried again on the next pass.
void watch_pass(platform::shell::Shell& app, WatchState& state);

// The watch task: a pass every 0.7 s for the life of the process (until `tasks` stops).
void watch(platform::shell::Shell& app, tasks::TaskSet& tasks = tasks::background());

// Command host_activity_status.
Result<Status> host_activity_status();

}  // namespace activity
