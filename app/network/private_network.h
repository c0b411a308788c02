#pragma once
// The private network as enrollment needs it: the coordinator's enrollment grant, the deferral a
// "not ready yet" reply becomes, the installer script of the network daemon and its joining with
// home network protection under one administrator prompt, the check of the shipped runtime, and
// the local daemon's state.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/network/guest_network.h"
#include "common/result.h"

namespace private_network {

// ---- Fixed names ---------------------------------------------------------------------------

inline constexpr std::string_view kDaemonExecutable = "/Library/PrivilegedHelperTools/com.vantorhq.wellmered";
inline constexpr std::string_view kDaemonPlist = "/Library/LaunchDaemons/com.vantorhq.wellmered.plist";
inline constexpr std::string_view kStateFolder = "/Library/Application Support/Vantor/Wellmere";
inline constexpr std::string_view kRunFolder = "/var/run/vantor/wellmere";
inline constexpr std::string_view kLogFolder = "/Library/Logs/Vantor";
inline constexpr std::string_view kLabel = "com.vantorhq.wellmered";
inline constexpr std::string_view kRuntimeFolderName = "wellmere-runtime";

inline constexpr std::string_view kJointPrompt =
    "Vantor Host needs your password once to set up the private network that connects this Mac to your Agents "
    "and to keep Agents on this Mac off your home network.";

// ---- The local daemon's state --------------------------------------------------------------

inline constexpr std::string_view kNodeFile = "/Library/Application Support/Vantor/Wellmere/node.json";
inline constexpr std::string_view kDefaultStatusFile = "/var/run/vantor/wellmere/status.json";
// Replaces the default status file when set, whatever its value.
inline constexpr std::string_view kStatusFileVariable = "WELLMERE_STATUS_FILE";
// The status file is read whole; a larger one is refused unread.
inline constexpr std::uintmax_t kMaxStatusBytes = 65'536;

// What this Mac's network daemon reports, as the interface shows it.
struct PrivateNetworkStatus {
  std::string backend = "wellmere";
  bool installed = false;
  bool configured = false;
  bool connected = false;
  std::optional<std::string> ip;
  std::optional<std::string> mode;
  std::optional<std::string> certificate_expires_at;
  std::optional<std::string> path;
  std::optional<std::string> relay_id;
  std::optional<bool> controller_ready;
  std::optional<bool> lighthouse_ready;
  std::optional<std::uint64_t> profile_generation;
  std::optional<std::uint64_t> peer_count;
  std::optional<std::string> wellmere_version;
  std::optional<std::string> nebula_version;
  std::string detail = "The Wellmere runtime is not installed.";
  bool operator==(const PrivateNetworkStatus&) const = default;
};
// Every key present, in the interface's order; absent values are null.
nlohmann::ordered_json to_json(const PrivateNetworkStatus& status);

// Reads the daemon's status file, its node file and its executable afresh. Never fails: a status
// file that cannot be used shows as configured, not connected, with the reason as the detail.
PrivateNetworkStatus status();

// Reads and checks one status file written by the daemon.
Result<PrivateNetworkStatus> parse_wellmere_status(const std::filesystem::path& path);
// The checks of a status file's text alone (the part a peer controls), after its size was checked.
Result<PrivateNetworkStatus> wellmere_status_from(std::string_view text);

// The daemon's executable and its LaunchDaemon plist are both regular files (links followed).
bool wellmere_files_installed();

// The two shipped files the installer copies, as the runtime check read them: the script copies
// them as root and installs them only while their digests are still these.
struct RuntimeDigests {
  std::string daemon;  // the manifest's digest of "wellmered", checked against the file
  std::string plist;   // "com.vantorhq.wellmered.plist" as read with it
  bool operator==(const RuntimeDigests&) const = default;
};
// Checks the shipped runtime folder: its manifest names the approved release and the digest of
// the daemon executable, which must match.
Result<RuntimeDigests> verify_runtime(const std::filesystem::path& runtime);

// The runtime's manifest: approved release fields and the digests of its files.
struct RuntimeManifest {
  std::uint8_t schema = 0;
  std::string nebula_version;
  std::string nebula_delivery;
  std::map<std::string, std::string> sha256;
};
// One JSON object (or the array of its values); the message is the reader's.
Result<RuntimeManifest> parse_runtime_manifest(std::string_view text);
// Written by the table it is read by, so that a test can check each member comes back.
nlohmann::ordered_json to_json(const RuntimeManifest& manifest);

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
void add_home_network_outcome(nlohmann::json& reply, const BundlePreparation& bundle,
                              const HomeNetworkOutcome& outcome);

// ---- Scripts -------------------------------------------------------------------------------

// The zsh script that installs the daemon, enrolls it with the controller and starts it. Every
// inserted value is one single-quoted word.
// The daemon and its plist are copied as root into a fresh work folder and installed from there
// only when they still have the digests the runtime check read.
std::string macos_installer_script(const std::filesystem::path& runtime, const RuntimeDigests& digests,
                                   std::string_view controller_url, const std::filesystem::path& grant_token,
                                   const std::optional<std::filesystem::path>& controller_ca, bool allow_loopback_http);

// Unloads the daemon and removes its files, folders and logs; refuses links and a job that stays
// loaded before it removes anything, and fails on the first target that survives.
std::string macos_removal_script();
// What that removal deletes, as the owner is shown it: plist, executable, state folder, run
// folder, log file.
std::vector<std::string> macos_wellmere_removal_targets();
// Anything of the private network left on the system (links count, none followed).
bool macos_wellmere_present();

// One administrator step: the network installer, then the protection installer for the staged
// bundle (LAN access off); a failing second step is marked so that it can be told apart.
Result<std::string> with_home_network_applescript(std::string_view installer, const guest_network::Bundle& bundle,
                                                  const std::filesystem::path& staging);

}  // namespace private_network
