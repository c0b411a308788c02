// The supervisor process: one Customer Cell child behind a start gate, health checks over
// loopback, restarts with back-off, fallback to the previous runtime, and the control socket
// served between them, all on one thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_internal.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "common/peer_owner.h"
#include "common/text.h"
#include "common/thread.h"

namespace cell_supervisor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::Supervisor;

namespace {
// Holds the callable that run() moves onto a detached thread of its own; while the slot is empty,
// run() starts no such thread.
seam::Slot<std::function<void()>> voice_supervise;
}  // namespace

// Call this before run(): the slot is read once there, after Supervisor::start has succeeded, so a
// callable put in later is not picked up by a loop already going.
std::function<void()> install_voice_supervise(std::function<void()> supervise) {
  return voice_supervise.exchange(std::move(supervise));
}

namespace {

// gate() blocks the single loop thread for up to this long, so it is also how long a control
// request may wait while a Cell starts.
constexpr auto kStartGate = 60s;
constexpr auto kGatePoll = 250ms;
constexpr auto kHealthInterval = 10s;
constexpr auto kRetryDelay = 5s;
// serve_one() takes one connection per pass, so this pause limits the control socket to about five
// requests a second.
constexpr auto kPassPause = 200ms;
// Compared with consecutiveFailures in start_attempt(): from the third failure on, the previous
// runtime is preferred if it resolves.
constexpr std::uint32_t kRollbackAfter = 3;
// The child is told this number in its environment and handle_exit() compares the exit code with
// it, so both uses must keep the same value.
constexpr int kSupervisedRestartCode = 75;

constexpr std::string_view kRolledBackDetail = "The current runtime failed; the last qualified runtime is serving.";

// Deadlines and retry times use the steady clock, so a change of the wall clock neither skips nor
// prolongs a wait. Wall time serves the status timestamp alone, through now().
std::chrono::steady_clock::time_point steady() { return clocks::current().steady_now(); }

// Stops at the maximum instead of wrapping to 0, which would put the count back under
// kRollbackAfter and select the current runtime again.
void add_failure(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

// A migration target that takes neither sessions nor tunnels is probed at /healthz instead of
// /readyz, both in gate() and in health_check(). mode_change("target") yields exactly this
// combination.
bool dark_target(const CellSupervisorConfig& c) {
  return c.migrationMode == "target" && !c.acceptNewSessions && !c.acceptAgentTunnels;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Secrets travel in the environment and not in the argument list, which other local users can
// usually read from the process table. Changes to the config reach the Cell through a new child,
// which is why mode_change() ends in a restart.
std::vector<std::string> child_environment(const CellSupervisorConfig& c, const CellSupervisorSecrets& s,
                                           const std::string& home, const fs::path& runtime) {
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::vector<std::pair<std::string, std::string>> vars = {
      {"HOME", home},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"PYTHONPATH", (runtime / "app").string()},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"VANTOR_ROLE", "cell"},
      {"CELL_CUSTOMER_ID", std::to_string(c.customerId)},
      {"CELL_ID", c.cellId},
      {"CELL_GENERATION", std::to_string(c.generation)},
      {"CELL_RUNTIME_RELEASE", c.runtimeRelease},
      {"CELL_COORDINATOR_REVISION", c.coordinatorRevision},
      {"CELL_COORDINATOR_SCHEMA_VERSION", c.coordinatorSchemaVersion},
      {"CELL_SUPERVISOR_CONFIG_DIGEST", c.supervisorConfigDigest},
      {"CELL_DATA_HOME_DIR", c.dataHome.string()},
      {"VANTOR_HOST_VOICE_SETUP", "1"},
      {"CELL_DATA_HOME_KEY", s.dataHomeKey},
      {"CELL_IDENTITY_PRIVATE_KEY", s.identityPrivateKey},
      {"CELL_REQUIRE_IDENTITY_KEY", "true"},
      {"CELL_MIGRATION_PRIVATE_KEY", s.migrationPrivateKey},
      {"CELL_REQUIRE_MIGRATION_KEY", "true"},
      {"CELL_FEDERATION_PRIVATE_KEY", s.federationPrivateKey},
      {"CELL_MANAGEMENT_TOKEN", s.managementToken},
      {"CELL_GLOBAL_SIGNING_KEYS_JSON", c.globalSigningKeysJson},
      {"CELL_PUBLIC_URL", c.publicUrl},
      {"CELL_GLOBAL_URL", c.globalUrl},
      {"CELL_ACCEPT_NEW_SESSIONS", b(c.acceptNewSessions)},
      {"CELL_ACCEPT_AGENT_TUNNELS", b(c.acceptAgentTunnels)},
      {"CELL_MIGRATION_MODE", c.migrationMode},
      {"CELL_SUPERVISED_RESTART_EXIT_CODE", std::to_string(kSupervisedRestartCode)},
      {"COORD_SECRETS_KEY", s.coordinatorSecretsKey},
      {"COORDINATOR_HOST", c.bindHost},
      {"COORDINATOR_PORT", std::to_string(c.bindPort)},
  };
  // The relay address and its audience go together: with an empty address the audience is left out
  // even when it is set.
  if (!c.relayUrl.empty()) {
    vars.emplace_back("CELL_RELAY_URL", c.relayUrl);
    vars.emplace_back("CELL_RELAY_AUDIENCE", c.relayAudience);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

// Whole seconds since the epoch, rounded down: 1999 ms gives 1. A clock set before 1970 gives 0,
// since a negative count cast to unsigned would become a huge timestamp.
std::uint64_t now() {
  const auto since = clocks::current().now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The attributes are copied from status as it stands at the call, so a caller that wants the new
// count or state in the report must update status first.
void supervisor_signal(std::string_view code, signals::Severity severity, const CellSupervisorStatus& status,
                       std::optional<std::string_view> reason) {
  nlohmann::json attrs = {{"consecutive_failures", status.consecutiveFailures}, {"state", status.state}};
  if (reason) attrs["reason"] = std::string(*reason);
  signals::report_detailed(signals::Component::CellSupervisor, code, severity, std::nullopt, {}, attrs);
}

// Looks up the root on each call; the loop uses resolve_runtime_in with the root it stored at
// start.
Result<fs::path> resolve_runtime(const CellSupervisorConfig& config, RuntimeChoice which) {
  auto root = cell_root();
  if (!root) return fail(root.error());
  return detail::resolve_runtime_in(*root, config, which);
}

// Follows the chosen link to a real directory, requires that directory to lie below runtimes, then
// compares its manifest with the config. Both links are held to the same config values.
Result<fs::path> detail::resolve_runtime_in(const fs::path& root, const CellSupervisorConfig& config,
                                            RuntimeChoice which) {
  const fs::path runtimes = root / "runtimes";
  const fs::path link = runtimes / (which == RuntimeChoice::Current ? "current" : "previous");
  std::error_code ec;
  // canonical requires the target to exist, so a missing or dangling link fails here, before any
  // manifest is read.
  const fs::path resolved = fs::canonical(link, ec);
  if (ec) return fail(fmt::format("resolve {}: {}", link.string(), error_text(ec)));
  // The base is resolved too: if the root itself lies behind a symbolic link, comparing a resolved
  // path with an unresolved one would refuse a proper runtime.
  const fs::path base = fs::canonical(runtimes, ec);
  if (ec) return fail(fmt::format("resolve Customer Cell runtimes: {}", error_text(ec)));
  const auto refused = [&] {
    return fail(fmt::format("{} is not the qualified Customer Cell runtime", link.string()));
  };
  // With base /r/runtimes, a link to /r/other gives "../other" and is refused for its first
  // component; a link to the base itself gives "." and is refused too. The empty case must be
  // tested first, because begin() of an empty path cannot be dereferenced.
  const auto inside = resolved.lexically_relative(base);
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return refused();
  auto manifest_text =
      files::read_file(resolved / cell_runtime::kManifestFile, files::Links::Refuse, cell_runtime::kManifestLimit);
  if (!manifest_text) return refused();
  auto manifest = json_text::parse(*manifest_text);
  if (!manifest || !manifest->is_object()) return refused();
  const auto is = [&](const char* key, const std::string& wanted) {
    return json_text::string_member(*manifest, key) == wanted;
  };
  if (!is("role", "cell") || !is("release", config.runtimeRelease) ||
      !is("coordinator_revision", config.coordinatorRevision) ||
      !is("coordinator_schema_version", config.coordinatorSchemaVersion))
    return refused();
  // Returns the resolved directory, not the link, so a child started from it keeps its paths when
  // the link is later pointed elsewhere.
  return resolved;
}

// True when a listener owned by this user answers the path with status 200; all other outcomes,
// timeouts included, are false. The waits are short because the probe runs on the loop's one
// thread: 300 ms to connect, then 500 ms for each blocking send or receive.
bool probe_path(const CellSupervisorConfig& config, std::string_view path) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config.bindPort);
  // inet_pton accepts a dotted IPv4 address and nothing else, so a host name or an IPv6 address
  // makes each probe fail.
  if (::inet_pton(AF_INET, config.bindHost.c_str(), &addr.sin_addr) != 1) return false;
  fd::Owned sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return false;
  // The socket is non-blocking here so that poll can bound the connect; EINPROGRESS means it is
  // still under way, and other errors are final.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{sock.get(), POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, 300);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    // poll also reports a socket whose connect failed, so the outcome has to be read from
    // SO_ERROR.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) return false;
  }
  // Any local user may take the port while the Cell is down: a listener of another user is no
  // Cell of ours, however it answers.
  sockaddr_in local{};
  // The kernel chose the local port, so it is asked for here: the owner check identifies the
  // connection by both of its ends.
  socklen_t local_len = sizeof local;
  char local_ip[INET_ADDRSTRLEN] = {};
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::inet_ntop(AF_INET, &local.sin_addr, local_ip, sizeof local_ip) == nullptr)
    return false;
  const http::Connection connection{.local_ip = local_ip,
                                    .local_port = ntohs(local.sin_port),
                                    .peer_ip = config.bindHost,
                                    .peer_port = config.bindPort};
  if (!peer_owner::is_ours(connection)) return false;
  // Back to blocking mode, because the timeouts set below act on blocking calls; a non-blocking
  // recv would return EAGAIN before the Cell had time to answer.
  const int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags >= 0) ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  const timeval limit{0, 500'000};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n", path);
  // send may take part of the request, so the loop goes on from the unsent rest. MSG_NOSIGNAL
  // turns a closed peer into an error instead of a SIGPIPE that would end the supervisor.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // One read is enough because the verdict needs just the first 12 bytes; the rest of the reply is
  // dropped with the socket.
  char buffer[256];
  ssize_t got;
  do got = ::recv(sock.get(), buffer, sizeof buffer, 0);
  while (got < 0 && errno == EINTR);
  const std::string reply = text::utf8_lossy(std::string_view(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));
  // "HTTP/1.1" is 8 characters and " 200" is 4, hence the minimum of 12. "HTTP/1.1 200 OK" passes
  // and "HTTP/1.1 503 ..." does not; a failed or empty read leaves an empty reply and is false.
  return reply.size() >= 12 && (reply.starts_with("HTTP/1.1") || reply.starts_with("HTTP/1.0")) &&
         reply.substr(8).starts_with(" 200");
}

