/*
 * Turns a page's request path into the bytes of an embedded asset. serve cuts and decodes the
 * target, tries a short list of keys against the table, decompresses the first match and labels it
 * by the key that matched, not by the path asked for. HTML answers also carry the policy built
 * from the script digests. Nothing is cached, so a repeated request decompresses again.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

#include <fmt/format.h>

#include "common/ascii.h"

namespace assets {
namespace {

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end stays as it is, while "%41" gives 4
    // * 16 + 1 = 65, "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = ascii::hex_value(text[i + 1]), lo = ascii::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const embedded_assets::Asset* find(std::span<const embedded_assets::Asset> table, std::string_view key) {
  for (const auto& asset : table)
    if (asset.path == key) return &asset;
  return nullptr;
}

}  // namespace

std::string policy(std::span<const std::string_view> script_digests) {
  std::string text(kPolicy);
  std::string sources = "script-src 'self'";
  for (const auto digest : script_digests) {
    sources += ' ';
    sources += digest;
  }
  const auto at = text.find("script-src 'self'");
  // Relies on kPolicy holding this exact phrase: without it `at` would be npos and replace would
  // throw std::out_of_range.
  text.replace(at, std::string_view("script-src 'self'").size(), sources);
  return text;
}

std::string_view content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> decompress(const embedded_assets::Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.size)
    return std::nullopt;
  return out;
}

Result<Served> serve(std::span<const embedded_assets::Asset> table, std::span<const std::string_view> script_digests,
                     std::string_view target) {
  // Cut before decoding, so an encoded "%3F" stays part of the path instead of starting a query.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const embedded_assets::Asset* asset = nullptr;
  // For "/settings/" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html"; the last lets an unknown path open the interface.
  for (const auto& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if ((asset = find(table, key))) break;
  }
  if (asset == nullptr) return fail(fmt::format("asset not found: {}", path));
  auto bytes = decompress(*asset);
  if (!bytes) return fail(fmt::format("asset not found: {}", path));

  Served served{std::string(asset->path), std::move(*bytes), content_type(asset->path), std::nullopt};
  if (served.content_type == "text/html") served.policy = policy(script_digests);
  return served;
}

Result<Served> serve(std::string_view target) {
  return serve(embedded_assets::table(), embedded_assets::script_digests(), target);
}

}  // namespace assets
