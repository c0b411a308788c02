// The Cell runtime's records: the status file as another process may leave it, the manifest of an
// unpacked pack, and the package metadata from the catalog.
// Reader: app/cell/cell_runtime_records.cpp
#include <cstdlib>

#include "app/cell/cell_runtime.h"
#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data, size);
  if (auto status = cell_runtime::status_from_json(text)) {
    // What is written reads back as the same record.
    auto again = cell_runtime::status_from_json(cell_runtime::status_to_json(*status));
    if (!again || *again != *status) std::abort();
  }
  if (auto manifest = cell_runtime::manifest_from_json(text)) {
    for (const auto& [name, digest] : manifest->files) (void)cell_runtime::safe_relative(name);
  }
  if (auto value = json_text::parse(text)) (void)cell_runtime::package_from_json(*value);
  fuzz_support::put_file(fuzz_support::home() / ".quorl/cells/runtime-status.json", text);
  (void)cell_runtime::current_status();
  return 0;
}
