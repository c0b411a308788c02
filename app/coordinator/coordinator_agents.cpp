// Where an Agent runs: the placement query and change, waking the workspace's Customer Cell and
// hiring an Agent.
#include <fmt/format.h>

#include <chrono>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace coordinator {
namespace {

using internal::Call;
using internal::send;

using json_fields::Field;

// Absent values are written as null.
constexpr auto kPhysicalRecord = json_fields::record(
    Field{"name", &AgentPhysical::name}, Field{"desired_placement_kind", &AgentPhysical::desired_placement_kind},
    Field{"desired_guest_profile", &AgentPhysical::desired_guest_profile},
    Field{"desired_host_id", &AgentPhysical::desired_host_id},
    Field{"placement_state", &AgentPhysical::placement_state},
    Field{"placement_error", &AgentPhysical::placement_error});

// A change whose reply is a JSON value; every failure is a refusal.
std::expected<nlohmann::json, CoordinatorRefusal> change(const Call& call, std::string_view what) {
  // Runs one request through send and sorts the outcome. A refusal with status 0 means the
  // coordinator gave no usable HTTP verdict: either no reply came, or a success reply's body could
  // not be decoded. A nonzero status is the coordinator's own refusal.
  auto reply = send(call);
  if (!reply) return std::unexpected(CoordinatorRefusal{0, fmt::format("{}: {}", what, reply.error()), {}});
  if (!internal::is_success(reply->status)) return std::unexpected(CoordinatorRefusal::from_response(*reply, what));
  // The change was applied: an empty success reply (a 204) is no failure.
  if (internal::is_empty_body(reply->body)) return nlohmann::json();
  // By now the status was a success, so a failure here concerns the reply's text and says nothing
  // about whether the change took effect.
  auto body = decode_body(reply->body);
  if (!body) return std::unexpected(CoordinatorRefusal{0, std::move(body.error()), {}});
  return std::move(*body);
}

// Also the least time that must remain under a caller's deadline for another poll to be worth
// sleeping for.
constexpr std::chrono::seconds kWakePoll{2};
constexpr std::string_view kWakeFailed = "your workspace could not be woken; try again in a minute";
constexpr std::string_view kStillWaking = "your workspace is still waking up; try again in a minute";

// The two outcomes that are not failures. A failed wake travels as the error of the Result around
// this.
enum class Wake { ready, waking };

// Judges the reply to the wake request and the replies to the status polls alike, which is why
// both 200 and 202 are accepted. A 401 gets its own text because signing in again, not waiting, is
// the remedy.
Result<Wake> judge_wake(const http::Response& reply) {
  if (reply.status == 401) return fail(std::string(kSessionExpired));
  if (reply.status != 200 && reply.status != 202) {
    return fail(fmt::format("your workspace could not be woken yet ({})", reply.status));
  }
  // An accepted wake without a body has not said it is ready.
  if (internal::is_empty_body(reply.body)) return Wake::waking;
  auto body = decode_body(reply.body);
  if (!body) return fail(std::move(body.error()));
  // A missing state compares unequal to the names below and so counts as still waking, as does a
  // state not listed here. The 90 second limit in wake_customer_cell ends such a wait.
  const auto state = json_text::string_member(*body, "state");
  if (state == "ready") return Wake::ready;
  if (state == "failed" || state == "lifecycle_error") return fail(std::string(kWakeFailed));
  return Wake::waking;
}

// The flag tells a blank or absent value from a usable one. The result is a copy because the
// trimmed view points into the caller's value.
std::string trimmed_nonblank(const std::optional<std::string>& value, bool& found) {
  found = false;
  if (!value) return {};
  const auto trimmed = text::trim(*value);
  found = !trimmed.empty();
  return std::string(trimmed);
}

}  // namespace

// ---- Placement ------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const AgentPhysical& p) { return json_fields::write(p, kPhysicalRecord); }

// Picks the first entry whose name matches, ignoring case, so "Ada" finds "ada". A reply of the
// wrong shape and a reply without the agent both give nullopt; the caller cannot tell them apart.
std::optional<AgentPhysical> agent_physical_from(const nlohmann::json& reply, std::string_view name) {
  if (!reply.is_object()) return std::nullopt;
  const auto agents = reply.find("agents");
  if (agents == reply.end() || !agents->is_array()) return std::nullopt;
  const std::string wanted = internal::lowercase(name);
  for (const auto& entry : *agents) {
    auto entry_name = json_text::string_member(entry, "name");
    if (!entry_name || internal::lowercase(*entry_name) != wanted) continue;
    // The record keeps the reply's spelling of the name, not the one asked for. The members that
    // are absent stay nullopt and are later written as null.
    return AgentPhysical{
        .name = std::move(*entry_name),
        .desired_placement_kind = json_text::string_member(entry, "desired_placement_kind"),
        .desired_guest_profile = json_text::string_member(entry, "desired_guest_profile"),
        .desired_host_id = json_text::string_member(entry, "desired_host_id"),
        .placement_state = json_text::string_member(entry, "placement_state"),
        .placement_error = json_text::string_member(entry, "placement_error"),
    };
  }
  return std::nullopt;
}

