// The supervisor's LaunchAgent: its definition file and the launchctl steps that load, unload and
// ask for it.
#include <unistd.h>

#include <fmt/format.h>

#include "app/cell/cell_supervisor_internal.h"
#include "app/foundation/launchd_jobs.h"
#include "app/platform/bundle.h"
#include "common/env.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace cell_supervisor {

namespace fs = std::filesystem;

namespace {

std::string user_domain() { return fmt::format("gui/{}", ::getuid()); }
// For user id 501 the domain is gui/501 and the target gui/501/ followed by the label. Loading a
// job takes the domain and the definition file; unloading and printing take the target.
std::string service_target() { return fmt::format("{}/{}", user_domain(), kServiceLabel); }

// The path is first made valid UTF-8 and then escaped, because a directory named R&D would
// otherwise make the definition malformed XML.
std::string escaped_path(const fs::path& path) { return xml_escape(text::utf8_lossy(path.native())); }

}  // namespace

std::string xml_escape(std::string_view text) { return text::xml_escape(text); }

Result<fs::path> service_definition_path() {
  const auto home = env::var("HOME");
  if (!home) return fail("no $HOME for Customer Cell");
  return fs::path(*home) / "Library" / "LaunchAgents" / fmt::format("{}.plist", kServiceLabel);
}

// Only builds the text; writing and loading are left to install_supervisor_service. KeepAlive
// makes launchd start the process again whenever it ends, at most once in 10 seconds by the
// ThrottleInterval. The Umask is a decimal integer: 63 is octal 077, so files the job creates get
// no group or other permissions.
std::string service_definition(const fs::path& executable, const fs::path& config_path, const fs::path& home) {
  const fs::path logs = home / "Library" / "Logs";
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>{}</string>\n"
      "<key>ProgramArguments</key><array><string>{}</string><string>--cell-supervisor</string><string>{}</string></"
      "array>\n"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
      "<key>ProcessType</key><string>Background</string><key>ThrottleInterval</key><integer>10</integer>\n"
      "<key>StandardOutPath</key><string>{}</string><key>StandardErrorPath</key><string>{}</string>\n"
      "<key>Umask</key><integer>63</integer>\n"
      "</dict></plist>\n",
      kServiceLabel, escaped_path(executable), escaped_path(config_path), escaped_path(logs / "quorl-cell.log"),
      escaped_path(logs / "quorl-cell.error.log"));
}

// Keeps a launchctl that could not be started apart from one that ran and failed; the latter gives
// its trimmed error output as the message. The launchd_jobs helpers receive this function as the
// way to run their steps.
Status launchctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(tools::kLaunchctl)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = process::run(argv);
  if (!ran) return fail(fmt::format("run launchctl: {}", ran.error()));
  if (ran->success()) return {};
  return fail(std::string(text::trim(text::utf8_lossy(ran->err))));
}

// Replaces the definition file, unloads the old job and loads the new one. When unloading or
// loading fails, the previous definition is written back and loaded again, or the new file is
// removed if there was none.
Status install_supervisor_service(const fs::path& config_path) {
  const auto home_var = env::var("HOME");
  if (!home_var) return fail("no $HOME for Customer Cell");
  const fs::path home(*home_var);
  const fs::path executable = platform::bundle::executable_path();
  if (executable.empty()) return fail("resolve signed Host executable: the system did not name the running program");
  std::error_code ec;
  fs::create_directories(home / "Library" / "LaunchAgents", ec);
  if (ec) return fail(fmt::format("create LaunchAgents: {}", ec.message()));
  fs::create_directories(home / "Library" / "Logs", ec);
  if (ec) return fail(fmt::format("create logs: {}", ec.message()));
  // The paths are written into the definition and used by launchd, which does not share this
  // process's working directory, so a relative one would point elsewhere.
  if (!executable.is_absolute() || !config_path.is_absolute() || !home.is_absolute())
    return fail("Customer Cell launchd paths must be absolute");
  const std::string definition = service_definition(executable, config_path, home);
  const fs::path plist = home / "Library" / "LaunchAgents" / fmt::format("{}.plist", kServiceLabel);

  // Read before the write below replaces the file: these bytes are what the way back needs.
  auto kept = files::read_file(plist);
  if (auto written = atomic_mode_write(plist, definition); !written) return written;
  // Usually nothing is loaded yet; an old job that is goes away, and launchd lets go of it, before
  // the new one starts.
  auto loaded = launchd_jobs::bootout_and_wait(service_target(), kServiceLabel, launchctl);
  if (loaded) {
    if (!text::is_utf8(plist.native())) return fail("LaunchAgent path is not UTF-8");
    // Assigned to the same variable, so that a failed unload and a failed load both end in the
    // restoring steps below.
    loaded = launchd_jobs::bootstrap_with_retry(user_domain(), plist, service_target(), kServiceLabel, launchctl);
  }
  if (loaded) return {};
  if (kept) {
    (void)atomic_mode_write(plist, *kept);
    (void)launchd_jobs::bootstrap_with_retry(user_domain(), plist, service_target(), kServiceLabel, launchctl);
  } else {
    // Left in place, the file would be picked up by launchd at the next login although the
    // installation failed.
    fs::remove(plist, ec);
  }
  // Reports the first failure; how the restoring went does not change the message.
  return fail(fmt::format("start Customer Cell LaunchAgent: {}", loaded.error()));
}

// The job can outlive the bootout call, so its result is held back while the wait runs. A job that
// stays listed gives the wait's failure, otherwise the unload's own result is returned.
Status stop_supervisor_service() {
  auto booted_out = launchctl({"bootout", service_target()});
  if (auto gone = launchd_jobs::wait_for(service_target(), kServiceLabel, launchd_jobs::State::Unloaded, launchctl);
      !gone)
    return gone;
  return booted_out;
}

// Loads the definition as it stands on disk; unlike the installation it neither writes the file
// nor unloads a job first.
Status start_existing_supervisor_service(const fs::path& definition_path) {
  if (!text::is_utf8(definition_path.native())) return fail("service path is not UTF-8");
  return launchd_jobs::bootstrap_with_retry(user_domain(), definition_path, service_target(), kServiceLabel, launchctl);
}

// launchctl print succeeds for any job launchd has loaded, so true means that the job is listed,
// not that its process is up.
bool supervisor_service_running() { return launchctl({"print", service_target()}).has_value(); }

}  // namespace cell_supervisor
