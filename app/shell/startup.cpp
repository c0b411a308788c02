/*
 * Brings the application up: setup runs a few steps in order on the calling thread and then starts
 * the slower work as tasks in one set. Each step is a function in Services, filled by production,
 * and an empty one is skipped. Failures in the background syncs are printed, some also signalled,
 * and do not stop the start; only a tray that cannot be built does. The launch check task finally
 * asks launch_check whether the owner's setup is complete and shows the main window if it is not.
 */
#include "app/shell/startup.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/foundation/host_config.h"
#include "app/foundation/install_cleanup.h"
#include "app/host_service/daemon.h"
#include "app/host_service/daemon_update.h"
#include "app/host_service/host_app_signal.h"
#include "app/runtime_pack_sync/runtime_pack_sync.h"
#include "app/shell/activity.h"
#include "app/shell/replace_prompt.h"
#include "app/shell/tray.h"
#include "app/shell/update.h"
#include "app/signals/signals.h"
#include "app/vm/lume.h"
#include "app/vm/lume_linux_image.h"
#include "app/voice/voice_runtime.h"
#include "common/build_constants.h"

namespace startup {
namespace {

using namespace std::chrono_literals;

constexpr auto kLinuxSyncFirst = 90s;
// 21,600 s is six hours, counted from the end of one pass to the start of the next.
constexpr auto kLinuxSyncEvery = 21'600s;
constexpr auto kLaunchRecheck = 2s;
constexpr auto kTrayPoll = 100ms;

void print(const Services& services, const std::string& line) {
  if (services.print_error) services.print_error(line);
}

// A once-only sync task: one line either way, and a signal when it failed.
void report(const Services& services, const Result<std::string>& outcome, std::string_view done,
            std::string_view failed, std::string_view code) {
  if (outcome) {
    print(services, fmt::format("{}: {}", done, *outcome));
  } else {
    print(services, fmt::format("{}: {}", failed, outcome.error()));
    host_app_signal(code);
  }
}

// The operation's own failure, or what broke underneath it.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // Both an error result and an exception leave as a failed result, so report handles them alike
  // and nothing thrown by f escapes the task body.
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown failure");
  }
}

// Whether the tray icon shows within kTraySettle; a stopping process shows nothing more.
bool tray_appears(tasks::TaskSet& tasks, const std::function<bool()>& shown) {
  // Looks before testing the limit, so the icon gets a last look once the limit is reached. With a
  // limit of 300 ms it would look after 0, 100, 200 and 300 ms. Only the sleeps are counted, not
  // the time shown() takes.
  for (auto waited = std::chrono::milliseconds(0);; waited += kTrayPoll) {
    if (shown()) return true;
    if (waited >= kTraySettle) return false;
    // An interrupted sleep answers true although no icon was seen, which makes the launch check
    // return without opening the window.
    if (!tasks.sleep_for(kTrayPoll)) return true;
  }
}

// An unreachable service or a status without a text phase counts as not busy; a phase text other
// than "idle" and "done" counts as busy, unknown ones included.
bool golden_busy() {
  auto status = host_daemon::golden_status();
  if (!status || !status->is_object()) return false;
  const auto phase = status->find("phase");
  if (phase == status->end() || !phase->is_string()) return false;
  const auto& text = phase->get_ref<const std::string&>();
  return text != "idle" && text != "done";
}

// Both entries must be present and be JSON true; a failed or incomplete reply counts as not
// granted.
bool permissions_granted() {
  auto reply = host_daemon::desktop_permissions(false);
  if (!reply || !reply->is_object()) return false;
  const auto screen = reply->find("screen");
  const auto accessibility = reply->find("accessibility");
  return screen != reply->end() && *screen == true && accessibility != reply->end() && *accessibility == true;
}

}  // namespace

Services Services::production() {
  Services s;
  s.init_signals = [](std::string_view version) { signals::init(signals::Component::HostApp, version); };
  s.sweep_home = install_cleanup::sweep_home;
  s.migrate_coordinator_url = [] {
    return host_config::migrate_coordinator_url(build_constants::previous_coordinator_base(),
                                                build_constants::coordinator_base());
  };
  s.build_tray = tray::build_tray;
  s.activity_watch = [](platform::shell::Shell& app) { activity::watch(app); };
  s.unattended_updates = [](platform::shell::Shell& app) { update::run_unattended_updates(app); };
  s.installer_volume_watch = [](platform::shell::Shell& app) { replace_prompt::watch(app); };
  // Keeps three outcomes apart for setup: an error, an empty optional when nothing was refreshed,
  // and the new revision when something was.
  s.supervisor_refresh = []() -> Result<std::optional<std::string>> {
    auto refreshed = cell_supervisor::refresh_if_outdated();
    if (!refreshed) return fail(refreshed.error());
    if (!*refreshed) return std::optional<std::string>();
    return std::optional<std::string>((*refreshed)->supervisorRevision);
  };
  // A failed pass tells the pages but never brings the window forward: it would do so at every
  // start while a pack keeps failing.
  s.runtime_pack_sync = [](platform::shell::Shell&) {
    return runtime_pack_sync::pass(runtime_pack_sync::Window::stays);
  };
  s.voice_update_on_open = [](platform::shell::Shell&) { voice_runtime::update_on_open(); };
  s.daemon_sync = sync_bundled_daemon_update;
  s.linux_environment_sync = lume_linux_image::sync_linux_environment;
  s.lume_found = [] { return lume::lume_path().has_value(); };
  s.lume_sync = lume::setup_install_lume;
  s.setup_complete = [] { return launch_check([] { return lume::installed_lume_status().approved; }); };
  s.print_error = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  return s;
}

