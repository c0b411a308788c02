// The socket exchange with the host service and the presence tests around it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "app/host_service/daemon.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/text.h"

namespace host_daemon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string not_reachable(std::string_view why) {
  return fmt::format("host daemon not reachable ({}) \u2014 is it running?", why);
}

bool has_space_or_control(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

// The socket sits in a folder the host service shares with us: a socket owned by someone else,
// or a folder others can write to, could be a stand-in that collects our requests.
std::optional<std::string> unsafe_socket(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // missing: the connect says so
  if (S_ISLNK(st.st_mode))
    return fmt::format("host daemon socket {} is a symbolic link; refusing to connect", path.string());
  if (st.st_uid != ::geteuid())
    return fmt::format("host daemon socket {} is not owned by this user; refusing to connect", path.string());
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return std::nullopt;
  if (dir.st_uid != ::geteuid() && dir.st_uid != 0)
    return fmt::format("host daemon socket folder {} is not owned by this user; refusing to connect",
                       folder.string());
  if (dir.st_mode & S_IWOTH)
    return fmt::format("host daemon socket folder {} is writable by other users; refusing to connect",
                       folder.string());
  return std::nullopt;
}

enum class Wait { Ready, Failed, TimedOut };

// Waits for `events` on a non-blocking socket, up to the deadline (time_point::max(): none).
Wait wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (n > 0) return Wait::Ready;
  }
}

std::string timed_out(std::chrono::milliseconds limit) {
  return fmt::format("host daemon did not answer within {} ms", limit.count());
}

// An unsigned 16-bit decimal number: an optional "+", then only digits.
std::uint16_t parse_status(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return 0;
  unsigned long value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

fs::path socket_path() { return env::data_dir() / "host_daemon.sock"; }

bool socket_present() {
  std::error_code ec;
  return fs::exists(socket_path(), ec) && !ec;
}

fs::path launch_agent_path() {
  const auto home = env::home();
  return (home ? *home : fs::path()) / "Library" / "LaunchAgents" / "ai.vantorhq.quorl-host-daemon.plist";
}

bool service_installed() {
  if (socket_present()) return true;
  std::error_code ec;
  return fs::exists(launch_agent_path(), ec) && !ec;
}

bool is_path_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

Reply parse_reply(std::string_view raw) {
  std::string text = text::utf8_lossy(raw);
  const auto separator = text.find("\r\n\r\n");
  if (separator == std::string::npos) return Reply{0, std::move(text)};
  std::string_view head(text.data(), separator);
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.size() < head.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto pieces = text::split_whitespace(line);
  Reply reply;
  reply.status = pieces.size() >= 2 ? parse_status(pieces[1]) : 0;
  reply.body = text.substr(separator + 4);
  return reply;
}

Result<Reply> request(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                      std::optional<std::chrono::milliseconds> time_limit) {
  auto reply = exchange(method, path, body, time_limit);
  if (!reply) return fail(std::move(reply.error().message));
  return std::move(*reply);
}

std::expected<Reply, ExchangeFailure> exchange(std::string_view method, std::string_view path,
                                               std::optional<std::string_view> body,
                                               std::optional<std::chrono::milliseconds> time_limit) {
  const auto fail = [](std::string message) { return std::unexpected(ExchangeFailure{std::move(message), false}); };
  const auto expired = [&] { return std::unexpected(ExchangeFailure{timed_out(*time_limit), true}); };
  // The path is put on the request line as it is: a space, CR or LF would end the line early and
  // let the rest reach the service as another target or header.
  if (method.empty() || has_space_or_control(method))
    return fail(fmt::format("invalid host-service request method {}", json_text::quoted(method)));
  if (has_space_or_control(path))
    return fail(fmt::format("invalid host-service request path {}: it holds a space or control character",
                            json_text::quoted(path)));

  const fs::path target = socket_path();
  if (auto refusal = unsafe_socket(target)) return fail(*refusal);
  const Clock::time_point deadline = time_limit ? Clock::now() + *time_limit : Clock::time_point::max();

  fd::Owned sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return fail(not_reachable(std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string native = target.string();
  if (native.size() >= sizeof addr.sun_path || native.find('\0') != std::string::npos)
    return fail(not_reachable(std::strerror(ENAMETOOLONG)));
  std::memcpy(addr.sun_path, native.data(), native.size());
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(not_reachable(std::strerror(errno)));
    switch (wait_for(sock.get(), POLLOUT, deadline)) {
      case Wait::TimedOut: return expired();
      case Wait::Failed: return fail(not_reachable(std::strerror(errno)));
      case Wait::Ready: break;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
      return fail(not_reachable(std::strerror(errno)));
    if (pending != 0) return fail(not_reachable(std::strerror(pending)));
  }

  const std::string_view content = body.value_or(std::string_view());
  std::string out = fmt::format(
      "{} {} HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      method, path, content.size());
  out.append(content);

  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(sock.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::string(std::strerror(errno)));
    switch (wait_for(sock.get(), POLLOUT, deadline)) {
      case Wait::TimedOut: return expired();
      case Wait::Failed: return fail(std::string(std::strerror(errno)));
      case Wait::Ready: break;
    }
  }

  // No half-close: the service answers once it has read Content-Length bytes, then closes.
  std::string raw;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      raw.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::string(std::strerror(errno)));
    switch (wait_for(sock.get(), POLLIN, deadline)) {
      case Wait::TimedOut: return expired();
      case Wait::Failed: return fail(std::string(std::strerror(errno)));
      case Wait::Ready: break;
    }
  }
  return parse_reply(raw);
}

bool reachable(std::optional<std::chrono::milliseconds> time_limit) {
  auto reply = request("GET", "/healthz", std::nullopt, time_limit);
  return reply && reply->status == 200;
}

}  // namespace host_daemon
