// This Mac's host agent, the relays to the host service's preparation, and registration repair.
#include "app/coordinator/coordinator_host_agent.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_commands.h"
#include "app/coordinator/coordinator_enrollment.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/host_config.h"
#include "common/http.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace coordinator {
namespace {

using internal::ascii_alnum;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns a view into the caller's text, so that text must outlive the result. Input made up of
// dashes alone comes back empty.
std::string_view trim_dashes(std::string_view id) {
  while (id.starts_with('-')) id.remove_prefix(1);
  while (id.ends_with('-')) id.remove_suffix(1);
  return id;
}

// The comparison with true matters: testing only whether a value is present would accept a stored
// false.
bool is_true(const nlohmann::json& object, std::string_view key) { return json_text::bool_member(object, key) == true; }

}  // namespace

// Missing or blank members keep their defaults, so the label falls back to the host id and is not
// left blank by a label of spaces. Readiness stays at its default unless a matching profile is
// found.
HostAgentHost parse_host_agent_host(const std::string& host_id, const nlohmann::json& record) {
  HostAgentHost host{.host_id = host_id, .label = host_id};
  if (auto label = json_text::string_member(record, "label")) {
    if (const auto trimmed = text::trim(*label); !trimmed.empty()) host.label = std::string(trimmed);
  }
  if (auto agent = json_text::string_member(record, "host_native_agent")) {
    if (const auto trimmed = text::trim(*agent); !trimmed.empty()) host.host_native_agent = std::string(trimmed);
  }
  // Looked up member by member: a `capabilities` of another shape reads as not ready.
  const nlohmann::json* profiles = nullptr;
  if (const auto capabilities = record.is_object() ? record.find("capabilities") : record.end();
      capabilities != record.end() && capabilities->is_object()) {
    if (const auto found = capabilities->find("guest_profiles"); found != capabilities->end()) profiles = &*found;
  }
  if (profiles != nullptr && profiles->is_array()) {
    for (const auto& profile : *profiles) {
      // One entry must meet all three conditions. A host-native profile that is installed but not
      // qualified does not make the host ready, whatever the other entries say.
      if (json_text::string_member(profile, "guest_profile") == "host-native" && is_true(profile, "installed") &&
          is_true(profile, "qualified")) {
        host.host_native_ready = true;
      }
    }
  }
  return host;
}

// Builds a lower-case id of letters, digits and single dashes that starts with a letter. "Studio
// Mac (2)" is walked to "studio-mac-2-" and trimmed to "studio-mac-2"; "2 Macs" loses its leading
// digit and becomes "macs".
std::string agent_id_for_computer(std::string_view label) {
  std::string walked;
  // Starting as if after a separator keeps leading punctuation from adding a dash.
  bool after_separator = true;
  for (char c : label) {
    if (ascii_alnum(c)) {
      walked += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      after_separator = false;
    } else {
      // Every byte of a character outside ASCII lands here; only the first adds a dash.
      if (!after_separator) walked += '-';
      after_separator = true;
    }
  }
  std::string_view id = trim_dashes(walked);
  // Without a letter the search ends at id.end(), the substring is empty and the fallback below
  // applies: "2024" gives "computer".
  const auto letter = std::find_if(id.begin(), id.end(), ascii_letter);
  id = trim_dashes(id.substr(static_cast<std::size_t>(letter - id.begin())));
  if (id.empty()) return "computer";
  // Cutting at 40 characters can leave a dash at the end, so the id is trimmed once more. It is
  // copied into a string because the view points into the local walked.
  return std::string(trim_dashes(id.substr(0, 40)));
}

}  // namespace coordinator