// Tasks capture app and tasks by reference, so both must outlive them; the service functions are
// copied, so the caller's Services may go away once this returns.
Status setup(platform::shell::Shell& app, const Services& services, tasks::TaskSet& tasks) {
  // Comes before the steps that may report a failure through host_app_signal.
  if (services.init_signals) services.init_signals(build_constants::version());
  if (services.sweep_home) services.sweep_home();
  if (services.voice_update_on_open)
    tasks.start("voice update", [&app, run = services.voice_update_on_open] { run(app); });
  if (services.migrate_coordinator_url) {
    // A failed migration is reported and start-up goes on.
    if (auto migrated = services.migrate_coordinator_url(); !migrated) {
      print(services, fmt::format("could not migrate host coordinator URL: {}", migrated.error()));
      host_app_signal("host_app.config.migrate_failed");
    }
  }
  // A menu-bar application on macOS; a Linux desktop has no Dock or application menu bar to leave.
  if (services.build_tray) {
    // Returns before the tasks below are started; the voice update may already be running.
    if (auto built = services.build_tray(app); !built) return built;
  }

  if (services.activity_watch) tasks.start("activity", [&app, run = services.activity_watch] { run(app); });
  if (services.unattended_updates) tasks.start("self-update", [&app, run = services.unattended_updates] { run(app); });
  if (services.installer_volume_watch)
    tasks.start("volume watch", [&app, run = services.installer_volume_watch] { run(app); });
  if (services.supervisor_refresh) {
    // Does not use guarded, so that the log can tell an exception ("refresh task failed") from a
    // returned error ("refresh failed"). An empty optional prints nothing.
    tasks.start("supervisor refresh", [services] {
      std::optional<std::string> broken;
      // A placeholder that is never printed: if the call throws, broken is set and is tested
      // first.
      Result<std::optional<std::string>> outcome = fail("");
      try {
        outcome = services.supervisor_refresh();
      } catch (const std::exception& e) {
        broken = e.what();
      } catch (...) {
        broken = "unknown failure";
      }
      if (broken) {
        print(services, fmt::format("Customer Cell supervisor refresh task failed: {}", *broken));
      } else if (!outcome) {
        print(services, fmt::format("Customer Cell supervisor refresh failed: {}", outcome.error()));
      } else if (*outcome) {
        print(services, fmt::format("Customer Cell supervisor revision: {}", **outcome));
      }
    });
  }
  if (services.runtime_pack_sync) {
    // The lambda supplies app, since guarded calls its argument without parameters.
    tasks.start("runtime-pack sync", [&app, services] {
      report(services, guarded([&] { return services.runtime_pack_sync(app); }), "Host runtime-pack sync",
             "Host runtime-pack sync failed", "host_app.runtime_pack.sync_failed");
    });
  }
  if (services.linux_environment_sync) {
    tasks.start("linux sync", [services, &tasks] {
      // The next wait starts when a pass ends, so passes never overlap.
      if (!tasks.sleep_for(kLinuxSyncFirst)) return;
      // The first pass starts after 90 s. If it takes ten minutes, the second starts six hours and
      // ten minutes after the first began. A failed pass keeps the loop going; only a sleep cut
      // short by the stopping set ends it.
      do {
        report(services, guarded(services.linux_environment_sync), "Linux image sync", "Linux image sync failed",
               "host_app.linux_image.sync_failed");
      } while (tasks.sleep_for(kLinuxSyncEvery));
    });
  }
  if (services.daemon_sync) {
    tasks.start("daemon sync", [services] {
      report(services, guarded(services.daemon_sync), "host daemon sync", "host daemon sync failed",
             "host_app.daemon.sync_failed");
    });
  }
  // Decided now: Lume installed later through its command does not start this task.
  if (services.lume_sync && services.lume_found && services.lume_found()) {
    tasks.start("lume sync", [services] {
      report(services, guarded(services.lume_sync), "Lume runtime sync", "Lume runtime sync failed",
             "host_app.lume.sync_failed");
    });
  }
  if (services.setup_complete) {
    // Without a tray_shown function a complete setup counts as enough and the window stays as it
    // is.
    tasks.start("launch check", [&app, &tasks, complete = services.setup_complete, tray = services.tray_shown] {
      bool done = complete();
      if (!done) {
        // An incomplete answer is asked for once more after 2 s, so a service that becomes
        // reachable in between does not bring up the window. If the set stops during the wait,
        // nothing is shown.
        if (!tasks.sleep_for(kLaunchRecheck)) return;
        done = complete();
      }
      // A complete setup leaves the window to the tray; where no status area shows the tray, this
      // start is the owner's only way to it.
      if (done && (!tray || tray_appears(tasks, tray))) return;
      platform::shell::show_window(app);
    });
  }
  return {};
}

// Returns at the first missing condition, so the Lume check and the VM list are asked for only
// when a host id exists and the daemon answers.
bool launch_check(const LumeCheck& lume_approved) {
  // These two are always asked, whatever fails later.
  const bool busy = golden_busy();
  const bool granted = permissions_granted();
  const auto host_id = host_config::read_host_id();
  if (!host_id) {
    // Setup counts as incomplete, so the window opens; the log says it is not a missing registration.
    std::fprintf(stderr, "launch check: %s\n", host_id.error().c_str());
    return false;
  }
  // The file could be read but holds no id: incomplete as well, without a log line.
  if (!*host_id) return false;
  if (!host_daemon::reachable()) return false;
  // An empty check function counts as not approved.
  if (!lume_approved || !lume_approved()) return false;
  auto vms = host_daemon::vms();
  // A failed listing and an empty one both mean incomplete.
  if (!vms || vms->empty()) return false;
  // The two early answers count only here. With everything else in place, a golden phase of
  // "running" still gives false, and so does one missing permission.
  return granted && !busy;
}

}  // namespace startup
