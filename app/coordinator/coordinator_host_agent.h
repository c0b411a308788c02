#pragma once
// This Mac's own Agent ("Use this computer as an Agent"): finding, resuming or hiring it, and
// parking it; the relays of the host service's preparation of the Agent software; and the
// commands that repair this host's registration.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/host_service/daemon.h"
#include "common/result.h"

namespace coordinator {

// What the host-agent flows read of the coordinator's record of this host.
struct HostAgentHost {
  std::string host_id;
  std::string label;  // the record's non-blank label, trimmed; else the host id
  std::optional<std::string> host_native_agent;
  // "host-native" is listed among the guest profiles as installed and qualified.
  bool host_native_ready = false;
  bool operator==(const HostAgentHost&) const = default;
};
HostAgentHost parse_host_agent_host(const std::string& host_id, const nlohmann::json& record);

// A lower-case, dash-separated Agent id of at most 40 characters from the computer's label,
// beginning with a letter; "computer" when the label has none.
std::string agent_id_for_computer(std::string_view label);

}  // namespace coordinator

namespace coordinator_commands {

struct HostAgentEnsure {
  std::string state;  // "assigned", "created", "resumed", "waiting_for_pause" or "waiting_for_host"
  std::optional<std::string> agent;
  std::string computer;
  nlohmann::ordered_json to_json() const;  // {state, agent, computer}
  bool operator==(const HostAgentEnsure&) const = default;
};

struct HostAgentPark {
  std::string state;  // "parking" or "none"
  std::optional<std::string> agent;
  nlohmann::ordered_json to_json() const;  // {state, agent}
  bool operator==(const HostAgentPark&) const = default;
};

// The whole of one ensure step, however many calls it makes: the workspace's wake alone may take
// 90 s after its first answer.
inline constexpr std::chrono::seconds kEnsureHostAgentLimit{120};
// The whole of one park step (up to three calls).
inline constexpr std::chrono::seconds kParkHostAgentLimit{30};

// Command ensure_host_agent: one step towards this Mac having its Agent (found, resumed or hired),
// within kEnsureHostAgentLimit.
Result<HostAgentEnsure> ensure_host_agent(const std::optional<std::string>& remembered);
// Command park_host_agent: asks the coordinator to pause this Mac's Agent, within
// kParkHostAgentLimit.
Result<HostAgentPark> park_host_agent(const std::optional<std::string>& remembered);

// Commands host_agent_status and prepare_host_agent: the host service's replies, as they are.
Result<nlohmann::json> host_agent_status();
Result<nlohmann::json> prepare_host_agent();

// Command company_enrollment_again: asks the host service for a new company decision.
Result<host_daemon::EnrollmentAgain> company_enrollment_again();
// Command forget_enrollment: clears a registration the coordinator no longer accepts, or sets aside
// a settings file that is there but refused (host_config::set_aside_refused_settings), answering
// where it went so the owner can be told. The command answers a fresh host status, built by the
// caller, with that place.
Result<std::optional<std::filesystem::path>> forget_enrollment();

}  // namespace coordinator_commands
