/*
 * Answers two questions about the private network, first from a replaceable slot and, when that is
 * empty, from the subsystem that owns the answer. A Scoped object fills its slot while it lives,
 * and both functions look at the slot anew on every call, so a replacement takes effect at once.
 */
#include "app/host_status/host_status_sources.h"

#include "app/coordinator/coordinator_enrollment.h"
#include "app/network/private_network.h"

namespace host_status {
namespace {

// Never destroyed: threads may still read at exit. An empty function reads the real source.
seam::Slot<PrivateNetworkSource>& network_slot() {
  static auto& slot = *new seam::Slot<PrivateNetworkSource>();
  return slot;
}
seam::Slot<NetworkProofSource>& proof_slot() {
  static auto& slot = *new seam::Slot<NetworkProofSource>();
  return slot;
}

}  // namespace

PrivateNetworkStatus private_network_status() {
  if (const auto source = network_slot().get()) return source();
  const auto local = private_network::status();
  return {local.configured, local.connected, local.ip};
}

bool network_enrollment_proven(const std::string& base, const std::string& host_id, const PrivateNetworkStatus& network,
                               const std::optional<std::string>& session) {
  if (const auto source = proof_slot().get()) return source(base, host_id, network, session);
  // The proof takes private_network's own status type, so the three fields known here are copied
  // into a fresh one.
  private_network::PrivateNetworkStatus local;
  local.configured = network.configured;
  local.connected = network.connected;
  local.ip = network.ip;
  // The session goes before the host id here, unlike in this function's own parameters.
  return coordinator_commands::network_enrollment_proven(base, session, host_id, local);
}

ScopedPrivateNetworkSource::ScopedPrivateNetworkSource(PrivateNetworkSource source)
    : Scoped(network_slot(), std::move(source)) {}
ScopedNetworkProofSource::ScopedNetworkProofSource(NetworkProofSource source)
    : Scoped(proof_slot(), std::move(source)) {}

}  // namespace host_status
