/*
 * Sends one multicast DNS question and judges from the errno of that send whether this process may
 * use the local network; it also opens System Settings at a privacy pane. The probe builds its
 * datagram in query and passes it to the Sender in a shared slot or, when that is empty, to the
 * real socket. The functions in commands are thin wrappers, and the access one turns exceptions
 * into "unknown".
 */
#include "app/foundation/local_network.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace local_network {
namespace {

// Empty: the real socket.
seam::Slot<Sender>& sender_override() {
  static seam::Slot<Sender> slot;
  return slot;
}

int system_send(int socket_fd, std::span<const std::uint8_t> datagram, const sockaddr_in& to) {
  const ssize_t sent =
      ::sendto(socket_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // errno is read here, before probe closes the socket and may overwrite it.
  return sent < 0 ? errno : 0;
}

}  // namespace

std::string_view to_string(LocalNetworkAccess access) {
  switch (access) {
    case LocalNetworkAccess::Allowed: return "allowed";
    case LocalNetworkAccess::Blocked: return "blocked";
    case LocalNetworkAccess::Unknown: return "unknown";
    case LocalNetworkAccess::NotApplicable: return "not_applicable";
  }
  return "unknown";
}

std::array<std::uint8_t, 41> query() {
  std::array<std::uint8_t, 41> q{};
  q[5] = 1;  // one question; id, flags and the other counts stay 0
  // The 12-byte header is followed by length-prefixed labels: 13 + 5 + 6 = 24 bytes, which puts
  // the end of the name at byte 36. The type and class bytes fill 37 to 40, so a label of another
  // length needs another array size.
  std::size_t at = 12;
  for (std::string_view label : {"_vantor-host", "_tcp", "local"}) {
    q[at++] = static_cast<std::uint8_t>(label.size());
    for (char c : label) q[at++] = static_cast<std::uint8_t>(c);
  }
  q[at++] = 0;  // end of name (byte 36)
  q[at++] = 0;  // type PTR
  q[at++] = 12;
  q[at++] = 0;  // class IN, no unicast-response bit
  q[at++] = 1;
  return q;
}

LocalNetworkAccess probe() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LocalNetworkAccess::Unknown;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return LocalNetworkAccess::Unknown;
  }
  // Keeps the query on the local link: a router does not forward a datagram with a TTL of 1.
  const unsigned char ttl = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  const auto datagram = query();

  const Sender sender = sender_override().get();
  const int error = sender ? sender(fd, datagram, group) : system_send(fd, datagram, group);
  ::close(fd);
  if (error == 0) return LocalNetworkAccess::Allowed;
  // Only this errno counts as a refusal. Others, such as ENETUNREACH without a route, leave the
  // permission undecided.
  if (error == EHOSTUNREACH) return LocalNetworkAccess::Blocked;
  return LocalNetworkAccess::Unknown;
}

Status open_privacy_settings(std::string_view pane) {
  // Only these fixed addresses reach the open tool; the caller's pane is looked up here and
  // otherwise appears only in the failure text.
  static constexpr std::pair<std::string_view, std::string_view> kPanes[] = {
      {"screen_recording", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"local_network", "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
  };
  std::string_view url;
  for (const auto& [name, address] : kPanes)
    if (name == pane) url = address;
  if (url.empty()) return fail(fmt::format("unknown settings pane {}", text::excerpt(pane)));
  auto out = process::run({std::string(tools::kOpen), std::string(url)});
  if (!out) return fail(fmt::format("open System Settings: {}", out.error()));
  if (!out->success()) return fail("System Settings did not open");
  return {};
}

ScopedSender::ScopedSender(Sender sender) : Scoped(sender_override(), std::move(sender)) {}

namespace commands {

std::string local_network_access() {
  LocalNetworkAccess access = LocalNetworkAccess::Unknown;
  try {
    access = probe();
  } catch (...) {
    access = LocalNetworkAccess::Unknown;
  }
  return std::string(to_string(access));
}

// The qualified name matters: an unqualified call would find this function again and recurse
// without end.
Status open_privacy_settings(std::string_view pane) { return local_network::open_privacy_settings(pane); }

}  // namespace commands
}  // namespace local_network
