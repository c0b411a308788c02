/*
 * Forks a child that drops to an unprivileged account, listens on a loopback port and talks to the
 * parent over two pipes: one brings the port number to the constructor, the other the byte total
 * to received(). The child counts until its peer closes the connection, so received() blocks until
 * the caller has hung up.
 */
#include "tests/support/foreign_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace test_support {
namespace {

constexpr uid_t kNobody = 65534;

// The child's part: listen as nobody, report the port, count what arrives on one connection (and
// answer its head when there is an answer).
[[noreturn]] void serve(int ready, int seen, const std::string& answer) {
  // The group goes first: once the user id is given up, the process may no longer change its
  // group.
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, so the system picks a free one, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) ::_exit(3);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  (void)!::write(ready, &port, sizeof port);
  const int connection = ::accept(listener, nullptr, nullptr);
  char buffer[4096];
  std::size_t total = 0;
  std::string head;
  for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) {
    total += static_cast<std::size_t>(n);
    if (answer.empty() || head.size() > 65536) continue;
    head.append(buffer, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) {
      (void)!::write(connection, answer.data(), answer.size());
      // One more than the limit tested above, so later reads are only counted and the answer goes
      // out once.
      head.assign(65537, ' ');  // answered
    }
  }
  (void)!::write(seen, &total, sizeof total);
  ::_exit(0);
}

}  // namespace

ForeignListener::ForeignListener(std::string answer) {
  int ready[2], seen[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(seen, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  child_ = ::fork();
  if (child_ == 0) serve(ready[1], seen[1], answer);
  ::close(ready[1]);
  ::close(seen[1]);
  seen_ = seen[0];
  std::uint16_t port = 0;
  // A child that exits without reporting leaves the pipe at its end, since the parent has closed
  // its own write end; the read then gives 0 bytes and port_ stays 0.
  if (child_ > 0 && ::read(ready[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) port_ = port;
  ::close(ready[0]);
}

ForeignListener::~ForeignListener() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);  // still in accept when the caller never connected
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  if (seen_ >= 0) ::close(seen_);
}

std::size_t ForeignListener::received() {
  std::size_t total = 0;
  // No full count, as when the child died first, gives SIZE_MAX, which cannot pass for a real
  // total.
  if (::read(seen_, &total, sizeof total) != static_cast<ssize_t>(sizeof total)) return SIZE_MAX;
  return total;
}

}  // namespace test_support
