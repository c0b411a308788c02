// The voice supervisor thread of the supervisor process: every 2 s it decides whether the speech
// child should run, starts, restarts or stops it, probes its two loopback services and publishes
// the outcome in the voice status file.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/cell/cell_runtime.h"
#include "app/voice/voice_runtime.h"
#include "common/clock.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/peer_owner.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace voice_runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The supervisor reports this configuration's Cell ready, at its generation.
bool serves(const std::optional<cell_supervisor::CellSupervisorStatus>& status, const SupervisorConfig& config) {
  // An empty status counts as not ready, and so does the right Cell at another generation; pass()
  // stops the child in both cases.
  return status && status->ready && status->cellId == config.cellId && status->generation == config.generation;
}
using namespace std::chrono_literals;

// Counts headers and body together. probe() stops reading at this size and judges what it has.
constexpr std::size_t kMaxReply = 64000;
// A peer that trickles its reply must not hold the thread for long.
constexpr auto kProbeBudget = 3s;

// The result lies between 0 and `cap`, ready to be a poll timeout: with a cap of 500 ms, 2 s left
// gives 500, 120 ms left gives 120, and a passed deadline gives 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min(left, cap).count());
}

// Null for a missing key and for a value that is no object, so lookups can be chained over JSON of
// any shape without throwing. The pointer leads into `object` and is good only while that lives
// unchanged.
json const* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string token_of(const json& config, std::string_view name) {
  const json* credentials = member(config, "credentials");
  const json* token = credentials ? member(*credentials, name) : nullptr;
  return token && token->is_string() ? token->get<std::string>() : std::string();
}

}  // namespace

namespace {
// Allocated once and never freed, so the slot stays usable while other statics are being destroyed
// at exit.
seam::Slot<Ports>& ports_slot() {
  static auto& slot = *new seam::Slot<Ports>();
  return slot;
}
}  // namespace

Ports ports() { return ports_slot().get(); }

ScopedPorts::ScopedPorts(Ports ports) : Scoped(ports_slot(), ports) {}

// The connection is described from the client's end: our socket is the local side, and the service
// whose owner is in question is the peer.
bool loopback_peer_is_ours(std::uint16_t server_port, std::uint16_t client_port) {
  const http::Connection connection{
      .local_ip = "127.0.0.1", .local_port = client_port, .peer_ip = "127.0.0.1", .peer_port = server_port};
  return peer_owner::is_ours(connection).has_value();
}

// A model that is absent, not a string or refused by valid_alias falls back to the default name,
// which probe() then looks for in the service's list.
std::string asr_model(const json& config) {
  const json* asr = member(config, "asr");
  const json* model = asr ? member(*asr, "model") : nullptr;
  if (model && model->is_string() && valid_alias(model->get_ref<const std::string&>()))
    return model->get<std::string>();
  return "customer-asr";
}

