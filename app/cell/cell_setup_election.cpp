// The coordinator's election records, their checks, and the local Cell identity.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <concepts>
#include <limits>

#include "app/cell/cell_setup_internal.h"
#include "common/crypto.h"
#include "common/json.h"

namespace cell_setup {
namespace {

using nlohmann::json;

constexpr std::string_view kMisbound = "Global returned a misbound Customer Cell election";

const json* find(const json& object, std::string_view key, std::string& error) {
  const auto it = object.find(key);
  if (it == object.end()) {
    error = fmt::format("missing field `{}`", key);
    return nullptr;
  }
  return &*it;
}

Status get(const json& o, std::string_view key, std::string& out) {
  std::string error;
  const json* v = find(o, key, error);
  if (!v) return fail(error);
  auto text = json_text::as_string(*v);
  if (!text) return fail(text.error());
  out = std::move(*text);
  return {};
}

Status get(const json& o, std::string_view key, bool& out) {
  std::string error;
  const json* v = find(o, key, error);
  if (!v) return fail(error);
  auto b = json_text::as_bool(*v);
  if (!b) return fail(b.error());
  out = *b;
  return {};
}

template <std::unsigned_integral T>
Status get(const json& o, std::string_view key, T& out) {
  std::string error;
  const json* v = find(o, key, error);
  if (!v) return fail(error);
  const std::string_view name = sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  auto n = json_text::as_unsigned(*v, std::numeric_limits<T>::max(), name);
  if (!n) return fail(n.error());
  out = static_cast<T>(*n);
  return {};
}

Status get(const json& o, std::string_view key, std::int64_t& out) {
  std::string error;
  const json* v = find(o, key, error);
  if (!v) return fail(error);
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
    out = static_cast<std::int64_t>(n);
    return {};
  }
  if (!v->is_number_integer()) return fail(json_text::type_error(*v, "i64"));
  out = v->get<std::int64_t>();
  return {};
}

Status get(const json& o, std::string_view key, std::map<std::string, std::string>& out) {
  std::string error;
  const json* v = find(o, key, error);
  if (!v) return fail(error);
  if (!v->is_object()) return fail(json_text::type_error(*v, "a map"));
  out.clear();
  for (const auto& [id, value] : v->items()) {
    auto text = json_text::as_string(value);
    if (!text) return fail(text.error());
    out.emplace(id, std::move(*text));
  }
  return {};
}

#define VH_READ(object, record, member)                                                       \
  do {                                                                                        \
    if (auto read_ = get(object, #member, record.member); !read_) return fail(read_.error()); \
  } while (0)

json bootstrap_value(const BootstrapConfig& b) {
  json keys = json::object();
  for (const auto& [id, key] : b.global_signing_keys) keys[id] = key;
  return {{"schema", b.schema},
          {"cell_id", b.cell_id},
          {"customer_id", b.customer_id},
          {"generation", b.generation},
          {"runtime_release", b.runtime_release},
          {"coordinator_revision", b.coordinator_revision},
          {"coordinator_schema_version", b.coordinator_schema_version},
          {"bind_host", b.bind_host},
          {"bind_port", b.bind_port},
          {"public_url", b.public_url},
          {"global_url", b.global_url},
          {"relay_url", b.relay_url},
          {"relay_audience", b.relay_audience},
          {"global_signing_keys", std::move(keys)},
          {"accept_new_sessions", b.accept_new_sessions},
          {"accept_agent_tunnels", b.accept_agent_tunnels},
          {"migration_mode", b.migration_mode}};
}

bool pinned(std::string_view release, std::string_view revision, std::string_view schema_version) {
  return release == kRuntimeRelease && revision == kCoordinatorRevision && schema_version == kCoordinatorSchemaVersion;
}

}  // namespace

Result<BootstrapConfig> bootstrap_from_json(const json& v) {
  if (!v.is_object()) return fail(json_text::type_error(v, "struct BootstrapConfig"));
  BootstrapConfig b;
  VH_READ(v, b, schema);
  VH_READ(v, b, cell_id);
  VH_READ(v, b, customer_id);
  VH_READ(v, b, generation);
  VH_READ(v, b, runtime_release);
  VH_READ(v, b, coordinator_revision);
  VH_READ(v, b, coordinator_schema_version);
  VH_READ(v, b, bind_host);
  VH_READ(v, b, bind_port);
  VH_READ(v, b, public_url);
  VH_READ(v, b, global_url);
  VH_READ(v, b, relay_url);
  VH_READ(v, b, relay_audience);
  VH_READ(v, b, global_signing_keys);
  VH_READ(v, b, accept_new_sessions);
  VH_READ(v, b, accept_agent_tunnels);
  VH_READ(v, b, migration_mode);
  return b;
}

Result<ElectionTarget> target_from_json(const json& v) {
  if (!v.is_object()) return fail(json_text::type_error(v, "struct ElectionTarget"));
  ElectionTarget t;
  VH_READ(v, t, migration_id);
  VH_READ(v, t, cell_id);
  VH_READ(v, t, generation);
  VH_READ(v, t, runtime_release);
  VH_READ(v, t, coordinator_revision);
  VH_READ(v, t, coordinator_schema_version);
  VH_READ(v, t, supervisor_config_digest);
  return t;
}

Result<ElectionResponse> election_from_json(const json& v) {
  if (!v.is_object()) return fail(json_text::type_error(v, "struct ElectionResponse"));
  std::string error;
  const json* target = find(v, "target", error);
  if (!target) return fail(error);
  auto t = target_from_json(*target);
  if (!t) return fail(t.error());
  const json* bootstrap = find(v, "bootstrap", error);
  if (!bootstrap) return fail(error);
  auto b = bootstrap_from_json(*bootstrap);
  if (!b) return fail(b.error());
  ElectionResponse e{.target = std::move(*t), .bootstrap = std::move(*b)};
  VH_READ(v, e, readiness_nonce);
  return e;
}

Result<ElectionResponse> election_from_text(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v) return fail(v.error());
  return election_from_json(*v);
}

Result<ElectionProgress> progress_from_text(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail(parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return fail(json_text::type_error(v, "struct ElectionProgress"));
  std::string error;
  const json* migration = find(v, "migration", error);
  if (!migration) return fail(error);
  if (!migration->is_object()) return fail(json_text::type_error(*migration, "struct MigrationProgress"));
  ElectionProgress p;
  if (auto r = get(*migration, "state", p.migration_state); !r) return fail(r.error());
  if (const auto it = v.find("transfer"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return fail(json_text::type_error(*it, "struct ManagedCellActionProgress"));
    ManagedCellActionProgress t;
    if (auto r = get(*it, "state", t.state); !r) return fail(r.error());
    auto code = json_text::member<std::string>(*it, "error_code", true);
    if (!code) return fail(code.error());
    t.error_code = *code;
    p.transfer = std::move(t);
  }
  return p;
}

Result<std::string> canonical_bootstrap_json(const BootstrapConfig& bootstrap) {
  json value;
  try {
    value = bootstrap_value(bootstrap);
  } catch (const std::exception& e) {
    return fail(fmt::format("canonicalize Cell bootstrap: {}", e.what()));
  }
  try {
    return value.dump();  // sorted keys, compact, only the required escapes
  } catch (const std::exception& e) {
    return fail(fmt::format("encode canonical Cell bootstrap: {}", e.what()));
  }
}

Result<std::string> bootstrap_digest(const BootstrapConfig& bootstrap) {
  auto bytes = canonical_bootstrap_json(bootstrap);
  if (!bytes) return fail(bytes.error());
  return "sha256:" + crypto::sha256_hex(*bytes);
}

Status validate_election(const CellSetupState& state, const ElectionResponse& e) {
  const auto& t = e.target;
  const auto& b = e.bootstrap;
  const auto& source = state.sourceAssignment;
  const bool bound = t.cell_id == source.cell_id && source.generation != std::numeric_limits<std::uint64_t>::max() &&
                     t.generation == source.generation + 1 &&
                     pinned(t.runtime_release, t.coordinator_revision, t.coordinator_schema_version) && b.schema == 1 &&
                     b.cell_id == t.cell_id && b.generation == t.generation &&
                     pinned(b.runtime_release, b.coordinator_revision, b.coordinator_schema_version) &&
                     b.bind_host == "127.0.0.1" && b.bind_port >= 1024 && !b.accept_new_sessions &&
                     !b.accept_agent_tunnels && b.migration_mode == "target" && !b.global_signing_keys.empty() &&
                     e.readiness_nonce.size() >= 32;
  if (!bound) return fail(std::string(kMisbound));
  auto digest = bootstrap_digest(b);
  if (!digest) return fail(digest.error());
  if (*digest != t.supervisor_config_digest) return fail("Customer Cell bootstrap digest does not match Global");
  return {};
}

Result<supervisor_port::SupervisorConfig> supervisor_config(const ElectionResponse& e) {
  auto root = supervisor_port::current()->cell_root();
  if (!root) return fail(root.error());
  const auto& b = e.bootstrap;
  json keys = json::object();
  for (const auto& [id, key] : b.global_signing_keys) keys[id] = key;
  std::string keys_text;
  try {
    keys_text = keys.dump();
  } catch (const std::exception& ex) {
    return fail(fmt::format("encode Global Cell signing keys: {}", ex.what()));
  }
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

bool retryable_election(const coordinator::CoordinatorRefusal& refusal) {
  return refusal.code == coordinator::kCellHostUpdateRequired || refusal.code == coordinator::kCellHostOffline;
}

Result<std::string> random_32() { return crypto::random_bytes(32); }

Result<LocalIdentity> generate_local_identity_with_backup(const std::optional<std::string>& backup_root_key) {
  // The generator ends the process rather than deliver guessable bytes, so no draw fails here.
  std::string identity = crypto::random_bytes(32);
  std::string migration = crypto::random_bytes(32);
  std::string federation = crypto::random_bytes(32);
  std::string data_home = crypto::random_bytes(32);
  std::string coordinator_secrets = crypto::random_bytes(32);
  std::string backup;
  if (backup_root_key) {
    if (backup_root_key->size() != 32) return fail("generate Customer Cell key: backup root key is not 32 bytes");
    backup = *backup_root_key;
  } else {
    auto drawn = random_32();
    if (!drawn) return fail(drawn.error());
    backup = std::move(*drawn);
  }
  std::string token = crypto::random_bytes(48);
  const auto cell_public = crypto::ed25519_public_key(identity);
  const auto migration_public = crypto::x25519_public_key(migration);
  LocalIdentity out;
  if (cell_public && migration_public) {
    out.cell_public_key = crypto::base64url(*cell_public);
    out.migration_public_key = crypto::base64url(*migration_public);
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
  for (std::string* secret : {&identity, &migration, &federation, &data_home, &coordinator_secrets, &backup, &token})
    OPENSSL_cleanse(secret->data(), secret->size());
  if (!cell_public || !migration_public) return fail("generate Customer Cell key: key derivation failed");
  return out;
}

}  // namespace cell_setup
