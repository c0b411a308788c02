/*
 * Reads and writes the coordinator's signed Cell assignments and decides whether a discovery
 * document may be accepted. Record tables turn JSON into typed records, checking types only;
 * validate_structure then checks the values. verify_discovery is the gate: structure, time,
 * protocol, comparison with the previously accepted document, then key and signature. The
 * signature is checked over bytes that canonical_signed_bytes builds again from the record through
 * to_json, so reader, writer and signer must agree on the members. Nothing here keeps state: the
 * caller passes in the time and the previous document.
 */
#include "app/cell/cell_contract.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <limits>
#include <memory>

#include "common/crypto.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace cell_contract {
namespace {

using nlohmann::json;

// Must lie within the assignment's protocol_min and protocol_max, both ends included: "1.0" to
// "1.2" is accepted, "1.1" to "1.2" is not.
constexpr std::string_view kProtocol = "1.0";
// How far the issuer's clock may run ahead of ours. It applies to the issue time only, not to the
// expiry.
constexpr std::uint64_t kSkewSeconds = 60;

// Every broken content rule shares this one code; the detail says which rule it was.
CellContractError invalid(std::string detail) {
  return CellContractError(CellContractError::Code::invalid_cell_contract, std::move(detail));
}

// ---- reading ----

constexpr std::array<std::pair<std::string_view, RouteKind>, 3> kRouteKinds{
    {{"direct", RouteKind::direct}, {"private", RouteKind::private_}, {"relay", RouteKind::relay}}};
// Like the route kinds above, this table serves reading and writing alike, so a new value needs
// its entry here to be read and to be written under its own name.
constexpr std::array<std::pair<std::string_view, CellDeploymentProfile>, 4> kProfiles{
    {{"legacy_monolith", CellDeploymentProfile::legacy_monolith},
     {"managed", CellDeploymentProfile::managed},
     {"host", CellDeploymentProfile::host},
     {"enterprise", CellDeploymentProfile::enterprise}}};

// Compares exactly, case included, and collects the known names on the way for the error. For a
// route kind "foo" it says: unknown variant `foo`, expected one of `direct`, `private`, `relay`.
template <class E, std::size_t N>
Result<E> read_enum(const json& value, const std::array<std::pair<std::string_view, E>, N>& names) {
  auto text = json_text::as_string(value);
  if (!text) return fail(std::move(text.error()));
  std::string accepted;
  for (const auto& [name, known] : names) {
    if (name == *text) return known;
    accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", name);
  }
  return fail(fmt::format("unknown variant `{}`, expected one of {}", *text, accepted));
}

}  // namespace

// The unnamed pointer only selects the overload by its type; its value is not used. The unnamed
// namespace is closed around these functions because argument-dependent lookup does not look into
// one.
Result<RouteKind> json_read(const json& value, const RouteKind*) { return read_enum(value, kRouteKinds); }
Result<CellDeploymentProfile> json_read(const json& value, const CellDeploymentProfile*) {
  return read_enum(value, kProfiles);
}

namespace {

using json_fields::Field;
using json_fields::Form;

// The coordinator's contract records. Their errors never named the key.
constexpr auto kRoute = json_fields::bare(
    json_fields::record<CellRoute>("CellRoute", Form::object, Field{"kind", &CellRoute::kind},
                                   Field{"url", &CellRoute::url}, Field{"priority", &CellRoute::priority}));

}  // namespace

// Beside its record, where the reader finds it.
static constexpr const auto& json_table(const CellRoute*) { return kRoute; }

