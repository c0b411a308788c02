// The restore catalog of the host-service source, read for the golden image's download progress:
// any catalog gives either nothing or a progress whose numbers agree.
// Reader: app/vm/golden_commands.cpp
#include <cstdlib>

#include "app/vm/golden_commands.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto cache = fuzz_support::home() / ".quorl" / "cache";
  static const bool prepared = [&] {
    fuzz_support::put_file(cache / "UniversalMac_26.1_25B78_Restore.ipsw.part", std::string(700, 'x'));
    return true;
  }();
  (void)prepared;
  const auto progress =
      golden_commands::macos_restore_download_progress(fuzz_support::as_text(data, size), cache, "26.1", "25B78");
  if (!progress) return 0;
  const auto received = (*progress)["receivedBytes"].get<std::uint64_t>();
  const auto total = (*progress)["totalBytes"].get<std::uint64_t>();
  const auto percent = (*progress)["percent"].get<std::uint64_t>();
  if (total == 0 || received > total || percent > 100) std::abort();
  return 0;
}
