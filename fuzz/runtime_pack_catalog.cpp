// The coordinator's runtime-pack catalog answer, as the download engine and the newest-release
// lookup read it: the strict reader, both selections and the signature of the chosen entry; then
// the same answer served by a local peer to the newest-release lookup and to the download engine,
// and the archive it names served beside it, through resumes and retries to the unpacking a
// verified archive gets.
//
// The input is the catalog answer, then optionally a NUL and the archive: one byte of how the
// peer serves it, one byte of how much of it an earlier try left in the partial file (both
// below), and the tar stream, which the target gzips as archives come. In the answer, "@sha256@", "@bytes@",
// "@signature@" and "@signature_base64@" become the archive's digest, size and signature by the
// run's own key, so that mutations of the other members still meet a download that checks out;
// "https://coordinator.example" names the peer.
// Reader: app/runtimes/runtime_pack_catalog.cpp app/runtimes/runtime_pack_download.cpp
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "app/runtimes/runtime_pack.h"
#include "common/archive.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/http.h"
#include "fuzz/support.h"

namespace {

constexpr std::string_view kBase = "https://coordinator.example/";
constexpr std::string_view kOrigin =
    "https://coordinator.example/app-updates/quorl-host-runtime-exo/download/darwin-aarch64?";
constexpr std::string_view kPackage = "quorl-host-runtime-exo";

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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// How the peer serves the archive, from the first byte after the NUL.
struct Serving {
  explicit Serving(std::uint8_t b) : first(b & 3), range((b >> 2) & 3), bits((b >> 4) & 3) {}
  int first;  // the first archive request: whole, cut short, refused, whole but one byte more
  int range;  // a request for the rest: 206 as asked, 200 with the whole, 416, 206 from elsewhere
  int bits;   // 1: the first catalog request fails with 503; 2: the kept bytes are not the archive's
};

// The second byte after the NUL: how much of the archive an earlier try kept, in 256ths; its three
// highest values instead pad the catalog to one byte below, at, or one byte over the body limit
// (rare, since such runs are slow).
constexpr std::uint8_t kPaddedCatalog = 0xfd;

std::string head(int status, std::string_view reason, std::size_t length, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// The answers of one input's peer, in the order the requests come.
class Peer {
 public:
  Peer(std::string catalog, std::string archive, Serving serving)
      : catalog_(std::move(catalog)), archive_(std::move(archive)), serving_(serving) {}

  std::string answer(std::string_view request) {
    const std::string_view line = request.substr(0, request.find('\r'));
    if (line.find("/manifest") != std::string_view::npos) {
      if ((serving_.bits & 1) && catalogs_++ == 0) return head(503, "Busy", 0);
      return fuzz_support::http_reply(200, catalog_);
    }
    const auto range_at = request.find("\r\nRange: bytes=");
    if (range_at == std::string_view::npos) return whole(archives_++ == 0 ? serving_.first : 0);
    const std::size_t from = std::strtoull(request.data() + range_at + 15, nullptr, 10);
    const std::string_view rest = from <= archive_.size() ? std::string_view(archive_).substr(from) : "";
    switch (serving_.range) {
      case 0:
        return head(206, "Partial Content", rest.size(),
                    "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(archive_.size() - 1) + "/" +
                        std::to_string(archive_.size()) + "\r\n") +
               std::string(rest);
      case 1: return whole(0);
      case 2: return head(416, "Range Not Satisfiable", 0);
      default: return head(206, "Partial Content", rest.size(), "Content-Range: bytes 0-0/1\r\n") + std::string(rest);
    }
  }

 private:
  std::string whole(int how) {
    switch (how) {
      case 1: return head(200, "OK", archive_.size()) + archive_.substr(0, archive_.size() / 2);
      case 2: return head(503, "Busy", 0);
      case 3: return head(200, "OK", archive_.size() + 1) + archive_ + "x";
      default: return head(200, "OK", archive_.size()) + archive_;
    }
  }

  std::string catalog_;
  std::string archive_;
  Serving serving_;
  int catalogs_ = 0;
  int archives_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  const auto nul = input.find('\0');
  const std::string_view answer = input.substr(0, nul);
  const std::string_view archive_part = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  const Serving serving(archive_part.empty() ? 0 : static_cast<std::uint8_t>(archive_part[0]));
  const std::uint8_t kept_share = archive_part.size() < 2 ? 0 : static_cast<std::uint8_t>(archive_part[1]);
  const std::string archive = fuzz_support::gzip(archive_part.size() < 2 ? "" : archive_part.substr(2));

  const auto& key = fuzz_support::signing_key();
  const std::string signature = key.sign(archive);
  std::string text(answer);
  replace_all(text, "@sha256@", crypto::sha256_hex(archive));
  replace_all(text, "@bytes@", std::to_string(archive.size()));
  replace_all(text, "@signature_base64@", crypto::base64(signature));
  // As a JSON string's contents: the line feeds escaped.
  std::string escaped = signature;
  replace_all(escaped, "\n", "\\n");
  replace_all(text, "@signature@", escaped);

  const auto manifest = runtime_pack::parse_release_manifest(text);
  const auto sequence = runtime_pack::manifest_sequence(text);
  if (!manifest && sequence) std::abort();
  if (manifest && manifest->sequence != sequence) std::abort();

  const std::string package(kPackage);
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
  // Serves from a detached thread for the whole run, so it is never destroyed.
  static auto& coordinator = *new fuzz_support::CannedPeer(std::move(listener));
  static fuzz_support::JumpingClock jumping;
  static clocks::ScopedClock clock(jumping);
  static const std::string peer = base_url;
  std::string served = text;
  replace_all(served, kBase.substr(0, kBase.size() - 1), peer);
  if (kept_share >= kPaddedCatalog) {
    const std::size_t target = http::kDefaultBodyLimit - 1 + (kept_share - kPaddedCatalog);
    if (served.size() < target) served.insert(0, target - served.size(), ' ');  // leading white space
  }
  // Each reader meets the peer from its first request on.
  const auto serve_afresh = [&] {
    auto state = std::make_shared<Peer>(served, archive, serving);
    coordinator.answer_by([state](std::string_view request) { return state->answer(request); });
  };
  serve_afresh();
  if (auto release = runtime_pack::latest_catalog(peer, "vses_fuzz", package); !release) {
    fuzz_support::require_utf8(release.error());
  }

  // Every input starts from an empty download folder, but for what it says an earlier try kept.
  const auto folder = fuzz_support::home() / "downloads";
  if (files::remove_tree(folder) != 0) std::abort();
  if (kept_share != 0 && kept_share < kPaddedCatalog) {
    const std::size_t kept = archive.size() * kept_share / 256;
    const std::string bytes = (serving.bits & 2) ? std::string(kept, 'k') : archive.substr(0, kept);
    fuzz_support::put_file(runtime_pack::partial_path(folder, package, crypto::sha256_hex(archive)), bytes);
  }
  serve_afresh();
  auto downloaded =
      runtime_pack::download_with_retries(peer, "vses_fuzz", package, std::nullopt, folder, key.key_line, {}, {}, {});
  if (!downloaded) {
    fuzz_support::require_utf8(downloaded.error());
    return 0;
  }
  // Only the archive the run's key signed passes, byte for byte; then it is unpacked as an
  // installer unpacks it, and nothing may land outside the folder it goes to.
  auto staged = files::read_file(downloaded->path());
  if (!staged || *staged != archive) std::abort();
  const auto unpack = fuzz_support::home() / "unpack";
  if (files::remove_tree(unpack) != 0) std::abort();
  std::filesystem::create_directories(unpack / "into");
  (void)archives::extract(downloaded->path(), unpack / "into");
  for (const auto& entry : std::filesystem::directory_iterator(unpack))
    if (entry.path().filename() != "into") std::abort();
  return 0;
}
