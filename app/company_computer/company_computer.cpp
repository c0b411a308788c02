/*
 * Turns a company-prepared Mac into a host in a fixed order: check the company's setup mode,
 * deliver the service launcher if it is missing, install the VM runtime, then the daemon, and last
 * start a runtime-pack sync on its own thread. A failed launcher delivery or sync is only logged,
 * whereas a failed VM runtime or daemon install ends the command. The sync threads sit in one
 * guarded list, which each new start prunes and the test reset empties.
 */
#include "app/company_computer/company_computer.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/foundation/company_setup.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/glassport.h"
#include "app/runtime_pack_sync/runtime_pack_sync.h"
#include "app/vm/lume.h"
#include "common/build_constants.h"
#include "common/seam.h"
#include "common/thread.h"

namespace company_computer {
namespace {

// The background syncs started by the command, kept so that finished ones are joined and tests
// can wait for the rest.
using Tasks = std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>>;

// Allocated once and never freed: destroying a std::thread that is still joinable at exit would
// terminate the process.
threads::Guarded<Tasks>& background() {
  static auto& b = *new threads::Guarded<Tasks>;
  return b;
}

void start_runtime_pack_sync() {
  background().with([](Tasks& tasks) {
    // A thread must be joined before its entry is erased. Only those whose flag is set are joined,
    // so the command never waits here for a sync still under way.
    std::erase_if(tasks, [](auto& task) {
      if (!task.second->load()) return false;
      task.first.join();
      return true;
    });
    // Shared by the list entry and the thread, so it stays valid for both when the vector moves
    // its entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.emplace_back(
        threads::spawn("company-packs",
                       [done] {
                         if (auto synced = runtime_pack_sync::pass(runtime_pack_sync::Window::comes_forward); !synced)
                           std::fprintf(stderr, "runtime-pack sync after company setup failed: %s\n",
                                        synced.error().c_str());
                         // Set last, after success and failure alike, so that a later join has
                         // almost nothing left to wait for.
                         done->store(true);
                       }),
        done);
  });
}

}  // namespace

void reset_for_tests() {
  background().with([](Tasks& tasks) {
    for (auto& task : tasks) task.first.join();
    tasks.clear();
  });
}

namespace {
const seam::RegisterReset registered_reset(&reset_for_tests);
}  // namespace

Result<std::string> setup_company_computer(std::optional<bool> requested) {
  auto mode = company_setup::read(build_constants::coordinator_base(), coordinator::session_stored);
  if (!mode) return fail(std::move(mode.error()));
  switch (*mode) {
    case company_setup::CompanySetup::none:
      return fail("This Mac isn\u2019t set up by your company to join with an enrollment token.");
    case company_setup::CompanySetup::ask_first:
      // An absent value compares unequal to true, so it is refused just like false.
      if (requested != true)
        return fail(
            "Someone signed in to Vantor Host on this Mac before, so it asks before joining your company\u2019s "
            "workspace.");
      break;
    case company_setup::CompanySetup::automatic: break;
  }
  // The VM runtime's LaunchAgent starts through the service launcher; deliver it first when it is
  // not in place yet.
  if (!glassport::service_launcher()) {
    auto delivered = glassport::sync_on_worker();
    // Two layers can fail: the outer result or the one inside it. Either is logged and the setup
    // goes on.
    if (!delivered)
      std::fprintf(stderr, "[sidecar-sync] %s\n", delivered.error().c_str());
    else if (!*delivered)
      std::fprintf(stderr, "[sidecar-sync] %s\n", delivered->error().c_str());
  }
  if (auto lume = lume::setup_install_lume(); !lume) return fail(lume.error());
  auto installed = install_managed_daemon(false);
  if (!installed) return fail(installed.error());
  // Reached only once both installs succeeded; the sync's outcome does not change the reply.
  company_computer::start_runtime_pack_sync();
  return installed;
}

}  // namespace company_computer
