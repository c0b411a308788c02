#pragma once
// The coordinator's signed statement of which Customer Cell belongs to the signed-in customer and
// where it runs: its records, the structural rules, the canonical bytes that are signed, and the
// verification that turns a received document into a trusted one.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace cell_contract {

enum class RouteKind { direct, private_, relay };
enum class CellDeploymentProfile { legacy_monolith, managed, host, enterprise };

// Read by their names in the contract's records.
Result<RouteKind> json_read(const nlohmann::json& value, const RouteKind*);
Result<CellDeploymentProfile> json_read(const nlohmann::json& value, const CellDeploymentProfile*);

struct CellRoute {
  RouteKind kind = RouteKind::direct;
  std::string url;
  std::uint16_t priority = 0;
  bool operator==(const CellRoute&) const = default;
};

class CellContractError;

struct CellAssignment {
  std::string type;
  std::uint16_t schema_version = 0;
  std::string assignment_id;
  std::uint64_t customer_id = 0;
  std::string cell_id;
  std::uint64_t generation = 0;
  CellDeploymentProfile deployment_profile = CellDeploymentProfile::managed;
  std::string public_key_thumbprint;
  std::vector<CellRoute> routes;
  std::uint64_t route_revision = 0;
  std::string protocol_min;
  std::string protocol_max;
  std::vector<std::string> capabilities;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::string signer_key_id;
  std::string signature;

  // assignment_from_json(), so that a record holding an assignment reads it by its field table.
  static Result<CellAssignment> read(const nlohmann::json& value);
  // The first structural rule that fails, as "invalid_cell_contract" with its detail.
  std::expected<void, CellContractError> validate_structure() const;
  bool operator==(const CellAssignment&) const = default;
};

struct CellDiscovery {
  CellAssignment assignment;
  std::map<std::string, std::string> signing_keys;  // key id to canonical base64url public key
  bool operator==(const CellDiscovery&) const = default;
};

class CellContractError {
 public:
  enum class Code {
    invalid_cell_contract,
    unknown_cell_signing_key,
    invalid_cell_signing_key,
    invalid_cell_signature,
    expired_cell_assignment,
    cell_assignment_not_yet_valid,
    cell_identity_mismatch,
    cell_signing_key_changed,
    stale_cell_route_revision,
    stale_cell_generation,
  };
  CellContractError(Code code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}
  static CellContractError stale(Code code, std::uint64_t previous, std::uint64_t next) {
    CellContractError error(code);
    error.previous_ = previous;
    error.next_ = next;
    return error;
  }

  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }  // of invalid_cell_contract
  // The two revisions or generations of a stale_* code: the previous document's, then the new one's.
  std::uint64_t previous() const { return previous_; }
  std::uint64_t next() const { return next_; }
  // The code alone; the detail is for tests and logs of our own.
  std::string to_string() const;

 private:
  Code code_;
  std::string detail_;
  std::uint64_t previous_ = 0;
  std::uint64_t next_ = 0;
};

// ---- Reading and writing --------------------------------------------------------------------

// One document from a reply body: every member required, none twice, unknown members ignored,
// integers in their type's range, only white space after the value.
Result<CellDiscovery> discovery_from_text(std::string_view text);
// The same rules for a value already parsed (the assignment stored in the setup state).
Result<CellAssignment> assignment_from_json(const nlohmann::json& value);
Result<CellDiscovery> discovery_from_json(const nlohmann::json& value);

// The stored form: members in declaration order, enumerations as their strings.
nlohmann::ordered_json to_json(const CellAssignment& assignment);
nlohmann::ordered_json to_json(const CellDiscovery& discovery);
std::string_view to_string(RouteKind kind);
std::string_view to_string(CellDeploymentProfile profile);

// ---- Signing and verification ---------------------------------------------------------------

// The compact, key-sorted encoding of the assignment without its signature: the signed bytes.
std::expected<std::string, CellContractError> canonical_signed_bytes(const CellAssignment& assignment);

// The bytes of canonical unpadded base64url text of exactly `length` bytes (32 or 64), else
// "invalid_cell_signing_key".
std::expected<std::string, CellContractError> decode_canonical_base64url(std::string_view text, std::size_t length);

// Structure, validity window (60 s of clock skew allowed), protocol 1.0, continuity with the
// previous document when one is given, and the Ed25519 signature. Hands the document back whole.
std::expected<CellDiscovery, CellContractError> verify_discovery(CellDiscovery document,
                                                                 const std::optional<CellDiscovery>& previous,
                                                                 std::uint64_t now);

}  // namespace cell_contract
