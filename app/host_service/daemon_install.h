#pragma once
// Installation of the host service. It ships as source inside the application; every install
// builds a new release folder of its own under ~/.quorl/daemon-releases (with a private Python
// environment built by uv), proves that it can start, points the per-user LaunchAgent at it,
// re-registers the job with launchd, waits until the service answers, then activates the release
// through the link ~/.quorl/daemon-current and prunes old releases. A new service that does not
// come up is replaced by the previous plist and service again.
//
// Every function here blocks; callers run them off the interface's thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/foundation/launchd_jobs.h"
#include "common/ranked_mutex.h"
#include "common/result.h"

// ---- Release folders, LaunchAgent and launchd checks -------------------------------------------

inline constexpr std::string_view kDaemonLabel = "ai.vantorhq.quorl-host-daemon";
inline constexpr std::string_view kDaemonPlistName = "ai.vantorhq.quorl-host-daemon.plist";
inline constexpr std::string_view kInstallMarker = ".installing";

// The shipped source: "<resources>/daemon-src" when it holds pyproject.toml.
std::optional<std::filesystem::path> bundled_daemon_source_dir();
// The shipped source, or, in debug builds only, the first "quorl-agent" folder holding
// pyproject.toml beside the executable or one of its ancestors (a developer checkout). Release
// builds never take code from a folder that merely lies above the executable.
std::optional<std::filesystem::path> daemon_source_dir();

// "{revision part}-{milliseconds}": the first 48 ASCII letters, digits, "-", "." and "_" of the
// revision (others dropped), or "unknown" when none remain.
std::string daemon_release_name(std::string_view revision, std::uint64_t unix_millis);

// The LaunchAgent text from its template. With a launcher, the launcher goes in front of the
// interpreter and the application's bundle id is associated with the job. Every inserted value is
// XML-escaped, so a path holding "&" or "<" cannot break or rewrite the plist.
std::string render_daemon_plist(std::string_view template_text, const std::filesystem::path& interpreter,
                                const std::filesystem::path& repo_root, const std::filesystem::path& home,
                                const std::optional<std::filesystem::path>& launcher);

// The launcher when there was no previous plist or the previous one used it: a service that runs
// without the launcher keeps running without it.
std::optional<std::filesystem::path> service_launcher_for(const std::optional<std::string>& previous_plist);

// Removes release folders that nothing needs any more. Kept: `kept`, `active`, folders holding
// ".installing", folders modified at or after `cutoff`, and folders whose path occurs in either
// plist text (as it is, or XML-escaped as a rendered plist holds it). Nothing but real folders is
// ever removed, and no link is followed on the way.
// Answers the removed folders, or the first I/O error (earlier removals stay done).
std::expected<std::vector<std::filesystem::path>, std::error_code> prune_daemon_releases(
    const std::filesystem::path& releases, const std::filesystem::path& kept,
    const std::optional<std::filesystem::path>& active, const std::optional<std::string>& reference_a,
    const std::optional<std::string>& reference_b, std::chrono::system_clock::time_point cutoff);

// Points <data>/daemon-current at `target` in one rename, through the staging link
// <data>/.daemon-current-{pid}.
std::expected<void, std::error_code> update_daemon_current(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& target);

// Replaces the LaunchAgent plist whole, so launchd and a rollback read the old text or the new,
// never a part; the error is the system's text.
Status write_launch_agent(const std::filesystem::path& plist, std::string_view text);

// <home>/Library/Logs/quorl-host-daemon.launchd.error.log
std::filesystem::path launchd_error_log_path(const std::filesystem::path& home);
// ~/Library/LaunchAgents/ai.vantorhq.quorl-host-daemon.plist, or "no $HOME".
Result<std::filesystem::path> daemon_launch_agent_path();
// "startup log {path}:\n{last 1600 characters, trimmed}", or empty when there is nothing to show.
std::string daemon_startup_diagnostics(const std::filesystem::path& home);
// The plist names <data>/daemon or <data>/daemon-releases (a managed install, not a developer's),
// as it is or XML-escaped.
bool launchd_points_at_managed_daemon(std::string_view plist_text, const std::filesystem::path& data_dir);
// The first existing of ~/.local/bin/uv, /opt/homebrew/bin/uv and /usr/local/bin/uv.
std::optional<std::filesystem::path> uv_path();

// ---- launchd registration, readiness and rollback ---------------------------------------------

using LaunchdState = launchd_jobs::State;

// One launchctl run as its caller starts and words it. The host service's steps pass none: they run
// launchctl from the search path, and a failure reads "{label} failed: …".
using LaunchctlRun = launchd_jobs::Launchctl;

// Each readiness probe gets this long: a service that accepts and never answers must not hold the
// install locks for ever.
inline constexpr std::chrono::seconds kReadinessProbeLimit{5};

// The steps of launchd_jobs, for the host service's job.
Status bootout_launchd_and_wait(std::string_view target, std::string_view label, const LaunchctlRun& run = {});
Status bootstrap_launchd_with_retry(std::string_view domain, const std::filesystem::path& plist,
                                    std::string_view target, std::string_view label, const LaunchctlRun& run = {});
Status wait_for_launchd_loaded(std::string_view target, std::string_view label, LaunchdState wanted,
                               const LaunchctlRun& run = {});
// GET /healthz answers 200 and GET /desktop/permissions answers 200 with JSON, 500 ms apart;
// the whole wait, probes included, lasts at most `attempts` times 500 ms.
Status wait_for_daemon_ready(std::uint32_t attempts);
// A service that is not ready within a minute after a bootstrap is taken as failed.
inline constexpr std::uint32_t kReadinessAttempts = 120;
// Unloads the job, restores the previous plist (or removes the plist when there was none) and,
// with a previous plist, registers it again and waits until that service answers.
Status rollback_daemon_launchd(const std::optional<std::string>& previous_plist, const std::filesystem::path& plist,
                               std::string_view domain, std::string_view target);

// ---- Release installation --------------------------------------------------------------------

// Serialises every installation of the process, held by install_daemon_release. Its place among
// the program's locks: app/foundation/lock_order.h.
threads::RankedMutex& daemon_install_sync();

inline constexpr std::string_view kDaemonStep = "daemon";

// Turns `source` into a running, activated host-service release. With `replace_running` false a
// service that already answers ends it at once with "daemon already running".
Result<std::string> install_daemon_release(const std::filesystem::path& source, std::string_view revision,
                                           bool replace_running);

// ---- Setup commands --------------------------------------------------------------------------

// Installs the host service the application carries; the revision is the trimmed
// .bundle-revision of the source ("development" without one).
Result<std::string> install_managed_daemon(bool replace_running);
