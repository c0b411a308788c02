#pragma once
// Remote pointer and keyboard: one low-level event at a time, placed at a normalised point of a
// window or a display and posted where hardware input enters the system.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/platform/desktop.h"

namespace helper {

// ok, and the error text when not ok.
using InputResult = std::pair<bool, std::optional<std::string>>;

InputResult handle_input(platform::Desktop& desktop, std::uint32_t id, const nlohmann::json& event);
InputResult handle_display_input(platform::Desktop& desktop, std::uint32_t id, const nlohmann::json& event);

struct RaiseTarget {
  std::int32_t pid = 0;
  platform::Rect frame;
};
void post_mouse(platform::Desktop& desktop, std::string_view action, std::int64_t button, platform::Point at,
                const std::optional<RaiseTarget>& raise);
void post_scroll(platform::Desktop& desktop, platform::Point at, double dx, double dy);
// Whether an event was posted; an unknown key name posts nothing.
bool post_key(platform::Desktop& desktop, std::string_view code, bool down);

}  // namespace helper
