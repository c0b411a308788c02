// One typed operation per shared host-service endpoint: method, path and body fixed here, status
// 200 the only success, failures worded for the caller.
#include <fmt/format.h>

#include "app/foundation/secrets.h"
#include "app/host_service/daemon.h"
#include "common/http.h"
#include "common/json.h"

namespace host_daemon {
namespace {

using nlohmann::json;

// A name goes into the path as one segment; anything else could reach another endpoint.
Status check_name(std::string_view what, std::string_view name) {
  // is_path_name wants a letter or digit first and then only letters, digits, ".", "_" or "-", so
  // "dev-1" passes while "..", "a/b" and "x?y" stop here, before a path is built or a request is
  // sent.
  if (is_path_name(name)) return {};
  return fail(
      fmt::format("invalid {} {}: use 1 to 128 letters, digits, \".\", \"_\" or \"-\", starting with a "
                  "letter or digit",
                  what, json_text::shown(name)));
}

// GET or POST expecting a JSON value on 200; `other` words every other status. As
// nlohmann::ordered_json, the value keeps the host service's order of members.
template <class Json = json, class Other>
std::expected<Json, CallFailure> json_reply(std::string_view method, const std::string& path,
                                            std::optional<std::string_view> body, Other other,
                                            std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  // Without a reply there is no status to hand on, so this failure carries the message alone. The
  // failures below had an answer and carry its status too, which lets a caller of
  // desktop_permissions_reply tell the cases apart.
  auto reply = request(method, path, body, time_limit);
  if (!reply) return std::unexpected(CallFailure{std::move(reply.error())});
  if (reply->status != 200) return std::unexpected(CallFailure{other(*reply), reply->status});
  // The lambda runs on the spot so that the two parsers, whose value types differ, can initialize
  // one variable: if constexpr discards the branch not taken, and the return type comes from the
  // other.
  auto parsed = [&] {
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      return parse_ordered_body(reply->body);
    } else {
      return parse_body(reply->body);
    }
  }();
  // A 200 whose body does not parse is still a failure, and it carries status 200. A status of 200
  // inside a CallFailure therefore means an unusable body, not a success.
  if (!parsed) return std::unexpected(CallFailure{std::move(parsed.error()), reply->status});
  return std::move(*parsed);
}

// The same exchange as json_reply for callers that need only the wording: the status in the
// failure is dropped and the message kept.
template <class Json = json, class Other>
Result<Json> json_call(std::string_view method, const std::string& path, std::optional<std::string_view> body,
                       Other other, std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  auto value = json_reply<Json>(method, path, body, other, time_limit);
  if (!value) return fail(std::move(value.error().message));
  return std::move(*value);
}

// For endpoints whose answer holds nothing the caller needs. The body of a 200 is neither parsed
// nor checked, so an empty or non-JSON one still counts as success; on other statuses `other` may
// quote it.
template <class Other>
Status empty_call(std::string_view method, const std::string& path, std::optional<std::string_view> body, Other other,
                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  auto reply = request(method, path, body, time_limit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(other(*reply));
  return {};
}

}  // namespace

std::optional<std::string> auth_state() {
  // No limit is passed to request() below. The deadline reaches the exchange through
  // http::time_left(), which shortens the default limit when less time than that is left.
  const http::ScopedDeadline whole_command(kCommandLimit);
  auto reply = request("GET", "/healthz");
  if (!reply || reply->status != 200) return std::nullopt;
  auto parsed = parse_body(reply->body);
  if (!parsed) return std::nullopt;
  return json_text::string_member(*parsed, "auth_state");
}

// No socket, no reply, a status other than 200 and a body that does not parse all come back as
// nullopt. A caller that must tell these apart uses read_enrollment instead.
std::optional<json> enrollment_value(std::optional<std::chrono::milliseconds> time_limit) {
  if (!socket_present()) return std::nullopt;
  auto reply = request("GET", "/enrollment", std::nullopt, time_limit);
  if (!reply || reply->status != 200) return std::nullopt;
  auto parsed = parse_body(reply->body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<company_enrollment::CompanyEnrollment> enrollment(std::optional<std::chrono::milliseconds> time_limit) {
  auto value = enrollment_value(time_limit);
  if (!value) return std::nullopt;
  return company_enrollment::CompanyEnrollment::parse(*value);
}

// Three outcomes: a record, an empty optional when the service answers 404, or a failure. The
// failure's second member says whether the service answered at all: false without a socket or a
// reply, true when a status or body came back that could not be used.
std::expected<std::optional<company_enrollment::CompanyEnrollment>, EnrollmentReadFailure> read_enrollment(
    std::optional<std::chrono::milliseconds> time_limit) {
  const auto failed = [](std::string message, bool answered) {
    return std::unexpected(EnrollmentReadFailure{std::move(message), answered});
  };
  if (!socket_present()) return failed("the Host service is not running", false);
  auto reply = request("GET", "/enrollment", std::nullopt, time_limit);
  if (!reply) return failed(std::move(reply.error()), false);
  // The empty optional is a success value here. Folding 404 into the failures below would make "no
  // enrollment" look like a service that could not be read.
  if (reply->status == 404) return std::optional<company_enrollment::CompanyEnrollment>();
  if (reply->status != 200) return failed(fmt::format("daemon /enrollment returned {}", reply->status), true);
  auto parsed = parse_body(reply->body);
  if (!parsed) return failed(std::move(parsed.error()), true);
  auto record = company_enrollment::CompanyEnrollment::parse(*parsed);
  if (!record) return failed("daemon /enrollment answered an unreadable record", true);
  return std::optional(std::move(*record));
}

// The empty body and an absent one give the same bytes in exchange(), with Content-Length: 0; the
// POST needs no content.
Status clear_enrollment() {
  return empty_call("POST", "/unenrollment", "", [](const Reply& r) {
    return fmt::format("daemon unenrollment -> {}: {}", r.status, secrets::peer_text(r.body));
  });
}

Result<json> info(std::optional<std::chrono::milliseconds> time_limit) {
  return json_call(
      "GET", "/info", std::nullopt, [](const Reply& r) { return fmt::format("daemon /info returned {}", r.status); },
      time_limit);
}

Result<std::vector<Vm>> vms(std::optional<std::chrono::milliseconds> time_limit) {
  auto value = json_call(
      "GET", "/vms", std::nullopt, [](const Reply& r) { return fmt::format("daemon /vms returned {}", r.status); },
      time_limit);
  if (!value) return fail(value.error());
  // The JSON is only the first half: vms_from_reply turns it into Vm values, and its result,
  // failure included, is returned as it is.
  return vms_from_reply(*value);
}

// The name is checked before it is formatted, so "dev-1" yields "/vms/dev-1/adopt" and a name with
// a slash never gets that far. kWorkTimeLimit replaces the default limit, though a command
// deadline in force can still end the exchange sooner.
Status adopt(std::string_view name) {
  if (auto ok = check_name("VM name", name); !ok) return ok;
  return empty_call(
      "POST", fmt::format("/vms/{}/adopt", name), "",
      [&](const Reply& r) {
        return fmt::format("daemon adopt {} -> {}: {}", name, r.status, secrets::peer_text(r.body));
      },
      kWorkTimeLimit);
}

Status rebind_vnc(std::string_view name) {
  if (auto ok = check_name("VM name", name); !ok) return ok;
  return empty_call(
      "POST", fmt::format("/vms/{}/rebind-vnc", name), "",
      [&](const Reply& r) {
        return fmt::format("daemon rebind-vnc {} -> {}: {}", name, r.status, secrets::peer_text(r.body));
      },
      kWorkTimeLimit);
}

// Naming ordered_json as the template argument is what selects parse_ordered_body; with the
// default argument the members would come back sorted by key.
Result<nlohmann::ordered_json> golden_status() {
  return json_call<nlohmann::ordered_json>("GET", "/golden/status", std::nullopt, [](const Reply& r) {
    return fmt::format("daemon /golden/status -> {}", r.status);
  });
}

Result<json> environments() {
  return json_call("GET", "/environments", std::nullopt, [](const Reply& r) {
    return fmt::format("daemon environments -> {}: {}", r.status, secrets::peer_text(r.body));
  });
}

// Unlike adopt, this sends an empty JSON object and expects JSON back, so a 200 with an unparsable
// body is reported as a failure.
Result<json> remove_environment(std::string_view id) {
  if (auto ok = check_name("environment id", id); !ok) return fail(ok.error());
  return json_call(
      "POST", fmt::format("/environments/{}/remove", id), "{}",
      [](const Reply& r) {
        return fmt::format("daemon environment removal -> {}: {}", r.status, secrets::peer_text(r.body));
      },
      kWorkTimeLimit);
}

Result<json> register_environment(std::string_view id, const json& registration) {
  if (auto ok = check_name("environment id", id); !ok) return fail(ok.error());
  // The body parameter is only a view, so the serialized text needs an owner that outlives the
  // call. The named string stays alive until json_call has returned.
  const std::string body = json_text::to_compact(registration);
  return json_call(
      "POST", fmt::format("/environments/{}/register", id), body,
      [](const Reply& r) {
        return fmt::format("daemon environment registration -> {}: {}", r.status, secrets::peer_text(r.body));
      },
      kWorkTimeLimit);
}

std::expected<json, CallFailure> desktop_permissions_reply(bool request_access,
                                                           std::optional<std::chrono::milliseconds> time_limit) {
  // One function serves both the read and the request: true gives POST to the longer path with an
  // empty body, false gives GET without one. The path is a named string because the failure
  // wording captures it by reference.
  const std::string path = request_access ? "/desktop/permissions/request" : "/desktop/permissions";
  const auto body = request_access ? std::optional<std::string_view>("") : std::nullopt;
  return json_reply(
      request_access ? "POST" : "GET", path, body,
      [&](const Reply& r) { return fmt::format("daemon {} -> {}: {}", path, r.status, secrets::peer_text(r.body)); },
      time_limit);
}

Result<json> desktop_permissions(bool request_access, std::optional<std::chrono::milliseconds> time_limit) {
  auto value = desktop_permissions_reply(request_access, time_limit);
  if (!value) return fail(std::move(value.error().message));
  return std::move(*value);
}

Status apprentice_narration(std::string_view lesson, std::string_view action, std::string_view text,
                            std::optional<std::chrono::milliseconds> time_limit) {
  const json body = {{"lesson", std::string(lesson)}, {"action", std::string(action)}, {"text", std::string(text)}};
  // The temporary string from to_compact lives until the end of this full expression, so the view
  // of it is valid throughout the call. Every status other than 200 gets the same fixed wording,
  // without the status or the body.
  return empty_call(
      "POST", "/apprentice/narration", json_text::to_compact(body),
      [](const Reply&) { return std::string("Narration consent or active lesson unavailable"); }, time_limit);
}

Status report_cell_status(const json& status) {
  return empty_call("POST", "/cell/status", json_text::to_compact(status), [](const Reply& r) {
    return fmt::format("daemon Cell status report -> {}: {}", r.status, secrets::peer_text(r.body));
  });
}

// Reads the controls, then saves `next`. Both exchanges must get a reply, and
// controls_save_payload may refuse before anything is posted. Each request has its own default
// limit unless the caller has a deadline in force.
Result<host_config::HostControls> update_controls(const host_config::HostControls& next,
                                                  const host_config::HostControls& expected) {
  auto current = request("GET", "/controls");
  if (!current) return fail(current.error());
  bool keep_apprentice = false;
  if (current->status == 200) {
    auto parsed = parse_body(current->body);
    // True only when the service answered 200 with an object that has this member, whatever its
    // value. Another status or an unreadable body leaves it false and the save goes on; only a
    // missing reply ends the update.
    keep_apprentice = parsed && parsed->is_object() && parsed->contains("apprenticeMode");
  }
  auto payload = controls_save_payload(next, expected, keep_apprentice);
  if (!payload) return fail(payload.error());
  auto saved = request("POST", "/controls", *payload);
  if (!saved) return fail(saved.error());
  if (saved->status != 200) return fail(refused_controls_message(saved->status, saved->body));
  // The result is what the service reports after the save, parsed from its reply, and not a copy
  // of `next`. A reply that cannot be parsed is thus a failure even though the POST got a 200.
  return host_config::HostControls::from_json_text(saved->body);
}

Result<json> host_platform_status() {
  const http::ScopedDeadline whole_command(kCommandLimit);
  auto reply = request("GET", "/platform");
  if (!reply) return fail(reply.error());
  // The status is not tested here but handed over with the body, since platform_reply decides what
  // each one means. It can fail, give a report, or succeed with none; the last becomes JSON null
  // below, so callers can tell it from a failure.
  auto report = platform_reply(reply->status, reply->body);
  if (!report) return fail(report.error());
  return *report ? std::move(**report) : json(nullptr);
}

Result<json> apprentice_run_status(std::optional<std::chrono::milliseconds> time_limit) {
  auto reply = request("GET", "/apprentice/run", std::nullopt, time_limit);
  if (!reply) return fail(reply.error());
  return apprentice_run_reply(*reply);
}

// Takes a finished reply, so the verdict on status and body is separate from the exchange. Both
// failures use fixed words: the status and the parser's own message are not passed on.
Result<json> apprentice_run_reply(const Reply& reply) {
  if (reply.status != 200) return fail(std::string("Procedure controls unavailable"));
  auto parsed = parse_body(reply.body);
  if (!parsed) return fail(std::string("Invalid procedure status"));
  return std::move(*parsed);
}

}  // namespace host_daemon
