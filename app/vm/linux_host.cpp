#include "app/vm/linux_host.h"

#include "app/foundation/host_config.h"

namespace linux_host {

nlohmann::ordered_json Check::to_ordered_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["ok"] = ok;
  out["required"] = required;
  out["detail"] = detail;
  return out;
}

nlohmann::ordered_json Preflight::to_ordered_json() const {
  nlohmann::ordered_json out;
  out["supported"] = supported;
  out["platform"] = platform;
  out["arch"] = arch;
  out["profile"] = profile;
  out["checks"] = nlohmann::ordered_json::array();
  for (const auto& check : checks) out["checks"].push_back(check.to_ordered_json());
  out["blockers"] = blockers;
  out["warnings"] = warnings;
  return out;
}

nlohmann::ordered_json DesktopSessionRegistration::to_ordered_json() const {
  nlohmann::ordered_json out;
  out["sessionType"] = sessionType;
  out["display"] = display;
  out["xauthority"] = xauthority;
  out["width"] = width;
  out["height"] = height;
  return out;
}

Preflight preflight(std::string_view profile) {
  return Preflight{.supported = false,
                   .platform = "macos",
                   .arch = "aarch64",
                   .profile = profile == "dedicated" ? "dedicated" : "personal",
                   .checks = {},
                   .blockers = {"Linux Host preflight requires Linux"},
                   .warnings = {}};
}

Preflight linux_host_preflight() { return preflight(host_config::host_profile()); }

}  // namespace linux_host
