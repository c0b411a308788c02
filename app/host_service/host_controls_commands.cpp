#include "app/host_service/host_controls_commands.h"

#include "app/foundation/managed.h"
#include "app/foundation/removal_flag.h"
#include "app/host_service/daemon.h"
#include "common/http.h"

namespace host_controls_commands {

using host_config::HostControls;

Result<HostControls> host_controls() {
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  return host_controls_within(std::nullopt);
}

Result<HostControls> host_controls_within(std::optional<std::chrono::milliseconds> time_limit) {
  // A settings file that is there but refused is reported, not shown as the defaults.
  if (!host_daemon::socket_present()) return host_config::read_controls();
  auto reply = host_daemon::request("GET", "/controls", std::nullopt, time_limit);
  if (!reply || reply->status != 200) return host_config::read_controls();
  auto value = host_daemon::parse_body(reply->body);
  if (!value) return host_config::read_controls();
  auto controls = HostControls::from_json(*value);
  if (!controls) return host_config::read_controls();
  // A host service that reports the company fields has applied the preferences itself.
  if (!(value->is_object() && value->contains("managed"))) managed::apply(managed::load(), *controls);
  return std::move(*controls);
}

Result<HostControls> update_host_controls(const HostControls& controls, const HostControls& expected_controls) {
  // The read of the service's controls and the save: one deadline (stop_learning's, when it asks).
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  // Its command row refuses first; stop_learning reads the controls and only then meets this.
  if (factory_uninstall::uninstalling()) return fail(std::string(factory_uninstall::kBeingRemoved));
  if (auto allowed = managed::check_write(managed::load(), expected_controls, controls); !allowed)
    return fail(allowed.error());
  if (host_config::current_host_id() || host_daemon::socket_present())
    return host_daemon::update_controls(controls, expected_controls);
  return host_config::write_controls(controls);
}

Result<nlohmann::json> stop_learning() {
  // Its read of the controls counts against the same deadline as the save.
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  auto read = host_controls();
  if (!read) return fail(std::move(read.error()));
  const HostControls current = std::move(*read);
  HostControls next = current;
  next.apprenticeMode = "off";
  next.apprenticeUntil = 0;
  next.apprenticePausedUntil = 0;
  auto saved = update_host_controls(next, current);
  if (!saved) return fail(saved.error());
  return nlohmann::json(nullptr);
}

}  // namespace host_controls_commands
