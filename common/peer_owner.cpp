/*
 * Asks the kernel over a netlink socket which user owns the listening TCP socket at the far end of
 * a connection. owner() turns both connection addresses into binary, sends one request for the
 * listener and takes the uid from the reply; is_ours() compares that uid with the effective user.
 * Failures along the way, from an address that does not parse to a reply without the expected
 * message, come back as errors and not as a uid.
 */
#include "common/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"

namespace peer_owner {
namespace {

// The words hold the address in network byte order, as inet_pton writes it. IPv4 fills only the
// first word and the rest stay zero, so all 16 bytes can be copied into the request for either
// family.
struct Address {
  int family = 0;
  std::uint32_t words[4] = {};
};

std::optional<Address> address_of(const std::string& ip) {
  Address a;
  if (::inet_pton(AF_INET, ip.c_str(), a.words) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), a.words) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

}  // namespace

Result<uid_t> owner(const http::Connection& connection) {
  const auto peer = address_of(connection.peer_ip);
  const auto local = address_of(connection.local_ip);
  // The request carries a single family, so an IPv4 address paired with an IPv6 one is refused.
  if (!peer || !local || peer->family != local->family) return fail("unexpected connection address");

  fd::Owned sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock) return fail(fmt::format("socket table: {}", files::error_text(errno)));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  query.header.nlmsg_seq = 1;
  query.body.sdiag_family = static_cast<std::uint8_t>(peer->family);
  query.body.sdiag_protocol = IPPROTO_TCP;
  query.body.idiag_states = ~0u;
  // The listening socket itself, found by the address we connected to and no remote port. The
  // socket of our own connection would do only once the listener has taken it: until then the
  // kernel reports it as owned by no one (uid 0).
  query.body.id.idiag_sport = htons(static_cast<std::uint16_t>(connection.peer_port));
  query.body.id.idiag_dport = 0;
  // The lookup is made from the listener's side: our peer is its source, and we are its
  // destination.
  std::memcpy(query.body.id.idiag_src, peer->words, sizeof(peer->words));
  std::memcpy(query.body.id.idiag_dst, local->words, sizeof(local->words));
  // Without a cookie the kernel matches by address and port alone.
  query.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return fail(fmt::format("socket table: {}", files::error_text(errno)));

  alignas(nlmsghdr) char buffer[8192];
  const ssize_t got = ::recv(sock.get(), buffer, sizeof(buffer), 0);
  if (got < 0) return fail(fmt::format("socket table: {}", files::error_text(errno)));
  const auto size = static_cast<std::size_t>(got);
  // A header must fit in the bytes left, and its length must cover at least itself and end within
  // the data received; otherwise the walk stops before the payload is read.
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
    nlmsghdr h{};
    std::memcpy(&h, buffer + at, sizeof(h));
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - at) break;
    const char* payload = buffer + at + NLMSG_HDRLEN;
    const std::size_t payload_size = h.nlmsg_len - NLMSG_HDRLEN;
    if (h.nlmsg_type == NLMSG_ERROR && payload_size >= sizeof(nlmsgerr)) {
      nlmsgerr err{};
      std::memcpy(&err, payload, sizeof(err));
      // The kernel sends the errno negated: -2 becomes 2, ENOENT, before it is turned into text.
      return fail(fmt::format("socket table: {}", files::error_text(-err.error)));
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && payload_size >= sizeof(inet_diag_msg)) {
      inet_diag_msg msg{};
      std::memcpy(&msg, payload, sizeof(msg));
      return static_cast<uid_t>(msg.idiag_uid);
    }
    // Messages start on 4-byte boundaries, so a length of 90 moves on by 92.
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  return fail("socket table: the listening end was not found");
}

Status is_ours(const http::Connection& connection) {
  auto found = owner(connection);
  // A failed lookup stays an error, so an unknown owner is not taken for our own user.
  if (!found) return fail(found.error());
  if (*found != ::geteuid()) return fail("the listening end belongs to another user");
  return {};
}

}  // namespace peer_owner
