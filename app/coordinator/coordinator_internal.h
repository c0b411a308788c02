#pragma once
// What the coordinator client's files share and its tests reach: one way to send a request and to
// judge the common reply classes, the encodings of values placed in a URL, the readers of each
// reply, and the steps the Agent commands are made of.
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_signin.h"
#include "common/http.h"
#include "common/result.h"

namespace coordinator::internal {

struct Call {
  std::string method = "GET";
  std::string url;
  // Sent as "Authorization: Bearer {}".
  std::optional<std::string_view> bearer;
  http::Headers headers;
  // Written compact with sorted keys, as "Content-Type: application/json".
  std::optional<nlohmann::json> json_body;
  // The same, members in their own order (a proof as the local Cell wrote it).
  std::optional<nlohmann::ordered_json> ordered_body;
  // No body, announced as "Content-Length: 0".
  bool empty_body = false;
  // Zero: http::default_time_limit(). A deadline in force (http::ScopedDeadline) may end it sooner.
  std::chrono::milliseconds time_limit{0};
  std::chrono::milliseconds connect_limit{0};  // zero: libcurl's own
  bool follow_redirects = false;
  std::function<bool()> cancelled;  // true stops the call
  // Takes the body as it arrives instead of the reply, and bounds it.
  http::BodySink on_body;
  // Statuses the caller acts on for good (a session taken for refused): confirmed on a new
  // connection when they come on a kept one (http::Request).
  std::vector<int> confirm_on_new_connection;
  // A new connection from the start, for the calls whose every answer is acted on for good (a
  // registration erased, a removal started): no answer of theirs may be a stray on a kept one.
  bool new_connection = false;
};

Result<http::Response> send(const Call& call);
// `send` with the kind of a transport failure.
std::expected<http::Response, http::CallFailure> send_call(const Call& call);

bool is_success(int status);
// Nothing but white space: what a 204, or a 200 without content, carries.
bool is_empty_body(std::string_view body);

// How a typed call words its failures.
struct Texts {
  std::string_view transport;              // "{transport}: {error}"
  std::optional<std::string_view> on_401;  // the fixed text of a 401, when the call has one
  std::optional<std::string_view> on_404;  // likewise for 404
  std::string returned;                    // "{returned} returned {status_text}"
  bool empty_is_null = false;              // an empty 2xx answers null instead of failing
};
// The 2xx body as text, or the call's failure text.
Result<std::string> judge_body(const Result<http::Response>& reply, const Texts& texts);
// The 2xx body as JSON (null for an empty one when the texts say so), or the call's failure text.
Result<nlohmann::json> judge(const Result<http::Response>& reply, const Texts& texts);

// "{base}/{first}/{host_id}{rest}" for a host id of the coordinator's form; another id fails with
// "{what}: invalid host id" before anything is sent.
Result<std::string> host_url(const std::string& base, std::string_view first, std::string_view host_id,
                             std::string_view rest, std::string_view what);

// Form encoding of a query value: letters, digits and "*-._" stay, a space becomes "+", every other
// byte is %XX.
std::string form_encode(std::string_view value);
// One path segment: letters, digits, "-", "_" and "~" stay, every other byte is %XX (also ".", so
// that "." and ".." cannot climb).
std::string path_segment(std::string_view value);
// `url` (which must parse as a URL, else the parser's text) followed by "?{key}={form_encode(value)}".
Result<std::string> with_query(const std::string& url, std::string_view key, std::string_view value);

// Full Unicode lower-casing (language-neutral).
std::string lowercase(std::string_view text);
// ASCII letters and digits only, whatever the locale.
inline bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Equal once A-Z are lower-cased; every other byte as it is.
bool ascii_equal(std::string_view a, std::string_view b);

}  // namespace coordinator::internal