// ---- the loop ------------------------------------------------------------------------------------

namespace detail {

Supervisor::~Supervisor() = default;

// Prepares all that the loop needs but starts no child; the first pass() does that. The socket is
// bound last, so clients cannot connect before config, secrets and directories are in place.
Result<Supervisor> Supervisor::start(const fs::path& config_path) {
  Supervisor s;
  s.config_path_ = config_path;
  auto config = read_config(config_path);
  if (!config) return fail(config.error());
  s.config_ = std::move(*config);
  // This may write as well as read: read_secrets creates and stores a federation key if the record
  // has none.
  auto secrets = read_secrets(s.config_.cellId);
  if (!secrets) return fail(secrets.error());
  s.secrets_ = std::move(*secrets);
  auto root = cell_root();
  if (!root) return fail(root.error());
  s.root_ = *root;
  if (auto made = ensure_private_directory(*root); !made) return fail(made.error());
  if (auto made = ensure_private_directory(s.config_.dataHome); !made) return fail(made.error());
  auto socket = socket_path();
  if (!socket) return fail(socket.error());
  auto listener = bind_socket(*socket);
  if (!listener) return fail(listener.error());
  s.listener_ = std::move(*listener);
  s.status_ = initial_status(s.config_);
  // Both are due at once. The first pass therefore starts the Cell, and a passed gate then moves
  // the health check ten seconds on.
  s.next_start_ = s.next_health_ = steady();
  return s;
}

std::optional<pid_t> Supervisor::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

// Stamps the record and writes it whole. A failed write is not reported, so a full disk leaves a
// stale status file but does not stop supervision.
void Supervisor::touch_and_write() {
  status_.updatedAt = now();
  write_status(status_);
}

// Kills, then waits, so that the old process is reaped and gone before a successor is started on
// the same port. Does nothing without a child and leaves status_ to the caller.
void Supervisor::stop_child() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait();
  child_.reset();
}

