// The supervisor's status record and file, and its control socket: binding it, reading one
// request, and the reply.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_internal.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace cell_supervisor {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A child not running is written as null, and reads as not running when null or absent.
constexpr auto kSupervisorStatusRecord = json_fields::record<CellSupervisorStatus>(
    "CellSupervisorStatus", json_fields::Form::object, json_fields::Field{"schema", &CellSupervisorStatus::schema},
    json_fields::Field{"supervisorRevision", &CellSupervisorStatus::supervisorRevision},
    json_fields::Field{"state", &CellSupervisorStatus::state},
    json_fields::Field{"cellId", &CellSupervisorStatus::cellId},
    json_fields::Field{"customerId", &CellSupervisorStatus::customerId},
    json_fields::Field{"generation", &CellSupervisorStatus::generation},
    json_fields::Field{"runtimeRelease", &CellSupervisorStatus::runtimeRelease},
    json_fields::Field{"coordinatorRevision", &CellSupervisorStatus::coordinatorRevision},
    json_fields::Field{"runtimePath", &CellSupervisorStatus::runtimePath},
    json_fields::Field{"childPid", &CellSupervisorStatus::childPid, json_fields::Absent::kept},
    json_fields::Field{"ready", &CellSupervisorStatus::ready},
    json_fields::Field{"usingPreviousRuntime", &CellSupervisorStatus::usingPreviousRuntime},
    json_fields::Field{"consecutiveFailures", &CellSupervisorStatus::consecutiveFailures},
    json_fields::Field{"detail", &CellSupervisorStatus::detail},
    json_fields::Field{"updatedAt", &CellSupervisorStatus::updatedAt});

}  // namespace

nlohmann::ordered_json status_to_json(const CellSupervisorStatus& s) {
  return json_fields::write(s, kSupervisorStatusRecord);
}

Result<CellSupervisorStatus> status_from_json(std::string_view text) {
  return json_fields::parse(text, kSupervisorStatusRecord);
}

// The record before any child exists. Members not set here keep their defaults until the loop
// fills them in.
CellSupervisorStatus initial_status(const CellSupervisorConfig& config) {
  CellSupervisorStatus s;
  s.supervisorRevision = std::string(kSupervisorRevision);
  s.state = "starting";
  s.cellId = config.cellId;
  s.customerId = config.customerId;
  s.generation = config.generation;
  s.runtimeRelease = config.runtimeRelease;
  s.coordinatorRevision = config.coordinatorRevision;
  s.updatedAt = now();
  return s;
}

// Best effort: with no path or a failed write the caller learns nothing, and the control socket
// still answers from the status in memory.
void write_status(const CellSupervisorStatus& status) {
  auto path = status_path();
  if (!path) return;
  (void)atomic_private_write(*path, json_text::to_pretty(status_to_json(status)) + "\n");
}

namespace detail {

// Looks at the request line alone; headers and body are ignored. Returns nothing for input that
// serve() should answer with 400.
std::optional<Route> parse_request(std::string_view raw) {
  // All the bytes received must be UTF-8, not just the first line.
  if (!text::is_utf8(raw)) return std::nullopt;
  // Without a newline find gives npos and the whole input is the line, so a request cut short by
  // the peer closing can still be routed.
  std::string_view line = raw.substr(0, raw.find('\n'));
  // A carriage return is dropped only as part of a line ending. "GET /status HTTP/1.0\r\n" becomes
  // "GET /status HTTP/1.0", of which the first two words are kept.
  if (line.size() < raw.size() && line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const auto words = text::split_whitespace(line);
  // Two words are enough: the HTTP version may be missing and is not checked.
  if (words.size() < 2) return std::nullopt;
  return Route{std::string(words[0]), std::string(words[1])};
}

// The status is the body for all codes, so a client refused with 400 can read the reason in its
// detail.
std::string render_response(int code, const CellSupervisorStatus& status) {
  // Codes other than 200 and 503 get the phrase "Bad Request", so a new code needs a case here.
  const char* phrase = code == 200 ? "OK" : code == 503 ? "Service Unavailable" : "Bad Request";
  const std::string body = json_text::to_compact(status_to_json(status));
  return fmt::format(
      "HTTP/1.0 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", code,
      phrase, body.size(), body);
}

// Clears the path, binds, restricts access and makes the listener non-blocking. If a step fails,
// the descriptor is closed by its owner on return.
Result<fd::Owned> bind_socket(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path is seen as a non-socket and
  // refused, even if it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("refusing non-socket supervisor path {}", path.string()));
    // A socket file outlives its process, and bind would fail with EADDRINUSE while it is there.
    // ENOENT is accepted because the file being gone is the goal.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("remove stale supervisor socket: {}", files::error_text(errno)));
  }
  // Reads errno when called, so it must directly follow the call that failed, with nothing between
  // that could change errno.
  const auto failed = [](std::string_view what) { return fail(fmt::format("{}: {}", what, files::error_text(errno))); };
  fd::Owned listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failed("bind Customer Cell supervisor socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string native = path.string();
  // The comparison keeps one byte for the closing zero: on Linux sun_path has 108 bytes, so a path
  // of 107 fits and one of 108 is refused. errno is set by hand for the message.
  if (native.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return failed("bind Customer Cell supervisor socket");
  }
  // The terminator is not copied; it is already there because addr was zeroed.
  std::memcpy(addr.sun_path, native.data(), native.size());
  // The backlog matters here: clients queue in it while the loop is held up in the startup gate.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0)
    return failed("bind Customer Cell supervisor socket");
  // Connecting to a Unix socket on Linux needs write permission on its file, so this limits the
  // control requests to the owner and root.
  if (::chmod(path.c_str(), 0600) != 0) return failed("protect Customer Cell supervisor socket");
  // serve_one() depends on this: with a blocking listener, accept would hold the loop until a
  // client came, and the Cell would go unchecked.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return failed("configure Customer Cell supervisor socket");
  return listener;
}

}  // namespace detail
}  // namespace cell_supervisor
