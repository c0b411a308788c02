#pragma once
// The Linux-host preflight: whether this computer can run as a Linux host. This build answers as
// the macOS system it stands in for: not supported, with one blocker. Blockers and warnings are
// checks of the same form as `checks`, so that the page can show what each one asks for.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace linux_host {

struct Check {
  std::string id;
  bool ok = false;
  bool required = false;
  std::string detail;
  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const Check&) const = default;
};

struct Preflight {
  bool supported = false;
  std::string platform;
  std::string arch;
  std::string profile;
  std::vector<Check> checks;
  std::vector<Check> blockers;
  std::vector<Check> warnings;
  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const Preflight&) const = default;
};

// The body the host status posts to the host service's "/desktop/session".
struct DesktopSessionRegistration {
  std::string sessionType;
  std::string display;
  std::string xauthority;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  nlohmann::ordered_json to_ordered_json() const;
};

// Profile "dedicated" only for exactly that text, "personal" otherwise.
Preflight preflight(std::string_view profile);

// Command linux_host_preflight: the preflight for the host profile of the settings.
Preflight linux_host_preflight();

}  // namespace linux_host
