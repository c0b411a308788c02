// The owner of a connection's far end: our own listener is ours, another user's is not, and an
// end the table does not hold is an error rather than a pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/peer_owner.h"
#include "tests/support/skip.h"

namespace {

struct Listening {
  fd::Owned socket;
  std::uint16_t port = 0;
};

// With `deferred`, the listener takes a connection only once data arrives: until then the kernel
// holds the connection half-accepted, as it does for any connection under load.
Listening listen_on_loopback(bool deferred = false) {
  Listening l{fd::Owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  const int seconds = 30;
  if (deferred) ::setsockopt(l.socket.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.socket.get(), 4) != 0)
    return l;
  socklen_t len = sizeof addr;
  ::getsockname(l.socket.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = ntohs(addr.sin_port);
  return l;
}

// Connects to the port and describes the connection as the HTTP client reports it.
std::pair<fd::Owned, http::Connection> connect_to(std::uint16_t port) {
  fd::Owned sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len);
  http::Connection c{
      .local_ip = "127.0.0.1", .local_port = ntohs(local.sin_port), .peer_ip = "127.0.0.1", .peer_port = port};
  return {std::move(sock), c};
}

TEST(PeerOwner, OurOwnListenerIsOurs) {
  for (const bool deferred : {false, true}) {
    auto server = listen_on_loopback(deferred);
    ASSERT_NE(server.port, 0);
    auto [client, connection] = connect_to(server.port);
    const auto found = peer_owner::owner(connection);
    ASSERT_TRUE(found) << found.error() << (deferred ? " (not yet accepted)" : "");
    EXPECT_EQ(*found, ::geteuid()) << deferred;
    EXPECT_TRUE(peer_owner::is_ours(connection)) << deferred;
  }
}

TEST(PeerOwner, UnknownConnectionsAreErrors) {
  auto server = listen_on_loopback();
  std::uint16_t closed = 0;
  {
    auto gone = listen_on_loopback();
    closed = gone.port;
  }
  const struct {
    const char* name;
    http::Connection connection;
  } cases[] = {
      {"nothing listens", {"127.0.0.1", 40000, "127.0.0.1", closed}},
      {"not an address", {"localhost", 1, "127.0.0.1", server.port}},
      {"families differ", {"::1", 1, "127.0.0.1", server.port}},
  };
  for (const auto& c : cases) {
    const auto ours = peer_owner::is_ours(c.connection);
    ASSERT_FALSE(ours) << c.name;
    EXPECT_NE(ours.error(), "the listening end belongs to another user") << c.name;
  }
}

// Also for a connection the listener has not taken yet, which the kernel reports as owned by root.
TEST(PeerOwner, ListenerOfAnotherUserIsNotOurs) {
  VH_SKIP_UNLESS_ROOT();
  for (const bool deferred : {false, true}) {
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[1]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto server = listen_on_loopback(deferred);
      (void)!::write(ready[1], &server.port, sizeof server.port);
      char byte;
      (void)!::read(done[0], &byte, 1);  // holds the listener until the parent has looked
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    {
      auto [client, connection] = connect_to(port);
      const auto found = peer_owner::owner(connection);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, 65534u) << deferred;
      const auto ours = peer_owner::is_ours(connection);
      ASSERT_FALSE(ours) << deferred;
      EXPECT_EQ(ours.error(), "the listening end belongs to another user");
    }
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
  }
}

}  // namespace
