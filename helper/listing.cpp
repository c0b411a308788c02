/*
 * Answers what is on the desktop and brings windows forward. The two list functions query the
 * window server once and turn its result into ordered JSON rows, asking the identity functions for
 * the strings that tell programs, runs and displays apart. window_bounds and raise_window are the
 * shared lookups: activate uses the first to find a window's owner and frame, then hands both to
 * the second. Nothing is kept between calls.
 */
#include "helper/listing.h"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace helper {
namespace {

using ojson = nlohmann::ordered_json;

// Frames are reported in whole points, the fraction dropped.
std::int64_t whole(double value) {
  // Non-finite values must go first, and the two range tests before the cast, since converting a
  // double that does not fit is undefined. The bound is 2 to the power 63, because INT64_MAX
  // itself has no exact double. -3.7 gives -3.
  if (!std::isfinite(value)) return 0;
  constexpr double kTop = 9223372036854775808.0;
  if (value >= kTop) return INT64_MAX;
  if (value <= -kTop) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(value));
}

constexpr double kMinimumListedSide = 40;

// Keeps on-screen windows of layer 0 that are at least 40 points on both sides and have an
// application name or a title. The negated comparisons also reject a NaN side.
bool listed(const platform::ContentWindow& window) {
  if (!window.on_screen || window.layer != 0) return false;
  if (!(window.frame.width >= kMinimumListedSide) || !(window.frame.height >= kMinimumListedSide)) return false;
  const bool named = window.application && !window.application->name.empty();
  return named || !window.title.empty();
}

}  // namespace

// The order decides the answer: a non-empty team wins over the system anchor, and the code's
// unique bytes serve only when neither is there. An empty team counts as none.
std::string application_identity(platform::Applications& applications, std::int32_t pid) {
  const auto signing = applications.code_signing(pid);
  if (!signing || !signing->identifier) return "";
  const std::string& identifier = *signing->identifier;
  if (signing->team_identifier && !signing->team_identifier->empty()) {
    return "macos:" + *signing->team_identifier + ":" + identifier;
  }
  if (signing->anchored_to_system) return "macos:apple:" + identifier;
  if (signing->unique) {
    // The format applies to each byte in turn, so bytes 10 and 255 become 0aff.
    return fmt::format("macos:adhoc:{:02x}", fmt::join(*signing->unique, ""));
  }
  return "";
}

