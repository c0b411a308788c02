/*
 * Binds request names to the functions that look at or act on one desktop, and turns their results
 * into output. A handler reads its arguments from the request, calls the desktop function, then
 * either emits the answer itself or hands a status or object back to the server. Failures travel
 * back as the returned status, except for input, whose failure is part of the emitted message.
 */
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

// On failure nothing is emitted here; the error goes to the caller.
Status reply(Result<ojson> message) {
  if (!message) return std::unexpected(message.error());
  emit_line(*message);
  return {};
}

// Only the error's text is passed on. The format label must match the payload the grab was asked
// for, since it is not checked here.
Status frame(std::expected<Grabbed, GrabError> grabbed, std::string_view format) {
  if (!grabbed) return std::unexpected(grabbed.error().text);
  emit_frame(grabbed->payload, grabbed->width, grabbed->height, grabbed->scale, format);
  return {};
}

// A failed input still produces a line, with "ok" false, and "error" appears only when the result
// carries a text.
void write_input(const InputResult& result) {
  ojson message{{"type", "input"}, {"ok", result.first}};
  if (result.second) message["error"] = *result.second;
  emit_line(message);
}

}  // namespace

Handlers desktop_handlers(platform::Desktop& desktop, Handlers h) {
  // The lambdas keep this pointer, so the desktop must outlive the returned handlers.
  platform::Desktop* d = &desktop;
  h.permissions = &desktop.permissions;
  h.on("list", [d](const Request&) { return reply(list_windows(*d)); });
  h.on("list_displays", [d](const Request&) { return reply(list_displays(*d)); });
  h.on("activate", [d](const Request& r) {
    emit_line(activate(*d, r.id));
    return Status{};
  });
  h.on("grab", [d](const Request& r) {
    // The size limit applies only to the PNG form; the pixel form below passes 0 instead.
    return frame(grab(*d, r.id, int_member(r.body(), "max_px").value_or(kDefaultMaxPx)), "PNG");
  });
  h.on("grab_pixels", [d](const Request& r) { return frame(grab(*d, r.id, 0, true), "RGBA"); });
  h.on("grab_display", [d](const Request& r) {
    return frame(
        grab_display(*d, id_member(r.body(), "id").value_or(0), int_member(r.body(), "max_px").value_or(kDefaultMaxPx),
                     strict_flag_member(r.body(), "exact").value_or(false)),
        "PNG");
  });
  h.on("grab_display_pixels", [d](const Request& r) {
    return frame(grab_display(*d, id_member(r.body(), "id").value_or(0), 0, true, true), "RGBA");
  });
  h.on("input", [d](const Request& r) {
    // The event is dereferenced without a test, so this handler relies on the request having one.
    write_input(handle_input(*d, r.id, *r.event));
    return Status{};
  });
  h.on("input_display", [d](const Request& r) {
    write_input(handle_display_input(*d, id_member(r.body(), "id").value_or(0), *r.event));
    return Status{};
  });
  h.on("semantic_snapshot", [d](const Request& r) {
    return semantic_snapshot(*d, id_member(r.body(), "window").value_or(0),
                             int_member(r.body(), "generation").value_or(0), r.request_id);
  });
  h.on("semantic_action", [d](const Request& r) { return semantic_action(*d, r.body(), r.request_id); });
  h.on("guarded_semantic_action",
       object_reply([d](const Request& r) -> Result<ojson> { return guarded_semantic_action(*d, r.body()); }));
  h.on("control", object_reply([d](const Request& r) -> Result<ojson> { return bounded_control(*d, r.body()); }));
  h.on("control_context", object_reply([d](const Request&) -> Result<ojson> {
         // A null focus is still a successful answer: the reply is sent with "focus" set to null.
         return ojson{{"type", "control_context"}, {"focus", desktop_control_context(*d)}};
       }));
  return h;
}

}  // namespace helper
