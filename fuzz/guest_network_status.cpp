// The status file home network protection's script writes as root, as the interface reads it.
// Reader: app/network/guest_network.cpp
#include <cstdlib>

#include "app/network/guest_network.h"
#include "common/text.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data, size);
  const auto status = guest_network::status_from(text, 1'800'000'000);
  // The texts shown are cut in characters, never inside one.
  if (text::char_count(status.detail) > 400 || (status.applied_at && text::char_count(*status.applied_at) > 40))
    std::abort();
  if (status.ok && !status.installed) std::abort();
  fuzz_support::require_utf8(status.detail);
  if (status.applied_at) fuzz_support::require_utf8(*status.applied_at);
  return 0;
}