namespace coordinator {

// ---- Readers and steps -------------------------------------------------------------------

// The keychain account of the session stored for `base`: "coordinator-session:{base}".
std::string session_account(std::string_view base);

// "error decoding response body: {why}", with the secrets withheld from why (secrets::peer_error):
// a typed reader's fault quotes the reply's values, and the peer may have filled them with ours.
std::string decoding_error(std::string_view why);
// A 2xx body read as JSON. The failure is decoding_error's (never quoting the body, which is the
// peer's).
Result<nlohmann::json> decode_body(std::string_view body);

// The coordinator's refusal text in a parsed reply body: `detail` when a string, else the string
// `message` of a `detail` object; trimmed, at most 300 characters, the stored secrets withheld
// (secrets::peer_refusal); none when empty.
std::optional<std::string> refusal_message(const nlohmann::json& body);

// A host id of the coordinator's form: longer than the five-character host-id prefix, beginning
// with it, and only ASCII letters, digits, "-" and "_". Only such ids go into a request path.
bool is_host_id(std::string_view host_id);

// The host id is of that form and the key is the id, a "." and at least one more character.
bool well_formed_host_credentials(std::string_view host_id, std::string_view host_key);

// The entries of a /me/hosts reply; entries without a string host_id are skipped, a missing or
// non-array `hosts` is an empty list.
std::vector<MyHost> my_hosts_from(const nlohmann::json& reply);

Result<std::vector<std::string>> my_host_ids(const std::string& base, const std::string& session);

// Strict: required members, right types, no repeated key; failures read as decoding failures.
Result<CellHostingEligibility> cell_hosting_eligibility_from(std::string_view body);

// What one probe of the stored host key found out.
enum class HostKeyProbe { accepted, rejected, inconclusive };

HostKeyProbe classify_host_key_probe(int status, std::string_view body);

// One probe: GET /fleet/hosts/{host}/livekit-desired with the key in `x-host-key`, 15 s, on a new
// connection.
HostKeyProbe check_host_key(const std::string& base, const std::string& host_id, const std::string& host_key);

// Three booleans; a missing one reads as false, other keys are ignored.
Result<AuthProviders> auth_providers_from(std::string_view body);

// Reads the body only when the status is exactly 200. Never fails.
WorkspacePrivateNetwork workspace_private_network_from(int status, const nlohmann::json& body);

UninstallReply classify_uninstall_reply(int status, std::string_view text);

// ---- Agent placement -------------------------------------------------------------------------

struct AgentPhysical {
  std::string name;
  std::optional<std::string> desired_placement_kind;
  std::optional<std::string> desired_guest_profile;
  std::optional<std::string> desired_host_id;
  std::optional<std::string> placement_state;
  std::optional<std::string> placement_error;
  bool operator==(const AgentPhysical&) const = default;
};
// Members in declaration order, absent ones as null.
nlohmann::ordered_json to_json(const AgentPhysical& physical);
// The first entry of `agents` whose name equals `name` after full Unicode lower-casing of both.
std::optional<AgentPhysical> agent_physical_from(const nlohmann::json& reply, std::string_view name);
// GET /fleet/agent-physical?names={name}: the Agent's placement, or none when not listed.
Result<std::optional<AgentPhysical>> agent_physical(const std::string& base, const std::string& session,
                                                    std::string_view name);

// PUT /fleet/agents/{agent}/placement with `body`. The reply, or null for an empty 2xx; every
// failure is a refusal (status 0: no answer, or a success reply that could not be read).
std::expected<nlohmann::json, CoordinatorRefusal> set_agent_placement(const std::string& base,
                                                                      const std::string& session,
                                                                      std::string_view agent,
                                                                      const nlohmann::json& body);

// ---- Workspace wake and Agent hire -----------------------------------------------------------

// Asks the workspace's Customer Cell to wake and waits (2 s between status polls, at most 90 s
// after the first reply) until it is ready.
Status wake_customer_cell(const std::string& base, const std::string& session);

inline constexpr std::string_view kRoleBrief =
    "You work directly on your owner's own computer, the one this Agent runs on. Use its screen, apps, "
    "files, and tools to help with whatever the owner asks, keep their work organised, and check with "
    "them before doing anything that is hard to undo.";
// The hire request for an Agent of this Mac, placed here natively.
nlohmann::json hire_body(std::string_view label, std::string_view agent_id, std::string_view host_id);
// Hires through the workspace's cell, or directly when the cell is not active. The reply, or null
// for an empty 2xx.
std::expected<nlohmann::json, CoordinatorRefusal> hire_agent(const std::string& base, const std::string& session,
                                                             const nlohmann::json& body);
// The new Agent's id: a non-blank `agent_id`, else a non-blank `agent.name`; trimmed.
std::optional<std::string> hired_agent_id(const nlohmann::json& reply);

}  // namespace coordinator

namespace coordinator_commands {

// The follow-ups sign-in starts, as start-up installed them.
SignInFollowUps sign_in_follow_ups();

}  // namespace coordinator_commands