// One turn of the loop: start if due, notice an exit, check health if due, serve one request. An
// error returned here ends run(), so it is kept for failures to inspect the child or to accept;
// trouble with the Cell itself goes into status_ and is retried.
Status Supervisor::pass() {
  // The start includes the gate, so this pass may last a minute. Control clients wait in the
  // listen backlog meanwhile.
  if (!child_ && steady() >= next_start_) start_attempt();
  if (child_) {
    auto ended = child_->try_wait();
    if (!ended) return fail("inspect Customer Cell: " + ended.error());
    // handle_exit() clears child_, which is why the health check below tests it again.
    if (*ended) handle_exit(**ended);
  }
  if (child_ && steady() >= next_health_) health_check();
  return serve_one();
}

// For launches that never produced a child. consecutiveFailures stays as it is; the next try comes
// after kRetryDelay.
void Supervisor::start_error(const std::string& message, std::string_view reason) {
  supervisor_signal("cell_supervisor.cell.error", signals::Severity::Error, status_, reason);
  status_.childPid.reset();
  status_.ready = false;
  status_.state = "error";
  status_.detail = message;
  touch_and_write();
  next_start_ = steady() + kRetryDelay;
}

// Both links are resolved anew at each attempt, so a runtime installed since the last one is
// picked up without restarting the supervisor.
void Supervisor::start_attempt() {
  auto current = resolve_runtime_in(root_, config_, RuntimeChoice::Current);
  auto previous = resolve_runtime_in(root_, config_, RuntimeChoice::Previous);
  const fs::path* runtime = nullptr;
  bool use_previous = false;
  // With both runtimes usable, 2 failures still choose current and 3 choose previous. With current
  // alone, it is used whatever the count; with previous alone, it is used even at 0. Passing the
  // gate does not clear the count, so a rolled-back Cell stays on the previous runtime across
  // ordinary restarts.
  if (current && !(previous && status_.consecutiveFailures >= kRollbackAfter)) {
    runtime = &*current;
  } else if (previous) {
    runtime = &*previous;
    use_previous = true;
  } else {
    start_error(fmt::format("no qualified Customer Cell runtime is available; current: {}; previous: {}",
                            current.error(), previous.error()),
                "no_qualified_runtime");
    return;
  }
  status_.usingPreviousRuntime = use_previous;
  // The status becomes JSON, which must be UTF-8, while a path may hold arbitrary bytes.
  status_.runtimePath = text::utf8_lossy(runtime->native());

  // The overloads taking an error code return false instead of throwing, so an unreadable
  // directory is reported as an incomplete runtime.
  std::error_code ec;
  const fs::path python = *runtime / "python" / "bin" / "python3";
  if (!fs::is_regular_file(python, ec) || !fs::is_directory(*runtime / "app" / "coordinator", ec)) {
    start_error("qualified Customer Cell runtime is incomplete", "spawn_failed");
    return;
  }
  const auto home = env::var("HOME");
  if (!home) {
    start_error("no $HOME for Customer Cell", "spawn_failed");
    return;
  }
  auto child = process::start({python.string(), "-m", "coordinator"},
                              {.env = child_environment(config_, secrets_, *home, *runtime), .cwd = *runtime / "app"});
  if (!child) {
    start_error("start Customer Cell: " + child.error(), "spawn_failed");
    return;
  }
  child_ = std::move(*child);
  status_.childPid = static_cast<std::uint32_t>(child_->pid());
  status_.state = "starting";
  status_.ready = false;
  // Written before the gate blocks, so readers of the status file see "starting" and the pid
  // during the wait.
  touch_and_write();
  gate();
}

