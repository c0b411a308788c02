#pragma once
// Making this Mac a host of the signed-in account: registration (or reuse of the stored one), the
// host id and key in the settings file, and the private-network step with its deferrals and the
// proof that an interrupted network enrollment did in fact succeed.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/coordinator/coordinator.h"
#include "app/host_service/daemon.h"
#include "app/network/guest_network.h"
#include "app/network/private_network.h"
#include "common/ranked_mutex.h"
#include "common/result.h"

namespace coordinator_commands {

// The host id stored in the settings file, or "this computer is not enrolled"; a settings file that
// is there but refused fails with host_config::read_settings' message.
Result<std::string> enrolled_host_id();

// Held (waiting) by every enrollment and by forgetting one: two enrollments at once would both
// register and the later one would throw away a host key that is in use. A second enrollment waits
// here for the first to end, and then finds its registration. Its place among the program's
// locks: app/foundation/lock_order.h.
std::unique_lock<threads::RankedMutex> enrollment_lock();

// What the registration request (POST /me/hosts) may take. It is never sent with less than this
// left of kEnrollLimit: the coordinator keeps a host it registered even when the answer comes too
// late, and its key is handed out only in that answer.
inline constexpr std::chrono::seconds kRegistrationLimit = coordinator::kCommandLimit;
// What enroll_host may spend on the coordinator and the host service in all, counted from the
// moment it holds the enrollment lock: the sum of its calls' limits along its longest path, so that
// peers answering within their own limits are all heard. That path: the checks of a stored
// registration (the host list, the host service's health and the host record), then the
// registration, or for a reused one the network proof's host record, then the network step's
// grant. The owner's administrator approval waits on no peer and is not bounded by it.
inline constexpr std::chrono::milliseconds kEnrollLimit =
    2 * coordinator::kCommandLimit + host_daemon::kDefaultTimeLimit + kRegistrationLimit + coordinator::kCommandLimit;
// A registration not begun because less than kRegistrationLimit was left.
inline constexpr std::string_view kNotRegistered =
    "Checking this computer's registration took too long to register it safely. Nothing was registered; try again.";

// Command enroll_host. Absent flags count as false. The reply object has sorted keys. A settings
// file that is there but refused is set aside (host_config::set_aside_refused_settings) for a new
// registration, and the reply's "settings_set_aside" says where it went.
Result<nlohmann::json> enroll_host(const std::optional<bool>& attach_network,
                                   const std::optional<bool>& defer_network_for_approval,
                                   const std::optional<bool>& protect_home_network);

// ---- The private-network step ----------------------------------------------------------------

// The network was installed; the protection half ended as given (not attempted without a bundle).
struct NetworkEnrolled {
  private_network::HomeNetworkOutcome protection;
};
using NetworkStep = std::variant<NetworkEnrolled, private_network::DeferredNetwork>;

// Asks the coordinator for a grant, stages it in a private folder and installs and enrolls the
// network daemon with one administrator approval (with home network protection when a bundle is
// given), or records why it must wait. The marker follows every outcome.
Result<NetworkStep> enroll_host_network(const std::string& base, const std::string& session, const std::string& host_id,
                                        const guest_network::Bundle* protection);

// Records that the network waits for the owner's approval.
Result<private_network::DeferredNetwork> defer_network_until_approved(const std::string& host_id);

// Adds private_network "deferred", state, message and retry_after_s to an object reply.
void add_network_deferral(nlohmann::json& reply, const std::optional<private_network::DeferredNetwork>& deferral);

// The Retry-After header as whole seconds: visible ASCII and tabs only, trimmed, decimal with an
// optional "+"; none for a date, a negative number or an overflow.
std::optional<std::uint64_t> retry_after_seconds(std::string_view header);

// Whether the coordinator saw this host on the private network within the last ten minutes with
// the address the local daemon reports. Consulted only while the marker says this host's network
// enrollment was interrupted; a proof is reused for up to 59 s. Never fails.
bool network_enrollment_proven(const std::string& base, const std::optional<std::string>& session,
                               const std::string& host_id, const private_network::PrivateNetworkStatus& status);

// Forgets the last proof (tests).
void reset_for_tests();

}  // namespace coordinator_commands
