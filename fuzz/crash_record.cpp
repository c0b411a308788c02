// A crash record a previous run left: the next start reads it and turns it into a signal.
// Reader: app/signals/signals_panic.cpp
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/env.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto record = env::data_dir() / "host_app_panic.json";
  fuzz_support::put_file(record, fuzz_support::as_text(data, size));
  signals::take_pending_panic(signals::Component::HostApp, record);
  signals::reset_for_tests();
  signals::detail::reset_panic_taking();
  return 0;
}
