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
#include "common/text.h"
#include "common/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kLaunchdChecks = 120;
constexpr auto kLaunchdPause = 100ms;
constexpr int kBootstrapAttempts = 40;
constexpr auto kBootstrapPause = 250ms;
constexpr auto kReadinessPause = 500ms;

Status launchctl(const LaunchctlRun& run, const std::vector<std::string>& args, std::string_view label) {
  if (run) return run(args);
  return process_runner::run_cmd(tools::kLaunchctlOnPath, args, label);
}

bool listed(const LaunchctlRun& run, std::string_view target, std::string_view label) {
  return launchctl(run, {"print", std::string(target)}, label).has_value();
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
  for (int check = 0; check < kLaunchdChecks; ++check) {
    const bool is_listed = listed(run, target, label);
    if (is_listed == (wanted == LaunchdState::Loaded)) return {};
    pause(kLaunchdPause);
  }
  return fail(fmt::format("{}: launchd job did not finish {}", label,
                          wanted == LaunchdState::Loaded ? "loading" : "unloading"));
}

Status bootout_launchd_and_wait(std::string_view target, std::string_view label, const LaunchctlRun& run) {
  (void)launchctl(run, {"bootout", std::string(target)}, label);  // the unload wait decides
  return wait_for_launchd_loaded(target, label, LaunchdState::Unloaded, run);
}

Status bootstrap_launchd_with_retry(std::string_view domain, const fs::path& plist, std::string_view target,
                                    std::string_view label, const LaunchctlRun& run) {
  if (!text::is_utf8(plist.native())) return fail(fmt::format("{}: plist path is not valid UTF-8", label));
  std::string last_error = fmt::format("{}: launchd bootstrap did not run", label);
  for (int attempt = 0; attempt < kBootstrapAttempts; ++attempt) {
    auto bootstrapped = launchctl(run, {"bootstrap", std::string(domain), plist.string()}, label);
    if (bootstrapped) return wait_for_launchd_loaded(target, label, LaunchdState::Loaded, run);
    // launchctl also fails when the job is loaded already; then the job is there after all.
    if (listed(run, target, label)) return {};
    last_error = std::move(bootstrapped.error());
    pause(kBootstrapPause);
  }
  return fail(last_error);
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