namespace coordinator_commands {
namespace {

using coordinator::CoordinatorRefusal;

using json_fields::Field;

// An Agent not known yet is written as null.
constexpr auto kEnsureRecord =
    json_fields::record(Field{"state", &HostAgentEnsure::state}, Field{"agent", &HostAgentEnsure::agent},
                        Field{"computer", &HostAgentEnsure::computer});
constexpr auto kParkRecord =
    json_fields::record(Field{"state", &HostAgentPark::state}, Field{"agent", &HostAgentPark::agent});

struct Context {
  std::string base;
  std::string session;
  coordinator::HostAgentHost host;
};

// The session, the host id and the coordinator's record of this host.
Result<Context> context() {
  // The order goes from sign-in to the local host id to the coordinator's record, since the record
  // query needs both earlier results. The first failure ends the step with its own message.
  auto login = coordinator::signed_in();
  if (!login) return fail(std::move(login.error()));
  Context c{.base = std::move(login->base), .session = std::move(login->token)};
  auto host_id = enrolled_host_id();
  if (!host_id) return fail(std::move(host_id.error()));
  auto record = coordinator::host_detail(c.base, c.session, *host_id);
  if (!record) return fail(std::move(record.error()));
  c.host = coordinator::parse_host_agent_host(*host_id, *record);
  return c;
}

// Only status 200 counts as success here; another 2xx status is reported as an error too. The
// deadline covers the single request to the host service.
Result<nlohmann::json> relay(std::string_view method, std::string_view path, std::optional<std::string_view> body) {
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  auto reply = host_daemon::request(method, path, body);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->status != 200) {
    return fail(fmt::format("daemon {} -> {}: {}", path, reply->status, coordinator::peer_words(reply->body)));
  }
  return host_daemon::parse_body(reply->body);
}

}  // namespace

nlohmann::ordered_json HostAgentEnsure::to_json() const { return json_fields::write(*this, kEnsureRecord); }

nlohmann::ordered_json HostAgentPark::to_json() const { return json_fields::write(*this, kParkRecord); }

// Works from the coordinator's current record on each call and keeps no progress of its own. An
// Agent already named in the record wins, then the host must be ready, then the remembered Agent
// is tried, and hiring comes last. The waiting states are successful answers, not errors, so the
// caller can call again later.
Result<HostAgentEnsure> ensure_host_agent(const std::optional<std::string>& remembered) {
  const http::ScopedDeadline whole_step(kEnsureHostAgentLimit);
  auto c = context();
  if (!c) return fail(std::move(c.error()));
  const auto& host = c->host;
  // Holds a reference to the host inside c, so it must not be used after this function returns.
  const auto answer = [&host](std::string state, std::optional<std::string> agent) {
    return HostAgentEnsure{std::move(state), std::move(agent), host.label};
  };
  if (host.host_native_agent) return answer("assigned", host.host_native_agent);
  if (!host.host_native_ready) return answer("waiting_for_host", std::nullopt);
  const std::string derived = coordinator::agent_id_for_computer(host.label);

  // A blank remembered name counts as none. The view points into remembered, which the caller
  // keeps alive during the call.
  const std::string_view wanted = remembered ? text::trim(*remembered) : std::string_view();
  if (!wanted.empty()) {
    auto physical = coordinator::agent_physical(c->base, c->session, wanted);
    if (!physical) return fail(std::move(physical.error()));
    if (const auto& p = *physical) {
      if (p->desired_placement_kind == "parked") {
        // A parked Agent whose placement has not settled is still pausing, so it is not placed
        // again until the pause is complete.
        if (p->placement_state != "settled") return answer("waiting_for_pause", p->name);
        const nlohmann::json here = {{"guest_profile", "host-native"}, {"host_id", host.host_id}, {"kind", "mac"}};
        auto placed = coordinator::set_agent_placement(c->base, c->session, wanted, here);
        if (placed) return answer("resumed", p->name);
        // The computer may have stopped being ready since its record was read, so this refusal
        // leads to waiting and not to an error.
        if (host_not_ready(placed.error())) return answer("waiting_for_host", std::nullopt);
        return fail(friendly_host_agent_error(placed.error(), host.label));
      }
      // Both the host and the profile must match. A remembered Agent that is wanted elsewhere is
      // left where it is, and the code goes on to hire a new one.
      if (p->desired_host_id == host.host_id && p->desired_guest_profile == "host-native") {
        return answer("assigned", p->name);
      }
    }
  }

  // Reached only when a hire is needed; the earlier answers return without waking anything.
  if (auto woken = coordinator::wake_customer_cell(c->base, c->session); !woken) return fail(std::move(woken.error()));
  // For a computer labelled "Studio Mac" the ids tried are studio-mac, then studio-mac-2 up to
  // studio-mac-5. The first accepted hire ends the loop.
  for (std::string_view suffix : {"", "-2", "-3", "-4", "-5"}) {
    const std::string id = derived + std::string(suffix);
    auto hired = coordinator::hire_agent(c->base, c->session, coordinator::hire_body(host.label, id, host.host_id));
    // The id in the coordinator's reply takes precedence over the requested one, which is used
    // only when the reply names none.
    if (hired) return answer("created", coordinator::hired_agent_id(*hired).value_or(id));
    const auto& refusal = hired.error();
    // The whole message is compared, including the id, because 409 is also used for an unready
    // computer or a reached plan limit. Trying another name would not help with those, so they
    // leave the loop.
    if (refusal.status == 409 && refusal.message == fmt::format("agent '{}' already exists", id)) continue;
    if (host_not_ready(refusal)) return answer("waiting_for_host", std::nullopt);
    return fail(friendly_host_agent_error(refusal, host.label));
  }
  return fail(fmt::format(
      "Every Agent name based on \u201c{}\u201d is already taken. Rename this computer in Vantor Host and try again.",
      host.label));
}

