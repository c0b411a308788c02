// The company's forced-preference file and everything read from it. The file is honoured only
// when root owns it, so this target reaches the parser only when run as root.
// Reader: app/platform/linux/linux_managed_prefs.cpp app/foundation/managed.cpp
#include <sys/stat.h>

#include "app/foundation/host_config.h"
#include "app/foundation/managed.h"
#include "common/env.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto file = env::system_path("/etc/vantor-host/managed/ai.vantor.host.json");
  fuzz_support::put_file(file, fuzz_support::as_text(data, size));
  ::chmod(file.c_str(), 0644);
  const auto company = managed::load();
  auto controls = host_config::controls();
  managed::apply(company, controls);
  auto wanted = controls;
  wanted.slotCapacity = 1;
  wanted.remoteViewEnabled = !wanted.remoteViewEnabled;
  (void)managed::check_write(company, controls, wanted);
  return 0;
}