Result<std::optional<AgentPhysical>> agent_physical(const std::string& base, const std::string& session,
                                                    std::string_view name) {
  // Fails before anything is sent when the base does not parse as a URL. The name is form-encoded,
  // so a space or "&" in it stays inside the one value.
  auto url = internal::with_query(base + "/fleet/agent-physical", "names", name);
  if (!url) return fail(fmt::format("bad coordinator url: {}", url.error()));
  auto reply =
      internal::judge(send(Call{.url = *url, .bearer = session}),
                      {.transport = "agent status", .on_401 = kSessionExpired, .returned = "/fleet/agent-physical"});
  if (!reply) return fail(std::move(reply.error()));
  // An error means the question could not be answered; a success holding nullopt means the reply
  // had no matching agent.
  return agent_physical_from(*reply, name);
}

std::expected<nlohmann::json, CoordinatorRefusal> set_agent_placement(const std::string& base,
                                                                      const std::string& session,
                                                                      std::string_view agent,
                                                                      const nlohmann::json& body) {
  // The name is one path segment whatever it holds.
  return change(Call{.method = "PUT",
                     .url = fmt::format("{}/fleet/agents/{}/placement", base, internal::path_segment(agent)),
                     .bearer = session,
                     .json_body = body},
                "placement");
}

// ---- Wake and hire --------------------------------------------------------------------------

Status wake_customer_cell(const std::string& base, const std::string& session) {
  // Asks for the wake once, then polls its status until it is ready, has failed or has run out of
  // time. It blocks the calling thread between polls.
  auto& clock = clocks::current();
  const auto since_epoch = clock.now().time_since_epoch();
  // The key is taken from the wall clock, so a later wake request gets a different one. A clock
  // set before the epoch gives 0 rather than a negative number.
  const auto nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  auto reply = send(Call{.method = "POST",
                         .url = base + "/v1/cells/wake",
                         .bearer = session,
                         .json_body = nlohmann::json{{"idempotency_key", fmt::format("host-app-wake:{}", nanos)},
                                                     {"reason", "interactive"}}});
  if (!reply) return fail(fmt::format("wake: {}", reply.error()));
  // Counted from the first reply on the steady clock, so a change of the system time neither
  // shortens nor stretches the wait.
  const auto started = clock.steady_now();
  for (;;) {
    // The first round judges the reply to the POST itself, so a Cell that is already ready returns
    // without a sleep or a poll.
    auto wake = judge_wake(*reply);
    if (!wake) return fail(std::move(wake.error()));
    if (*wake == Wake::ready) return {};
    // Tested after the reply is judged: a ready that arrives at 95 seconds still succeeds, while a
    // waking at 95 seconds gives up.
    if (clock.steady_now() - started > std::chrono::seconds(90)) return fail(std::string(kStillWaking));
    // Under a deadline that ends before the next poll could be asked, waiting would be for nothing.
    if (const auto left = http::time_left(); left && *left <= kWakePoll)
      return fail(fmt::format("wake: {}", http::timed_out(*http::current_deadline())));
    clock.sleep_for(kWakePoll);
    reply = send(Call{.url = base + "/v1/cells/wake/status", .bearer = session});
    // A poll that gets no reply ends the wait; it is not retried.
    if (!reply) return fail(fmt::format("wake: {}", reply.error()));
  }
}

// The nested braces become JSON objects only because each inner list is a pair that starts with a
// string. Breaking that pattern would turn the object into an array.
nlohmann::json hire_body(std::string_view label, std::string_view agent_id, std::string_view host_id) {
  return nlohmann::json{
      {"display_name", label},
      {"display_name_conflict", "number"},
      {"id", agent_id},
      {"placement", {{"guest_profile", "host-native"}, {"host_id", host_id}, {"kind", "mac"}}},
      {"role_brief", kRoleBrief},
  };
}

std::expected<nlohmann::json, CoordinatorRefusal> hire_agent(const std::string& base, const std::string& session,
                                                             const nlohmann::json& body) {
  // Order matters: the route through the Cell's proxy is tried first, and the direct one only if
  // the Cell is not active.
  for (std::string_view route : {"/v1/cells/proxy/me/agents/hire", "/me/agents/hire"}) {
    auto hired =
        change(Call{.method = "POST", .url = base + std::string(route), .bearer = session, .json_body = body}, "hire");
    if (hired) return hired;
    const auto& refusal = hired.error();
    // Both the status and the code must match before the next route is tried. Any other refusal,
    // such as status 0 after a lost reply, is returned at once, because the first request may
    // already have hired the agent and a second could hire another.
    if (refusal.status == 409 && refusal.code == "customer_cell_not_active") continue;
    return hired;
  }
  // Reached only when both routes answered that the Cell is not active.
  return std::unexpected(CoordinatorRefusal{0, "hire: no route to your workspace", {}});
}

// A present "agent_id" decides alone: if it is blank, "agent" is not consulted. {"agent_id":" a1
// "} gives "a1", {"agent":{"name":"ada"}} gives "ada". The null that an empty success reply
// becomes is not an object and gives nullopt.
std::optional<std::string> hired_agent_id(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  bool found = false;
  std::string id;
  if (reply.contains("agent_id")) {
    id = trimmed_nonblank(json_text::string_member(reply, "agent_id"), found);
  } else if (auto agent = reply.find("agent"); agent != reply.end()) {
    id = trimmed_nonblank(json_text::string_member(*agent, "name"), found);
  }
  if (!found) return std::nullopt;
  return id;
}

}  // namespace coordinator
