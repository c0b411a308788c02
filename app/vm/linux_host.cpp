/*
 * Answers the Linux-host preflight with a fixed refusal in which only the profile varies, and
 * turns the module's structs into JSON. Each struct has one table pairing JSON keys with members,
 * and its to_ordered_json hands that table to the shared writer. No probing of the computer takes
 * place.
 */
#include "app/vm/linux_host.h"

#include "app/foundation/host_config.h"
#include "common/json_fields.h"

namespace linux_host {

namespace {

using json_fields::Field;

// The quoted names are the JSON keys, so renaming a C++ member leaves the output unchanged while
// changing a key changes what readers receive.
constexpr auto kCheck = json_fields::record(Field{"id", &Check::id}, Field{"ok", &Check::ok},
                                            Field{"required", &Check::required}, Field{"detail", &Check::detail});

constexpr auto kPreflight = json_fields::record(
    Field{"supported", &Preflight::supported}, Field{"platform", &Preflight::platform}, Field{"arch", &Preflight::arch},
    Field{"profile", &Preflight::profile}, Field{"checks", &Preflight::checks}, Field{"blockers", &Preflight::blockers},
    Field{"warnings", &Preflight::warnings});

constexpr auto kRegistration = json_fields::record(Field{"sessionType", &DesktopSessionRegistration::sessionType},
                                                   Field{"display", &DesktopSessionRegistration::display},
                                                   Field{"xauthority", &DesktopSessionRegistration::xauthority},
                                                   Field{"width", &DesktopSessionRegistration::width},
                                                   Field{"height", &DesktopSessionRegistration::height});

}  // namespace

nlohmann::ordered_json Check::to_ordered_json() const { return json_fields::write(*this, kCheck); }

nlohmann::ordered_json Preflight::to_ordered_json() const { return json_fields::write(*this, kPreflight); }

nlohmann::ordered_json DesktopSessionRegistration::to_ordered_json() const {
  return json_fields::write(*this, kRegistration);
}

// The match is case-sensitive: "Dedicated" gives "personal". The single blocker is required and
// not ok, in keeping with supported being false; checks stays empty because nothing is examined.
Preflight preflight(std::string_view profile) {
  return Preflight{
      .supported = false,
      .platform = "macos",
      .arch = "aarch64",
      .profile = profile == "dedicated" ? "dedicated" : "personal",
      .checks = {},
      .blockers = {Check{
          .id = "platform", .ok = false, .required = true, .detail = "Linux Host preflight requires Linux"}},
      .warnings = {}};
}

Preflight linux_host_preflight() { return preflight(host_config::host_profile()); }

}  // namespace linux_host