std::string launch_time_text(double seconds) {
  if (!std::isfinite(seconds)) return "";
  // Fixed notation can be long: the largest double alone has 309 digits before the point.
  char buffer[400];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  if (end.ec != std::errc{}) return "";
  std::string text(buffer, end.ptr);
  // A whole number prints without a point, so 1700000000 becomes 1700000000.0.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// A pid can be reused after its process ends; the launch time tells one run from the next.
std::string process_identity(platform::Applications& applications, std::int32_t pid) {
  const auto launched = applications.launch_time(pid);
  return launched ? launch_time_text(*launched) : "";
}

double display_scale(platform::WindowServer& window_server, const platform::ContentDisplay& display) {
  const auto pixels = window_server.display_mode_pixel_width(display.id);
  // A mode 2880 pixels wide on a display 1440 points wide gives 2.0. The width test keeps zero out
  // of the division.
  if (pixels && display.width >= 1) return *pixels / static_cast<double>(display.width);
  return 2.0;
}

std::string display_identity(platform::WindowServer& window_server, std::uint32_t display_id) {
  const auto uuid = window_server.display_uuid(display_id);
  if (!uuid) return "";
  const auto& b = *uuid;
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

Result<ojson> list_windows(platform::Desktop& desktop) {
  auto content = desktop.window_server.shareable_content(platform::WindowServer::Parts::WindowsAndDisplays);
  if (!content) return std::unexpected(content.error());
  // Computed once per process within one listing; never kept beyond it.
  std::unordered_map<std::int32_t, std::string> identities;
  ojson rows = ojson::array();
  for (const auto& window : content->windows) {
    if (!listed(window)) continue;
    // A window without an application is listed under pid 0 with an empty app name, provided it
    // has a title.
    const std::int32_t pid = window.application ? window.application->pid : 0;
    auto known = identities.find(pid);
    if (known == identities.end()) {
      known = identities.emplace(pid, application_identity(desktop.applications, pid)).first;
    }
    // Keys are written in this order, as the JSON type keeps insertion order. scale and z are the
    // same constants in every row.
    rows.push_back(ojson{{"id", window.id},
                         {"app", window.application ? window.application->name : std::string()},
                         {"title", window.title},
                         {"pid", pid},
                         {"application_id", known->second},
                         {"process_identity", process_identity(desktop.applications, pid)},
                         {"x", whole(window.frame.x)},
                         {"y", whole(window.frame.y)},
                         {"width", whole(window.frame.width)},
                         {"height", whole(window.frame.height)},
                         {"scale", 1.0},
                         {"z", 0}});
  }
  return ojson{{"type", "windows"}, {"windows", std::move(rows)}};
}

Result<ojson> list_displays(platform::Desktop& desktop) {
  auto content = desktop.window_server.shareable_content(platform::WindowServer::Parts::DisplaysOnly);
  if (!content) return std::unexpected(content.error());
  ojson rows = ojson::array();
  for (const auto& display : content->displays) {
    rows.push_back(ojson{{"id", display.id},
                         {"x", whole(display.frame.x)},
                         {"y", whole(display.frame.y)},
                         {"width", display.width},
                         {"height", display.height},
                         {"scale", display_scale(desktop.window_server, display)},
                         {"display_identity", display_identity(desktop.window_server, display.id)}});
  }
  return ojson{{"type", "displays"}, {"displays", std::move(rows)}};
}

std::optional<WindowBounds> window_bounds(platform::WindowServer& window_server, std::uint32_t id) {
  const auto entry = window_server.window_entry(id);
  // An entry for another number, or one lacking its bounds or owner, counts as no window, so
  // callers can use both fields unchecked.
  if (!entry || entry->number != id || !entry->bounds || !entry->owner_pid) return std::nullopt;
  return WindowBounds{*entry->bounds, *entry->owner_pid};
}

// Accessibility windows are matched by frame, as no window id is compared here. A difference of
// 2.9 points passes and 3 does not. The first match is raised and the search ends, so of two
// windows with the same frame only the first listed is raised.
void raise_window(platform::Desktop& desktop, std::int32_t pid, const platform::Rect& frame) {
  constexpr double kSlack = 3.0;
  if (const auto windows = desktop.accessibility.windows(pid)) {
    for (const auto& window : *windows) {
      if (!window.position || !window.size) continue;
      if (std::abs(window.position->x - frame.x) < kSlack && std::abs(window.position->y - frame.y) < kSlack &&
          std::abs(window.size->width - frame.width) < kSlack &&
          std::abs(window.size->height - frame.height) < kSlack) {
        desktop.accessibility.raise(window);
        break;
      }
    }
  }
  // Outside the search, so the application is activated even when its windows cannot be read or
  // none matches.
  desktop.applications.activate(pid);
}

ojson activate(platform::Desktop& desktop, std::uint32_t id) {
  const auto refused = [](const char* error) { return ojson{{"type", "activate"}, {"ok", false}, {"error", error}}; };
  if (!desktop.permissions.accessibility_trusted()) return refused("accessibility_not_granted");
  const auto bounds = window_bounds(desktop.window_server, id);
  if (!bounds) return refused("window_gone");
  raise_window(desktop, bounds->pid, bounds->frame);
  // ok says that the window was found and the raise requested; raise_window returns no result to
  // report.
  return ojson{{"type", "activate"}, {"ok", true}};
}

}  // namespace helper