// Requires child_ to be set. Polls until the Cell answers, exits or uses up kStartGate, and leaves
// either a ready child or none at all with a retry scheduled.
void Supervisor::gate() {
  const auto deadline = steady() + kStartGate;
  const std::string_view path = dark_target(config_) ? "/healthz" : "/readyz";
  bool passed = false;
  while (steady() < deadline) {
    // An exit during the gate, whatever its code, ends the wait early and takes the failure path
    // below, not handle_exit(). An error from try_wait is passed over and the probe goes on.
    if (auto ended = child_->try_wait(); ended && *ended) break;
    if (probe_path(config_, path)) {
      passed = true;
      break;
    }
    clocks::current().sleep_for(kGatePoll);
  }
  if (passed) {
    status_.ready = true;
    status_.state = status_.usingPreviousRuntime ? "rolled_back" : "ready";
    status_.detail = status_.usingPreviousRuntime ? std::string(kRolledBackDetail) : std::string();
    touch_and_write();
    if (status_.usingPreviousRuntime)
      supervisor_signal("cell_supervisor.cell.rolled_back", signals::Severity::Error, status_, std::nullopt);
    next_health_ = steady() + kHealthInterval;
    health_misses_ = 0;
    return;
  }
  // The child may still be running without being ready; it is stopped so that the next attempt
  // does not meet it on the port.
  stop_child();
  // If each gate runs its full time, three failures take about 3 x (60 + 5) = 195 seconds, after
  // which the fourth attempt chooses the previous runtime.
  add_failure(status_.consecutiveFailures);
  status_.childPid.reset();
  status_.state = "error";
  status_.detail = "Customer Cell did not pass its startup health gate";
  touch_and_write();
  supervisor_signal("cell_supervisor.cell.start_unhealthy", signals::Severity::Error, status_, std::nullopt);
  status_.ready = false;
  touch_and_write();
  next_start_ = steady() + kRetryDelay;
}

