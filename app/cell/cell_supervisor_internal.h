#pragma once
// What the supervisor's own files share and its tests reach: the strict member readers of its
// records, and one supervision loop that tests drive pass by pass.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/cell/cell_supervisor.h"
#include "common/fd.h"
#include "common/process.h"
#include "common/result.h"

namespace cell_supervisor::detail {

// Required members of a record, read with one wording: "missing field `{key}`" and the reader's
// type error with " for `{key}`". With `quote_values` off, type errors leave the value out.
struct Members {
  const nlohmann::json& object;
  bool quote_values = true;

  Status text(std::string_view key, std::string& out) const;
  Status flag(std::string_view key, bool& out) const;
  Status unsigned_number(std::string_view key, std::uint64_t max, std::string_view name, std::uint64_t& out) const;
  Status signed_number(std::string_view key, std::int64_t& out) const;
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
