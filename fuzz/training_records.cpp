// The training runtime's records: runtime manifest and notice inventory from an unpacked pack,
// the status record another process may leave, and the package description from the catalog.
// Reader: app/runtimes/training_runtime_records.cpp
#include <cstdlib>

#include "app/runtimes/training_runtime.h"
#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::as_text(data, size);
  if (auto status = training_runtime::parse_runtime_status(text)) {
    auto again = training_runtime::parse_runtime_status(training_runtime::status_text(*status));
    if (!again || training_runtime::status_text(*again) != training_runtime::status_text(*status)) std::abort();
  }
  if (auto manifest = training_runtime::parse_runtime_manifest(text)) {
    for (const auto& [path, digest] : manifest->files) (void)training_runtime::safe_relative(path);
  }
  (void)training_runtime::parse_license_inventory(text);
  if (auto value = json_text::parse(text)) {
    if (auto package = training_runtime::package_from(*value)) (void)training_runtime::qualifies(*package);
  }
  (void)training_runtime::safe_relative(text);
  return 0;
}
