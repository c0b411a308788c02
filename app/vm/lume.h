#pragma once
// Lume, the outside virtual-machine manager that runs the Linux template and the Agent computers.
// The application keeps exactly one approved Lume release: it finds the executable on a fixed
// search list, reads its version, installs or updates it through the installer script shipped in
// the host-service source, and reports the installed version.
//
// The version check trusts the text the executable prints: whatever comes first on the search
// list and prints the approved version is run, with no digest of the executable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lume {

inline constexpr std::string_view DESIRED_LUME_VERSION = "0.5.3";
// The setup-log step of every progress line of the install.
inline constexpr std::string_view kSetupStep = "lume";
// "--version" may hang in a broken install; it gets this long (left open by the approved design).
inline constexpr std::chrono::seconds kVersionTimeLimit{5};

// "{HOME}/.local/bin/lume" ("/.local/bin/lume" without a usable HOME), "/opt/homebrew/bin/lume",
// "/usr/local/bin/lume": the first that exists (links followed, any kind of file).
std::optional<std::filesystem::path> lume_path();
// ~/Library/LaunchAgents/com.trycua.lume_daemon.plist; none without HOME.
std::optional<std::filesystem::path> lume_launch_agent_path();

// The text holds the approved version as a piece between white space and lower-case "v".
bool lume_version_is_desired(std::string_view text);
// The first white-space separated word that, without its leading "v"s, is three dot-separated
// runs of ASCII digits.
std::optional<std::string> lume_version_from_output(std::string_view text);

struct LumeStatus {
  std::optional<std::string> version;
  bool approved = false;
  bool operator==(const LumeStatus&) const = default;
};
// Never fails: every problem reads as no version, not approved.
LumeStatus installed_lume_status();

// Installs or re-pins the approved Lume (`setup_install_lume`, the start-up Lume sync and company setup).
// Success: "already installed: {path} (0.5.3)" or "{path} (0.5.3)".
Result<std::string> setup_install_lume();

// `linux_image_download_bytes`: the archive size of the newest Linux image pack, or none (signed out, or the
// catalog could not say). Never fails.
std::optional<std::uint64_t> linux_image_download_bytes();

}  // namespace lume
