// One installation of a host-service release, from staging to the qualified running service.
#include "app/host_service/daemon_install.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/foundation/lock_order.h"
#include "app/foundation/secrets.h"
#include "app/foundation/uv_ownership.h"
#include "app/host_service/daemon.h"
#include "app/host_service/daemon_internal.h"
#include "app/host_service/glassport.h"
#include "app/host_service/host_app_signal.h"
#include "app/host_service/process_runner.h"
#include "app/host_service/runtime_manifest.h"
#include "app/host_service/setup_log.h"
#include "app/signals/signals.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/text.h"
#include "common/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mutex is allocated once and never destroyed, so it stays usable while other static objects
// are torn down at exit. install_daemon_release holds it from its first line to its last.
threads::RankedMutex& daemon_install_sync() {
  static auto& lock = *new threads::RankedMutex(lock_order::kDaemonInstall);
  return lock;
}

namespace {

constexpr auto kPruneAge = 3600s;

constexpr std::string_view kNoToolchain =
    "Could not download the managed Python toolchain. Check this Mac's internet connection and click Retry; "
    "Vantor Host will not install Xcode tools or use Apple's python3 stub.";

void log(std::string_view line) { emit_setup_log(kDaemonStep, line); }

std::string error_text(const std::error_code& ec) { return files::error_text(ec); }

// A step after which the new service already runs and answers, and whose failure changes nothing
// that the next install depends on: a warning, not a failed install.
void warn(std::string_view code, const std::string& message) {
  signals::report_detailed(signals::Component::HostApp, code, signals::Severity::Warning, std::nullopt, {},
                           nlohmann::json::object());
  std::fprintf(stderr, "%s\n", message.c_str());
}

// The plist as text: no file (or one that is not text) counts as none.
std::optional<std::string> read_plist(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

struct LaunchAgent {
  fs::path plist;
  // The plist text as it stood before this install, or nullopt if there was none that could be
  // read as text. Both ways back depend on it: the restore after a failed bootout and the launchd
  // rollback.
  std::optional<std::string> previous;
  std::string domain, target;
};

// Ends the install after the new service failed: the previous service comes back. Without a
// previous plist there was no service to restore, and the message does not claim one.
std::string rolled_back(const std::string& message, const LaunchAgent& agent) {
  if (auto rollback = rollback_daemon_launchd(agent.previous, agent.plist, agent.domain, agent.target); !rollback)
    return fmt::format("{}; rollback also failed: {}", message, rollback.error());
  if (!agent.previous) return message;
  return fmt::format("{}; the previous service was restored", message);
}

// The helper delivery, whose outcome never ends the install.
void deliver_helpers() {
  // Two results are nested: the outer one fails when the worker task itself did not complete, the
  // inner one when the task ran and the helper sync failed. Both raise the same signal, but only
  // the second is shown in the setup log.
  auto delivered = glassport::sync_on_worker();
  if (!delivered) {
    host_app_signal("host_app.sidecar.sync_failed");
    std::fprintf(stderr, "[sidecar-sync] task failed: %s\n", delivered.error().c_str());
  } else if (!*delivered) {
    host_app_signal("host_app.sidecar.sync_failed");
    log(fmt::format("Host helpers: {}", delivered->error()));
  } else {
    std::fprintf(stderr, "[sidecar-sync] %s\n", (*delivered)->c_str());
  }
}

// A failure is signalled and printed, and the install goes on without a refreshed manifest.
void refresh_manifest() {
  if (auto manifest = sync_current_host_runtime_manifest(); !manifest) {
    host_app_signal("host_app.runtime_manifest.invalid");
    std::fprintf(stderr, "host runtime manifest: %s\n", manifest.error().c_str());
  }
}

// uv from the probed places, or through the bootstrap script when none is there.
Result<fs::path> find_or_bootstrap_uv(const fs::path& release) {
  if (auto uv = uv_path()) return *uv;
  log("Fetching the Python toolchain (uv)\u2026");
  // Ownership is recorded before the script runs, so uv is never fetched by this path without a
  // record of it; if the record cannot be written, the script is not started.
  if (auto recorded = factory_uninstall::record_host_uv_ownership(); !recorded) return fail(recorded.error());
  // A failed script has shown its lines already; its message adds nothing to the one below.
  if (process_runner::run_streaming(kDaemonStep, tools::kBash, {(release / "scripts" / "bootstrap-uv.sh").string()},
                                    "uv install")) {
    if (auto uv = uv_path()) return *uv;
  }
  return fail(std::string(kNoToolchain));
}

// Steps up to the proven release: staging, the Python environment and the preflight.
Result<fs::path> build_release(const fs::path& source, std::string_view revision, const fs::path& data) {
  const fs::path releases = data / "daemon-releases";
  std::error_code ec;
  files::create_private_directories(releases, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", releases.string(), error_text(ec)));

  const auto since_epoch = clocks::current().now().time_since_epoch();
  // The count is cast to an unsigned type below, where a negative one would turn into a huge
  // number and end up in the release name.
  if (since_epoch.count() < 0) return fail("system clock: the clock reads before 1970");
  const auto millis =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const fs::path release = releases / daemon_release_name(revision, millis);

  log("Staging a new host-service release\u2026");
  files::create_private_directories(release, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", release.string(), error_text(ec)));
  // The marker is written before the copy and removed only after the preflight has passed. Each
  // failure in between returns without removing it, so a directory that still holds it is an
  // unfinished release.
  if (auto written = files::write_atomic(release / std::string(kInstallMarker), fmt::format("{}\n", revision),
                                         daemon_internal::plain_unique());
      !written)
    return fail(fmt::format("write release marker: {}", error_text(written.error().error)));
  // The trailing "/." copies the contents of the source. Without it cp would create the source
  // directory inside the release directory, which already exists.
  if (auto copied =
          process_runner::run_cmd(tools::kCp, {"-R", source.string() + "/.", release.string()}, "copy daemon source");
      !copied)
    return fail(copied.error());

  auto uv = find_or_bootstrap_uv(release);
  if (!uv) return fail(uv.error());
  const fs::path venv = release / ".venv";
  const std::string python = (venv / "bin" / "python").string();
  log("Setting up Python\u2026");
  if (auto made = process_runner::run_uv(
          kDaemonStep, uv->string(), {"venv", "--managed-python", "--python", "3.12.11", venv.string()}, "create venv");
      !made)
    return fail(made.error());
  log("Installing the host service (a few minutes)\u2026");
  // pip sync makes the environment match the lock file exactly and also removes packages the file
  // does not list, so the service itself has to be installed after it. With --require-hashes, a
  // package without a matching hash is refused.
  if (auto synced = process_runner::run_uv(kDaemonStep, uv->string(),
                                           {"pip", "sync", "--python", python, "--require-hashes", "--compile-bytecode",
                                            (release / "requirements-host-daemon.lock").string()},
                                           "install daemon dependencies");
      !synced)
    return fail(synced.error());
  // --no-deps keeps the locked set from the sync as it is. The editable install leaves the code in
  // the release directory, so that directory must stay in place for as long as the service runs
  // from it.
  if (auto installed = process_runner::run_uv(
          kDaemonStep, uv->string(), {"pip", "install", "--python", python, "-e", release.string(), "--no-deps"},
          "install daemon");
      !installed)
    return fail(installed.error());
  log("Verifying the complete host-service startup path\u2026");
  // The preflight reads the settings file, host key and all, and may repeat it.
  if (auto proven =
          process_runner::run_streaming(kDaemonStep, python, {"-m", "quorl_agent", "host-daemon", "preflight"},
                                        "verify host service runtime", std::nullopt, &secrets::peer_error);
      !proven)
    return fail(proven.error());
  // Only a release that passed every step above loses its marker. If the removal fails, the whole
  // build counts as failed and the running service is left as it was.
  fs::remove(release / std::string(kInstallMarker), ec);
  if (ec) return fail(fmt::format("complete release marker: {}", error_text(ec)));
  return release;
}

}  // namespace

// The release is built and proven before the plist is touched or the old service unloaded, so a
// failed download or preflight does not interrupt a running service. After that the order is
// plist, bootout, bootstrap, readiness, link and pruning, and what a failure has to undo depends
// on how far this got.
Result<std::string> install_daemon_release(const fs::path& source, std::string_view revision, bool replace_running) {
  std::lock_guard lock(daemon_install_sync());
  // Bounded like the readiness probes: a service that accepts and never answers must not hold the lock.
  if (!replace_running && host_daemon::reachable(kReadinessProbeLimit)) return std::string("daemon already running");
  const auto home = env::home();
  if (!home) return fail("no $HOME");
  const fs::path data = env::data_dir_in(*home);

  auto built = build_release(source, revision, data);
  if (!built) return fail(built.error());
  const fs::path release = *built;
  const fs::path interpreter = release / ".venv" / "bin" / "python";

  log("Starting the background service\u2026");
  deliver_helpers();
  refresh_manifest();

  const fs::path template_path = release / "resources" / std::string(kDaemonPlistName);
  auto template_text = files::read_file(template_path, files::Links::Follow);
  if (!template_text)
    return fail(fmt::format("read plist template {}: {}", template_path.string(), template_text.error()));
  auto plist = daemon_launch_agent_path();
  if (!plist) return fail(plist.error());
  std::error_code ec;
  fs::create_directories(plist->parent_path(), ec);
  if (ec) return fail(fmt::format("mkdir LaunchAgents: {}", error_text(ec)));
  fs::create_directories(*home / "Library" / "Logs", ec);
  if (ec) return fail(fmt::format("mkdir Logs: {}", error_text(ec)));

  LaunchAgent agent;
  agent.plist = *plist;
  // This must come before write_launch_agent below, which replaces the file; read any later, the
  // "previous" text would be the new one and a rollback would restore nothing. The old text is
  // also what service_launcher_for works from.
  agent.previous = read_plist(agent.plist);
  const std::string rendered =
      render_daemon_plist(*template_text, interpreter, release, *home, service_launcher_for(agent.previous));
  if (auto written = write_launch_agent(agent.plist, rendered); !written)
    return fail(fmt::format("write plist: {}", written.error()));
  agent.domain = fmt::format("gui/{}", ::getuid());
  agent.target = fmt::format("{}/{}", agent.domain, kDaemonLabel);

  // The new service has not been loaded at this point, so only the file is put back and no launchd
  // rollback is run: the old text is rewritten, or the new plist is removed if there was none
  // before.
  if (auto unloaded = bootout_launchd_and_wait(agent.target, "bootout daemon"); !unloaded) {
    Status restored;
    if (agent.previous) {
      restored = write_launch_agent(agent.plist, *agent.previous);
    } else if (fs::remove(agent.plist, ec); ec) {
      restored = fail(error_text(ec));
    }
    if (!restored) return fail(fmt::format("{}; restore previous plist: {}", unloaded.error(), restored.error()));
    return fail(fmt::format("{}; the previous plist was restored", unloaded.error()));
  }
  // From here on the old service is unloaded, so failures to load or to become ready go through
  // rolled_back, which brings it back when there was one.
  if (auto loaded = bootstrap_launchd_with_retry(agent.domain, agent.plist, agent.target, "bootstrap daemon"); !loaded)
    return fail(rolled_back(loaded.error(), agent));
  if (auto ready = wait_for_daemon_ready(kReadinessAttempts); !ready) {
    // The diagnostics are collected before rolled_back starts the previous service again, so that
    // they describe the failed start.
    const std::string diagnostics = daemon_startup_diagnostics(*home);
    const std::string detail = diagnostics.empty() ? ready.error() : fmt::format("{}; {}", ready.error(), diagnostics);
    return fail(rolled_back(fmt::format("the host service did not become ready ({})", detail), agent));
  }

  // The new service keeps running, but the install has failed: until the link names the new
  // release, the update reads the old revision through it, so the failure must reach its record.
  if (auto activated = update_daemon_current(data, release); !activated)
    return fail(fmt::format("activate daemon release: {}", error_text(activated.error())));
  // The link is read back from disk; if that fails, pruning is simply told of no link target. It
  // also receives the new release and both plist texts, the old one and the one now on disk.
  std::optional<fs::path> link_target;
  if (auto target = fs::read_symlink(data / "daemon-current", ec); !ec) link_target = target;
  const auto cutoff = clocks::current().now() - kPruneAge;
  if (auto pruned = prune_daemon_releases(
          data / "daemon-releases", release, link_target, agent.previous, read_plist(agent.plist),
          cutoff.time_since_epoch().count() < 0 ? std::chrono::system_clock::time_point{} : cutoff);
      !pruned)
    warn("host_app.daemon.prune_failed", fmt::format("prune old daemon releases: {}", error_text(pruned.error())));

  // Checked after pruning, so a release whose files went missing in the meantime, by that step or
  // otherwise, is not reported as installed. The running process alone would not show it.
  if (!files::regular_file(interpreter) || !files::regular_file(release / "quorl_agent" / "fleet_client.py"))
    return fail(rolled_back(
        fmt::format("activated host service release disappeared during qualification: {}", release.string()), agent));
  if (replace_running) return fmt::format("host service updated + launched ({})", revision);
  return fmt::format("daemon installed + launched ({})", revision);
}
