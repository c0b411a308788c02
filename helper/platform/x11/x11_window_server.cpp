/*
 * Answers queries about the windows and monitors of an X display. Each method takes its own hold
 * on the shared connection_, passes it to helpers that do the querying, and reshapes what they
 * return. When the hold fails, shareable_content passes the error on, while the other methods
 * answer with nullopt, a default Rect or 0.
 */
#include "helper/platform/x11/x11_desktop.h"

namespace helper::platform::x11 {

Result<ShareableContent> X11WindowServer::shareable_content(Parts parts) {
  auto x = connection_.hold();
  if (!x) return std::unexpected(x.error());
  ShareableContent content;
  // Any other Parts value walks an empty vector, so client_windows is not called, though displays
  // are still listed. The vector is a temporary that lives until the loop ends, so its strings can
  // be moved out.
  for (auto& w : parts == Parts::WindowsAndDisplays ? client_windows(*x) : std::vector<ClientWindow>{}) {
    ContentWindow window{.id = static_cast<std::uint32_t>(w.client),
                         .frame = w.frame_rect,
                         .on_screen = w.viewable,
                         .layer = w.layer,
                         .title = std::move(w.title)};
    // An owning application is a process the server can name.
    if (w.pid) window.application = OwningApplication{*w.pid, std::move(w.class_name)};
    content.windows.push_back(std::move(window));
  }
  for (const auto& m : monitors(*x)) {
    content.displays.push_back(ContentDisplay{.id = m.id,
                                              .frame = m.rect,
                                              .width = static_cast<std::int64_t>(m.rect.width),
                                              .height = static_cast<std::int64_t>(m.rect.height)});
  }
  return content;
}

std::optional<WindowEntry> X11WindowServer::window_entry(std::uint32_t id) {
  auto x = connection_.hold();
  // 0 is X's None and names no window, so it never reaches describe.
  if (!x || id == 0) return std::nullopt;
  const auto w = describe(*x, id, window_manager_running(*x));
  if (!w) return std::nullopt;
  return WindowEntry{.number = id, .bounds = w->frame_rect, .owner_pid = w->pid};
}

std::optional<double> X11WindowServer::display_mode_pixel_width(std::uint32_t display_id) {
  auto x = connection_.hold();
  if (!x) return std::nullopt;
  const auto m = monitor(*x, display_id);
  if (!m) return std::nullopt;
  return m->rect.width;  // X coordinates are pixels
}

std::optional<std::array<std::uint8_t, 16>> X11WindowServer::display_uuid(std::uint32_t display_id) {
  auto x = connection_.hold();
  if (!x) return std::nullopt;
  const auto m = monitor(*x, display_id);
  if (!m) return std::nullopt;
  return m->uuid;
}

Rect X11WindowServer::display_bounds(std::uint32_t display_id) {
  auto x = connection_.hold();
  if (!x) return {};
  const auto m = monitor(*x, display_id);
  // An unknown id gives the same default Rect as a failed hold.
  return m ? m->rect : Rect{};
}

std::uint32_t X11WindowServer::main_display() {
  auto x = connection_.hold();
  if (!x) return 0;
  const auto all = monitors(*x);
  // The first monitor counts as the main one, so the order monitors() returns matters.
  return all.empty() ? 0 : all.front().id;
}

}  // namespace helper::platform::x11
