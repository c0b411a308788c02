// The host status's readings of outside replies: one body, read at once as the coordinator's /me
// reply, as the account's host list and as the host service's VM list, then written as the
// record the interface reads.
// Reader: app/host_status/host_status.cpp
#include <cstdlib>
#include <string>

#include "app/coordinator/coordinator_internal.h"
#include "app/host_service/daemon.h"
#include "app/host_status/host_status.h"
#include "common/json.h"
#include "common/text.h"
#include "fuzz/support.h"

namespace {

constexpr const char* kHostId = "host_abc123";

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz_support::as_text(data, size));
  host_status::HostStatus s;
  s.hostId = kHostId;

  if (auto me = coordinator::decode_body(body)) {
    auto account = host_status::account_from_me(*me);
    require(!account.email || me->at("email") == *account.email);
    require(!account.role || me->at("role") == *account.role);
    s.email = std::move(account.email);
    s.role = std::move(account.role);

    const auto hosts = coordinator::my_hosts_from(*me);
    if (const auto* entry = host_status::entry_for(hosts, kHostId)) {
      require(entry->host_id == kHostId);
      s.enrollment = host_status::Enrollment::mine;
      s.sharingScope = entry->sharing_scope;
      s.canChangeSharing = entry->can_change_sharing;
      s.ownership = entry->ownership;
    } else {
      s.enrollment = host_status::Enrollment::foreign;
    }
  }

  if (auto reply = host_daemon::parse_body(body)) {
    const auto vms = host_daemon::vms_from_reply(*reply);
    s.hostedAgents = host_status::hosted_agents(vms);
    require(s.hostedAgents <= vms.size());
  }

  const auto record = s.to_json();
  require(record.size() == 40);
  require(record.begin().key() == "baseUrl" && (--record.end()).key() == "platformHost");
  require(text::is_utf8(json_text::to_compact(record)));
  return 0;
}
