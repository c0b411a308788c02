// ~/.quorl/daemon-update-failure.json as a damaged disk, an older release or another writer may
// leave it: the host status reads it on every poll and must always get a record back.
// Reader: app/host_service/daemon_update_failure.cpp
#include <cstdlib>

#include "app/host_service/daemon_update.h"
#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data, size);
  fuzz_support::put_file(*daemon_update_failure_path(), text);
  const auto record = current_daemon_update_failure();
  if (!record) std::abort();  // a file that exists is always a failure to show
  auto parsed = DaemonUpdateFailure::parse(text);
  if (parsed ? *record != *parsed : record->revision != "unknown") std::abort();
  (void)json_text::to_compact(record->to_json());
  return 0;
}
