/*
 * Finds the lume executable, judges its version by running it, and runs the bundled install script
 * when it is missing, has the wrong version or its service needs a launcher that is gone.
 * setup_install_lume checks for a removal in progress, takes the install lock and leaves the work
 * to install_locked, which reports success only after a version run confirms the wanted release.
 * Status queries read the same executable without taking that lock. The image size query stands
 * apart and asks the coordinator's catalog on behalf of the signed-in user.
 */
#include "app/vm/lume.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/foundation/lock_order.h"
#include "app/foundation/removal_flag.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/glassport.h"
#include "app/host_service/process_runner.h"
#include "app/host_service/setup_log.h"
#include "app/vm/linux_image_pack.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/files.h"
#include "common/http.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace lume {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLauncherName = "vantor-service-launcher";
constexpr std::string_view kInstallLabel = "virtual-machine runtime install";

// One "--version" run: the combined text, whether it exited successfully; none when it could not
// be started or waited for.
struct VersionRun {
  std::string text;
  bool success = false;
};

// A nonzero exit is not an error here: the text comes back with success false, and callers decide.
// Both output streams are joined, so the version is found on whichever one it was printed.
Result<VersionRun> run_version(const fs::path& lume) {
  process::Options options;
  options.time_limit = kVersionTimeLimit;
  auto out = process::run({lume.string(), "--version"}, options);
  if (!out) return fail(out.error());
  if (out->wait_error) return fail(*out->wait_error);
  return VersionRun{text::utf8_lossy(out->out) + text::utf8_lossy(out->err), out->success()};
}

std::optional<std::string> launch_agent_text() {
  const auto path = lume_launch_agent_path();
  if (!path) return std::nullopt;
  auto text = files::read_file(*path);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Puts the helper executables (the service launcher among them) in place; a failure is only
// printed, since Lume installs without a launcher too.
void deliver_sidecars() {
  try {
    if (auto delivered = glassport::sync_bundled_sidecars_to_home(); !delivered)
      std::fprintf(stderr, "[sidecar-sync] %s\n", delivered.error().c_str());
  } catch (const std::exception&) {
  }
}

// Held by every install from after the removal check until it returns; later callers wait. Its
// place among the program's locks: app/foundation/lock_order.h.
threads::RankedMutex& install_sync() {
  // Never destroyed, so an install still running at exit does not lose its lock.
  static auto& lock = *new threads::RankedMutex(lock_order::kLumeInstall);
  return lock;
}

Result<std::string> install_locked() {
  // Must come before the launcher lookup below, so that a launcher delivered just now is found by
  // it.
  if (!glassport::service_launcher()) deliver_sidecars();

  const auto agent = launch_agent_text();
  const bool agent_names_launcher = agent && agent->find(kLauncherName) != std::string::npos;
  std::optional<fs::path> launcher;
  // The launcher is used when no launch agent could be read or when the agent already names it. An
  // agent that does without the launcher gets an install without launcher settings.
  if (!agent || agent_names_launcher) launcher = glassport::service_launcher();
  // The agent refers to a launcher that cannot be found even after delivery. This forces the
  // script to run although the installed version may be right.
  const bool stale_service = agent_names_launcher && !launcher;

  const auto found = lume_path();
  if (!found || stale_service) {
    emit_setup_log(kSetupStep, fmt::format("Downloading VM runtime {}\u2026", DESIRED_LUME_VERSION));
  } else {
    // A runtime that cannot be run, or that exits with a failure, is treated like one of the wrong
    // version and is installed again.
    auto run = run_version(*found);
    if (run && run->success && lume_version_is_desired(run->text))
      return fmt::format("already installed: {} ({})", found->string(), DESIRED_LUME_VERSION);
    emit_setup_log(kSetupStep,
                   fmt::format("Updating the VM runtime to approved version {}\u2026", DESIRED_LUME_VERSION));
  }

  const auto source = daemon_source_dir();
  if (!source) return fail("The bundled host service is unavailable; the virtual-machine runtime cannot be installed.");
  const fs::path script = *source / "scripts" / "install-lume-macos.sh";
  // The error_code form does not throw; a path that cannot be examined counts as a missing script.
  std::error_code ec;
  if (!fs::is_regular_file(script, ec))
    return fail("The verified virtual-machine runtime installer is missing from this build.");

  process_runner::EnvPairs env;
  // The two variables go together: without a launcher the script receives neither.
  if (launcher) {
    env.emplace_back("QUORL_SERVICE_LAUNCHER", text::utf8_lossy(launcher->string()));
    env.emplace_back("QUORL_SERVICE_BUNDLE_ID", std::string(build_constants::kBundleId));
  }
  if (auto ran = process_runner::run_streaming_env(kSetupStep, tools::kBashOnPath, {text::utf8_lossy(script.string())},
                                                   kInstallLabel, env);
      !ran)
    return fail(ran.error());

  // Searched afresh, because a first install has no earlier path and the script may have put the
  // executable in a place that ranks before the old one.
  const auto installed = lume_path();
  if (!installed) return fail("The virtual-machine runtime installer finished, but the runtime is unavailable.");
  auto run = run_version(*installed);
  // Before the install a failed version run only led to installing; here it ends the command,
  // since nothing else confirms the result.
  if (!run) return fail(fmt::format("Could not verify the virtual-machine runtime version: {}", run.error()));
  if (run->success && lume_version_is_desired(run->text))
    return fmt::format("{} ({})", installed->string(), DESIRED_LUME_VERSION);
  return fail(
      fmt::format("The virtual-machine runtime did not install the approved version {}.", DESIRED_LUME_VERSION));
}

}  // namespace

