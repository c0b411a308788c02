#include "helper/desktop_handlers.h"

#include "helper/control.h"
#include "helper/input.h"
#include "helper/listing.h"
#include "helper/output.h"
#include "helper/request.h"
#include "helper/screenshots.h"
#include "helper/semantics.h"

namespace helper {
namespace {

using ojson = nlohmann::ordered_json;

Status reply(Result<ojson> message) {
  if (!message) return std::unexpected(message.error());
  emit_line(*message);
  return {};
}

Status frame(std::expected<Grabbed, GrabError> grabbed, std::string_view format) {
  if (!grabbed) return std::unexpected(grabbed.error().text);
  emit_frame(grabbed->payload, grabbed->width, grabbed->height, grabbed->scale, format);
  return {};
}

void write_input(const InputResult& result) {
  ojson message{{"type", "input"}, {"ok", result.first}};
  if (result.second) message["error"] = *result.second;
  emit_line(message);
}

}  // namespace

Handlers desktop_handlers(platform::Desktop& desktop, Handlers h) {
  platform::Desktop* d = &desktop;
  h.permissions = &desktop.permissions;
  h.list = [d](const Request&) { return reply(list_windows(*d)); };
  h.list_displays = [d](const Request&) { return reply(list_displays(*d)); };
  h.activate = [d](const Request& r) {
    emit_line(activate(*d, r.id));
    return Status{};
  };
  h.grab = [d](const Request& r) {
    return frame(grab(*d, r.id, int_member(r.body(), "max_px").value_or(kDefaultMaxPx)), "PNG");
  };
  h.grab_pixels = [d](const Request& r) { return frame(grab(*d, r.id, 0, true), "RGBA"); };
  h.grab_display = [d](const Request& r) {
    return frame(grab_display(*d, id_member(r.body(), "id").value_or(0),
                              int_member(r.body(), "max_px").value_or(kDefaultMaxPx),
                              strict_flag_member(r.body(), "exact").value_or(false)),
                 "PNG");
  };
  h.grab_display_pixels = [d](const Request& r) {
    return frame(grab_display(*d, id_member(r.body(), "id").value_or(0), 0, true, true), "RGBA");
  };
  h.input = [d](const Request& r) {
    write_input(handle_input(*d, r.id, *r.event));
    return Status{};
  };
  h.input_display = [d](const Request& r) {
    write_input(handle_display_input(*d, id_member(r.body(), "id").value_or(0), *r.event));
    return Status{};
  };
  h.semantic_snapshot = [d](const Request& r) {
    return semantic_snapshot(*d, id_member(r.body(), "window").value_or(0),
                             int_member(r.body(), "generation").value_or(0), r.request_id);
  };
  h.semantic_action = [d](const Request& r) { return semantic_action(*d, r.body(), r.request_id); };
  h.guarded_semantic_action = [d](const Request& r) -> Result<ojson> { return guarded_semantic_action(*d, r.body()); };
  h.control = [d](const Request& r) -> Result<ojson> { return bounded_control(*d, r.body()); };
  h.control_context = [d]() -> Result<ojson> { return desktop_control_context(*d); };
  return h;
}

}  // namespace helper
