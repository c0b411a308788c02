#include "common/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/text.h"

namespace unix_socket {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Wait { Ready, Failed, TimedOut };

// How often a wait asks whether the caller's own deadline has passed.
constexpr int kDeadlinePollMs = 100;

// Waits for `events` on a non-blocking socket, up to the deadline (time_point::max(): none), or
// until `expired` says the caller's time is up.
Wait wait_for(int fd, short events, Clock::time_point deadline, const std::function<bool()>& expired) {
  for (;;) {
    if (expired && expired()) return Wait::TimedOut;
    int timeout_ms = expired ? kDeadlinePollMs : -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      timeout_ms = static_cast<int>(std::min<long long>(left, expired ? kDeadlinePollMs : 60'000));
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

// Connects `fd` when the listener's backlog has room, up to the deadline. A non-blocking connect
// to a full backlog fails at once and poll() never says when room appears; a blocking connect
// sleeps until it does, bounded by the send timeout. The socket is non-blocking again afterwards.
Wait connect_when_room(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Wait::Failed;
  Wait outcome = Wait::Failed;
  for (;;) {
    timeval limit{};  // zero: no limit
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        outcome = Wait::TimedOut;
        break;
      }
      limit.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
      limit.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      outcome = Wait::Ready;
      break;
    }
    // EAGAIN: the timeout ran out (the loop then says so) or the room went to another client.
    if (errno != EINTR && errno != EAGAIN) break;
  }
  int error = errno;
  if (::fcntl(fd, F_SETFL, flags) != 0) {
    error = errno;
    outcome = Wait::Failed;
  }
  errno = error;
  return outcome;
}

// When the reply's head announces a Content-Length its body falls short of, the peer closed the
// stream early: what came is part of a reply, and taking it as the whole would read a cut document
// (often an empty one) as the answer.
std::optional<std::string> short_read(std::string_view raw) {
  const auto separator = raw.find("\r\n\r\n");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::size_t body = raw.size() - separator - 4;
  for (const auto line : text::lines(raw.substr(0, separator))) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || text::ascii_lower(text::trim(line.substr(0, colon))) != "content-length")
      continue;
    const auto value = text::trim(line.substr(colon + 1));
    if (value.empty() || value.size() > 18 || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const std::size_t announced = std::stoull(std::string(value));
    if (body >= announced) return std::nullopt;
    return fmt::format("the reply ended after {} of the {} body bytes it announced", body, announced);
  }
  return std::nullopt;
}

std::unexpected<Failure> failed(Step step, std::string message) {
  return std::unexpected(Failure{step, std::move(message)});
}
std::unexpected<Failure> failed(Step step) { return failed(step, std::strerror(errno)); }

}  // namespace

std::optional<std::string> refusal(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // missing: the connect says so
  if (S_ISLNK(st.st_mode)) return fmt::format("{} {} is a symbolic link; refusing to connect", label, path.string());
  if (st.st_uid != ::geteuid())
    return fmt::format("{} {} is not owned by this user; refusing to connect", label, path.string());
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return std::nullopt;
  if (dir.st_uid != ::geteuid() && dir.st_uid != 0)
    return fmt::format("{} folder {} is not owned by this user; refusing to connect", label, folder.string());
  if (dir.st_mode & S_IWOTH)
    return fmt::format("{} folder {} is writable by other users; refusing to connect", label, folder.string());
  return std::nullopt;
}

std::expected<std::string, Failure> exchange(const fs::path& path, std::string_view label, std::string_view request,
                                             std::optional<std::chrono::milliseconds> time_limit, std::size_t max_reply,
                                             const std::function<bool()>& expired) {
  if (auto refused = refusal(path, label)) return failed(Step::Refused, *refused);
  const Clock::time_point deadline = time_limit ? Clock::now() + *time_limit : Clock::time_point::max();

  fd::Owned sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return failed(Step::Connect);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string native = path.string();
  if (native.size() >= sizeof addr.sun_path || native.find('\0') != std::string::npos)
    return failed(Step::Connect, std::strerror(ENAMETOOLONG));
  std::memcpy(addr.sun_path, native.data(), native.size());
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EAGAIN) {
      // The service's backlog is full: it is busy, not gone.
      switch (connect_when_room(sock.get(), addr, deadline)) {
        case Wait::TimedOut: return failed(Step::TimedOut, "");
        case Wait::Failed: return failed(Step::Connect);
        case Wait::Ready: break;
      }
    } else {
      if (errno != EINPROGRESS && errno != EINTR) return failed(Step::Connect);
      switch (wait_for(sock.get(), POLLOUT, deadline, expired)) {
        case Wait::TimedOut: return failed(Step::TimedOut, "");
        case Wait::Failed: return failed(Step::Connect);
        case Wait::Ready: break;
      }
      int pending = 0;
      socklen_t len = sizeof pending;
      if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return failed(Step::Connect);
      if (pending != 0) return failed(Step::Connect, std::strerror(pending));
    }
  }

  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return failed(Step::Write, "failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(Step::Write);
    switch (wait_for(sock.get(), POLLOUT, deadline, expired)) {
      case Wait::TimedOut: return failed(Step::TimedOut, "");
      case Wait::Failed: return failed(Step::Write);
      case Wait::Ready: break;
    }
  }

  // No half-close: the peer answers once it has read the request, then closes.
  std::string raw;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > max_reply - raw.size())
        return failed(Step::Read, fmt::format("the reply is larger than {} bytes", max_reply));
      raw.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(Step::Read);
    switch (wait_for(sock.get(), POLLIN, deadline, expired)) {
      case Wait::TimedOut: return failed(Step::TimedOut, "");
      case Wait::Failed: return failed(Step::Read);
      case Wait::Ready: break;
    }
  }
  if (auto cut = short_read(raw)) return failed(Step::Read, std::move(*cut));
  return raw;
}

}  // namespace unix_socket
