#pragma once
// The web interface built into the program: every file of the interface's build output,
// Brotli-compressed, and the digests of its two scripts for the content-security policy. The
// table is generated at build time from ui/dist (app/shell/asset_embedder) and never changes.
#include <cstddef>
#include <span>
#include <string_view>

namespace embedded_assets {

struct Asset {
  std::string_view path;                  // "/index.html", "/assets/index-….js", …
  std::span<const unsigned char> stored;  // Brotli-compressed
  std::size_t size;                       // after decompression
};

// Every asset, sorted by path.
std::span<const Asset> table();

// "'sha256-<base64>'" of the appearance script, then of the module bundle, over their
// decompressed bytes.
std::span<const std::string_view> script_digests();

}  // namespace embedded_assets
