#pragma once
// The private network and the coordinator's proof of it, as the host status reads them. Tests
// replace them through the Scoped… classes below; without one, each is read where it lives.
#include <functional>
#include <optional>
#include <string>

#include "common/seam.h"

namespace host_status {

// What the host status and the network proof read of private_network::status.
struct PrivateNetworkStatus {
  bool configured = false;
  bool connected = false;
  std::optional<std::string> ip;
  bool operator==(const PrivateNetworkStatus&) const = default;
};
using PrivateNetworkSource = std::function<PrivateNetworkStatus()>;

// network_enrollment_proven: whether the coordinator confirms that this host joined the private
// network (base, host id, the network's state, the session if any).
using NetworkProofSource =
    std::function<bool(const std::string& base, const std::string& host_id, const PrivateNetworkStatus& network,
                       const std::optional<std::string>& session)>;

// private_network::status, as far as the status reads it.
PrivateNetworkStatus private_network_status();
// coordinator_commands::network_enrollment_proven.
bool network_enrollment_proven(const std::string& base, const std::string& host_id, const PrivateNetworkStatus& network,
                               const std::optional<std::string>& session);

// ---- Test seams: the source answers while alive ---------------------------------------------

class ScopedPrivateNetworkSource : seam::Scoped<PrivateNetworkSource> {
 public:
  explicit ScopedPrivateNetworkSource(PrivateNetworkSource source);
};
class ScopedNetworkProofSource : seam::Scoped<NetworkProofSource> {
 public:
  explicit ScopedNetworkProofSource(NetworkProofSource source);
};

}  // namespace host_status
