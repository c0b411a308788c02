/*
 * Keeps the coordinator operations in one process-wide slot and fills the gaps in a set before it
 * goes in, so callers can invoke a member without testing it for null. The slot starts with an
 * empty set completed this way.
 */
#include "app/vm/vm_coordinator.h"

#include <utility>

namespace vm_coordinator {
namespace {

Services complete(Services s) {
  if (!s.list_agents_for_labels)
    s.list_agents_for_labels = [](const std::string&, const std::string&,
                                  const std::vector<std::string>&) -> std::optional<Roster> { return std::nullopt; };
  if (!s.list_agents)
    s.list_agents = [](const std::string&, const std::string&) -> Result<Roster> {
      return fail(std::string(kViewMissing));
    };
  if (!s.host_agents)
    s.host_agents = [](const std::string&, const std::string&, const std::string&) -> Result<HostAgents> {
      return fail(std::string(kViewMissing));
    };
  if (!s.enrolled_host_id) s.enrolled_host_id = []() -> Result<std::string> { return fail(std::string(kViewMissing)); };
  if (!s.host_native_agent)
    s.host_native_agent = [](const std::string&, const nlohmann::json&) -> std::optional<std::string> {
      return std::nullopt;
    };
  if (!s.apply_agent_labels) s.apply_agent_labels = [](std::vector<host_daemon::Vm>&, const Roster&) {};
  if (!s.apply_host_agents)
    s.apply_host_agents = [](std::vector<host_daemon::Vm>&, const HostAgents&, Instant, const SeenMap&,
                             const std::optional<Roster>&) {};
  return s;
}

seam::Slot<Services>& slot() {
  static auto& s = *new seam::Slot<Services>(complete({}));
  return s;
}

}  // namespace

Services services() { return slot().get(); }
Services set_services(Services next) { return slot().exchange(complete(std::move(next))); }
ScopedServices::ScopedServices(Services next) : Scoped(slot(), complete(std::move(next))) {}

}  // namespace vm_coordinator
