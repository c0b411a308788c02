#pragma once
// Serving the embedded web interface: which asset a request of a page gets, its content type, and
// the content-security policy that goes with every page.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/embedded_assets.h"
#include "common/result.h"

namespace assets {

// What the pages may load and reach. Everything comes from the application's own origin; the
// back end is reached through the shell's message channel, not the network, so nothing may be
// sent anywhere else.
inline constexpr std::string_view kPolicy =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; form-action 'none'; "
    "script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; frame-src 'none'; worker-src 'self' blob:";

// The policy with the two script digests after 'self' in script-src, in the order given.
std::string policy(std::span<const std::string_view> script_digests);

// By extension: HTML, JavaScript, CSS, SVG, PNG, WOFF2; anything else is plain bytes.
std::string_view content_type(std::string_view path);

struct Served {
  std::string path;  // the asset's key
  std::string bytes;
  std::string_view content_type;
  std::optional<std::string> policy;  // for HTML
};

// Answers a request for `target` (path, query and fragment as the page asked: "/",
// "/index.html?apprentice=1"): its query and fragment and one trailing "/" go, the rest is
// percent-decoded and looked up as it is, with ".html", with "/index.html", and finally as
// "index.html". Fails with "asset not found: {path}" only when even the page is missing.
Result<Served> serve(std::span<const embedded_assets::Asset> table, std::span<const std::string_view> script_digests,
                     std::string_view target);

// The embedded interface.
Result<Served> serve(std::string_view target);

// The asset's bytes, decompressed; none when it does not decode to its recorded size.
std::optional<std::string> decompress(const embedded_assets::Asset& asset);

}  // namespace assets