// Called once try_wait has reaped the child, so the handle is dropped without a kill. It only
// schedules the next start; start_attempt() does the work in a later pass.
void Supervisor::handle_exit(const process::Exit& how) {
  child_.reset();
  status_.childPid.reset();
  status_.ready = false;
  status_.state = "restarting";
  // The exit code counts only when no signal ended the process. A restart the Cell asked for
  // clears the failures, which makes the current runtime eligible again, and skips the delay.
  if (how.term_signal == 0 && how.exit_code == kSupervisedRestartCode) {
    status_.consecutiveFailures = 0;
    status_.detail = "Customer Cell committed a supervised data restart.";
    next_start_ = steady();
  } else {
    add_failure(status_.consecutiveFailures);
    status_.detail = "Customer Cell exited unexpectedly; restart is scheduled.";
    supervisor_signal("cell_supervisor.cell.restarting", signals::Severity::Warning, status_, "unexpected_exit");
    next_start_ = steady() + kRetryDelay;
  }
  touch_and_write();
}

// Three outcomes: ready, live but not ready, or silent. Only the silent one counts towards a
// restart.
void Supervisor::health_check() {
  next_health_ = steady() + kHealthInterval;
  if (probe_path(config_, dark_target(config_) ? "/healthz" : "/readyz")) {
    // A Cell that was ready already causes no write, so the file's timestamp does not advance at
    // each healthy check.
    if (!status_.ready) {
      status_.ready = true;
      status_.state = status_.usingPreviousRuntime ? "rolled_back" : "ready";
      status_.detail.clear();
      touch_and_write();
    }
    health_misses_ = 0;
    return;
  }
  // Asks whether the process answers at all. For a dark target this repeats the probe just made,
  // which gives it a second chance.
  if (probe_path(config_, "/healthz")) {
    // The signal is sent on entering "degraded" and not at each check spent in it, while the
    // status is written each time.
    if (status_.state != "degraded") {
      status_.state = "degraded";
      supervisor_signal("cell_supervisor.cell.degraded", signals::Severity::Info, status_, "readiness_busy");
    }
    status_.ready = false;
    status_.detail = "Customer Cell is live while its readiness gate is busy.";
    touch_and_write();
    // Misses must follow one another: a live answer starts the count again, so a Cell that is
    // merely busy is not killed however long it lasts.
    health_misses_ = 0;
    return;
  }
  add_failure(health_misses_);
  if (status_.state != "degraded") {
    status_.state = "degraded";
    supervisor_signal("cell_supervisor.cell.degraded", signals::Severity::Warning, status_, "readiness_unavailable");
  }
  status_.ready = false;
  status_.detail = "Customer Cell readiness is unavailable; retrying before restart.";
  touch_and_write();
  // Misses 1 and 2 leave the child running and the third stops it, about 20 seconds after the
  // first at the ten-second interval.
  if (health_misses_ > 2) {
    stop_child();
    status_.childPid.reset();
    status_.ready = false;
    status_.state = "restarting";
    // Counts like a crash, so repeated health failures also lead to the previous runtime.
    add_failure(status_.consecutiveFailures);
    status_.detail = "Customer Cell health failed; restart is scheduled.";
    supervisor_signal("cell_supervisor.cell.restarting", signals::Severity::Warning, status_, "health_failed");
    touch_and_write();
    next_start_ = steady() + kRetryDelay;
    health_misses_ = 0;
  }
}

