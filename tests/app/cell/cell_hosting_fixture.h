#pragma once
// What the Customer Cell hosting tests share: a valid assignment, documents signed at test time.
#include <cstdint>
#include <string>

#include "app/cell/cell_contract.h"
#include "tests/fakes/cell_signer.h"

namespace cell_test {

// The fake clock's start (Unix seconds).
inline constexpr std::uint64_t kNow = 1'800'000'000;

inline cell_contract::CellAssignment sample_assignment() {
  cell_contract::CellAssignment a;
  a.type = "cell_assignment";
  a.schema_version = 1;
  a.assignment_id = "asg_1";
  a.customer_id = 42;
  a.cell_id = "cell_alpha";
  a.generation = 7;
  a.deployment_profile = cell_contract::CellDeploymentProfile::managed;
  a.public_key_thumbprint = "sha256:abc";
  a.routes = {{cell_contract::RouteKind::direct, "https://cell.example/v1", 10}};
  a.route_revision = 3;
  a.protocol_min = "1.0";
  a.protocol_max = "1.0";
  a.capabilities = {"backup"};
  a.issued_at = kNow - 10;
  a.expires_at = kNow + 3600;
  a.signer_key_id = "k1";
  return a;
}

// The document for `a`, signed by `signer` under `a.signer_key_id`, carrying only that key.
inline cell_contract::CellDiscovery signed_document(cell_contract::CellAssignment a,
                                                    const fakes::Ed25519Signer& signer) {
  a.signature = signer.sign_text(cell_contract::canonical_signed_bytes(a).value());
  cell_contract::CellDiscovery d{.assignment = std::move(a)};
  d.signing_keys[d.assignment.signer_key_id] = signer.public_key();
  return d;
}

}  // namespace cell_test
