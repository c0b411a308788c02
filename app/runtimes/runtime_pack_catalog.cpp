// The runtime-pack catalog: its request, its strict reader and the rules an entry must pass.
#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/foundation/secrets.h"
#include "app/runtimes/runtime_pack.h"
#include "common/crypto.h"
#include "common/http.h"
#include "common/json.h"
#include "common/text.h"

namespace runtime_pack {
namespace {

using json_text::required;
using nlohmann::json;

constexpr std::string_view kParsePrefix = "parse runtime-pack catalog: ";
constexpr std::string_view kUnsafe = "runtime-pack catalog metadata is incomplete or unsafe";

// Drops every trailing slash, not just one, so a base ending in "//" gives the same URLs as one
// ending in none. The result is a view into the caller's text and lives no longer than that.
std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// Checks presence and type only, stopping at the first member that fails. Whether the values are
// acceptable is judged later by `select_platform`, and only for this host's platform.
Result<PlatformManifest> read_platform(const json& entry) {
  if (!entry.is_object()) return fail(json_text::type_error(entry, "a platform entry object"));
  PlatformManifest out;
  auto signature = required<std::string>(entry, "signature");
  if (!signature) return fail(signature.error());
  auto url = required<std::string>(entry, "url");
  if (!url) return fail(url.error());
  auto digest = required<std::string>(entry, "archive_sha256");
  if (!digest) return fail(digest.error());
  auto bytes = required<std::uint64_t>(entry, "archive_bytes");
  if (!bytes) return fail(bytes.error());
  auto package = required<json>(entry, "package");
  if (!package) return fail(package.error());
  return PlatformManifest{std::move(*signature), std::move(*url), std::move(*digest), *bytes, std::move(*package)};
}

// Accepts 1 to 128 ASCII letters, digits, '.', '_' and '-': "1.2.0-rc_1" passes, "1.2/0" does not.
bool is_release_text(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::uint64_t max_archive_bytes(std::string_view package) {
  return package == kLinuxImagePackage ? kMaxLinuxImageBytes : kMaxArchiveBytes;
}

Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
  auto parsed = json_text::parse(text, {.later_key_wins_in = {{"platforms"}}});
  if (!parsed) return fail(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return fail(json_text::type_error(doc, "a catalog object"));
  ReleaseManifest out;
  auto version = required<std::string>(doc, "version");
  if (!version) return fail(version.error());
  out.version = std::move(*version);
  // A null sequence counts as none, but one of the wrong type fails the whole catalog.
  auto sequence = json_text::member<std::uint64_t>(doc, "sequence", /*null_is_absent=*/true);
  if (!sequence) return fail(sequence.error());
  out.sequence = *sequence;
  auto platforms = required<json>(doc, "platforms");
  if (!platforms) return fail(platforms.error());
  // `required<json>` takes a value of any kind, and `items()` on an array would offer its indexes
  // as platform names, so the kind is tested first.
  if (!platforms->is_object()) return fail(json_text::type_error(*platforms, "a map for `platforms`"));
  // Entries for other platforms are read too, so one malformed entry fails the answer even when
  // this host's own entry is good.
  for (const auto& [key, entry] : platforms->items()) {
    auto platform = read_platform(entry);
    if (!platform) return fail(fmt::format("{} in platform {}", platform.error(), json_text::shown(key)));
    // `emplace` would keep the first of two equal keys; the later one counts only because the
    // parse has already settled repeats.
    out.platforms.emplace(key, std::move(*platform));
  }
  return out;
}

std::string catalog_url(std::string_view base, std::string_view package, const std::optional<std::string>& release) {
  std::string url = fmt::format("{}/app-updates/{}/manifest", without_trailing_slashes(base), package);
  if (release) url += "?version=" + *release;
  return url;
}

// The rules run in a fixed order (parse, release, platform, origin, field ranges, agreement with
// the package), and the first one broken decides the message.
Result<PlatformManifest> select_platform(std::string_view text, std::string_view base, std::string_view package,
                                         std::string_view release) {
  auto manifest = parse_release_manifest(text);
  if (!manifest) return fail(std::string(kParsePrefix) + secrets::peer_error(manifest.error()));
  if (manifest->version != release)
    return fail(fmt::format("runtime-pack catalog advertises {} but this Host requires {}",
                            secrets::peer_text(manifest->version), text::excerpt(release)));
  auto found = manifest->platforms.find(std::string(kPlatformKey));
  if (found == manifest->platforms.end())
    return fail(fmt::format("runtime-pack catalog has no {} artifact", kPlatformKey));
  PlatformManifest& entry = found->second;

  // The closing "?" ends the platform name, so a path going on with "darwin-aarch64-old" does not
  // match. The "/" straight after the base does the same for a longer host name.
  const std::string origin =
      fmt::format("{}/app-updates/{}/download/{}?", without_trailing_slashes(base), package, kPlatformKey);
  if (!entry.url.starts_with(origin)) return fail("runtime-pack catalog returned an unexpected download origin");

  // The size limit is inclusive: 8589934592 bytes pass for an ordinary package, one more does not.
  // The signature only has to be non-blank here; it is not decoded.
  if (text::trim(entry.signature).empty() || !text::is_lower_hex_digest(entry.archive_sha256) ||
      entry.archive_bytes < 1 || entry.archive_bytes > max_archive_bytes(package) || !entry.package.is_object())
    return fail(std::string(kUnsafe));

  // Installers read the package description while the entry carries its own digest and size, so
  // both must tell the same story.
  const json& described = entry.package;
  const auto digest = described.find("archive_sha256");
  const auto bytes = described.find("archive_bytes");
  const auto named = described.find("release");
  // Each iterator is compared with `end()` before it is used, so the order of the tests matters.
  // The sign test precedes the unsigned read because -1 would convert to 18446744073709551615; a
  // size written as 7.0 is no integer and disagrees.
  const bool agree = digest != described.end() && digest->is_string() && *digest == entry.archive_sha256 &&
                     bytes != described.end() &&
                     (bytes->is_number_unsigned() || (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0)) &&
                     bytes->get<std::uint64_t>() == entry.archive_bytes && named != described.end() &&
                     named->is_string() && *named == release;
  if (!agree) return fail("runtime-pack catalog and package metadata disagree");
  // `entry` refers into the local manifest, so it is moved out instead of copying its JSON.
  return std::move(entry);
}

// Takes the release from the answer itself, then has `select_platform` parse the text again. The
// version comparison there holds by construction, but the package's own `release` must still
// match.
Result<PlatformManifest> select_latest_platform(std::string_view text, std::string_view base,
                                                std::string_view package) {
  auto manifest = parse_release_manifest(text);
  if (!manifest) return fail(std::string(kParsePrefix) + secrets::peer_error(manifest.error()));
  if (!is_release_text(manifest->version)) return fail("runtime-pack catalog has an invalid release");
  return select_platform(text, base, package, manifest->version);
}

std::optional<std::uint64_t> manifest_sequence(std::string_view text) {
  auto manifest = parse_release_manifest(text);
  if (!manifest) return std::nullopt;
  return manifest->sequence;
}

Result<minisign::Signature> decode_runtime_signature(std::string_view signature) {
  const std::string_view trimmed = text::trim(signature);
  // The plain form is tried first and its error dropped, so text that is neither form reports a
  // failure from the base64 road.
  if (auto plain = minisign::decode_signature(trimmed)) return plain;
  auto bytes = crypto::base64_decode(trimmed);
  if (!bytes) return fail("decode runtime-pack signature envelope: " + bytes.error());
  if (!text::is_utf8(*bytes)) return fail("decode runtime-pack signature envelope text: invalid UTF-8");
  auto decoded = minisign::decode_signature(*bytes);
  if (!decoded) return fail("decode runtime-pack signature: " + decoded.error());
  return decoded;
}

Result<CatalogRelease> latest_catalog(const std::string& base, const std::string& token, const std::string& package) {
  auto reply = coordinator::runtime_pack_catalog(catalog_url(base, package), token);
  if (!reply) return fail(std::move(reply.error().message));
  // Both reads below use this one body, so the sequence and the entry come from the same answer.
  const std::string body = text::utf8_lossy(*reply);
  auto entry = select_latest_platform(body, base, package);
  if (!entry) return fail(entry.error());
  // `at("release")` cannot throw here: the selection has already required a string equal to the
  // catalog's version.
  return CatalogRelease{manifest_sequence(body), entry->package.at("release").get<std::string>(), entry->archive_sha256,
                        entry->archive_bytes};
}

}  // namespace runtime_pack
