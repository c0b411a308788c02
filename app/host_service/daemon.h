#pragma once
// The application's side of the host service: one HTTP/1.0 exchange per connection over the
// service's Unix socket, the typed calls built on it, and the rules that turn its replies into
// results or owner-facing messages.
//
// The namespace is host_daemon rather than daemon: glibc's <unistd.h> declares a global function
// daemon(), and a namespace of the same name cannot live beside it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/foundation/company_enrollment.h"
#include "app/foundation/host_config.h"
#include "common/result.h"
#include "common/seam.h"

namespace host_daemon {

// ---- Socket and presence -------------------------------------------------------------------

// ~/.quorl/host_daemon.sock from HOME, or the relative ".quorl/host_daemon.sock" without HOME.
// Recomputed on every call; touches no file.
std::filesystem::path socket_path();
// Something exists at the socket path (links followed, any file type). Never fails.
bool socket_present();
// The socket is present or the LaunchAgent file exists (daemon_launch_agent_path: without HOME
// there is none). Never fails.
bool service_installed();

// ---- The exchange --------------------------------------------------------------------------

struct Reply {
  std::uint16_t status = 0;  // 0 when the status line cannot be read
  std::string body;          // as sent: neither de-chunked nor trimmed
};

// How long an exchange may take when the caller names no limit of its own: a local service that
// accepts and never answers must not hold a command, a lock or the start-up for good. Tests shorten
// it through ScopedDefaultTimeLimit.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{std::chrono::seconds(5)};
class ScopedDefaultTimeLimit : seam::Scoped<std::chrono::milliseconds> {
 public:
  explicit ScopedDefaultTimeLimit(std::chrono::milliseconds limit);
};
// For the requests that change VMs, environments or the golden image: the service does that work
// before it answers.
inline constexpr std::chrono::milliseconds kWorkTimeLimit{std::chrono::seconds(30)};
// How long a command whose peer is the host service alone may take in all, from its start, however
// many exchanges it makes: each exchange also keeps its own limit inside it (http::ScopedDeadline).
inline constexpr std::chrono::milliseconds kCommandLimit{std::chrono::seconds(30)};

// One request on a fresh connection; any status is a success. The call ends at the caller's time
// limit, or at `default_time_limit` without one; on expiry the connection is closed and the call
// fails. A reply over http::kDefaultBodyLimit fails too. Refuses, before connecting, a method or
// path holding a space or control character, and a socket that another user could have put in
// place.
Result<Reply> request(std::string_view method, std::string_view path,
                      std::optional<std::string_view> body = std::nullopt,
                      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Why an exchange failed: its message, and whether the caller's time limit ended it (a slow
// service and a broken one call for different reactions).
struct ExchangeFailure {
  std::string message;
  bool timed_out = false;
};
// `request` with the expiry of the time limit told apart from every other failure.
std::expected<Reply, ExchangeFailure> exchange(std::string_view method, std::string_view path,
                                               std::optional<std::string_view> body = std::nullopt,
                                               std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// GET /healthz answered 200 (within `time_limit`, when given). Never fails.
bool reachable(std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Reads the status and body out of the raw reply bytes (lossy UTF-8; status from the first line).
Reply parse_reply(std::string_view raw);

// ---- Names that go into a request path -----------------------------------------------------

// VM names and environment ids become one path segment: 1 to 128 ASCII letters, digits, ".", "_"
// or "-", beginning with a letter or digit (so "." and ".." never pass).
bool is_path_name(std::string_view name);

// ---- VM rows -------------------------------------------------------------------------------

inline constexpr std::string_view kDefaultRole = "agent";
inline std::string default_role() { return std::string(kDefaultRole); }

// One row of GET /vms. The last four fields are never read from the host service; the merge of
// the coordinator's host-agents report fills them in.
struct Vm {
  std::string name;
  std::optional<std::string> vm_state;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_display_name;
  std::optional<std::string> guest_profile;
  std::optional<std::string> vnc_url;
  std::optional<std::string> error;
  std::optional<std::string> activity;
  bool managed = true;
  std::optional<std::string> owner_host_id;
  std::string role = default_role();
  std::optional<bool> orphaned;
  std::optional<std::string> verdict;
  std::optional<bool> assigned_to_you;
  // Who the VM's Agent is assigned to, in the JSON form its owner (the agent roster) writes.
  std::optional<nlohmann::ordered_json> assigned_people;

  // From an object (by key) or an array (by position); the message names what was expected.
  static Result<Vm> from_json(const nlohmann::json& value);
  // Fifteen keys in field order, null for absent values.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Vm&) const = default;
};

// The "vms" array of a GET /vms reply; rows that do not read are dropped, order is kept.
std::vector<Vm> vms_from_reply(const nlohmann::json& reply);

// ---- Typed calls ---------------------------------------------------------------------------

std::optional<std::string> auth_state();  // GET /healthz
// GET /enrollment's 200 body as JSON; none without a socket file (no connection is tried) and on
// every failure.
std::optional<nlohmann::json> enrollment_value(std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
// The same read as a company enrollment record; none on every failure.
std::optional<company_enrollment::CompanyEnrollment> enrollment(
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
// Why read_enrollment could not tell: its message, and whether the service answered at all (a
// service that is not there or holds its answer, against one that answered an error or a record of
// no usable shape: starting it again helps only the first).
struct EnrollmentReadFailure {
  std::string message;
  bool answered = false;
};
// The same read for a decision that must not take a failure for "no company": none only when the
// service says it keeps no company enrollment (404); a failure when it could not be asked or its
// answer does not read as a record.
std::expected<std::optional<company_enrollment::CompanyEnrollment>, EnrollmentReadFailure> read_enrollment(
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
Status clear_enrollment();                                                                        // POST /unenrollment
Result<nlohmann::json> info(std::optional<std::chrono::milliseconds> time_limit = std::nullopt);  // GET /info
Result<std::vector<Vm>> vms(std::optional<std::chrono::milliseconds> time_limit = std::nullopt);  // GET /vms
Status adopt(std::string_view name);                             // POST /vms/{name}/adopt
Status rebind_vnc(std::string_view name);                        // POST /vms/{name}/rebind-vnc
Result<nlohmann::ordered_json> golden_status();                  // GET /golden/status, in its order
Result<nlohmann::json> environments();                           // GET /environments
Result<nlohmann::json> remove_environment(std::string_view id);  // POST /environments/{id}/remove
Result<nlohmann::json> register_environment(std::string_view id, const nlohmann::json& registration);
// false: GET /desktop/permissions; true: POST /desktop/permissions/request.
Result<nlohmann::json> desktop_permissions(bool request_access,
                                           std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
// A typed call's failure with the status the service answered: 0 when no reply came.
struct CallFailure {
  std::string message;
  std::uint16_t status = 0;
};
// desktop_permissions with the status of its failure: a service older than this app answers 404.
std::expected<nlohmann::json, CallFailure> desktop_permissions_reply(
    bool request_access, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
Status apprentice_narration(std::string_view lesson, std::string_view action, std::string_view text,
                            std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
Status report_cell_status(const nlohmann::json& status);

// Saves changed controls with the host service: reads its controls first (to learn whether it
// takes apprentice settings), then POST /controls with the new and the expected controls.
// Answers the controls the host service stored, without the company overlay.
Result<host_config::HostControls> update_controls(const host_config::HostControls& next,
                                                  const host_config::HostControls& expected);

// Command host_platform_status: the platform report as a JSON object, or null when the service
// has none.
Result<nlohmann::json> host_platform_status();

// ---- Reply rules ---------------------------------------------------------------------------

// Parses a host-service reply body as one JSON document; the message is the reader's own.
Result<nlohmann::json> parse_body(std::string_view body);
// The same, keeping the members in the order of the body.
Result<nlohmann::ordered_json> parse_ordered_body(std::string_view body);

// GET /platform: an object, none on 404, or a message.
Result<std::optional<nlohmann::json>> platform_reply(std::uint16_t status, std::string_view body);

// The message for a refused POST /controls.
std::string refused_controls_message(std::uint16_t status, std::string_view body);

// The answer to a request for a new company-enrollment decision (POST /enrollment/again).
struct EnrollmentAgain {
  bool supported = false;
  std::optional<company_enrollment::CompanyEnrollment> enrollment;
  nlohmann::ordered_json to_json() const;  // {"supported", "enrollment"}
  bool operator==(const EnrollmentAgain&) const = default;
};
Result<EnrollmentAgain> enrollment_again_reply(std::uint16_t status, std::string_view body);

// Why a Linux-environment replacement failed. Its display form is the message alone.
struct ReplaceError {
  enum class Kind { Busy, Unavailable, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};
std::expected<nlohmann::json, ReplaceError> classify_replace_response(std::uint16_t status, std::string_view body);

// GET /apprentice/run.
Result<nlohmann::json> apprentice_run_status(std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
// The reply rules of GET /apprentice/run: the body of a 200 as JSON.
Result<nlohmann::json> apprentice_run_reply(const Reply& reply);

// Removes the read-only company keys (and, unless kept, the apprentice keys) from the new and the
// expected controls objects, nests the expected one under "expectedControls" and writes the new
// one compactly with its keys in byte order.
Result<std::string> controls_save_payload_json(const nlohmann::json& new_controls,
                                               const nlohmann::json& expected_controls, bool keep_apprentice);
// The body of POST /controls.
Result<std::string> controls_save_payload(const host_config::HostControls& new_controls,
                                          const host_config::HostControls& expected_controls, bool keep_apprentice);

}  // namespace host_daemon
