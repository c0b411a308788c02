#pragma once
// The VM list the interface shows, enriched with the coordinator's view of the same computers, and
// the four actions on one computer: adopt, open its screen, re-enable its screen and delete a
// leftover whose Agent the coordinator confirms is gone.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/coordinator/coordinator_roster.h"
#include "app/host_service/daemon.h"
#include "common/result.h"

namespace vm_commands {

// The golden-image VM: always answered as the Agent image.
inline constexpr std::string_view kGoldenVm = "quorl-golden";
// vm_open_viewer in all, from its start: the two reads (5 s each), the screen's restart (up to
// host_daemon::kWorkTimeLimit) and the 60 looks for the screen 250 ms apart, with room for their reads.
inline constexpr std::chrono::seconds kOpenViewerLimit{90};

using Instant = coordinator_commands::Instant;
// VM name → the instant the VM list first saw it.
using SeenMap = std::map<std::string, Instant>;

// Records the first-seen instant of every listed VM name (names no longer listed are dropped) and
// answers a copy of the map.
SeenMap note_vms_seen(const std::vector<host_daemon::Vm>& rows);

struct ReportItem {
  std::string name;
  Instant first_seen;
  bool operator==(const ReportItem&) const = default;
};
// The VMs the host-agents report must cover: managed, not the template, this host's (or nobody's),
// and seen by the list.
std::vector<ReportItem> vms_global_reports(const std::vector<host_daemon::Vm>& rows, const SeenMap& seen,
                                           const std::string& host_id);

// Forgets the first-seen instants and the cached host-agents report.
void reset_for_tests();

// ---- Commands ----------------------------------------------------------------------------------

// The host service's VMs in its order; coordinator failures only leave the coordinator's view out.
Result<std::vector<host_daemon::Vm>> list_vms();
// Forwarded to the host service; answer null.
Status vm_adopt(const std::string& name);
Status vm_rebind_vnc(const std::string& name);
// Opens the VM's screen (a "vnc:" address only), restarting its screen server for the golden
// VM in its guided phases.
Status vm_open_viewer(const std::string& name);
// Deletes a leftover computer once the coordinator confirms no Agent uses it.
Status vm_delete_local(const std::string& name);

}  // namespace vm_commands
