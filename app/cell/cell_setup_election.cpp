// The coordinator's election records, their checks, and the local Cell identity.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <limits>

#include "app/cell/cell_setup_internal.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace cell_setup {
namespace {

using nlohmann::json;

// Shared by all the binding conditions in validate_election, so the message does not tell which of
// them failed.
constexpr std::string_view kMisbound = "Global returned a misbound Customer Cell election";

using json_fields::Absent;
using json_fields::Field;
using json_fields::Form;
using json_fields::Nested;

// The progress reply nests the migration's state one level down; an absent or null transfer is none.
struct MigrationProgress {
  std::string state;
};
// Mirrors the shape of the reply only for parsing; progress_from_text flattens it into
// ElectionProgress, which the callers use.
struct ProgressReply {
  MigrationProgress migration;
  std::optional<ManagedCellActionProgress> transfer;
};

constexpr auto kMigrationProgress = json_fields::record<MigrationProgress>("MigrationProgress", Form::object,
                                                                           Field{"state", &MigrationProgress::state});
// The pointer parameter is only a tag that selects the table by type; it is unnamed and not read.
constexpr const auto& json_table(const MigrationProgress*) { return kMigrationProgress; }
constexpr auto kTransferProgress = json_fields::record<ManagedCellActionProgress>(
    "ManagedCellActionProgress", Form::object, Field{"state", &ManagedCellActionProgress::state},
    Field{"error_code", &ManagedCellActionProgress::error_code, Absent::kept});
// A reply without a migration is refused, since there would be no state to wait for, while one
// without a transfer is valid and leaves the optional empty.
constexpr auto kProgressReply = json_fields::record<ProgressReply>(
    "ElectionProgress", Form::object, Field{"migration", &ProgressReply::migration, Absent::refused, Nested::own_words},
    Field{"transfer", &ProgressReply::transfer, Absent::kept, Nested::own_words});

// Plain equality on all three values, so a newer release is refused just like an older one.
// validate_election applies it to the target and to the bootstrap separately.
bool pinned(std::string_view release, std::string_view revision, std::string_view schema_version) {
  return release == kRuntimeRelease && revision == kCoordinatorRevision && schema_version == kCoordinatorSchemaVersion;
}

}  // namespace

// Stands outside the unnamed namespace on purpose: argument-dependent lookup searches the
// namespace of ManagedCellActionProgress but not an unnamed namespace inside it. Moved up beside
// the other overload, it would not be found that way.
static constexpr const auto& json_table(const ManagedCellActionProgress*) { return kTransferProgress; }

Result<BootstrapConfig> bootstrap_from_json(const json& v) { return json_fields::read(v, kBootstrapTable); }

Result<ElectionTarget> target_from_json(const json& v) { return json_fields::read(v, kTargetTable); }

Result<ElectionResponse> election_from_json(const json& v) { return json_fields::read(v, kElectionTable); }

// Fails in two stages: text that is not JSON stops at the parser, and a wrong shape stops in
// election_from_json.
Result<ElectionResponse> election_from_text(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v) return fail(v.error());
  return election_from_json(*v);
}

Result<ElectionProgress> progress_from_text(std::string_view text) {
  auto reply = json_fields::parse(text, kProgressReply);
  if (!reply) return fail(std::move(reply.error()));
  return ElectionProgress{.migration_state = std::move(reply->migration.state), .transfer = std::move(reply->transfer)};
}

// Produces the exact bytes that are hashed. The plain json type keeps object keys sorted, unlike
// ordered_json, so the field order in kBootstrapTable has no effect: b written before a still
// comes out as {"a":…,"b":…}. Switching the type or adding indentation would change the digests.
Result<std::string> canonical_bootstrap_json(const BootstrapConfig& bootstrap) {
  json value;
  try {
    value = json_fields::write<json>(bootstrap, kBootstrapTable);
  } catch (const std::exception& e) {
    return fail(fmt::format("canonicalize Cell bootstrap: {}", e.what()));
  }
  // dump throws on a string that is not valid UTF-8; the catch turns that into an ordinary
  // failure.
  try {
    return value.dump();  // sorted keys, compact, only the required escapes
  } catch (const std::exception& e) {
    return fail(fmt::format("encode canonical Cell bootstrap: {}", e.what()));
  }
}

