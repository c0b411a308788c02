/*
 * Turns the host service's permission document into the record the interface shows. The commands
 * at the end all go through status_from_daemon, which either fetches the general permission
 * document or posts to the path of one permission. Both routes finish in status_from_reply, so a
 * request answers with the same kind of record as a plain read. A failed exchange comes back as an
 * error, while a reply that merely lacks members still gives a record.
 */
#include "app/host_service/glassport_status.h"

#include <fmt/format.h>

#include "app/foundation/secrets.h"
#include "app/host_service/daemon.h"
#include "common/http.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace glassport {
namespace {

using nlohmann::json;

// `detail` wins over `error` whenever it is present, even when it holds no text.
std::optional<std::string> reported_text(const json& v) {
  if (!v.is_object()) return std::nullopt;
  if (v.contains("detail")) return json_text::string_member(v, "detail");
  return json_text::string_member(v, "error");
}

// Only status 200 is parsed as a permission document; another status becomes an error naming the
// path, the status and the body as worded by secrets::peer_text.
Result<GlassportStatus> named_request(std::string_view path) {
  auto reply = host_daemon::request("POST", path, "");
  if (!reply) return fail(reply.error());
  if (reply->status != 200)
    return fail(fmt::format("daemon {} -> {}: {}", path, reply->status, secrets::peer_text(reply->body)));
  auto parsed = host_daemon::parse_body(reply->body);
  if (!parsed) return fail(parsed.error());
  return status_from_reply(*parsed);
}

using json_fields::Field;

// An identity the helper has not told is written as null.
constexpr auto kGlassportRecord = json_fields::record(
    Field{"helperPresent", &GlassportStatus::helperPresent}, Field{"granted", &GlassportStatus::granted},
    Field{"inputGranted", &GlassportStatus::inputGranted}, Field{"identity", &GlassportStatus::identity},
    Field{"detail", &GlassportStatus::detail});

}  // namespace

nlohmann::ordered_json GlassportStatus::to_json() const { return json_fields::write(*this, kGlassportRecord); }

GlassportStatus status_from_reply(const json& reply) {
  GlassportStatus status;
  status.helperPresent = json_text::bool_member(reply, "available").value_or(false);
  status.granted = json_text::bool_member(reply, "screen").value_or(false);
  status.inputGranted = json_text::bool_member(reply, "accessibility").value_or(false);
  status.identity = json_text::string_member(reply, "identity");
  const auto reported = reported_text(reply);
  // Tested before the permission flags, so an identity such as "linux-a" gets the reported text or
  // the Linux sentence even when both permissions are true.
  if (status.identity && status.identity->size() >= 6 && status.identity->starts_with("linux-")) {
    status.detail = reported.value_or("The Linux Host desktop session is unavailable.");
  } else if (status.granted && status.inputGranted) {
    status.detail = "Screen sharing and control are ready.";
  } else if (status.granted) {
    status.detail = "Screen viewing is ready. Mouse and keyboard control still needs macOS approval.";
  } else if (status.helperPresent) {
    // Reached whenever screen viewing is missing, even if input is granted: available=true,
    // screen=false, accessibility=true ends here. The reported text is not used in this case.
    status.detail = "Screen sharing still needs macOS approval.";
  } else {
    status.detail = reported.value_or("The host desktop publisher is not available.");
  }
  return status;
}

Result<GlassportStatus> status_from_daemon(std::optional<std::string_view> request) {
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  // A plain read and "all" share one call and differ only in the flag: false for no request, true
  // for "all". The null test must come first because the comparison dereferences the optional.
  if (!request || *request == "all") {
    auto value = host_daemon::desktop_permissions(request.has_value());
    if (!value) return fail(value.error());
    return status_from_reply(*value);
  }
  if (*request == "screen") return named_request("/desktop/permissions/request-screen");
  if (*request == "accessibility") return named_request("/desktop/permissions/request-accessibility");
  if (*request == "watch") return named_request("/desktop/permissions/request-watch");
  return fail(std::string("desktop permission must be screen, accessibility or watch"));
}

Result<GlassportStatus> glassport_request_watch_permission() { return status_from_daemon("watch"); }
Result<GlassportStatus> glassport_request_all_permissions() { return status_from_daemon("all"); }
Result<GlassportStatus> glassport_request_input_permission() { return status_from_daemon("accessibility"); }
Result<GlassportStatus> glassport_request_permission() { return status_from_daemon("screen"); }
Result<GlassportStatus> glassport_status() { return status_from_daemon(std::nullopt); }

}  // namespace glassport
