/*
 * Carries out single requests to the coordinator over HTTP and turns its refusals into sentences
 * for the owner. The commands share one path: a deadline is opened, signed_in yields the base
 * address and session, the stored host id is read where this computer is concerned, and then the
 * coordinator is called. Because the deadline is opened first, the sign-in lookup counts against
 * it too. decommission_status also changes local state, clearing the enrollment once the host is
 * gone. The refusal helpers serve the host agent steps as well, which use host_not_ready to tell
 * waiting from failing.
 */
#include "app/coordinator/coordinator_commands.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "app/coordinator/coordinator_enrollment.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/host_config.h"
#include "common/http.h"
#include "common/json.h"
#include "common/text.h"

namespace coordinator_commands {
namespace {

using coordinator::CoordinatorRefusal;

// The plain space is let through first because it belongs to U_SPACE_SEPARATOR, which is refused
// below. Other spaces, such as the no-break space U+00A0, look the same in a message and so are
// escaped.
bool prints(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: break;
  }
  // A combining mark would merge with its neighbour (or the quote) and hide.
  return !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The outcome of the sharing PUT: success, or a refusal.
std::optional<CoordinatorRefusal> put_sharing(const std::string& base, const std::string& session,
                                              const std::string& host_id, std::string_view scope) {
  // host_id enters the path exactly as given, so the caller must have checked its form, as
  // set_host_sharing does.
  auto reply = coordinator::internal::send({.method = "PUT",
                                            .url = fmt::format("{}/me/hosts/{}/sharing", base, host_id),
                                            .bearer = session,
                                            .json_body = nlohmann::json{{"scope", scope}}});
  // Status 0 stands for a failure without a usable HTTP answer; friendly_sharing_error has its own
  // sentence for it.
  if (!reply) return CoordinatorRefusal{0, fmt::format("sharing: {}", reply.error()), {}};
  if (!coordinator::internal::is_success(reply->status)) {
    return CoordinatorRefusal::from_response(*reply, "sharing");
  }
  // The body is not used: an empty success (a 204) means the change was applied.
  if (coordinator::internal::is_empty_body(reply->body)) return std::nullopt;
  // A body that is present must still decode, even though its content is then ignored.
  if (auto body = coordinator::decode_body(reply->body); !body)
    return CoordinatorRefusal{0, std::move(body.error()), {}};
  return std::nullopt;
}

}  // namespace

std::string quoted_literal(std::string_view raw) {
  const std::string text = text::utf8_lossy(raw);
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = text::decode_at(text, at);
    const char32_t c = decoded->code_point;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (prints(c)) {
          // Copies the character's own bytes from the text; length counts bytes, not characters.
          out.append(text, at, decoded->length);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    at += decoded->length;
  }
  out += '"';
  return out;
}

// ---- Sharing --------------------------------------------------------------------------------

std::string friendly_sharing_error(const CoordinatorRefusal& refusal) {
  // A bare code is no sentence for the owner.
  const bool only_code = refusal.code && refusal.message == *refusal.code;
  // The coordinator's own words are preferred when they form a real message. With status 403 and
  // both code and message "forbidden", only_code is true and the fixed 403 sentence below is used
  // instead.
  if (!only_code && !text::trim(refusal.message).empty() && refusal.status != 0) return refusal.message;
  switch (refusal.status) {
    case 0: return fmt::format("Could not reach Vantor: {}", refusal.message);
    case 401: return "Your sign-in expired. Sign in again, then try again.";
    case 403: return "Only the person who set up this computer can change this.";
    default: return fmt::format("Vantor couldn\u2019t change this ({}).", refusal.status);
  }
}

Status set_host_sharing(std::string_view scope) {
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  // Checked before sign-in or any request. The rejected value is shortened and then quoted, so
  // that long or invisible input stays readable in the message.
  if (scope != "workspace" && scope != "me")
    return fail(fmt::format("unknown sharing setting {}", quoted_literal(text::shortened(scope))));
  auto login = coordinator::signed_in("Sign in first.");
  if (!login) return fail(std::move(login.error()));
  // These names refer into login, which must therefore stay alive and unmoved until the request is
  // done.
  const auto& [base, session] = *login;
  const auto host_id = enrolled_host_id();
  if (!host_id) return fail(host_id.error());
  // The id goes into the path: only the coordinator's own form may.
  if (!coordinator::is_host_id(*host_id)) return fail("sharing: invalid host id");
  if (auto refusal = put_sharing(base, session, *host_id, scope)) return fail(friendly_sharing_error(*refusal));
  return {};
}

// ---- Decommission ---------------------------------------------------------------------------

Result<nlohmann::json> decommission_start(bool delete_vms) {
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;
  const auto host_id = enrolled_host_id();
  if (!host_id) return fail(host_id.error());
  auto sent = coordinator::decommission_host(base, session, *host_id, delete_vms);
  // The refusal's message is passed on as it is, without the rewording that sharing refusals get.
  // The local registration stays until decommission_status sees the end of the removal.
  if (!sent) return fail(std::move(sent.error().message));
  return std::move(*sent);
}

Result<std::string> decommission_status() {
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;
  // No registration left is done; a settings file that cannot be read says nothing of it.
  const auto stored = host_config::read_host_id();
  // Two layers are told apart here: the outer result fails when the settings cannot be read, while
  // the inner optional is empty when no host id is stored.
  if (!stored) return fail(stored.error());
  const auto& host_id = *stored;
  if (!host_id) return std::string("done");
  std::string state;
  // A record without a decommission_state reads as "none". A host the coordinator reports as gone
  // counts as "done", while other query failures are returned as errors, so that an outage is not
  // mistaken for a finished removal.
  if (auto detail = coordinator::try_host_detail(base, session, *host_id); detail) {
    state = json_text::string_member(*detail, "decommission_state").value_or("none");
  } else if (detail.error().kind == coordinator::QueryFailure::Kind::Gone) {
    state = "done";
  } else {
    return fail(std::move(detail.error().message));
  }
  // Clearing comes before the answer, so "done" is returned only once the local enrollment has
  // been cleared. A later call then finds no host id and answers "done" without asking about the
  // host.
  if (state == "done") {
    // A failed rewrite is retried by the next poll.
    if (auto cleared = host_config::clear_enrollment(); !cleared) return fail(std::move(cleared.error()));
  }
  return state;
}

// ---- Private network ------------------------------------------------------------------------

Result<coordinator::WorkspacePrivateNetwork> private_network_state() {
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;
  return coordinator::workspace_private_network(base, session);
}

// ---- Placement ------------------------------------------------------------------------------

Result<nlohmann::ordered_json> host_agent_physical(std::string_view name) {
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;
  auto physical = coordinator::agent_physical(base, session, name);
  if (!physical) return fail(std::move(physical.error()));
  // An Agent that is not listed is a successful answer, given as a default-constructed JSON value,
  // which is null.
  if (!*physical) return nlohmann::ordered_json();
  return coordinator::to_json(**physical);
}

// Status 409 also covers other conflicts, such as a taken Agent name, so the message text has to
// decide. These phrases must match the coordinator's wording, or a wait turns into a failure.
bool host_not_ready(const CoordinatorRefusal& refusal) {
  return refusal.status == 409 &&
         (contains(refusal.message, "not enabled as an Agent computer") || contains(refusal.message, "is offline"));
}

std::string friendly_host_agent_error(const CoordinatorRefusal& refusal, std::string_view label) {
  switch (refusal.status) {
    case 0: return fmt::format("Could not reach the fleet console: {}", refusal.message);
    case 402: return "Your plan has no room for another Agent. Add a seat in the fleet console, then try again.";
    case 403: return "Only a workspace owner or admin can create Agents. Sign in to Vantor Host with that account.";
    case 409:
      if (host_not_ready(refusal)) {
        return fmt::format("The fleet console has not seen \u201c{}\u201d report ready yet.", label);
      }
      if (contains(refusal.message, "agent_plan_limit_reached")) {
        return "Your plan's Agent limit is reached. Retire an Agent or upgrade in the fleet console, then try again.";
      }
      // A 409 that matches neither case leaves the switch and gets the general sentence with the
      // coordinator's own message.
      break;
    default: break;
  }
  return fmt::format("The fleet console refused ({}): {}", refusal.status, refusal.message);
}

}  // namespace coordinator_commands
