#pragma once
// Whether the application may reach devices on the local network. No call reports the
// permission, so the probe sends one multicast DNS query and reads the answer from how the send
// fails; the same send is what makes the system ask the owner the first time.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/seam.h"

namespace local_network {

enum class LocalNetworkAccess { Allowed, Blocked, Unknown, NotApplicable };

// "allowed", "blocked", "unknown", "not_applicable".
std::string_view to_string(LocalNetworkAccess access);

// The 41-byte PTR query for "_vantor-host._tcp.local".
std::array<std::uint8_t, 41> query();

// Sends the query once to 224.0.0.251:5353 and answers from the send's outcome. Never fails.
LocalNetworkAccess probe();

// Opens the system's privacy pane for "screen_recording", "local_network" or "accessibility".
Status open_privacy_settings(std::string_view pane);

// Test seam: replaces the send. Given the bound socket, the datagram and its destination, it
// answers 0 for a sent datagram or the errno of a failed send.
using Sender = std::function<int(int socket_fd, std::span<const std::uint8_t> datagram, const sockaddr_in& to)>;
class ScopedSender : seam::Scoped<Sender> {
 public:
  explicit ScopedSender(Sender sender);
};

// The interface commands "local_network_access" and "open_privacy_settings".
namespace commands {
// The probe's answer; "unknown" if the probe itself breaks.
std::string local_network_access();
// Opens the pane; the failure message when it did not open.
Status open_privacy_settings(std::string_view pane);
}  // namespace commands

}  // namespace local_network