bool probe(std::uint16_t port, std::string_view path, std::string_view token, std::string_view model) {
  // One deadline covers connecting, sending and reading; the 200 ms and 500 ms caps only shorten
  // single waits. A peer sending a byte every 400 ms passes each cap but still ends at 3 s.
  const auto deadline = std::chrono::steady_clock::now() + kProbeBudget;
  fd::Owned sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking, so a connect under way reports EINPROGRESS. It turns writable on
  // failure too, and only SO_ERROR tells the two apart.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{sock.get(), POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline, 200ms)) != 1) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  // The kernel picks the client port during connect, so it can be read only now; the ownership
  // check needs it to single out this connection.
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  // Any local user may bind the port while the services are down: the token goes only to ours.
  if (!loopback_peer_is_ours(port, ntohs(local.sin_port))) return false;

  // HTTP/1.0 with a closing connection lets the end of the stream mark the end of the body, so no
  // chunked encoding or length has to be handled.
  const std::string request = fmt::format(
      "GET {} HTTP/1.0\r\nHost: localhost\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n", path, token);
  std::size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{sock.get(), POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline, 500ms)) != 1) return false;
    const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    // A send may take only part of the request; the next turn goes on from here.
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[8192];
  while (reply.size() < kMaxReply) {
    const int wait = remaining_ms(deadline, 500ms);
    // Checked apart from poll, which with a zero timeout would still report waiting data and let a
    // steady sender run past the deadline.
    if (wait == 0) return false;
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, wait) != 1) return false;
    const ssize_t n = ::recv(sock.get(), buffer, std::min(sizeof buffer, kMaxReply - reply.size()), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string text = text::utf8_lossy(reply);
  if (text.size() < 12) return false;
  const std::string_view head(text.data(), 12);
  // The first 8 characters are the version and the next 4 must be " 200", so a 204 or a redirect
  // counts as not ready.
  if ((!head.starts_with("HTTP/1.1") && !head.starts_with("HTTP/1.0")) || head.substr(8, 4) != " 200") return false;
  const auto split = text.find("\r\n\r\n");
  if (split == std::string::npos) return false;
  auto body = json_text::parse(std::string_view(text).substr(split + 4), {.refuse_duplicate_keys = false});
  if (!body) return false;
  // The port decides how the body is read: the ASR service must list `model` as an id under
  // "data", while the other must report itself ready at the expected sample rate.
  if (port == ports().asr) {
    const json* data = member(*body, "data");
    if (!data || !data->is_array()) return false;
    for (const auto& entry : *data) {
      const json* id = member(entry, "id");
      if (id && id->is_string() && id->get_ref<const std::string&>() == model) return true;
    }
    return false;
  }
  const json* ready = member(*body, "ready");
  const json* rate = member(*body, "sample_rate");
  // The JSON library keeps signed and unsigned integers apart, so each is read as its own type.
  // 24000 passes either way; 24000.0 is a float and does not.
  return ready && ready->is_boolean() && ready->get<bool>() && rate && rate->is_number_integer() &&
         ((rate->is_number_unsigned() && rate->get<std::uint64_t>() == 24000) ||
          (!rate->is_number_unsigned() && rate->get<std::int64_t>() == 24000));
}

VoiceSupervisor::~VoiceSupervisor() { stop(); }

