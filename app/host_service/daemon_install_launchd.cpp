// The launchd side of an installation: unload and load the job through launchctl (judged only by
// its exit status), wait until the service answers, and put the previous service back.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/process_runner.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadinessPause = 500ms;

// The given launchctl run, or launchctl from the search path, its failure worded by the label.
LaunchctlRun or_path(const LaunchctlRun& run, std::string_view label) {
  if (run) return run;
  return [label = std::string(label)](const std::vector<std::string>& args) {
    return process_runner::run_cmd(tools::kLaunchctlOnPath, args, label);
  };
}

void pause(std::chrono::milliseconds how_long) { clocks::current().sleep_for(how_long); }

// Puts the previous plist text back, or removes the plist when there was none.
Status restore_plist(const std::optional<std::string>& previous, const fs::path& plist) {
  if (previous) return write_launch_agent(plist, *previous);
  std::error_code ec;
  fs::remove(plist, ec);
  if (ec) return fail(files::error_text(ec));
  return {};
}

}  // namespace

Status wait_for_launchd_loaded(std::string_view target, std::string_view label, LaunchdState wanted,
                               const LaunchctlRun& run) {
  return launchd_jobs::wait_for(target, label, wanted, or_path(run, label));
}

Status bootout_launchd_and_wait(std::string_view target, std::string_view label, const LaunchctlRun& run) {
  return launchd_jobs::bootout_and_wait(target, label, or_path(run, label));
}

Status bootstrap_launchd_with_retry(std::string_view domain, const fs::path& plist, std::string_view target,
                                    std::string_view label, const LaunchctlRun& run) {
  return launchd_jobs::bootstrap_with_retry(domain, plist, target, label, or_path(run, label));
}

Status wait_for_daemon_ready(std::uint32_t attempts) {
  // The schedule (one attempt every 500 ms) is also a deadline for the whole wait: probes of a
  // service that accepts and answers slowly must not stretch it, and the install and update
  // locks held across it, to many minutes.
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + attempts * kReadinessPause;
  // What is left of the wait for one probe, at most the probe's own limit; none once it is over.
  const auto probe_limit = [&]() -> std::optional<std::chrono::milliseconds> {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now());
    if (left.count() <= 0) return std::nullopt;
    return std::min<std::chrono::milliseconds>(left, kReadinessProbeLimit);
  };
  std::optional<std::string> remembered;
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    const auto health_limit = probe_limit();
    if (!health_limit) break;
    if (host_daemon::reachable(*health_limit)) {
      const auto permissions_limit = probe_limit();
      if (!permissions_limit) break;
      auto permissions = host_daemon::desktop_permissions(false, *permissions_limit);
      if (permissions) return {};
      remembered = std::move(permissions.error());
    }
    pause(kReadinessPause);
  }
  return fail(remembered.value_or("the service did not answer"));
}

Status rollback_daemon_launchd(const std::optional<std::string>& previous_plist, const fs::path& plist,
                               std::string_view domain, std::string_view target) {
  auto unloaded = bootout_launchd_and_wait(target, "rollback bootout");
  if (auto restored = restore_plist(previous_plist, plist); !restored)
    return fail(fmt::format("restore previous plist: {}", restored.error()));
  if (!unloaded) return unloaded;
  if (!previous_plist) return {};
  if (auto bootstrapped = bootstrap_launchd_with_retry(domain, plist, target, "rollback bootstrap"); !bootstrapped)
    return bootstrapped;
  if (auto ready = wait_for_daemon_ready(kReadinessAttempts); !ready)
    return fail(fmt::format("rollback service did not become ready: {}", ready.error()));
  return {};
}
