#pragma once
// The coordinator's view of this Mac's computers, as the VM list and the leftover delete need it:
// the account's agent roster, this host's agents report, the host id, the host record's native
// Agent, and the two merges that put them on the VM rows. They belong to the enrollment side of
// the coordinator subsystem, which installs its operations here at start-up. Until then the roster
// and the report are unavailable: the VM list is answered without the coordinator's view and no
// leftover computer is ever confirmed for deletion.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host_service/daemon.h"
#include "common/result.h"
#include "common/seam.h"

namespace vm_coordinator {

inline constexpr std::string_view kViewMissing = "the coordinator's agents view is missing from this build";

// Who an Agent is assigned to, as the coordinator writes it ({"everyone": bool} or [{"name"}]).
using AssignedPeople = nlohmann::ordered_json;

struct MyAgent {
  std::string name;
  std::optional<std::string> display_name;
  bool host_native = false;
  bool assigned_to_you = false;
  std::optional<AssignedPeople> assigned_people;
  std::optional<std::string> url;
  bool online = false;
  std::optional<std::string> version;
};

struct HostVmVerdict {
  std::string vm_name;
  std::string verdict;  // "foreign", "unknown", "elsewhere", "placed" or "leftover"
  std::optional<std::string> agent_name;
};

struct HostAgentHere {
  std::string name;
  std::optional<std::string> display_name;
  bool host_native = false;
  bool assigned_to_you = false;
  std::optional<AssignedPeople> assigned_people;
};

struct HostAgents {
  std::string host_id;
  std::vector<HostVmVerdict> vms;
  std::vector<HostAgentHere> agents;
  nlohmann::json other_workspace_agents;
};

using Instant = std::chrono::steady_clock::time_point;
// VM name → the instant the VM list first saw it.
using SeenMap = std::map<std::string, Instant>;
using Roster = std::vector<MyAgent>;

struct Services {
  // The roster for labelling these agent names, from the roster cache or fetched; none on failure.
  std::function<std::optional<Roster>(const std::string& base, const std::string& token,
                                      const std::vector<std::string>& names)>
      list_agents_for_labels;
  // The roster fetched anew, bypassing the cache.
  std::function<Result<Roster>(const std::string& base, const std::string& token)> list_agents;
  // GET {base}/me/hosts/{host}/agents.
  std::function<Result<HostAgents>(const std::string& base, const std::string& token, const std::string& host_id)>
      host_agents;
  // This Mac's host id (settings file, else the host service's info).
  std::function<Result<std::string>()> enrolled_host_id;
  // The name of the Agent that runs natively on this Mac, read from the coordinator's host record.
  std::function<std::optional<std::string>(const std::string& host_id, const nlohmann::json& host_record)>
      host_native_agent;
  // Sets each row's agent_display_name from the roster.
  std::function<void(std::vector<host_daemon::Vm>& rows, const Roster& roster)> apply_agent_labels;
  // Sets verdict, orphaned and, for placed agents, name, label and assignment, for the rows the
  // report may speak for (requested no earlier than the row was first seen).
  std::function<void(std::vector<host_daemon::Vm>& rows, const HostAgents& report, Instant requested_at,
                     const SeenMap& first_seen, const std::optional<Roster>& roster)>
      apply_host_agents;
};

// The services in force.
Services services();
// Start-up installs the coordinator's operations (missing ones keep their stand-ins); answers the
// previous set.
Services set_services(Services next);
class ScopedServices : seam::Scoped<Services> {
 public:
  explicit ScopedServices(Services next);
};

}  // namespace vm_coordinator
