#pragma once
// Home network protection as enrollment needs it: finding the two shipped files in the host
// service's source folder, accepting their contents, and the administrator installer script that
// copies them into place after checking that the staged copies are the accepted ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/foundation/admin_script.h"
#include "common/result.h"

namespace guest_network {

inline constexpr std::string_view kResourceFolder = "resources/macos-guest-network";
inline constexpr std::string_view kScriptName = "apply.sh";
inline constexpr std::string_view kPlistName = "ai.vantorhq.guest-network.plist";
inline constexpr std::string_view kLabel = "ai.vantorhq.guest-network";
inline constexpr std::string_view kInstalledPlist = "/Library/LaunchDaemons/ai.vantorhq.guest-network.plist";
inline constexpr std::string_view kProtectionFolder = "/Library/Application Support/Vantor/GuestNetwork";
inline constexpr std::string_view kParentFolder = "/Library/Application Support/Vantor";
// Each shipped file, when read and when the installer copies it.
inline constexpr std::uintmax_t kMaxFileBytes = 262'144;

inline constexpr std::string_view kAnchor = "com.apple/250.VantorGuestIsolation";
// The status file the script writes is read only up to this size.
inline constexpr std::uintmax_t kMaxStatusBytes = 16'384;
// A report is fresh while it is younger than this many seconds.
inline constexpr std::int64_t kFreshSeconds = 301;

inline constexpr std::string_view kNotIncluded = "This version of Vantor Host doesn't include home network protection.";
inline constexpr std::string_view kNotExpected = "The bundled home network protection files are not the expected ones.";

// The accepted contents of the two shipped files. Only `bundle` makes one.
class Bundle {
 public:
  const std::string& script() const { return script_; }
  const std::string& plist() const { return plist_; }
  // The zsh installer for a staging folder that holds copies of both files: it copies them only
  // when their digests are still those of this bundle, and sets or clears the LAN marker.
  std::string installer(const std::filesystem::path& staging, bool allow_lan) const;

 private:
  friend Result<Bundle> bundle(const std::optional<std::filesystem::path>& folder);
  Bundle(std::string script, std::string plist) : script_(std::move(script)), plist_(std::move(plist)) {}
  std::string script_;
  std::string plist_;
};

// What the interface shows of home network protection.
struct GuestNetworkStatus {
  bool supported = false;
  bool installed = false;
  bool ok = false;
  bool lan_access = false;
  std::optional<std::string> applied_at;  // at most 40 characters
  std::string detail;                     // at most 400 characters
  bool operator==(const GuestNetworkStatus&) const = default;
};
// {"supported", "installed", "ok", "lanAccess", "appliedAt", "detail"}, in that order.
nlohmann::ordered_json to_json(const GuestNetworkStatus& status);

// Reads the installed plist and the script's status file; never fails.
GuestNetworkStatus status(bool supported);
// The status file's text alone, for a file that passed the owner, kind and size checks.
GuestNetworkStatus status_from(std::string_view text, std::int64_t now_unix);

// The removal steps without a script header, their variables prefixed "GN_" so that other steps
// can follow them.
std::string removal_script_body();
// The installed plist, then the protection folder.
std::vector<std::string> removal_targets();
// Either of them exists in any form, a link included.
bool present();

// The owner's sentence for a failed staged step.
std::string failure(std::string_view label, const admin_script::StagedStepError& error);

// The protection folder inside the host service's source folder, when both files in it are
// regular files (not links) of at most kMaxFileBytes.
std::optional<std::filesystem::path> source_dir(const std::optional<std::filesystem::path>& daemon_source);
// Reads and accepts the two files.
Result<Bundle> bundle(const std::optional<std::filesystem::path>& folder);

}  // namespace guest_network
