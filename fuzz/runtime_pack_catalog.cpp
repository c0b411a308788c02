// The coordinator's runtime-pack catalog answer, as the download engine and the newest-release
// lookup read it: the strict reader, both selections and the signature of the chosen entry.
// Reader: app/runtimes/runtime_pack_catalog.cpp
#include <cstdlib>

#include "app/runtimes/runtime_pack.h"
#include "fuzz/support.h"

namespace {

constexpr std::string_view kBase = "https://coordinator.example/";
constexpr std::string_view kOrigin = "https://coordinator.example/app-updates/quorl-host-runtime-exo/download/darwin-aarch64?";

bool lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What an accepted entry always satisfies, whatever the answer held.
void check_accepted(const runtime_pack::PlatformManifest& entry, std::string_view release) {
  if (!entry.url.starts_with(kOrigin)) std::abort();
  if (!lower_hex_64(entry.archive_sha256)) std::abort();
  if (entry.archive_bytes == 0 || entry.archive_bytes > runtime_pack::kMaxArchiveBytes) std::abort();
  if (!entry.package.is_object() || entry.package.at("release") != release) std::abort();
  (void)runtime_pack::decode_runtime_signature(entry.signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::as_text(data, size);
  const auto manifest = runtime_pack::parse_release_manifest(text);
  const auto sequence = runtime_pack::manifest_sequence(text);
  if (!manifest && sequence) std::abort();
  if (manifest && manifest->sequence != sequence) std::abort();

  const std::string package = "quorl-host-runtime-exo";
  auto latest = runtime_pack::select_latest_platform(text, kBase, package);
  if (latest) {
    if (!manifest) std::abort();
    check_accepted(*latest, manifest->version);
  }
  auto pinned = runtime_pack::select_platform(text, kBase, package, "v1.0.71-vantor.3");
  if (pinned) check_accepted(*pinned, "v1.0.71-vantor.3");
  // The signature field may hold anything at all.
  (void)runtime_pack::decode_runtime_signature(text);
  return 0;
}
