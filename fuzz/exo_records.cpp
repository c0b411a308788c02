// The exo runtime's records: the status record and runtime manifest as another process or an
// unpacked pack may leave them, and the package description from the catalog.
// Reader: app/runtimes/exo_runtime.cpp
#include <cstdlib>

#include "app/runtimes/exo_runtime.h"
#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data, size);
  if (auto status = exo_runtime::parse_runtime_status(text)) {
    // What is written reads back as the same record.
    auto again = exo_runtime::parse_runtime_status(exo_runtime::status_text(*status));
    if (!again || exo_runtime::status_text(*again) != exo_runtime::status_text(*status)) std::abort();
  }
  (void)exo_runtime::parse_runtime_manifest(text);
  if (auto value = json_text::parse(text)) {
    if (auto package = exo_runtime::package_from(*value)) (void)exo_runtime::qualifies(*package);
  }
  // The summary reads the record from the runtime root.
  fuzz_support::put_file(fuzz_support::home() / ".quorl/llama/engines/exo/runtime-status.json", text);
  (void)exo_runtime::current_status();
  return 0;
}