// The prefix is part of the compared value: 7 characters plus 64 hex digits make 71, and
// validate_election compares the whole string.
Result<std::string> bootstrap_digest(const BootstrapConfig& bootstrap) {
  auto bytes = canonical_bootstrap_json(bootstrap);
  if (!bytes) return fail(bytes.error());
  return "sha256:" + crypto::sha256_hex(*bytes);
}

// Checks that the election answers this host's request, and then that the bootstrap is the one the
// target's digest was made for. The supervisor configuration should be built only from an election
// that passed, because supervisor_config copies the values unchecked.
Status validate_election(const CellSetupState& state, const ElectionResponse& e) {
  const auto& t = e.target;
  const auto& b = e.bootstrap;
  const auto& source = state.sourceAssignment;
  // The new generation must be exactly one above the source: 7 demands 8 in both target and
  // bootstrap. The maximum is excluded before the addition, since it would wrap to 0. The
  // remaining conditions demand a loopback address, an unprivileged port, and a target that does
  // not yet accept sessions or tunnels.
  const bool bound = t.cell_id == source.cell_id && source.generation != std::numeric_limits<std::uint64_t>::max() &&
                     t.generation == source.generation + 1 &&
                     pinned(t.runtime_release, t.coordinator_revision, t.coordinator_schema_version) && b.schema == 1 &&
                     b.cell_id == t.cell_id && b.generation == t.generation &&
                     pinned(b.runtime_release, b.coordinator_revision, b.coordinator_schema_version) &&
                     b.bind_host == "127.0.0.1" && b.bind_port >= 1024 && !b.accept_new_sessions &&
                     !b.accept_agent_tunnels && b.migration_mode == "target" && !b.global_signing_keys.empty() &&
                     e.readiness_nonce.size() >= 32;
  if (!bound) return fail(std::string(kMisbound));
  // Recomputed from the parsed bootstrap and not taken from the reply, so a value changed in any
  // field the table writes shows up as a mismatch.
  auto digest = bootstrap_digest(b);
  if (!digest) return fail(digest.error());
  if (*digest != t.supervisor_config_digest) return fail("Customer Cell bootstrap digest does not match Global");
  return {};
}

Result<supervisor_port::SupervisorConfig> supervisor_config(const ElectionResponse& e) {
  auto root = supervisor_port::current()->cell_root();
  if (!root) return fail(root.error());
  const auto& b = e.bootstrap;
  // Starts as an explicit object because a default json value is null: with no keys the text would
  // be null instead of {}.
  json keys = json::object();
  for (const auto& [id, key] : b.global_signing_keys) keys[id] = key;
  std::string keys_text;
  try {
    keys_text = keys.dump();
  } catch (const std::exception& ex) {
    return fail(fmt::format("encode Global Cell signing keys: {}", ex.what()));
  }
  // The data directory depends on the cell id and not on the generation, so a later generation of
  // the same cell finds the same data. For a cell c1 it is instances/c1/data under the root.
  return supervisor_port::SupervisorConfig{
      .schema = b.schema,
      .cellId = b.cell_id,
      .customerId = b.customer_id,
      .generation = b.generation,
      .runtimeRelease = b.runtime_release,
      .coordinatorRevision = b.coordinator_revision,
      .coordinatorSchemaVersion = b.coordinator_schema_version,
      .supervisorConfigDigest = e.target.supervisor_config_digest,
      .dataHome = *root / "instances" / b.cell_id / "data",
      .bindHost = b.bind_host,
      .bindPort = b.bind_port,
      .publicUrl = b.public_url,
      .globalUrl = b.global_url,
      .relayUrl = b.relay_url,
      .relayAudience = b.relay_audience,
      .globalSigningKeysJson = std::move(keys_text),
      .acceptNewSessions = b.accept_new_sessions,
      .acceptAgentTunnels = b.accept_agent_tunnels,
      .migrationMode = b.migration_mode,
  };
}