namespace {

// Values of the right type but out of range still pass here: a schema_version of 2 is read and
// then refused by validate_structure.
constexpr auto kAssignment = json_fields::bare(json_fields::record<CellAssignment>(
    "CellAssignment", Form::object, Field{"type", &CellAssignment::type},
    Field{"schema_version", &CellAssignment::schema_version}, Field{"assignment_id", &CellAssignment::assignment_id},
    Field{"customer_id", &CellAssignment::customer_id}, Field{"cell_id", &CellAssignment::cell_id},
    Field{"generation", &CellAssignment::generation}, Field{"deployment_profile", &CellAssignment::deployment_profile},
    Field{"public_key_thumbprint", &CellAssignment::public_key_thumbprint}, Field{"routes", &CellAssignment::routes},
    Field{"route_revision", &CellAssignment::route_revision}, Field{"protocol_min", &CellAssignment::protocol_min},
    Field{"protocol_max", &CellAssignment::protocol_max}, Field{"capabilities", &CellAssignment::capabilities},
    Field{"issued_at", &CellAssignment::issued_at}, Field{"expires_at", &CellAssignment::expires_at},
    Field{"signer_key_id", &CellAssignment::signer_key_id}, Field{"signature", &CellAssignment::signature}));

constexpr auto kDiscovery = json_fields::bare(
    json_fields::record<CellDiscovery>("CellDiscovery", Form::object, Field{"assignment", &CellDiscovery::assignment},
                                       Field{"signing_keys", &CellDiscovery::signing_keys}));

// ---- URL rule ----

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl reports a part that is not there, such as a missing user, as an error, which becomes
// none. The text is copied because libcurl's own buffer has to be released with curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Accepts an absolute http, https, ws or wss URL with a host and without query, fragment, user
// name or password.
bool route_url_acceptable(const std::string& text) {
  // An empty query or fragment counts as present, which the parser's parts cannot tell from none:
  // a "?" before any "#" starts a query, and a "#" starts the fragment.
  const auto hash = text.find('#');
  if (hash != std::string::npos) return false;
  if (text.find('?') != std::string::npos) return false;
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return false;
  // The flag admits schemes this libcurl may lack, such as ws; the list below then narrows them to
  // four.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return false;
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*scheme != "http" && *scheme != "https" && *scheme != "ws" && *scheme != "wss") return false;
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return false;
  // An empty user name or password counts as none; one with text in it refuses the route.
  if (const auto user = url_part(url.get(), CURLUPART_USER); user && !user->empty()) return false;
  if (const auto password = url_part(url.get(), CURLUPART_PASSWORD); password && !password->empty()) return false;
  return true;
}

// ---- protocol ----

// Byte order, a proper prefix first: std::string_view's comparison does exactly this.
bool protocol_supported(const CellAssignment& a) { return a.protocol_min <= kProtocol && a.protocol_max >= kProtocol; }

}  // namespace

// Finds the name in the table used for reading, so the two directions cannot drift apart. The last
// return is reached only by a value the table lacks.
std::string_view to_string(RouteKind kind) {
  for (const auto& [name, value] : kRouteKinds)
    if (value == kind) return name;
  return "direct";
}

std::string_view to_string(CellDeploymentProfile profile) {
  for (const auto& [name, value] : kProfiles)
    if (value == profile) return name;
  return "managed";
}

// Gives the code's name alone; the detail and the numbers of a stale error are not part of it.
std::string CellContractError::to_string() const {
  switch (code_) {
    case Code::invalid_cell_contract: return "invalid_cell_contract";
    case Code::unknown_cell_signing_key: return "unknown_cell_signing_key";
    case Code::invalid_cell_signing_key: return "invalid_cell_signing_key";
    case Code::invalid_cell_signature: return "invalid_cell_signature";
    case Code::expired_cell_assignment: return "expired_cell_assignment";
    case Code::cell_assignment_not_yet_valid: return "cell_assignment_not_yet_valid";
    case Code::cell_identity_mismatch: return "cell_identity_mismatch";
    case Code::cell_signing_key_changed: return "cell_signing_key_changed";
    case Code::stale_cell_route_revision: return "stale_cell_route_revision";
    case Code::stale_cell_generation: return "stale_cell_generation";
  }
  return "invalid_cell_contract";
}

Result<CellAssignment> assignment_from_json(const json& value) { return json_fields::read(value, kAssignment); }

Result<CellAssignment> CellAssignment::read(const json& value) { return assignment_from_json(value); }

Result<CellDiscovery> discovery_from_json(const json& value) { return json_fields::read(value, kDiscovery); }

// Text that is not JSON fails with the parser's error, before the record is looked at.
Result<CellDiscovery> discovery_from_text(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return fail(value.error());
  return discovery_from_json(*value);
}

