// The manifest of the shipped private-network runtime ("manifest.json"), read before the daemon's
// digest is trusted for an administrator step.
// Reader: app/network/private_network.cpp
#include <cstdlib>

#include "app/network/private_network.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data, size);
  auto manifest = private_network::parse_runtime_manifest(text);
  if (!manifest) fuzz_support::require_utf8(manifest.error());
  return 0;
}
