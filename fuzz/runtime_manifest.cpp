// The host runtime manifest as the shipped source carries it, as the host service reports it
// under runtime_manifest in /info, and as another process may leave the current file: the reader,
// and the writer's round trip of whatever the reader accepts.
// Reader: app/host_service/runtime_manifest.cpp
#include <cstdlib>

#include "app/host_service/runtime_manifest.h"
#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data, size);
  auto manifest = HostRuntimeManifest::parse(text);
  if (auto value = json_text::parse(text)) {
    auto from_value = HostRuntimeManifest::from_json(*value);
    // The text form refuses nothing a parsed value would accept, and reads the same record.
    if (manifest.has_value() != from_value.has_value()) std::abort();
    if (manifest && *manifest != *from_value) std::abort();
  }
  if (!manifest) return 0;
  auto again = HostRuntimeManifest::parse(manifest->to_pretty());
  if (!again || *again != *manifest || !runtime_manifest_matches(*again, *manifest)) std::abort();
  return 0;
}
