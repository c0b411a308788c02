#include "app/host_service/company_computer.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/foundation/company_setup.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_internal.h"
#include "app/host_service/glassport.h"
#include "common/build_constants.h"
#include "common/seam.h"
#include "common/thread.h"

namespace company_computer {
namespace {

Operation lume_not_built() {
  return [] {
    return Result<std::string>(fail("The verified virtual-machine runtime installer is missing from this build."));
  };
}

Operation packs_not_built() {
  return [] { return Result<std::string>(fail("the runtime-pack installer is missing from this build")); };
}

seam::Slot<Operation>& lume_installer() {
  static auto& slot = *new seam::Slot<Operation>(lume_not_built());
  return slot;
}

seam::Slot<Operation>& runtime_pack_sync() {
  static auto& slot = *new seam::Slot<Operation>(packs_not_built());
  return slot;
}

// The background syncs started by the command, kept so that finished ones are joined and tests
// can wait for the rest.
struct Background {
  std::mutex mutex;
  // Guarded by `mutex`. Each flag is shared with its thread, which sets it as its last act, so a
  // true flag means a join returns almost at once.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks;
};

Background& background() {
  // Never destroyed: destroying a std::thread that is still joinable at process exit would call
  // std::terminate.
  static auto& b = *new Background;
  return b;
}

void start_runtime_pack_sync() {
  auto& b = background();
  std::lock_guard lock(b.mutex);
  // Joins only threads whose flag is set, so a sync still running never delays the command; it
  // stays listed for a later pass.
  std::erase_if(b.tasks, [](auto& task) {
    if (!task.second->load()) return false;
    task.first.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Taken here and captured by value, so the thread runs the operation installed at this moment
  // even if the slot changes later.
  const Operation sync = runtime_pack_sync().get();
  b.tasks.emplace_back(threads::spawn("company-packs",
                                      [sync, done] {
                                        if (auto synced = sync(); !synced)
                                          std::fprintf(stderr, "runtime-pack sync after company setup failed: %s\n",
                                                       synced.error().c_str());
                                        done->store(true);
                                      }),
                       done);
}

}  // namespace

Operation set_lume_installer(Operation install) {
  // An empty function becomes the failing default, so calling the installed operation reports an
  // error instead of throwing std::bad_function_call.
  return lume_installer().exchange(install ? std::move(install) : lume_not_built());
}

Operation set_runtime_pack_sync(Operation sync) {
  return runtime_pack_sync().exchange(sync ? std::move(sync) : packs_not_built());
}

ScopedLumeInstaller::ScopedLumeInstaller(Operation install) : Scoped(lume_installer(), std::move(install)) {}
ScopedRuntimePackSync::ScopedRuntimePackSync(Operation sync) : Scoped(runtime_pack_sync(), std::move(sync)) {}

void reset_for_tests() {
  auto& b = background();
  std::lock_guard lock(b.mutex);
  // Joined before the clear, since erasing a joinable thread would terminate the process.
  for (auto& task : b.tasks) task.first.join();
  b.tasks.clear();
}

namespace {
const seam::RegisterReset registered_reset(&reset_for_tests);
}  // namespace

Result<std::string> setup_company_computer(std::optional<bool> requested) {
  auto mode = company_setup::read(build_constants::coordinator_base());
  if (!mode) return fail(std::move(mode.error()));
  switch (*mode) {
    case company_setup::CompanySetup::none:
      return fail("This Mac isn\u2019t set up by your company to join with an enrollment token.");
    case company_setup::CompanySetup::ask_first:
      // An absent answer compares unequal to true, so it is refused just as false is.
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
    // Failure has two levels, the outer result and the one inside it; either is logged and setup
    // carries on.
    auto delivered = daemon_internal::deliver_sidecars_on_worker();
    if (!delivered)
      std::fprintf(stderr, "[sidecar-sync] %s\n", delivered.error().c_str());
    else if (!*delivered)
      std::fprintf(stderr, "[sidecar-sync] %s\n", delivered->error().c_str());
  }
  const auto install_lume = company_computer::lume_installer().get();
  if (auto lume = install_lume(); !lume) return fail(lume.error());
  auto installed = install_managed_daemon(false);
  if (!installed) return fail(installed.error());
  // Reached only once both installs succeeded; the answer is the host service's own and does not
  // wait for the sync.
  company_computer::start_runtime_pack_sync();
  return installed;
}

}  // namespace company_computer