// ---- the control socket ----------------------------------------------------------------------------

Status Supervisor::serve_one() {
  // The listener is non-blocking, so an empty queue returns at once with EAGAIN and the loop goes
  // on. On Linux the accepted socket does not inherit that mode, so the receive timeout in serve()
  // takes effect.
  fd::Owned connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    return fail(fmt::format("accept Customer Cell supervisor request: {}", files::error_text(errno)));
  }
  serve(connection.get());
  return {};
}

// A requested restart is no failure: the count stays and there is no delay. The child is stopped
// here and the new one starts in the next pass, so the reply to the request shows "restarting".
void Supervisor::restart_now() {
  stop_child();
  status_.ready = false;
  status_.state = "restarting";
  status_.detail.clear();
  next_start_ = steady();
  touch_and_write();
}

// Works on a copy and adopts it after validation, serialization and the file write have all
// succeeded. On failure the running child, config_ and the stored mode stay as they were, and the
// reason is returned in the status detail with code 400.
int Supervisor::mode_change(std::string_view mode) {
  CellSupervisorConfig next = config_;
  next.migrationMode = std::string(mode);
  // "off" opens the Cell to sessions and tunnels; "source" and "target" close both.
  next.acceptNewSessions = next.acceptAgentTunnels = mode == "off";
  Status changed = validate_config(next);
  if (changed) {
    auto rendered = config_to_json(next);
    if (!rendered)
      changed = fail(fmt::format("serialize Customer Cell mode: {}", rendered.error()));
    else
      changed = atomic_private_write(config_path_, *rendered);
  }
  if (!changed) {
    status_.detail = changed.error();
    touch_and_write();
    return 400;
  }
  // The file comes first, so a supervisor started again later reads the same mode as the Cell now
  // gets.
  config_ = std::move(next);
  restart_now();
  return 200;
}

