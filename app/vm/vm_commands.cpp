/*
 * Lists this computer's VMs and runs the commands on one of them, taking the rows from the host
 * service and laying the coordinator's view over them. Listing stamps when each name was first
 * seen, then merges labels and verdicts from a host-agents report kept for a short time. The
 * first-seen map and that one cached report are the state shared between calls, each behind its
 * own guard. Deleting uses neither: it asks the host service and the coordinator again and refuses
 * unless the answers confirm a leftover.
 */
#include "app/vm/vm_commands.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_enrollment.h"
#include "app/coordinator/coordinator_host_agent.h"
#include "app/coordinator/coordinator_roster.h"
#include "app/foundation/secrets.h"
#include "app/vm/vm_events.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/http.h"
#include "common/json.h"
#include "common/seam.h"
#include "common/text.h"
#include "common/thread.h"

namespace vm_commands {
namespace {

using coordinator::HostAgents;
using Digest = crypto::Sha256;

// A report that covers the wanted VMs is reused while younger than 30 seconds, any other only
// under 5, so a new VM gets its verdict soon without a request at each listing.
constexpr std::chrono::seconds kReportFresh{30};
constexpr std::chrono::seconds kReportFreshForNewVms{5};
constexpr std::chrono::milliseconds kScreenPoll{250};
constexpr int kScreenAttempts = 60;

constexpr std::string_view kNotConfirmed =
    "Vantor couldn\u2019t confirm that this computer\u2019s Agent was deleted, so the computer was kept.";

threads::Guarded<SeenMap>& seen_vms() {
  static auto& s = *new threads::Guarded<SeenMap>;
  return s;
}

// fetched_at is the instant just before the request went out, not when the answer came, so a VM
// that appeared in between counts as newer than the report.
struct CachedReport {
  Digest key{};
  Instant fetched_at;
  HostAgents report;
};

threads::Guarded<std::optional<CachedReport>>& host_agents_cache() {
  static auto& c = *new threads::Guarded<std::optional<CachedReport>>;
  return c;
}

// SHA-256 of base, token and host id: the token itself is never kept.
Digest cache_key(const std::string& base, const std::string& token, const std::string& host_id) {
  return crypto::sha256(base + "\n" + token + "\n" + host_id);
}

// True when each item was seen no later than the request and has a verdict in the report; an empty
// item list is covered. The instant matters because a name can vanish and return: an older verdict
// would be about the earlier VM.
bool covers(const CachedReport& entry, const std::vector<ReportItem>& items) {
  return std::all_of(items.begin(), items.end(), [&](const ReportItem& item) {
    if (item.first_seen > entry.fetched_at) return false;
    return std::any_of(entry.report.vms.begin(), entry.report.vms.end(),
                       [&](const auto& verdict) { return verdict.vm_name == item.name; });
  });
}

struct FetchedReport {
  HostAgents report;
  Instant fetched_at;
};

// Answers the cached report if its key matches and it is young enough, else fetches one. With a
// report requested at second 100 and a VM first seen at 103, a call at 104 still gets the old
// report (age 4) and a call at 105 fetches. A report covering its VMs would serve until just
// before 130.
std::optional<FetchedReport> host_agents_report(const std::string& base, const std::string& token,
                                                const std::string& host_id, const std::vector<ReportItem>& items) {
  auto& clock = clocks::current();
  const Digest key = cache_key(base, token, host_id);
  auto cached = host_agents_cache().with([&](const std::optional<CachedReport>& cache) -> std::optional<FetchedReport> {
    if (!cache || cache->key != key) return std::nullopt;
    const auto age = clock.steady_now() - cache->fetched_at;
    const bool fresh_enough = covers(*cache, items) ? age < kReportFresh : age < kReportFreshForNewVms;
    if (!fresh_enough) return std::nullopt;
    return FetchedReport{cache->report, cache->fetched_at};
  });
  if (cached) return cached;
  // The request runs outside the cache's guard, so a slow coordinator doesn't block other users of
  // the cache. Two calls that miss together both fetch, and the later store stays.
  const Instant requested_at = clock.steady_now();
  auto fetched = coordinator::host_agents(base, token, host_id);
  // A failure leaves the cached entry untouched, and the stale report is not served instead.
  if (!fetched) return std::nullopt;
  host_agents_cache().with([&](auto& cache) { cache = CachedReport{key, requested_at, *fetched}; });
  return FetchedReport{std::move(*fetched), requested_at};
}

// Empty both when no row has the name and when the row has no screen address; the caller treats
// the two alike.
std::optional<std::string> screen_url(const std::vector<host_daemon::Vm>& rows, std::string_view name) {
  for (const auto& row : rows)
    if (row.name == name) return row.vnc_url;
  return std::nullopt;
}

// Only a VNC address goes to the system's opener: the host service's report must not be able to
// open a web page or start another handler.
Status open_screen(const std::string& url) {
  if (text::ascii_lower(std::string_view(url).substr(0, 4)) != "vnc:")
    return fail("The VM screen address is not a VNC address, so it was not opened.");
  return vm_events::open_url(url);
}

}  // namespace

// Unlisted names go first, and try_emplace then leaves known names alone. A VM seen at second 10
// and listed again at 20 keeps 10; one found missing at 30 and back at 40 gets 40, so a report
// about its predecessor no longer covers it.
SeenMap note_vms_seen(const std::vector<host_daemon::Vm>& rows) {
  const Instant now = clocks::current().steady_now();
  return seen_vms().with([&](SeenMap& seen) {
    std::erase_if(seen, [&](const auto& entry) {
      return std::none_of(rows.begin(), rows.end(), [&](const auto& row) { return row.name == entry.first; });
    });
    for (const auto& row : rows) seen.try_emplace(row.name, now);
    return seen;
  });
}

std::vector<ReportItem> vms_global_reports(const std::vector<host_daemon::Vm>& rows, const SeenMap& seen,
                                           const std::string& host_id) {
  std::vector<ReportItem> items;
  for (const auto& row : rows) {
    if (!row.managed || row.role == "template") continue;
    if (row.owner_host_id && *row.owner_host_id != host_id) continue;
    const auto found = seen.find(row.name);
    if (found == seen.end()) continue;
    items.push_back({row.name, found->second});
  }
  return items;
}

void reset_for_tests() {
  seen_vms().with([](SeenMap& seen) { seen.clear(); });
  host_agents_cache().with([](auto& cache) { cache.reset(); });
}

namespace {
const seam::RegisterReset registered_reset(&reset_for_tests);
}  // namespace

namespace {

// The coordinator's view of the rows, where it can be had.
void merge_coordinator_view(std::vector<host_daemon::Vm>& rows, const SeenMap& seen) {
  auto login = coordinator::signed_in();
  if (!login) return;
  const auto& [base, session] = *login;

  std::vector<std::string> names;
  for (const auto& row : rows)
    if (row.agent_name) names.push_back(*row.agent_name);
  std::optional<coordinator::Roster> roster;
  // Without a roster the rows go unlabelled here, but the report below is still merged, with the
  // empty roster passed along.
  if (auto fetched = coordinator::list_agents_for_labels(base, session, names)) {
    roster = std::move(*fetched);
    coordinator_commands::apply_agent_labels(rows, *roster);
  }

  auto host_id = coordinator_commands::enrolled_host_id();
  if (!host_id) return;
  const auto items = vms_global_reports(rows, seen, *host_id);
  if (auto report = host_agents_report(base, session, *host_id, items))
    coordinator_commands::apply_host_agents(rows, report->report, report->fetched_at, seen, roster);
}

}  // namespace

Result<std::vector<host_daemon::Vm>> list_vms() {
  // The host service's list and the coordinator's reads, all within one command's time.
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  auto listed = host_daemon::vms();
  if (!listed) return fail(listed.error());
  auto rows = std::move(*listed);
  // This comes before the merge because vms_global_reports skips the template role; otherwise the
  // golden VM could count as one the report must cover.
  for (auto& row : rows)
    if (row.name == kGoldenVm) row.role = "template";
  // Stamped before any coordinator request, so a report this call fetches is never older than the
  // rows it is to speak for.
  const SeenMap seen = note_vms_seen(rows);
  merge_coordinator_view(rows, seen);
  // A row the merge left alone is neither a leftover nor the owner's: false, never unknown.
  for (auto& row : rows) {
    if (!row.orphaned) row.orphaned = false;
    if (!row.assigned_to_you) row.assigned_to_you = false;
  }
  return rows;
}

Status vm_adopt(const std::string& name) {
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  return host_daemon::adopt(name);
}

Status vm_rebind_vnc(const std::string& name) {
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  return host_daemon::rebind_vnc(name);
}

Status vm_open_viewer(const std::string& name) {
  // The reads, the restart and every look for the screen, within one deadline from the start.
  const http::ScopedDeadline whole_command(kOpenViewerLimit);
  auto rows = host_daemon::vms();
  if (!rows) return fail(rows.error());
  if (auto url = screen_url(*rows, name)) return open_screen(*url);

  auto golden = host_daemon::golden_status();
  if (!golden) return fail(golden.error());
  const auto phase = json_text::string_member(*golden, "phase");
  // A missing phase or golden_name compares unequal to any text, so it ends here too.
  if (!(phase == "guided_setup" || phase == "awaiting_tcc") || json_text::string_member(*golden, "golden_name") != name)
    return fail("No VM screen is available yet. Wait for the VM to finish booting, then try again.");
  if (auto rebound = host_daemon::rebind_vnc(name); !rebound) return rebound;
  auto& clock = clocks::current();
  // Up to 60 pauses of 250 ms make 15 seconds of waiting, plus the reads. Each look follows a
  // pause, and a failed read ends the command instead of counting as a miss.
  for (int attempt = 0; attempt < kScreenAttempts; ++attempt) {
    // A pause that would outlast the deadline ends with it: the read after it then says so.
    clock.sleep_for(std::min<std::chrono::milliseconds>(kScreenPoll, http::time_left().value_or(kScreenPoll)));
    auto again = host_daemon::vms();
    if (!again) return fail(again.error());
    if (auto url = screen_url(*again, name)) return open_screen(*url);
  }
  return fail("The VM restarted, but its screen did not become available. Try Open VM screen again.");
}

// Doubt keeps the VM: the row must come out orphaned, must not be the golden VM and must not be
// tied to this host's native Agent before the delete request is sent.
Status vm_delete_local(const std::string& name) {
  // The name becomes a path segment of the host service's API: nothing but a plain VM name may.
  if (!host_daemon::is_path_name(name))
    return fail(
        fmt::format("invalid VM name {}: use 1 to 128 letters, digits, \".\", \"_\" or \"-\", starting "
                    "with a letter or digit",
                    json_text::shown(name)));
  auto login = coordinator::signed_in("Sign in to remove leftover computers.");
  if (!login) return fail(std::move(login.error()));
  const auto& [base, session] = *login;
  auto host_id = coordinator_commands::enrolled_host_id();
  if (!host_id) return fail(host_id.error());

  {
    // The checks, on the host service and the coordinator, within one command's time; the deletion
    // after them is work the service does before it answers, with a limit of its own.
    const http::ScopedDeadline checks(coordinator::kCommandLimit);
    auto listed = host_daemon::vms();
    if (!listed) return fail(listed.error());
    std::vector<host_daemon::Vm> rows;
    for (auto& row : *listed)
      if (row.name == name) rows.push_back(std::move(row));
    if (rows.empty()) return fail(fmt::format("{} is no longer on this computer.", name));

    const Instant now = clocks::current().steady_now();
    // The row counts as first seen at the instant taken just before the request, so the fresh
    // report is not older than the row. It is asked for directly, because host_agents_report may
    // answer with one up to 30 seconds old.
    const SeenMap just_now = {{name, now}};
    auto report = coordinator::host_agents(base, session, *host_id);
    if (!report) return fail(std::string(kNotConfirmed));
    std::optional<coordinator::Roster> roster;
    // The merge takes the roster as optional, so failing to read it is not a refusal by itself.
    if (auto fetched = coordinator::list_agents(base, session)) roster = std::move(*fetched);
    coordinator_commands::apply_host_agents(rows, *report, now, just_now, roster);
    // orphaned is optional: unset is refused like false, so a row the merge left alone is kept.
    if (rows.front().orphaned != true || rows.front().name == kGoldenVm) return fail(std::string(kNotConfirmed));

    auto detail = coordinator::host_detail(base, session, *host_id);
    if (!detail) return fail(std::string(kNotConfirmed));
    // When the host record names a native Agent, that name is looked for in both the row and the
    // report's verdicts, since either may lack it. Case is ignored: "Mini" and "mini" match.
    if (const auto native = coordinator::parse_host_agent_host(*host_id, *detail).host_native_agent) {
      const std::string native_lower = text::ascii_lower(*native);
      if (rows.front().agent_name && text::ascii_lower(*rows.front().agent_name) == native_lower)
        return fail(std::string(kNotConfirmed));
      for (const auto& verdict : report->vms)
        if (verdict.vm_name == name && verdict.agent_name && text::ascii_lower(*verdict.agent_name) == native_lower)
          return fail(std::string(kNotConfirmed));
    }
  }

  auto reply = host_daemon::request("POST", fmt::format("/vms/{}/delete", name), "", host_daemon::kWorkTimeLimit);
  if (!reply) return fail(reply.error());
  // Only 200 counts as deleted; any other status fails with the reply's text passed through
  // peer_text.
  if (reply->status != 200)
    return fail(fmt::format("daemon delete {} -> {}: {}", name, reply->status, secrets::peer_text(reply->body)));
  return {};
}

}  // namespace vm_commands
