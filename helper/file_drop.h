#pragma once
// Dropping files onto a point of a window or display: the request is checked here, and a child
// copy of the helper ("--file-drop") performs the drag while a worker waits for its one result
// line. While any drop runs, injected mouse and scroll input is acknowledged but not performed,
// so the host's pointer traffic cannot disturb the drag. The drag probe reports which files the
// drag pasteboard holds since the last injected mouse press.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/seam.h"
#include "helper/platform/desktop.h"
#include "helper/platform/watch_input.h"
#include "helper/serve.h"

namespace helper {

// The child is always this very executable; tests replace it through the tool table (base name
// "exe").
inline constexpr std::string_view kFileDropChild = "/proc/self/exe";
// The pasteboard type that carries file URLs.
inline constexpr std::string_view kFileUrlType = "text/uri-list";
inline constexpr std::size_t kMaxDropPaths = 5000;

// While alive, a child may run for `limit` (20 s otherwise) before the worker ends it.
class ScopedFileDropWatchdog : seam::Scoped<std::chrono::milliseconds> {
 public:
  explicit ScopedFileDropWatchdog(std::chrono::milliseconds limit);
};

void handle_file_drop(platform::Desktop& desktop, const nlohmann::json& request);
void handle_drag_probe(platform::Pasteboard& drag, const nlohmann::json& request);
// True when the event must not be injected; notes the drag pasteboard at every mouse press.
bool held_back_for_file_drop(platform::Pasteboard& drag, const nlohmann::json& event);

// The drop point in global display points, raising the window; nothing when the window is gone.
std::optional<platform::Point> file_drop_point(platform::Desktop& desktop, std::uint32_t window, std::uint32_t display,
                                               double nx, double ny);
// The owner name of the front-most ordinary window holding the point.
std::optional<std::string> app_at(platform::WindowServer& window_server, platform::Point at);
// The result a child's output gives: its last non-empty line when that is a JSON object.
nlohmann::ordered_json child_result(std::string_view output, const std::optional<std::string>& target);

// Blocks until every drop worker has ended; for shutdown and tests.
void wait_for_file_drops();

// Fills file_drop, drag_probe and held_back.
Handlers file_drop_handlers(platform::Desktop& desktop, platform::WatchDesktop& watch_desktop, Handlers handlers = {});

}  // namespace helper
