#pragma once
// The interface's commands that only talk to the coordinator: host sharing, stopping hosting
// (decommission), the workspace's private network and an Agent's placement, with the sentences
// their refusals become. Each answers within coordinator::kCommandLimit.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "app/coordinator/coordinator.h"
#include "common/result.h"

namespace coordinator_commands {

// Command set_host_sharing: tells the coordinator who may put Agents on this Mac ("workspace" or
// "me"). Nothing is stored locally; on success the command answers a fresh host status, which the
// caller builds (the host status is made from this module's queries, so it cannot live below it).
Status set_host_sharing(std::string_view scope);
// The owner's sentence for a refused sharing change.
std::string friendly_sharing_error(const coordinator::CoordinatorRefusal& refusal);

// Command decommission_start: asks the coordinator to decommission this host; answers its reply
// (null when it sent none). Nothing changes locally.
Result<nlohmann::json> decommission_start(bool delete_vms);
// Command decommission_status: the coordinator's decommission state of this host ("none" without
// one, "done" when the coordinator or this Mac no longer knows the host). On "done" the local
// enrollment is cleared.
Result<std::string> decommission_status();

// Command private_network_state: the workspace's private network as the coordinator sees it.
Result<coordinator::WorkspacePrivateNetwork> private_network_state();

// Command host_agent_physical: the Agent's placement record, or null when the coordinator does not
// list it.
Result<nlohmann::ordered_json> host_agent_physical(std::string_view name);
// A refusal (409) saying that this computer is not ready for an Agent yet: not enabled as an Agent
// computer, or offline. The placement waits for it rather than failing.
bool host_not_ready(const coordinator::CoordinatorRefusal& refusal);
// The owner's sentence for a refused placement change or hire; `label` is the computer's label.
std::string friendly_host_agent_error(const coordinator::CoordinatorRefusal& refusal, std::string_view label);

// `text` as a quoted literal: in double quotes, with \" \\ \n \r \t \0 escaped and other characters
// that do not print on their own (controls, invisible and combining ones) written as \u{hex}.
std::string quoted_literal(std::string_view text);

}  // namespace coordinator_commands