// Also the source of the signed bytes: adding, renaming or dropping a member here changes what
// canonical_signed_bytes returns, and signatures made over the former members no longer verify.
nlohmann::ordered_json to_json(const CellAssignment& a) {
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  for (const auto& r : a.routes)
    routes.push_back({{"kind", to_string(r.kind)}, {"url", r.url}, {"priority", r.priority}});
  return {{"type", a.type},
          {"schema_version", a.schema_version},
          {"assignment_id", a.assignment_id},
          {"customer_id", a.customer_id},
          {"cell_id", a.cell_id},
          {"generation", a.generation},
          {"deployment_profile", to_string(a.deployment_profile)},
          {"public_key_thumbprint", a.public_key_thumbprint},
          {"routes", std::move(routes)},
          {"route_revision", a.route_revision},
          {"protocol_min", a.protocol_min},
          {"protocol_max", a.protocol_max},
          {"capabilities", a.capabilities},
          {"issued_at", a.issued_at},
          {"expires_at", a.expires_at},
          {"signer_key_id", a.signer_key_id},
          {"signature", a.signature}};
}

// The assignment is written with its signature, so the result can be read back and verified again.
nlohmann::ordered_json to_json(const CellDiscovery& document) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  for (const auto& [id, key] : document.signing_keys) keys[id] = key;
  return {{"assignment", to_json(document.assignment)}, {"signing_keys", std::move(keys)}};
}

// Needs no clock, key or earlier document, and stops at the first broken rule, so one error is
// reported at a time.
std::expected<void, CellContractError> CellAssignment::validate_structure() const {
  if (type != "cell_assignment" || schema_version != 1)
    return std::unexpected(invalid("unsupported assignment type or schema version"));
  // Zero is refused as not positive, whether it was sent on purpose or by mistake.
  if (customer_id == 0 || generation == 0 || route_revision == 0)
    return std::unexpected(invalid("customer, generation, and route revision must be positive"));
  if (!cell_id.starts_with("cell_")) return std::unexpected(invalid("cell id must start with cell_"));
  if (!public_key_thumbprint.starts_with("sha256:"))
    return std::unexpected(invalid("public key thumbprint must start with sha256:"));
  if (routes.empty() || routes.size() > 8)
    return std::unexpected(invalid("assignment must contain one through eight routes"));
  // Equal times are refused too, as such an assignment would never be valid.
  if (issued_at >= expires_at) return std::unexpected(invalid("assignment expiry must follow issue time"));
  for (const auto& route : routes) {
    // A priority of 1000 passes and 1001 does not. One bad route refuses the whole assignment.
    if (route.priority > 1000 || !route_url_acceptable(route.url))
      return std::unexpected(invalid("route must use HTTP(S)/WS(S) and a bounded priority"));
  }
  return {};
}

// Gives the exact bytes a signature covers: compact JSON of the assignment, sorted by key, without
// its signature. They begin with assignment_id, then capabilities, then cell_id, whatever order
// the members arrived in.
std::expected<std::string, CellContractError> canonical_signed_bytes(const CellAssignment& assignment) {
  // nlohmann::json sorts members by key in byte order and escapes exactly the control characters,
  // the quotation mark and the backslash, with lower-case hex; "/" and U+007F upward stay as they are.
  json value;
  try {
    // to_json keeps its written order, so the text is parsed again into the sorting type. dump
    // throws on strings that are not valid UTF-8, which ends here as an error.
    value = json::parse(to_json(assignment).dump());
  } catch (const std::exception&) {
    return std::unexpected(invalid("assignment cannot be encoded"));
  }
  if (!value.is_object()) return std::unexpected(invalid("assignment must encode as an object"));
  // A signature cannot cover itself, so the signer leaves this member out and so must we.
  value.erase("signature");
  try {
    return value.dump();
  } catch (const std::exception&) {
    return std::unexpected(invalid("assignment cannot be canonicalized"));
  }
}

// The length is in bytes: a 32-byte key takes 43 characters and a 64-byte signature 86. Each
// refusal carries the signing key code, so a caller decoding anything else must put its own in
// place.
std::expected<std::string, CellContractError> decode_canonical_base64url(std::string_view text, std::size_t length) {
  const CellContractError bad(CellContractError::Code::invalid_cell_signing_key);
  if (text.find('=') != std::string_view::npos) return std::unexpected(bad);
  auto bytes = crypto::base64url_decode(text);
  if (!bytes || bytes->size() != length) return std::unexpected(bad);
  // The last character has bits to spare, two for 32 bytes and four for 64, so different texts
  // could decode alike. Only the text that encoding gives back is accepted.
  if (crypto::base64url(*bytes) != text) return std::unexpected(bad);
  return std::move(*bytes);
}

