// The coordinator's runtime-pack catalog answer, as the download engine and the newest-release
// lookup read it: the strict reader, both selections and the signature of the chosen entry; then
// the same answer served by a local peer to the newest-release lookup and to the download engine,
// whose archive request gets the same bytes (seeds name the peer "https://coordinator.example").
// Reader: app/runtimes/runtime_pack_catalog.cpp app/runtimes/runtime_pack_download.cpp
#include <cstdlib>
#include <string>

#include "common/clock.h"

#include "app/runtimes/runtime_pack.h"
#include "fuzz/support.h"

namespace {

constexpr std::string_view kBase = "https://coordinator.example/";
constexpr std::string_view kOrigin =
    "https://coordinator.example/app-updates/quorl-host-runtime-exo/download/darwin-aarch64?";

bool lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The key the seeds' signatures name (key id "fuzzkey1"); they verify nothing, so every download
// that gets as far as the end of the archive fails its checks.
constexpr const char* kKeyLine = "RWRmdXp6a2V5MQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";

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

  // Over the wire: the lookup and the engine, retries included (the clock jumps over the waits).
  fuzz_support::sandbox();
  static auto [listener, base_url] = fuzz_support::loopback_listener();
  static fuzz_support::CannedPeer coordinator(std::move(listener));
  static fuzz_support::JumpingClock jumping;
  static clocks::ScopedClock clock(jumping);
  static const std::string peer = base_url;
  std::string served(text);
  const std::string_view named = kBase.substr(0, kBase.size() - 1);
  for (auto at = served.find(named); at != std::string::npos; at = served.find(named, at + peer.size()))
    served.replace(at, named.size(), peer);
  coordinator.answer_with(fuzz_support::http_reply(200, served));
  if (auto release = runtime_pack::latest_catalog(peer, "vses_fuzz", package); !release) {
    fuzz_support::require_utf8(release.error());
  }
  const auto folder = fuzz_support::home() / "downloads";
  auto downloaded =
      runtime_pack::download_with_retries(peer, "vses_fuzz", package, std::nullopt, folder, kKeyLine, {}, {}, {});
  // Nothing the peer sends verifies against the key.
  if (downloaded) std::abort();
  fuzz_support::require_utf8(downloaded.error());
  return 0;
}
