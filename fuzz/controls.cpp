// The host controls as the interface and the host service send them (camelCase JSON text).
// Reader: app/foundation/host_controls.cpp
#include <cstdlib>

#include "app/foundation/host_config.h"
#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto controls = host_config::HostControls::from_json_text(fuzz_support::as_text(data, size));
  if (!controls) return 0;
  // What we print, we must read back as the same record.
  auto again = host_config::HostControls::from_json_text(controls->to_compact_text());
  if (!again || !(*again == *controls)) std::abort();
  (void)json_text::to_pretty(controls->to_json());
  host_config::apply_desktop_access_rule(*controls);
  return 0;
}