// Returns the document only when every check has passed. The order decides which error a document
// with several faults reports. Without a previous document the comparison block is skipped, and
// the signer's key comes from the document itself.
std::expected<CellDiscovery, CellContractError> verify_discovery(CellDiscovery document,
                                                                 const std::optional<CellDiscovery>& previous,
                                                                 std::uint64_t now) {
  using Code = CellContractError::Code;
  const CellAssignment& a = document.assignment;
  if (auto structure = a.validate_structure(); !structure) return std::unexpected(structure.error());
  // Adds the allowance without wrapping round: close to the maximum it stays there. At now = 1000
  // an issue time of 1060 passes and 1061 is not yet valid.
  const std::uint64_t latest_issue = now > std::numeric_limits<std::uint64_t>::max() - kSkewSeconds
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now + kSkewSeconds;
  if (a.issued_at > latest_issue) return std::unexpected(CellContractError(Code::cell_assignment_not_yet_valid));
  // The expiry second itself is already too late: with expires_at 2000, 1999 passes and 2000 does
  // not.
  if (now >= a.expires_at) return std::unexpected(CellContractError(Code::expired_cell_assignment));
  if (!protocol_supported(a)) return std::unexpected(invalid("Cell protocol 1.0 is not supported by the assignment"));

  if (previous) {
    const CellAssignment& p = previous->assignment;
    // A key id known from before must keep its key. New ids may appear and old ones may be
    // missing.
    for (const auto& [id, key] : document.signing_keys) {
      const auto it = previous->signing_keys.find(id);
      if (it != previous->signing_keys.end() && it->second != key)
        return std::unexpected(CellContractError(Code::cell_signing_key_changed));
    }
    // The signer must be known already, so a new key can only arrive in a document signed by an
    // older one, and can sign from the next document on.
    if (!previous->signing_keys.contains(a.signer_key_id))
      return std::unexpected(CellContractError(Code::unknown_cell_signing_key));
    if (a.generation < p.generation)
      return std::unexpected(CellContractError::stale(Code::stale_cell_generation, p.generation, a.generation));
    // Within one generation the identity is fixed and routes only move forward; an equal revision
    // passes, so the same document can be verified again. A higher generation may change the
    // identity and start its revisions anew.
    if (a.generation == p.generation) {
      if (a.customer_id != p.customer_id || a.cell_id != p.cell_id ||
          a.public_key_thumbprint != p.public_key_thumbprint)
        return std::unexpected(CellContractError(Code::cell_identity_mismatch));
      if (a.route_revision < p.route_revision)
        return std::unexpected(
            CellContractError::stale(Code::stale_cell_route_revision, p.route_revision, a.route_revision));
    }
  }

  // Needed even after the check against the previous document, since this one may have dropped the
  // signer's key.
  const auto signer = document.signing_keys.find(a.signer_key_id);
  if (signer == document.signing_keys.end()) return std::unexpected(CellContractError(Code::unknown_cell_signing_key));
  auto key = decode_canonical_base64url(signer->second, 32);
  if (!key) return std::unexpected(key.error());
  // The right length is not enough: bytes that are no valid Ed25519 key are reported as a key
  // error here, not as a bad signature below.
  if (!crypto::ed25519_valid_public_key(*key))
    return std::unexpected(CellContractError(Code::invalid_cell_signing_key));

  constexpr std::string_view kPrefix = "ed25519:";
  if (!a.signature.starts_with(kPrefix)) return std::unexpected(CellContractError(Code::invalid_cell_signature));
  auto signature = decode_canonical_base64url(std::string_view(a.signature).substr(kPrefix.size()), 64);
  // The decoder's error speaks of a signing key, so it is replaced with the signature's code.
  if (!signature) return std::unexpected(CellContractError(Code::invalid_cell_signature));

  // Built from the record and not from the received text, so spacing and member order on the way
  // do not matter. A member that the signer covered but the record lacks makes the verification
  // fail.
  auto signed_bytes = canonical_signed_bytes(a);
  if (!signed_bytes) return std::unexpected(signed_bytes.error());
  if (!crypto::ed25519_verify(*key, *signature, *signed_bytes))
    return std::unexpected(CellContractError(Code::invalid_cell_signature));
  return document;
}

}  // namespace cell_contract