// Asks for this computer's Agent to be parked without waiting for it to settle. "parking"
// therefore means that the wish is recorded; until it settles, ensure_host_agent answers
// "waiting_for_pause" for that Agent when it is the remembered one.
Result<HostAgentPark> park_host_agent(const std::optional<std::string>& remembered) {
  const http::ScopedDeadline whole_step(kParkHostAgentLimit);
  auto c = context();
  if (!c) return fail(std::move(c.error()));
  const auto& host = c->host;
  // The Agent in the coordinator's record takes precedence over the remembered name, which may be
  // out of date.
  const std::optional<std::string> name = host.host_native_agent ? host.host_native_agent : remembered;
  if (!name || text::trim(*name).empty()) return HostAgentPark{"none", std::nullopt};
  auto physical = coordinator::agent_physical(c->base, c->session, *name);
  if (!physical) return fail(std::move(physical.error()));
  const auto& p = *physical;
  if (!p) return HostAgentPark{"none", std::nullopt};
  // Already parked, or on its way there: no second request is sent, so repeated calls give the
  // same answer.
  if (p->desired_placement_kind == "parked") return HostAgentPark{"parking", name};
  // Only an Agent meant to run natively on this host is parked; one that has been moved elsewhere
  // gives "none" and is not touched.
  if (p->desired_host_id == host.host_id && p->desired_guest_profile == "host-native") {
    auto parked = coordinator::set_agent_placement(c->base, c->session, *name, nlohmann::json{{"kind", "parked"}});
    if (!parked) return fail(friendly_host_agent_error(parked.error(), host.label));
    return HostAgentPark{"parking", name};
  }
  return HostAgentPark{"none", std::nullopt};
}

Result<nlohmann::json> host_agent_status() { return relay("GET", "/host-agent", std::nullopt); }

Result<nlohmann::json> prepare_host_agent() { return relay("POST", "/host-agent/prepare", "{}"); }

Result<host_daemon::EnrollmentAgain> company_enrollment_again() {
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  auto reply = host_daemon::request("POST", "/enrollment/again", "{}");
  if (!reply) return fail("Vantor Host\u2019s background service isn\u2019t running. Try again in a moment.");
  // The status goes along with the body, so the meaning of a status other than 200 is decided
  // there, unlike in relay.
  return host_daemon::enrollment_again_reply(reply->status, reply->body);
}

// Returns the path of a refused settings file that was set aside, or no path when the enrollment
// was cleared. Holding the lock from the first read to the clearing keeps an enrollment from
// storing a new registration in between, which would then be wiped.
Result<std::optional<std::filesystem::path>> forget_enrollment() {
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  // What the checks below saw must still hold when the settings are cleared.
  const auto lock = enrollment_lock();
  // A settings file that is there but refused may hold a live registration: it is never taken for
  // none, nor rewritten, but kept aside whole, where support can still read it.
  const auto stored = host_config::read_host_id();
  if (!stored) return host_config::set_aside_refused_settings();
  const bool registered = stored->has_value();
  // The host service's state is asked first. The coordinator is consulted only when that does not
  // say "revoked" and a host id is stored; this check uses the base address without a session, so
  // the owner need not be signed in.
  bool revoked = host_daemon::auth_state() == "revoked";
  if (!revoked && registered) {
    revoked = coordinator::stored_host_registration_rejected(coordinator::base(), **stored, 1);
  }
  if (registered && !revoked) {
    return fail(
        "For safety, a live Host registration cannot be forgotten locally. Decommission this Mac from the owning "
        "account first.");
  }
  // Also reached when no host id is stored, so clearing runs even without a registration.
  if (auto cleared = host_config::clear_enrollment(); !cleared) return fail(std::move(cleared.error()));
  return std::nullopt;
}

}  // namespace coordinator_commands
