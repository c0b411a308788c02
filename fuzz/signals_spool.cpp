// The signals spool ~/.quorl/host_app_signals.json as a start finds it: reloaded by init, then
// saved back through the writer.
// Reader: app/signals/signals_upload.cpp
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/env.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto spool = env::data_dir() / "host_app_signals.json";
  fuzz_support::put_file(spool, fuzz_support::as_text(data, size));
  signals::init(signals::Component::HostApp, "0.2.330");
  (void)signals::save_spool();
  signals::reset_for_tests();
  return 0;
}
