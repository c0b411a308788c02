#pragma once
// The signed-in person's Agents as the coordinator knows them (the roster, with a short-lived
// cache), the coordinator's report on this host's VMs, and the merges that put Agent labels,
// verdicts and assignments on the host service's VM rows.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/host_service/daemon.h"
#include "common/result.h"

namespace coordinator {

// ---- Roster ------------------------------------------------------------------------------------

struct MyAgent {
  std::string name;
  std::string url;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  bool online = false;
  bool operator==(const MyAgent&) const = default;
};
using Roster = std::vector<MyAgent>;

// The entries of a GET /me/agents reply, in order: members of the wrong type count as absent,
// an element that is not an object still gives an entry; no "agents" array is an empty roster.
Roster roster_from(const nlohmann::json& reply);
// GET /me/agents.
Result<Roster> list_agents(const std::string& base, const std::string& session,
                           std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));
// The roster from the process-wide cache when it is fresh enough for these names (30 s when it
// knows them all, else 5 s; only for the same base and session), else fetched and cached.
// A time limit of zero is the client's default.
Result<Roster> list_agents_for_labels(const std::string& base, const std::string& session,
                                      const std::vector<std::string>& names,
                                      std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));
// Empties the roster cache (part of reset_for_tests).
void reset_roster_cache();

// ---- Assignment --------------------------------------------------------------------------------

struct AssignedPerson {
  std::string name;
  bool operator==(const AssignedPerson&) const = default;
};
struct Everyone {
  bool operator==(const Everyone&) const = default;
};
using AssignedPeople = std::variant<Everyone, std::vector<AssignedPerson>>;

// An array of objects with a non-blank "name" (trimmed; other elements skipped) or
// {"everyone": true}; none for anything else.
std::optional<AssignedPeople> assigned_people_from(const nlohmann::json& value);
// {"everyone": true}, or [{"name": …}, …].
nlohmann::ordered_json to_json(const AssignedPeople& people);

// ---- Host agents report ------------------------------------------------------------------------

struct HostVmVerdict {
  std::string vm_name;
  std::string verdict;  // "placed", "foreign", "unknown", "leftover" or "elsewhere"
  std::optional<std::string> agent_name;
  bool operator==(const HostVmVerdict&) const = default;
};

struct HostAgentHere {
  std::string name;
  std::optional<std::string> display_name;
  bool host_native = false;
  std::optional<bool> assigned_to_you;
  std::optional<AssignedPeople> assigned_people;
  bool operator==(const HostAgentHere&) const = default;
};

struct HostAgents {
  std::string host_id;
  std::vector<HostVmVerdict> vms;
  std::vector<HostAgentHere> agents;
  std::uint64_t other_workspace_agents = 0;
  bool operator==(const HostAgents&) const = default;
};

// The report must name `host_id` exactly; unusable elements are skipped one by one.
Result<HostAgents> parse_host_agents(const std::string& host_id, const nlohmann::json& reply);
// GET /me/hosts/{host}/agents.
Result<HostAgents> host_agents(const std::string& base, const std::string& session, const std::string& host_id);

}  // namespace coordinator

namespace coordinator_commands {

using Instant = std::chrono::steady_clock::time_point;

// Sets each row's agent_display_name from the roster (none for a row whose Agent is not on it).
void apply_agent_labels(std::vector<host_daemon::Vm>& vms, const coordinator::Roster& roster);

// Merges the report into the rows it may speak for: rows it names whose VM was seen no later than
// `fetched_at` (when the report was requested) and whose Agent it does not contradict. Sets the
// verdict, for placed Agents their label and assignment, and whether a managed Agent VM is an
// orphan that may be deleted.
void apply_host_agents(std::vector<host_daemon::Vm>& vms, const coordinator::HostAgents& report, Instant fetched_at,
                       const std::map<std::string, Instant>& first_seen,
                       const std::optional<coordinator::Roster>& roster);

}  // namespace coordinator_commands