std::optional<fs::path> lume_path() {
  const auto home = env::home();
  // The copy in the user's home wins over the system-wide ones, even if those are newer. A
  // symbolic link whose target is gone is passed over.
  const fs::path first = home ? *home / ".local" / "bin" / "lume" : env::system_path("/.local/bin/lume");
  for (const fs::path& candidate :
       {first, env::system_path("/opt/homebrew/bin/lume"), env::system_path("/usr/local/bin/lume")})
    if (files::exists_following_links(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> lume_launch_agent_path() {
  const auto home = env::home();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / "com.trycua.lume_daemon.plist";
}

// Compares the pieces between the letters "v" exactly. If 1.2.3 is wanted, "v1.2.3" gives an empty
// piece and then "1.2.3", which matches; "1.2.30" does not.
bool lume_version_is_desired(std::string_view output) {
  for (std::string_view word : text::split_whitespace(output)) {
    while (true) {
      const auto v = word.find('v');
      if (word.substr(0, v) == DESIRED_LUME_VERSION) return true;
      // Must come before the cut: npos + 1 is 0, which would remove nothing and loop forever.
      if (v == std::string_view::npos) break;
      word.remove_prefix(v + 1);
    }
  }
  return false;
}

std::optional<std::string> lume_version_from_output(std::string_view output) {
  for (std::string_view word : text::split_whitespace(output)) {
    while (word.starts_with('v')) word.remove_prefix(1);
    int parts = 0;
    bool good = true;
    std::string_view rest = word;
    while (good) {
      const auto dot = rest.find('.');
      const std::string_view part = rest.substr(0, dot);
      good = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
      ++parts;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (good && parts == 3) return std::string(word);
  }
  return std::nullopt;
}

LumeStatus installed_lume_status() {
  const auto found = lume_path();
  if (!found) return {};
  auto run = run_version(*found);
  if (!run) return {};
  // A version may be reported even when the run exited with a failure, but it then does not count
  // as the desired one.
  return {lume_version_from_output(run->text), run->success && lume_version_is_desired(run->text)};
}

Result<std::string> setup_install_lume() {
  if (factory_uninstall::uninstalling()) return fail(std::string(factory_uninstall::kBeingRemoved));
  // Held for the whole install, so that a caller who waited sees the finished result and can
  // return "already installed" instead of running the script again.
  std::lock_guard lock(install_sync());
  return install_locked();
}

// Being signed out and failing to reach the catalog both give none, so callers cannot tell them
// apart. One deadline spans the sign-in lookup and the catalog request.
std::optional<std::uint64_t> linux_image_download_bytes() {
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  auto login = coordinator::signed_in();
  if (!login) return std::nullopt;
  const auto& [base, session] = *login;
  auto release = linux_image_pack::latest_catalog(base, session);
  if (!release) return std::nullopt;
  return release->archive_bytes;
}

}  // namespace lume
