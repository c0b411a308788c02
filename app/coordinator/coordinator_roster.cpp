// The Agent roster and its cache, the host agents report, and their merges into the VM rows.
#include "app/coordinator/coordinator_roster.h"

#include <fmt/format.h>

#include <mutex>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/thread.h"

namespace coordinator {
namespace {

// The one cached roster. The age is measured on the steady clock, so setting the Mac's time
// neither prolongs nor ends its life. An entry with another digest is ignored and then overwritten
// by the next successful fetch.
struct RosterCache {
  crypto::Sha256 digest;
  std::chrono::steady_clock::time_point fetched_at;
  Roster agents;
};

// ROSTER_CACHE: the last roster fetched, keyed by the digest of base and session (the session
// itself is not kept).
threads::Guarded<std::optional<RosterCache>>& roster_cache() {
  static auto& slot = *new threads::Guarded<std::optional<RosterCache>>;
  return slot;
}

using internal::ascii_equal;

// A string member, trimmed, when it is not blank.
std::optional<std::string> trimmed(const nlohmann::json& object, std::string_view key) {
  auto value = json_text::string_member(object, key);
  if (!value) return std::nullopt;
  const auto text = text::trim(*value);
  if (text.empty()) return std::nullopt;
  // Copied because `text` is a view into `value`, which ends with this function.
  return std::string(text);
}

// Collects what `read` returns for each element, in order. An empty optional drops that element
// alone, and a missing or non-list member gives an empty vector, not an error.
template <class T, class Read>
std::vector<T> list_of(const nlohmann::json& reply, std::string_view key, Read read) {
  std::vector<T> out;
  if (!reply.is_object()) return out;
  const auto list = reply.find(key);
  if (list == reply.end() || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (auto item = read(element)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

// ---- Roster ------------------------------------------------------------------------------------

Roster roster_from(const nlohmann::json& reply) {
  // This reader drops no entry: one without a name is kept with "" as its name. The host report
  // below leaves such entries out.
  return list_of<MyAgent>(reply, "agents", [](const nlohmann::json& entry) -> std::optional<MyAgent> {
    return MyAgent{
        .name = json_text::string_member(entry, "name").value_or(""),
        .url = json_text::string_member(entry, "url").value_or(""),
        .display_name = json_text::string_member(entry, "display_name"),
        .version = json_text::string_member(entry, "version"),
        .online = json_text::bool_member(entry, "online").value_or(false),
    };
  });
}

// Always asks the coordinator; it neither reads nor fills the cache.
Result<Roster> list_agents(const std::string& base, const std::string& session, std::chrono::milliseconds time_limit) {
  auto reply =
      internal::judge(internal::send({.url = base + "/me/agents", .bearer = session, .time_limit = time_limit}),
                      {.transport = "list agents", .on_401 = kSessionExpired, .returned = "/me/agents"});
  if (!reply) return fail(std::move(reply.error()));
  return roster_from(*reply);
}

// Serves the cached roster while it is fresh enough for `names`, and fetches otherwise. With an
// Agent missing from the cache, an entry 10 s old is fetched again; with all names known, the same
// entry is used.
Result<Roster> list_agents_for_labels(const std::string& base, const std::string& session,
                                      const std::vector<std::string>& names, std::chrono::milliseconds time_limit) {
  // The line break keeps the two parts apart, so different pairs can't run together into the same
  // text. A change of session changes the digest, so one account isn't shown another's roster.
  const auto digest = crypto::sha256(base + "\n" + session);
  auto& clock = clocks::current();
  auto cached = roster_cache().with([&](const std::optional<RosterCache>& cache) -> std::optional<Roster> {
    if (!cache || cache->digest != digest) return std::nullopt;
    // The cast drops fractions: 4.9 s counts as 4 and is still fresh for a missing name, 5.0 s is
    // not; 29.9 s counts as 29 and is fresh when all names are known.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - cache->fetched_at);
    // Stays true for an empty `names`, which therefore gets the longer life.
    bool all_known = true;
    for (const auto& name : names) {
      bool known = false;
      for (const auto& agent : cache->agents) known = known || ascii_equal(agent.name, name);
      all_known = all_known && known;
    }
    // A roster that lacks a name may be out of date: a new Agent shows up after 5 s at most.
    const bool fresh = all_known ? age.count() < 30 : age.count() <= 4;
    if (!fresh) return std::nullopt;
    return cache->agents;
  });
  if (cached) return std::move(*cached);
  // Fetched outside the lock, so a slow call blocks no other reader. Two threads may fetch at
  // once; the one that stores last stays in the cache.
  auto fetched = list_agents(base, session, time_limit);
  // A failed fetch leaves the old entry in place but doesn't answer with it.
  if (!fetched) return fetched;
  roster_cache().with([&](auto& cache) { cache = RosterCache{digest, clock.steady_now(), *fetched}; });
  return fetched;
}

void reset_roster_cache() {
  roster_cache().with([](auto& cache) { cache.reset(); });
}

// ---- Assignment --------------------------------------------------------------------------------

std::optional<AssignedPeople> assigned_people_from(const nlohmann::json& value) {
  // A list stands for named people, {"everyone": true} for all, and anything else, {"everyone":
  // false} included, for not known.
  if (value.is_array()) {
    std::vector<AssignedPerson> people;
    for (const auto& element : value) {
      if (auto name = trimmed(element, "name")) people.push_back({std::move(*name)});
    }
    // May be empty, for [] or when every name was blank. That differs from nullopt: the report did
    // give a list.
    return people;
  }
  if (json_text::bool_member(value, "everyone") == true) return Everyone{};
  return std::nullopt;
}

// Writes the two forms that assigned_people_from reads.
nlohmann::ordered_json to_json(const AssignedPeople& people) {
  if (std::holds_alternative<Everyone>(people)) return nlohmann::ordered_json{{"everyone", true}};
  auto out = nlohmann::ordered_json::array();
  for (const auto& person : std::get<std::vector<AssignedPerson>>(people)) {
    out.push_back(nlohmann::ordered_json{{"name", person.name}});
  }
  return out;
}

// ---- Host agents report ------------------------------------------------------------------------

Result<HostAgents> parse_host_agents(const std::string& host_id, const nlohmann::json& reply) {
  // A missing id fails too. Without this check, VMs that merely share a name could get the
  // verdicts of another computer.
  if (json_text::string_member(reply, "host_id") != host_id)
    return fail("the Agents report is for a different computer");
  HostAgents report{.host_id = host_id};
  report.vms = list_of<HostVmVerdict>(reply, "vms", [](const nlohmann::json& e) -> std::optional<HostVmVerdict> {
    auto vm_name = trimmed(e, "vm_name");
    if (!vm_name) return std::nullopt;
    // An absent or unfamiliar verdict stays "unknown", and the VM is kept in the report.
    std::string verdict = "unknown";
    if (auto said = json_text::string_member(e, "verdict")) {
      const std::string word(text::trim(*said));
      if (word == "placed" || word == "foreign" || word == "unknown" || word == "leftover" || word == "elsewhere") {
        verdict = word;
      }
    }
    return HostVmVerdict{std::move(*vm_name), std::move(verdict), trimmed(e, "agent_name")};
  });
  report.agents = list_of<HostAgentHere>(reply, "agents", [](const nlohmann::json& e) -> std::optional<HostAgentHere> {
    auto name = trimmed(e, "name");
    if (!name) return std::nullopt;
    const auto people = e.find("assigned_people");
    // An absent host_native is false, while an absent assigned_to_you stays unset, so "not said"
    // remains different from "no".
    return HostAgentHere{
        .name = std::move(*name),
        .display_name = trimmed(e, "display_name"),
        .host_native = json_text::bool_member(e, "host_native") == true,
        .assigned_to_you = json_text::bool_member(e, "assigned_to_you"),
        .assigned_people = people == e.end() ? std::nullopt : assigned_people_from(*people),
    };
  });
  // A negative or fractional count is ignored, and the field keeps its default.
  if (const auto count = reply.find("other_workspace_agents"); count != reply.end() && count->is_number_unsigned()) {
    report.other_workspace_agents = count->get<std::uint64_t>();
  }
  return report;
}

Result<HostAgents> host_agents(const std::string& base, const std::string& session, const std::string& host_id) {
  auto url = internal::host_url(base, "/me/hosts", host_id, "/agents", "host agents");
  if (!url) return fail(std::move(url.error()));
  auto reply = internal::judge(
      internal::send({.url = *url, .bearer = session}),
      {.transport = "host agents", .on_401 = kSessionExpired, .returned = fmt::format("/me/hosts/{}/agents", host_id)});
  if (!reply) return fail(std::move(reply.error()));
  return parse_host_agents(host_id, *reply);
}

}  // namespace coordinator

namespace coordinator_commands {
namespace {

using coordinator::internal::ascii_equal;
using coordinator::internal::lowercase;

}  // namespace

// Sets or clears the label of every VM. An empty roster thus clears them all. The index points
// into `roster` and lives only as long as this call.
void apply_agent_labels(std::vector<host_daemon::Vm>& vms, const coordinator::Roster& roster) {
  std::map<std::string, const coordinator::MyAgent*> index;
  for (const auto& agent : roster) index[lowercase(agent.name)] = &agent;  // the later entry wins
  for (auto& vm : vms) {
    const auto found = vm.agent_name ? index.find(lowercase(*vm.agent_name)) : index.end();
    if (found == index.end()) {
      vm.agent_display_name.reset();
      continue;
    }
    const auto& agent = *found->second;
    const auto label = agent.display_name ? text::trim(*agent.display_name) : std::string_view();
    // A blank display name falls back to the name as the roster spells it: a VM with agent "ada"
    // is labelled "Ada" if that is the roster's form.
    vm.agent_display_name = label.empty() ? agent.name : std::string(label);
  }
}

// Has to run after apply_agent_labels when both are used, since that one resets or replaces the
// labels set here. VMs that are skipped keep all their earlier values.
void apply_host_agents(std::vector<host_daemon::Vm>& vms, const coordinator::HostAgents& report, Instant fetched_at,
                       const std::map<std::string, Instant>& first_seen,
                       const std::optional<coordinator::Roster>& roster) {
  std::map<std::string, const coordinator::HostVmVerdict*> verdicts;
  // VM names are matched exactly, Agent names without regard to case. Of two entries with the same
  // key the later wins.
  for (const auto& verdict : report.vms) verdicts[verdict.vm_name] = &verdict;
  std::map<std::string, const coordinator::HostAgentHere*> agents;
  for (const auto& agent : report.agents) agents[lowercase(agent.name)] = &agent;
  // A report without verdicts changes nothing, so it doesn't wipe what an earlier one established.
  if (verdicts.empty()) return;

  // False also when there is no roster at all, so false alone doesn't prove that an Agent is
  // missing.
  const auto on_roster = [&roster](const std::optional<std::string>& name) {
    if (!roster || !name) return false;
    for (const auto& agent : *roster) {
      if (ascii_equal(agent.name, *name)) return true;
    }
    return false;
  };

  for (auto& vm : vms) {
    const auto found = verdicts.find(vm.name);
    if (found == verdicts.end()) continue;
    const auto& verdict = *found->second;
    // A VM with no first-seen time is skipped as well; one seen exactly at fetched_at is not.
    const auto seen = first_seen.find(vm.name);
    // A VM that appeared after the report was asked for may not be in it yet.
    if (seen == first_seen.end() || seen->second > fetched_at) continue;
    // Two different Agent names mean that the verdict is about another occupant, so none of it is
    // applied. If either side has no name there is no conflict.
    if (vm.agent_name && verdict.agent_name && !ascii_equal(*vm.agent_name, *verdict.agent_name)) continue;

    vm.verdict = verdict.verdict;
    if (verdict.verdict == "placed") {
      // Fills a gap only; a name the VM already has keeps its own spelling.
      if (!vm.agent_name) vm.agent_name = verdict.agent_name;
      if (vm.agent_name) {
        if (const auto agent = agents.find(lowercase(*vm.agent_name)); agent != agents.end()) {
          const auto& here = *agent->second;
          // Order of preference: the report's display name, then a label already set, then the
          // bare Agent name.
          if (here.display_name) {
            vm.agent_display_name = here.display_name;
          } else if (!vm.agent_display_name) {
            vm.agent_display_name = here.name;
          }
          vm.assigned_to_you = here.assigned_to_you;
          // Cleared first, so people from an earlier report don't remain when this one doesn't
          // name any.
          vm.assigned_people.reset();
          if (here.assigned_people) vm.assigned_people = coordinator::to_json(*here.assigned_people);
        }
      }
    }
    if (vm.managed && vm.role == "agent" && vm.guest_profile != "host-native") {
      // Either name on the roster is enough to count as listed. With no roster, or an empty one,
      // nothing is listed and the verdict decides alone.
      const bool listed = roster && !roster->empty() && (on_roster(vm.agent_name) || on_roster(verdict.agent_name));
      // Written both ways, so the mark goes away once the verdict changes or the Agent is listed.
      // A "leftover" VM of agent "ada" with "Ada" on the roster gets false.
      vm.orphaned = verdict.verdict == "leftover" && !listed;
    }
  }
}

}  // namespace coordinator_commands
