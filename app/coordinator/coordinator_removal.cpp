// Taking this Mac out of its workspace: the company computer's uninstall request, authenticated
// with the host key, and the owner's decommission request.
#include <fmt/format.h>

#include <chrono>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "common/json.h"
#include "common/text.h"

namespace coordinator {
namespace {

constexpr std::string_view kIncompleteRegistration =
    "This Mac's saved registration is incomplete, so it can't ask to be removed.";
// For a success whose state is none of the four known words.
constexpr std::string_view kNotUnderstood = "Vantor sent an answer this app doesn't understand";
// Also used for a 401 that isn't the coordinator's own verdict on the key, which is treated as if
// no answer had come.
constexpr std::string_view kNotReached = "Vantor couldn't be reached";
// Fallback for when the refusal brings no message of its own.
constexpr std::string_view kNotCompanyComputer =
    "This computer isn't a company computer. Remove it from Vantor Host while signed in.";
// Stands in for a refusal with no message, or with only "unknown host" or "Not Found", which would
// tell the owner nothing.
constexpr std::string_view kRequestNotTaken =
    "Vantor couldn't take a request to remove this computer. Try again later, or ask an Admin to remove it in "
    "Vantor Console.";

// Matches the form {"detail": {"code": "..."}}. A "detail" that is plain text has no code and
// gives false.
bool refusal_code_is(const nlohmann::json& body, std::string_view code) {
  if (!body.is_object()) return false;
  const auto detail = body.find("detail");
  return detail != body.end() && detail->is_object() && json_text::string_member(*detail, "code") == code;
}

}  // namespace

// One call serves both uses: without a reason it asks for the request's state, with one it files
// the request. Both kinds of reply go through classify_uninstall_reply.
UninstallReply uninstall_request_call(const std::string& base, const std::string& host_id, const std::string& host_key,
                                      const std::optional<std::string>& reason) {
  using namespace uninstall_reply;
  if (!well_formed_host_credentials(host_id, host_key)) return Refused{std::string(kIncompleteRegistration)};
  // Every answer of it may start a removal (an approval, a rejected key): none may be a stray on a
  // kept connection.
  internal::Call call{.url = fmt::format("{}/fleet/hosts/{}/uninstall-request", base, host_id),
                      .bearer = host_key,
                      .time_limit = kUninstallRequestLimit,
                      .new_connection = true};
  // What counts is whether a reason is present, not what it says: an empty string still files a
  // request.
  if (reason) {
    call.method = "POST";
    call.json_body = nlohmann::json{{"reason", *reason}};
  }
  auto reply = internal::send(call);
  // A transport failure is NoAnswer, never Refused: the coordinator may or may not have taken the
  // request.
  if (!reply) return NoAnswer{fmt::format("uninstall request: {}", reply.error())};
  return classify_uninstall_reply(reply->status, reply->body);
}

// The nullopt is what keeps this a mere question; any string here would file a request.
UninstallReply host_uninstall_status(const std::string& base, const std::string& host_id, const std::string& host_key) {
  return uninstall_request_call(base, host_id, host_key, std::nullopt);
}

UninstallReply request_host_uninstall(const std::string& base, const std::string& host_id, const std::string& host_key,
                                      const std::optional<std::string>& reason) {
  // Repairs the text first, since nlohmann's dump throws by default on bytes that aren't valid
  // UTF-8. An absent reason becomes "", so the call below still files a request.
  const std::string whole = text::utf8_lossy(reason.value_or(""));
  // Trimmed before it is cut, so surrounding blanks don't use up the limit: three spaces and 500
  // letters keep all 500 letters.
  return uninstall_request_call(base, host_id, host_key, text::truncate_chars(text::trim(whole), 500));
}

UninstallReply classify_uninstall_reply(int status, std::string_view text) {
  using namespace uninstall_reply;
  auto parsed = decode_body(text);
  // An unreadable body becomes null and isn't an error yet; the status then decides which answer
  // it is.
  const nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
  if (internal::is_success(status)) {
    auto state = json_text::string_member(body, "state");
    if (state == "none" || state == "pending" || state == "approved" || state == "declined") {
      auto decommission = json_text::string_member(body, "decommission_state");
      // An empty state means the same as none, so callers need to test only for presence.
      if (decommission && decommission->empty()) decommission.reset();
      return RequestState{std::move(*state), std::move(decommission)};
    }
    // An unfamiliar state, say "cancelled", is not passed on, so callers of RequestState see just
    // the four words tested above.
    return NoAnswer{std::string(kNotUnderstood)};
  }
  if (status == 401) {
    // Uses the same test as the host-key probe, so both places agree on when a key is rejected: a
    // 401 with the exact "detail" text.
    if (classify_host_key_probe(status, text) == HostKeyProbe::rejected) return KeyRejected{};
    return NoAnswer{std::string(kNotReached)};
  }
  // Must precede the next branch, which takes every other 409 as a plain refusal.
  if (status == 409 && refusal_code_is(body, "not_a_company_computer")) {
    return NotCompanyComputer{refusal_message(body).value_or(std::string(kNotCompanyComputer))};
  }
  if (status == 403 || status == 404 || status == 409 || status == 422) {
    auto message = refusal_message(body);
    if (!message || *message == "unknown host" || *message == "Not Found")
      return Refused{std::string(kRequestNotTaken)};
    return Refused{std::move(*message)};
  }
  // Other statuses, such as 500, are no decision on the request: "Vantor answered 500".
  return NoAnswer{fmt::format("Vantor answered {}", status)};
}

// Acts for the signed-in owner, so it carries the session and not the host key.
std::expected<nlohmann::json, DecommissionFailure> decommission_host(const std::string& base,
                                                                     const std::string& session,
                                                                     const std::string& host_id, bool delete_vms,
                                                                     std::chrono::milliseconds time_limit) {
  auto url = internal::host_url(base, "/me/hosts", host_id, "/decommission", "decommission");
  if (!url) return std::unexpected(DecommissionFailure{std::move(url.error())});
  const auto reply = internal::send(internal::Call{.method = "POST",
                                                   .url = *url,
                                                   .bearer = session,
                                                   .json_body = nlohmann::json{{"delete_vms", delete_vms}},
                                                   .time_limit = time_limit});
  auto judged = internal::judge(reply, {.transport = "decommission",
                                        .on_401 = kSessionExpired,
                                        .on_404 = kNotThisAccount,
                                        .returned = "decommission",
                                        // Nobody reads the reply: a 204 after the coordinator started is a success.
                                        .empty_is_null = true});
  // The 404 is passed on as a flag beside the message, because the judged error is only text.
  // `reply` has to outlive the judging for this.
  if (!judged) return std::unexpected(DecommissionFailure{std::move(judged.error()), reply && reply->status == 404});
  return std::move(*judged);
}

}  // namespace coordinator