void VoiceSupervisor::stop() {
  if (!child_) return;
  const pid_t pid = *child_;
  // Forgotten before the wait, so a second stop() does nothing and no later pass waits on a
  // process already reaped here.
  child_.reset();
  (void)process::run({std::string(tools::kKill), "-TERM", std::to_string(pid)});
  auto& clock = clocks::current();
  // The child gets 7 s to end after SIGTERM, looked at every 100 ms; the calling pass blocks
  // meanwhile.
  const auto deadline = clock.steady_now() + 7s;
  bool exited = false;
  while (!exited && clock.steady_now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    clock.sleep_for(100ms);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the killed child so that no zombie stays; a wait interrupted by a signal is taken up
    // again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Call it only with `child_` empty, since a launch overwrites the id. Every check comes before the
// launch, so a failure leaves no process behind.
Status VoiceSupervisor::spawn(const SupervisorConfig& config, const Installation& record) {
  auto voice_root = root();
  if (!voice_root) return fail(voice_root.error());
  const fs::path folder = *voice_root / "runtimes" / record.runtime;
  if (auto made = private_directory(folder); !made) return made;
  if (auto valid = validate_runtime(folder, record.release); !valid) return valid;
  auto cell_runtime = cell_runtime::installed_runtime_root();
  if (!cell_runtime) return fail(cell_runtime.error());
  std::error_code ec;
  // Resolves symbolic links, so the child is given the actual directory; a path that does not
  // exist fails here.
  const fs::path resolved = fs::canonical(*cell_runtime, ec);
  if (ec) return fail(files::error_text(ec));
  const std::string program = (folder / "python/bin/python3").string();
  const std::vector<std::string> args = {program, "-m", "vantor_speech.bundle"};
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "PYTHONDONTWRITEBYTECODE=1",
      "VANTOR_VOICE_RUNTIME_ROOT=" + folder.string(),
      "VANTOR_VOICE_CELL_RUNTIME=" + resolved.string(),
      "VANTOR_VOICE_CONFIG_PATH=" + config_path(config).string(),
      fmt::format("VANTOR_VOICE_PARENT_PID={}", ::getpid()),
      fmt::format("VANTOR_VOICE_CELL_URL=http://{}:{}", config.bindHost, config.bindPort)};
  // Reaped and stopped by this supervisor's own passes.
  auto pid = process::launch(args, {.env = env});
  if (!pid) return fail(pid.error());
  child_ = *pid;
  return {};
}

void VoiceSupervisor::pass() {
  const auto port = supervisor_port::current();
  auto config = port->load_config();
  // Without a configuration and a matching record there is nothing to publish a status under, so
  // these two exits stop the child and write none.
  if (!config) return stop();
  const bool cell_ready =
      config->acceptNewSessions && config->migrationMode == "off" && serves(port->current_status(), *config);
  auto record = read_installation();
  if (!record || !binding_matches(*record, *config)) return stop();
  auto write = [&](std::string_view state) { status_write(*config, record->revision, state, std::nullopt); };
  if (!record->enabled || !cell_ready) {
    stop();
    return write("stopped");
  }
  {
    // The voice configuration must be enabled and name the record's revision. With the record at
    // "r2" and the configuration still at "r1", the child stays stopped.
    auto voice_config = owned_config(*config);
    const json* revision = voice_config && *voice_config ? member(**voice_config, "runtime_revision") : nullptr;
    const json* enabled = voice_config && *voice_config ? member(**voice_config, "enabled") : nullptr;
    if (!revision || !revision->is_string() || revision->get_ref<const std::string&>() != record->revision ||
        !enabled || !enabled->is_boolean() || !enabled->get<bool>()) {
      stop();
      return write("stopped");
    }
  }
  // A new revision replaces the running child and starts with a clean failure count, which is how
  // a pass that had given up tries again.
  if (record->revision != revision_) {
    stop();
    failures_ = 0;
    revision_ = record->revision;
  }
  if (child_) {
    int status = 0;
    // Any exit counts as a failure, even one with status 0. The same pass then goes on to start a
    // replacement.
    if (::waitpid(*child_, &status, WNOHANG) == *child_) {
      child_.reset();  // reaped
      ++failures_;
    }
  }
  // The third failure ends the restarts: counts 1 and 2 still lead to a new launch. No child is
  // left at this point, as each place that counts a failure has none or has just dropped it.
  if (failures_ > 2) return write("needs_attention");
  auto& clock = clocks::current();
  if (!child_) {
    if (!spawn(*config, *record)) {
      ++failures_;
      return write("needs_attention");
    }
    started_ = clock.steady_now();
  }
  if (auto voice_config = owned_config(*config); voice_config && *voice_config) {
    const json& c = **voice_config;
    const std::string model = asr_model(c);
    const Ports at = ports();
    // The speech service is asked only once the ASR service has passed; both must answer for
    // "ready".
    if (probe(at.asr, "/v1/models", token_of(c, "VANTOR_LOCAL_ASR_TOKEN"), model) &&
        probe(at.speech, "/health", token_of(c, "VANTOR_LOCAL_SPEECH_TOKEN"), model))
      return write("ready");
  }
  write("starting");
  // Measured from the launch. Stopping here counts as a failure, and the next pass launches again
  // or gives up.
  if (clock.steady_now() - started_ > 120s) {
    stop();
    ++failures_;
  }
}

// Never returns. The one supervisor object carries the child, revision and failure count from pass
// to pass, and the 2 s pause comes on top of the time a pass takes.
void supervise() {
  VoiceSupervisor supervisor;
  for (;;) {
    supervisor.pass();
    clocks::current().sleep_for(2s);
  }
}

}  // namespace voice_runtime