// Reads one request, acts on it, then replies with the status as the action left it. It runs on
// the loop's thread, so a slow client delays the health checks.
void Supervisor::serve(int connection) {
  // Limits each receive, not the whole request: a client that sends nothing is given up after two
  // seconds.
  const timeval limit{2, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string raw;
  bool readable = true;
  for (;;) {
    char buffer[2048];
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      readable = false;
      break;
    }
    if (got == 0) break;
    raw.append(buffer, static_cast<std::size_t>(got));
    // The whole buffer is searched because the blank line may be split between two reads. The size
    // is tested after appending, so raw can reach at most 16383 + 2048 = 18431 bytes.
    if (raw.find("\r\n\r\n") != std::string::npos || raw.size() >= 16384) break;
  }
  // Stays 400 for a failed read, an unparsable line or an unknown route. A peer that closes early
  // is not a failed read: what it sent is still parsed.
  int code = 400;
  if (auto route = readable ? parse_request(raw) : std::nullopt) {
    const auto& [method, path] = *route;
    if (method == "GET" && path == "/status")
      code = 200;
    else if (method == "GET" && path == "/healthz")
      code = status_.ready ? 200 : 503;
    else if (method == "POST" && path == "/restart")
      restart_now(), code = 200;
    else if (method == "POST" && path == "/drain")
      code = mode_change("source");
    else if (method == "POST" && path == "/target")
      code = mode_change("target");
    else if (method == "POST" && path == "/activate")
      code = mode_change("off");
  }
  // Without SIGPIPE: a peer that has gone is no concern of the loop.
  const std::string reply = render_response(code, status_);
  for (std::size_t sent = 0; sent < reply.size();) {
    const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace detail

// Returns only on failure; while all goes well the loop has no end.
Status run(const fs::path& config_path) {
  auto supervisor = Supervisor::start(config_path);
  if (!supervisor) return fail(supervisor.error());
  // Started after the supervisor is set up, so a failed start leaves no stray thread. The thread
  // is detached and nothing here waits for it.
  if (auto voice = voice_supervise.get()) {
    try {
      threads::spawn("", std::move(voice)).detach();
    } catch (const std::system_error&) {
      return fail("failed to spawn thread");
    }
  }
  for (;;) {
    if (auto passed = supervisor->pass(); !passed) return passed;
    clocks::current().sleep_for(kPassPause);
  }
}

// Signals are set up first so that a failure while starting can be reported too. The report is
// persisted before returning, as the process may end right after.
Status run_cell_supervisor(const std::string& config_path) {
  signals::init(signals::Component::CellSupervisor, kSupervisorVersion);
  auto ran = run(config_path);
  if (!ran) {
    signals::report_detailed(signals::Component::CellSupervisor, "cell_supervisor.process.exit_failed",
                             signals::Severity::Fatal, std::nullopt, {}, nlohmann::json::object());
    signals::persist_if_dirty();
  }
  return ran;
}

}  // namespace cell_supervisor