// The expected cell and generation name the assignment the host believes is current, the same
// values validate_election measures the answer against. Of the key pairs only the public halves
// are sent, but the management token goes in full, so the body must be handled as a secret.
nlohmann::json election_request(const CellSetupState& state, const supervisor_port::SupervisorSecrets& secrets) {
  return {{"host_id", state.hostId},
          {"expected_cell_id", state.sourceAssignment.cell_id},
          {"expected_generation", state.sourceAssignment.generation},
          {"cell_public_key", state.cellPublicKey},
          {"migration_public_key", state.migrationPublicKey},
          {"management_token", secrets.managementToken},
          {"runtime_release", kRuntimeRelease},
          {"coordinator_revision", kCoordinatorRevision},
          {"coordinator_schema_version", kCoordinatorSchemaVersion},
          {"bind_port", kBindPort}};
}

bool has_stale_incomplete_election(const coordinator::CoordinatorRefusal& refusal) {
  return refusal.code == coordinator::kHostHasAnotherCellElection;
}

// Both codes describe a host condition that can pass, so elect_after_runtime asks again within its
// window; with another code it gives up at once.
bool retryable_election(const coordinator::CoordinatorRefusal& refusal) {
  return refusal.code == coordinator::kCellHostUpdateRequired || refusal.code == coordinator::kCellHostOffline;
}

Result<std::string> random_32() { return crypto::random_bytes(32); }

// Draws a new set of secrets and derives the two public keys the election needs. A given backup
// root key is kept as it is, so that a recovery holds the key of the existing backup; without one
// a new key is drawn.
Result<LocalIdentity> generate_local_identity_with_backup(const std::optional<std::string>& backup_root_key) {
  // The generator ends the process rather than deliver guessable bytes, so no draw fails here.
  std::string identity = crypto::random_bytes(32);
  std::string migration = crypto::random_bytes(32);
  std::string federation = crypto::random_bytes(32);
  std::string data_home = crypto::random_bytes(32);
  std::string coordinator_secrets = crypto::random_bytes(32);
  std::string backup;
  if (backup_root_key) {
    // The length is checked because this key comes from the caller, while the others are drawn
    // here at a fixed size.
    if (backup_root_key->size() != 32) return fail("generate Customer Cell key: backup root key is not 32 bytes");
    backup = *backup_root_key;
  } else {
    auto drawn = random_32();
    if (!drawn) return fail(drawn.error());
    backup = std::move(*drawn);
  }
  // 48 bytes divide evenly into groups of three, so the base64url text is 64 characters.
  std::string token = crypto::random_bytes(48);
  const auto cell_public = crypto::ed25519_public_key(identity);
  const auto migration_public = crypto::x25519_public_key(migration);
  LocalIdentity out;
  // The output is filled only when both derivations succeeded, so public keys and secrets are set
  // together.
  if (cell_public && migration_public) {
    out.cell_public_key = crypto::base64url(*cell_public);
    out.migration_public_key = crypto::base64url(*migration_public);
    // The encodings differ by field: some carry a base64url: or hex: prefix and others are bare.
    // Whatever reads a secret depends on its exact form, so they cannot be made uniform here
    // alone.
    out.secrets = {
        .identityPrivateKey = "base64url:" + crypto::base64url(identity),
        .migrationPrivateKey = "base64url:" + crypto::base64url(migration),
        .federationPrivateKey = "base64url:" + crypto::base64url(federation),
        .dataHomeKey = "hex:" + crypto::hex(data_home),
        .coordinatorSecretsKey = crypto::hex(coordinator_secrets),
        .managementToken = crypto::base64url(token),
        .backupRootKey = crypto::base64url(backup),
    };
  }
  // Wipes the raw bytes before the derivation result is tested, so a failed derivation leaves none
  // of them behind either. A plain assignment could be optimized away, which OPENSSL_cleanse
  // prevents. The encoded copies in the result live on with the caller.
  for (std::string* secret : {&identity, &migration, &federation, &data_home, &coordinator_secrets, &backup, &token})
    OPENSSL_cleanse(secret->data(), secret->size());
  if (!cell_public || !migration_public) return fail("generate Customer Cell key: key derivation failed");
  return out;
}

}  // namespace cell_setup
