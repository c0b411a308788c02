/*
 * Checks file drop requests, runs each accepted one in a child process, and reports the outcome. A
 * request passes through permission, path and point checks on the calling thread; then a detached
 * worker runs the child, parses its output and writes the result. Two counts follow the workers:
 * one in the shared state holds back pointer input during a drop, the other lets shutdown wait for
 * the threads. Drag probes depend on the pasteboard count recorded at the latest mouse press.
 */
#include "helper/file_drop.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/thread.h"
#include "common/tools.h"
#include "helper/listing.h"
#include "helper/output.h"
#include "helper/request.h"
#include "helper/state.h"

namespace helper {
namespace {

using ojson = nlohmann::ordered_json;

// Workers still alive, for wait_for_file_drops.
struct Workers {
  std::mutex lock;
  std::condition_variable ended;
  int alive = 0;
};
Workers& workers() {
  // Allocated once and never destroyed, so a detached worker can still reach the lock while the
  // process is exiting.
  static auto& w = *new Workers;
  return w;
}

// Success and refusal both pass through here, so each result carries the id by which the host
// matches it to its request. Type and id are set last and override the same keys from a child.
void write_result(ojson result, const std::string& request_id) {
  result["type"] = "file_drop_result";
  result["request_id"] = request_id;
  emit_line(result);
}

ojson refused(const char* reason) { return ojson{{"ok", false}, {"reason", reason}}; }

void change_running(int by) {
  auto& s = state();
  std::lock_guard hold(s.fileDropLock);
  s.fileDropsRunning += by;
}

// The kept paths: those that begin with "/", 1 to 5000 of them, each existing. A path holding NUL
// is refused: the system, and the child's argument list, would end it there and name another file.
std::optional<std::vector<std::string>> drop_paths(const nlohmann::json& request) {
  std::vector<std::string> kept;
  const auto it = request.find("paths");
  if (it != request.end() && it->is_array() &&
      std::all_of(it->begin(), it->end(), [](const auto& p) { return p.is_string(); })) {
    for (const auto& p : *it) {
      const auto& path = p.template get_ref<const std::string&>();
      if (path.starts_with("/")) kept.push_back(path);
    }
  }
  // The limit counts the kept paths, so skipped relative ones do not use it up.
  if (kept.empty() || kept.size() > kMaxDropPaths) return std::nullopt;
  for (const auto& path : kept) {
    std::error_code ec;
    if (path.find('\0') != std::string::npos || !std::filesystem::exists(path, ec)) return std::nullopt;
  }
  return kept;
}

// How long a child may run before the worker ends it.
seam::Slot<std::chrono::milliseconds>& file_drop_watchdog() {
  static auto& slot = *new seam::Slot<std::chrono::milliseconds>(std::chrono::seconds(20));
  return slot;
}

void run_worker(const std::string& program, platform::Point at, std::vector<std::string> paths,
                std::optional<std::string> target, std::string request_id) {
  // The order is the child's contract: mode, x, y, then the paths. Since each path begins with
  // "/", none can be mistaken for an option.
  std::vector<std::string> argv{program, "--file-drop", launch_time_text(at.x), launch_time_text(at.y)};
  argv.insert(argv.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  const auto ran = process::run(argv, {.time_limit = file_drop_watchdog().get()});
  // A run that gives no result is reported as drop_failed; otherwise the child's own line decides.
  ojson result = ran ? child_result(ran->out, target) : refused("drop_failed");
  // The count comes down before the result goes out: input sent once the host has the result is
  // performed, not acknowledged and dropped.
  change_running(-1);
  write_result(std::move(result), request_id);
}

}  // namespace

ScopedFileDropWatchdog::ScopedFileDropWatchdog(std::chrono::milliseconds limit) : Scoped(file_drop_watchdog(), limit) {}

std::optional<platform::Point> file_drop_point(platform::Desktop& desktop, std::uint32_t window, std::uint32_t display,
                                               double nx, double ny) {
  nx = clamp_unit(nx);
  ny = clamp_unit(ny);
  platform::Rect rect;
  if (window != 0) {
    const auto bounds = window_bounds(desktop.window_server, window);
    if (!bounds) return std::nullopt;
    // Raised before the point is used, so that other windows do not cover the place where the
    // files land.
    raise_window(desktop, bounds->pid, bounds->frame);
    rect = bounds->frame;
  } else {
    rect = desktop.window_server.display_bounds(display);
    // Written as a negation so that a NaN width also falls back to the main display, as a width of
    // 0 does.
    if (!(rect.width >= 1)) rect = desktop.window_server.display_bounds(desktop.window_server.main_display());
  }
  // A window at x = 100 with width 800 and nx = 0.25 gives 300.
  return platform::Point{rect.x + nx * rect.width, rect.y + ny * rect.height};
}

std::optional<std::string> app_at(platform::WindowServer& window_server, platform::Point at) {
  const auto content = window_server.shareable_content(platform::WindowServer::Parts::WindowsAndDisplays);
  if (!content) return std::nullopt;
  // Takes the first match, so the answer is the front-most window only because the list is read as
  // running front to back.
  for (const auto& w : content->windows) {
    const auto& f = w.frame;
    if (w.layer != 0 || !(f.width > 0) || !(f.height > 0)) continue;
    // Right and bottom edges are excluded: of two windows spanning 0 to 100 and 100 to 200, x =
    // 100 belongs to the second alone.
    if (!(at.x >= f.x && at.x < f.x + f.width && at.y >= f.y && at.y < f.y + f.height)) continue;
    if (w.application && !w.application->name.empty()) return w.application->name;
    // The search ends at a window without an owner name; going on would name an application hidden
    // behind it.
    return std::nullopt;
  }
  return std::nullopt;
}

ojson child_result(std::string_view output, const std::optional<std::string>& target) {
  // Output that is not UTF-8 is treated as empty, which then fails to parse and gives drop_failed.
  const std::string_view text = text::is_utf8(output) ? output : std::string_view();
  std::string_view last;
  std::size_t at = 0;
  // For "log\n{}\n" the slices are "log", then "{}", then an empty one that leaves last at "{}".
  // Stepping past the newline ends the loop even when the text has no final one.
  while (at <= text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    if (end > at) last = text.substr(at, end - at);
    at = end + 1;
  }
  auto parsed = json_text::parse_ordered(last, {.refuse_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return refused("drop_failed");
  ojson result = std::move(*parsed);
  // The target is added only when "ok" is the boolean true, so a refused drop never names an
  // application.
  const auto ok = result.find("ok");
  if (target && !result.empty() && ok != result.end() && ok->is_boolean() && ok->get<bool>())
    result["target"] = *target;
  return result;
}

void handle_file_drop(platform::Desktop& desktop, const nlohmann::json& request) {
  const std::string request_id = text_member(request, "request_id");
  if (!desktop.permissions.accessibility_trusted())
    return write_result(refused("accessibility_not_granted"), request_id);
  auto paths = drop_paths(request);
  if (!paths) return write_result(refused("invalid_paths"), request_id);
  const auto at =
      file_drop_point(desktop, id_member(request, "window").value_or(0),
                      id_member(request, "display").value_or(desktop.window_server.main_display()),
                      double_member(request, "nx").value_or(0.5), double_member(request, "ny").value_or(0.5));
  // Only a window can be gone; a display request always yields a point.
  if (!at) return write_result(refused("window_gone"), request_id);
  // Looked up before the drag starts, while the window just raised is expected to be in front.
  auto target = app_at(desktop.window_server, *at);
  // Raised before the thread exists, so the next input event is already held back even if the
  // worker has not begun. The worker lowers it once the child has ended.
  change_running(+1);
  {
    std::lock_guard hold(workers().lock);
    // Separate from the running count because it must cover the writing of the result too: this
    // one drops only after run_worker returns.
    ++workers().alive;
  }
  // Resolved here, in request order, so each drop runs the child in force when it was asked for.
  threads::spawn("file-drop", [program = tools::resolve(kFileDropChild), at = *at, paths = std::move(*paths),
                               target = std::move(target), request_id]() mutable {
    run_worker(program, at, std::move(paths), std::move(target), std::move(request_id));
    auto& w = workers();
    {
      std::lock_guard hold(w.lock);
      --w.alive;
    }
    w.ended.notify_all();
  }).detach();
}

void wait_for_file_drops() {
  auto& w = workers();
  std::unique_lock hold(w.lock);
  // The predicate is tested under the lock first, so with no workers the call returns at once.
  w.ended.wait(hold, [&] { return w.alive == 0; });
}

bool held_back_for_file_drop(platform::Pasteboard& drag, const nlohmann::json& event) {
  const auto kind_member = event.find("kind");
  const std::string kind =
      kind_member != event.end() && kind_member->is_string() ? kind_member->get<std::string>() : "";
  const auto action = event.find("action");
  auto& s = state();
  if (kind == "mouse" && action != event.end() && action->is_string() && *action == "down") {
    // Recorded even when the press itself is then held back. Content already on the pasteboard
    // before the press is thereby told apart from a drag begun after it.
    s.dragPasteboardBaseline = drag.change_count();
  }
  bool running = false;
  {
    std::lock_guard hold(s.fileDropLock);
    running = s.fileDropsRunning > 0;
  }
  // Keyboard events go through during a drop, since only the pointer could disturb the drag.
  return running && (kind == "mouse" || kind == "scroll");
}

void handle_drag_probe(platform::Pasteboard& drag, const nlohmann::json& request) {
  const auto types = drag.types();
  ojson paths = ojson::array();
  // An unchanged count means the files predate the last press, so the probe answers with an empty
  // list.
  if (drag.change_count() != state().dragPasteboardBaseline &&
      std::find(types.begin(), types.end(), kFileUrlType) != types.end()) {
    for (auto& path : drag.file_paths(kMaxDropPaths)) paths.push_back(std::move(path));
  }
  emit_line(ojson{{"type", "drag_probe_result"}, {"request_id", text_member(request, "request_id")}, {"paths", paths}});
}

Handlers file_drop_handlers(platform::Desktop& desktop, platform::WatchDesktop& watch_desktop, Handlers h) {
  h.on("file_drop", [&desktop](const Request& r) {
    handle_file_drop(desktop, r.body());
    return Status{};
  });
  h.on("drag_probe", [&watch_desktop](const Request& r) {
    handle_drag_probe(watch_desktop.drag(), r.body());
    return Status{};
  });
  // Replaces any held_back already in the handlers passed in. Like the handlers above it keeps
  // references, so both desktops must outlive the result.
  h.held_back = [&watch_desktop](const nlohmann::json& event) {
    return held_back_for_file_drop(watch_desktop.drag(), event);
  };
  return h;
}

}  // namespace helper
