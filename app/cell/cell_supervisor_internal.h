#pragma once
// What the supervisor's own files share and its tests reach: the steps behind its records, secrets,
// LaunchAgent and client, the strict member readers of its records, and one supervision loop that
// tests drive pass by pass.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cell/cell_supervisor.h"
#include "app/signals/signals.h"
#include "common/fd.h"
#include "common/process.h"
#include "common/result.h"
#include "common/seam.h"

namespace cell_supervisor {

// ---- Steps of the records, secrets, process, LaunchAgent and client -------------------------

Result<std::filesystem::path> socket_path();  // <root>/supervisor.sock

Result<std::filesystem::path> status_path();  // <root>/supervisor-status.json

// The pretty JSON form of supervisor.json (keys in declaration order, no final line feed).
Result<std::string> config_to_json(const CellSupervisorConfig& config);

// The strict reader of that form: every key required, duplicates refused, unknown keys ignored.
Result<CellSupervisorConfig> config_from_json(std::string_view text);

Status validate_config(const CellSupervisorConfig& config);

bool safe_absolute(const std::filesystem::path& path);

Status ensure_private_directory(const std::filesystem::path& folder);

// Compact JSON, all seven keys in declaration order.
Result<std::string> secrets_to_json(const CellSupervisorSecrets& secrets);

// Messages name keys, never values.
Result<CellSupervisorSecrets> secrets_from_json(std::string_view text);

// "customer-cell:" + the Cell id.
std::string secret_account(std::string_view cell_id);

Status validate_secrets(const CellSupervisorSecrets& secrets);

Result<std::optional<std::string>> load_secret_value(std::string_view cell_id);

Status save_secret_value(std::string_view cell_id, std::string_view value);

Status forget_secret_value(std::string_view cell_id);

void restore_secret(std::string_view cell_id, const std::optional<std::string>& previous);

// Reads a socket body or the status file (trailing white space allowed).
Result<CellSupervisorStatus> status_from_json(std::string_view text);

CellSupervisorStatus initial_status(const CellSupervisorConfig& config);

// Best effort: a failure writes nothing and is not reported.
void write_status(const CellSupervisorStatus& status);

// Staged write with mode 0600 into a parent it creates as needed (LaunchAgent, restored files).
Status atomic_mode_write(const std::filesystem::path& target, std::string_view bytes);

enum class RuntimeChoice { Current, Previous };

// The supervision loop; returns only with an error.
Status run(const std::filesystem::path& config_path);

Result<std::filesystem::path> resolve_runtime(const CellSupervisorConfig& config, RuntimeChoice which);

bool probe_path(const CellSupervisorConfig& config, std::string_view path);

void supervisor_signal(std::string_view code, signals::Severity severity, const CellSupervisorStatus& status,
                       std::optional<std::string_view> reason);

std::uint64_t now();

inline constexpr std::string_view kServiceLabel = "ai.vantorhq.quorl-cell";

Result<std::filesystem::path> service_definition_path();

std::string xml_escape(std::string_view text);

// The definition text for the given executable, configuration path and HOME.
std::string service_definition(const std::filesystem::path& executable, const std::filesystem::path& config_path,
                               const std::filesystem::path& home);

// One run of /bin/launchctl: a failure is what launchctl said, or that it could not run.
Status launchctl(const std::vector<std::string>& args);

// Writes the definition and loads it through the host service's launchd steps: the old job's unload
// waited for, the load retried and waited for. A failure puts the previous definition back.
Status install_supervisor_service(const std::filesystem::path& config_path);

// Loads the definition as it is, retried and waited for like the install's.
Status start_existing_supervisor_service(const std::filesystem::path& definition_path);

// How long one request may take before it fails with the read message: kRequestLimit; tests
// shorten it.
class ScopedIpcTimeLimit : seam::Scoped<std::chrono::milliseconds> {
 public:
  explicit ScopedIpcTimeLimit(std::chrono::milliseconds limit);
};

Result<CellSupervisorStatus> ipc_request(std::string_view method, std::string_view path);

Result<CellSupervisorStatus> mode_and_wait(std::string_view mode_path);

// Polls the status until one passes `good`, for up to 75 s; nullopt when none did.
std::optional<CellSupervisorStatus> await_status(const std::function<bool(const CellSupervisorStatus&)>& good);

}  // namespace cell_supervisor

namespace cell_supervisor::detail {

// Required members of a record, read with one wording: "missing field `{key}`" and the reader's
// type error with " for `{key}`". With `quote_values` off, type errors leave the value out.
struct Members {
  const nlohmann::json& object;
  bool quote_values = true;

  Status text(std::string_view key, std::string& out) const;
  const nlohmann::json* find(std::string_view key) const;
  std::string type_error(const nlohmann::json& value, std::string_view key, std::string_view expected) const;
};

// Paths compared by their components: repeated and trailing separators do not count.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The rule every Cell id follows (also in the keychain account it names).
bool valid_cell_id(std::string_view id);

// The control protocol's answer to one raw request: the route it names, or nothing (400).
struct Route {
  std::string method;
  std::string path;
};
std::optional<Route> parse_request(std::string_view raw);

// The bytes of one reply on the control socket.
std::string render_response(int code, const CellSupervisorStatus& status);

Result<fd::Owned> bind_socket(const std::filesystem::path& path);

// `resolve_runtime` under a Cell root already known: the loop keeps the root it started with.
Result<std::filesystem::path> resolve_runtime_in(const std::filesystem::path& root, const CellSupervisorConfig& config,
                                                 RuntimeChoice which);

// The supervision loop's state, driven one pass at a time.
class Supervisor {
 public:
  static Result<Supervisor> start(const std::filesystem::path& config_path);
  Supervisor(Supervisor&&) = default;
  Supervisor& operator=(Supervisor&&) = default;
  ~Supervisor();  // kills a running child: a supervisor that ends leaves no Cell behind

  // One pass without its closing pause; an error ends the supervisor.
  Status pass();
  const CellSupervisorStatus& status() const { return status_; }
  const CellSupervisorConfig& config() const { return config_; }
  std::optional<pid_t> child_pid() const;

 private:
  Supervisor() = default;
  void start_attempt();
  void start_error(const std::string& message, std::string_view reason);
  void gate();
  void handle_exit(const process::Exit& how);
  void health_check();
  Status serve_one();
  void serve(int connection);
  void stop_child();
  void restart_now();
  int mode_change(std::string_view mode);
  void touch_and_write();

  std::filesystem::path config_path_, root_;
  CellSupervisorConfig config_;
  CellSupervisorSecrets secrets_;
  std::optional<process::Child> child_;
  CellSupervisorStatus status_;
  std::chrono::steady_clock::time_point next_start_, next_health_;
  std::uint32_t health_misses_ = 0;
  fd::Owned listener_;
};

}  // namespace cell_supervisor::detail
