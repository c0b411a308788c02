#pragma once
// The private network as enrollment needs it: the coordinator's enrollment grant, the deferral a
// "not ready yet" reply becomes, the installer script of the network daemon and its joining with
// home network protection under one administrator prompt, the check of the shipped runtime, and
// the local daemon's state.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/network/guest_network.h"
#include "common/result.h"
#include "common/seam.h"

namespace private_network {

// ---- Fixed names ---------------------------------------------------------------------------

inline constexpr std::string_view kDaemonExecutable = "/Library/PrivilegedHelperTools/com.vantorhq.wellmered";
inline constexpr std::string_view kDaemonPlist = "/Library/LaunchDaemons/com.vantorhq.wellmered.plist";
inline constexpr std::string_view kStateFolder = "/Library/Application Support/Vantor/Wellmere";
inline constexpr std::string_view kRuntimeFolderName = "wellmere-runtime";

inline constexpr std::string_view kJointPrompt =
    "Vantor Host needs your password once to set up the private network that connects this Mac to your Agents "
    "and to keep Agents on this Mac off your home network.";

// ---- The local daemon's state --------------------------------------------------------------

// What this Mac's network daemon reports. The reader of its status file belongs to the network
// subsystem; until it is part of the build, the state is "nothing installed, nothing configured".
struct PrivateNetworkStatus {
  std::string backend = "wellmere";
  bool installed = false;
  bool configured = false;
  bool connected = false;
  std::optional<std::string> ip;
  std::string detail = "The Wellmere runtime is not installed.";
  bool operator==(const PrivateNetworkStatus&) const = default;
};
PrivateNetworkStatus status();

using StatusSource = std::function<PrivateNetworkStatus()>;
// Test seam: `source` answers status() while alive.
class ScopedStatus : seam::Scoped<StatusSource> {
 public:
  explicit ScopedStatus(StatusSource source);
};

// The daemon's executable and its LaunchDaemon plist are both regular files (links followed).
bool wellmere_files_installed();

// Checks the shipped runtime folder: its manifest names the approved release and the digest of
// the daemon executable, which must match.
Status verify_runtime(const std::filesystem::path& runtime);

// ---- The coordinator's grant ---------------------------------------------------------------

// The reply to a private-network enrollment request. `credential` is a one-time secret: it never
// appears in a message.
struct Enrollment {
  std::string backend;
  std::string credential;
  std::string management_url;
  std::optional<std::string> controller_ca_pem;
};
// One JSON value and nothing else: an object (unknown keys ignored, no key twice) or an array of
// the four values in order. The message is the reader's.
Result<Enrollment> parse_enrollment(std::string_view body);

// ---- Deferral and the protection outcome ---------------------------------------------------

// An enrollment the network step could not finish yet.
struct DeferredNetwork {
  std::optional<std::uint64_t> retry_after_s;
  std::string state;  // "approval", "unavailable" or "provisioning"
  std::optional<std::string> message;
  bool operator==(const DeferredNetwork&) const = default;
};

// A 503 of the enrollment request read as "the workspace's network is not ready"; none for any
// other reply.
std::optional<DeferredNetwork> classify_private_network_unavailable(std::uint16_t status, std::string_view body);

// How the protection half of a joint administrator step ended.
struct HomeNetworkOutcome {
  enum class Kind { not_attempted, installed, failed };
  Kind kind = Kind::not_attempted;
  std::string message;  // with `failed`
  static HomeNetworkOutcome failed(std::string message) { return {Kind::failed, std::move(message)}; }
  bool operator==(const HomeNetworkOutcome&) const = default;
};

// The protection bundle as enrollment prepared it: none when protection was not asked for,
// else the bundle or why it could not be loaded.
using BundlePreparation = std::optional<Result<guest_network::Bundle>>;

// Adds "home_network_protection" (and "home_network_protection_error") to an enrollment reply.
void add_home_network_outcome(nlohmann::json& reply, const BundlePreparation& bundle, const HomeNetworkOutcome& outcome);

// ---- Scripts -------------------------------------------------------------------------------

// The zsh script that installs the daemon, enrolls it with the controller and starts it. Every
// inserted value is one single-quoted word.
std::string macos_installer_script(const std::filesystem::path& runtime, std::string_view controller_url,
                                   const std::filesystem::path& grant_token,
                                   const std::optional<std::filesystem::path>& controller_ca, bool allow_loopback_http);

// One administrator step: the network installer, then the protection installer for the staged
// bundle (LAN access off); a failing second step is marked so that it can be told apart.
Result<std::string> with_home_network_applescript(std::string_view installer, const guest_network::Bundle& bundle,
                                                  const std::filesystem::path& staging);

}  // namespace private_network
