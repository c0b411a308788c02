/*
 * Checks how an election reply is parsed, tied to the local setup state and proved intact through
 * a digest, and what is then made from it. The digest covers a canonical text of the bootstrap, so
 * the tests fix that text to the byte as well as the rules that refuse a wrong election. Other
 * tests cover the generated keys and the supervisor configuration. The closing round trips look at
 * the records alone, where reading applies no binding rules.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/cell/cell_setup_internal.h"
#include "common/crypto.h"
#include "common/json.h"
#include "tests/app/cell/cell_hosting_fixture.h"
#include "tests/app/cell/fake_supervisor.h"
#include "tests/support/round_trip.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace cell_setup;
using nlohmann::json;

// A bootstrap that passes every binding rule, so a table row needs to change just one thing. Its
// generation is 8, one above the source assignment, and it must equal the one in the target.
json sample_bootstrap_json() {
  return {{"schema", 1},
          {"cell_id", "cell_alpha"},
          {"customer_id", 42},
          {"generation", 8},
          {"runtime_release", kRuntimeRelease},
          {"coordinator_revision", kCoordinatorRevision},
          {"coordinator_schema_version", kCoordinatorSchemaVersion},
          {"bind_host", "127.0.0.1"},
          {"bind_port", 19466},
          {"public_url", "https://cell.example/"},
          {"global_url", "https://global.example/"},
          {"relay_url", "wss://relay.example/"},
          {"relay_audience", "cells"},
          {"global_signing_keys", {{"g2", "key-two"}, {"g1", "key-one"}}},
          {"accept_new_sessions", false},
          {"accept_agent_tunnels", false},
          {"migration_mode", "target"}};
}

// An election for the sample state whose digest matches its bootstrap.
json sample_election_json() {
  // The digest is computed here and not written out, so the sample stays valid when the release
  // constants change.
  const auto bootstrap = bootstrap_from_json(sample_bootstrap_json()).value();
  return {{"target",
           {{"migration_id", "mig/1"},
            {"cell_id", "cell_alpha"},
            {"generation", 8},
            {"runtime_release", kRuntimeRelease},
            {"coordinator_revision", kCoordinatorRevision},
            {"coordinator_schema_version", kCoordinatorSchemaVersion},
            {"supervisor_config_digest", bootstrap_digest(bootstrap).value()}}},
          {"bootstrap", sample_bootstrap_json()},
          {"readiness_nonce", std::string(32, 'n')}};
}

CellSetupState installed_state() {
  CellSetupState s;
  s.phase = "runtime_installed";
  s.hostId = "host_abc";
  s.sourceAssignment = cell_test::sample_assignment();  // generation 7
  return s;
}

// Parsing and validation are separate stages, and the "parse: " prefix shows which of them refused
// the election.
std::string check(const json& election) {
  auto parsed = election_from_json(election);
  if (!parsed) return "parse: " + parsed.error();
  auto valid = validate_election(installed_state(), *parsed);
  return valid ? "ok" : valid.error();
}

TEST(CellElection, BindingRulesAndDigest) {
  const std::string misbound = "Global returned a misbound Customer Cell election";
  const std::string mismatch = "Customer Cell bootstrap digest does not match Global";
  // A change to the bootstrap that keeps the target's digest as it was.
  auto bootstrap = [](std::function<void(json&)> change) { return [change](json& e) { change(e["bootstrap"]); }; };
  // A change to the bootstrap with the digest recomputed, so only the binding rules can refuse it.
  auto rebound = [](std::function<void(json&)> change) {
    // `change` is captured by value because the returned function outlives the parameter it came
    // from.
    return [change](json& e) {
      change(e["bootstrap"]);
      // Recomputing needs a bootstrap that still parses. The row with port 70000 does not, so it
      // changes the election directly.
      e["target"]["supervisor_config_digest"] = bootstrap_digest(bootstrap_from_json(e["bootstrap"]).value()).value();
    };
  };
  // Pairs of rows mark the limits: port 1023 is refused and 1024 accepted, a nonce of 31 bytes is
  // refused and 32 accepted. Rows built with `bootstrap` keep the old digest, so a changed value
  // gives the mismatch error. An unknown member passes even then, because the digest is taken over
  // the parsed members and not over the text received.
  const struct {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  } cases[] = {
      {"sample", [](json&) {}, "ok"},
      {"same generation as the source", [](json& e) { e["target"]["generation"] = 7; }, misbound},
      {"another cell", [](json& e) { e["target"]["cell_id"] = "cell_beta"; }, misbound},
      {"upper-case revision",
       [](json& e) { e["target"]["coordinator_revision"] = "6D338BFFA40FEDE699407F63FDDE140C264BAFAB"; }, misbound},
      {"bind host localhost", rebound([](json& b) { b["bind_host"] = "localhost"; }), misbound},
      {"bind port 1023", rebound([](json& b) { b["bind_port"] = 1023; }), misbound},
      {"bind port 1024", rebound([](json& b) { b["bind_port"] = 1024; }), "ok"},
      {"new sessions", rebound([](json& b) { b["accept_new_sessions"] = true; }), misbound},
      {"agent tunnels", rebound([](json& b) { b["accept_agent_tunnels"] = true; }), misbound},
      {"mode source", rebound([](json& b) { b["migration_mode"] = "source"; }), misbound},
      {"no signing keys", rebound([](json& b) { b["global_signing_keys"] = json::object(); }), misbound},
      {"bootstrap of another generation", rebound([](json& b) { b["generation"] = 9; }), misbound},
      {"nonce of 31 bytes", [](json& e) { e["readiness_nonce"] = std::string(31, 'n'); }, misbound},
      {"nonce of 32 bytes", [](json& e) { e["readiness_nonce"] = std::string(32, 'n'); }, "ok"},
      {"changed signing key", bootstrap([](json& b) { b["global_signing_keys"]["g1"] = "other"; }), mismatch},
      {"changed public url", bootstrap([](json& b) { b["public_url"] = "https://other.example/"; }), mismatch},
      {"negative customer", rebound([](json& b) { b["customer_id"] = -5; }), "ok"},
      {"unknown member", bootstrap([](json& b) { b["future"] = "x"; }), "ok"},
      {"upper-case digest",
       [](json& e) {
         auto d = e["target"]["supervisor_config_digest"].get<std::string>();
         // The cast matters because `toupper` is undefined for negative values, which a plain
         // `char` may hold.
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The prefix `sha256:` is 7 characters long. It is put back in lower case, so only the
         // hex digits differ and the comparison is shown to be case-sensitive.
         e["target"]["supervisor_config_digest"] = "sha256:" + d.substr(7);
       },
       mismatch},
      {"missing nonce", [](json& e) { e.erase("readiness_nonce"); }, "parse: missing field `readiness_nonce`"},
      {"port out of range", [](json& e) { e["bootstrap"]["bind_port"] = 70000; },
       "parse: invalid value: integer `70000`, expected u16 for `bind_port`"},
  };
  for (const auto& c : cases) {
    // A fresh sample for each row keeps one change from leaking into the next.
    auto e = sample_election_json();
    c.change(e);
    EXPECT_EQ(check(e), c.expected) << c.name;
  }
}

TEST(CellElection, CanonicalBootstrapIsBlindToOrderAndExact) {
  const auto b = bootstrap_from_json(sample_bootstrap_json()).value();
  const auto text = canonical_bootstrap_json(b).value();
  // Members come in alphabetical order without spaces: `accept_agent_tunnels` opens the text and
  // `schema` closes it. The nested signing keys are sorted the same way.
  EXPECT_TRUE(
      text.starts_with(R"({"accept_agent_tunnels":false,"accept_new_sessions":false,"bind_host":"127.0.0.1",)"));
  EXPECT_NE(text.find(R"("global_signing_keys":{"g1":"key-one","g2":"key-two"})"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("schema":1})"));
  // The same members in another order in the reply: the same digest.
  const std::string reordered = R"({"migration_mode":"target","schema":1,"relay_url":"wss://relay.example/",)"
                                R"("global_signing_keys":{"g1":"key-one","g2":"key-two"},"cell_id":"cell_alpha",)"
                                R"("customer_id":42,"generation":8,"runtime_release":"cell-2026-09-21.2",)"
                                R"("coordinator_revision":"6d338bffa40fede699407f63fdde140c264bafab",)"
                                R"("coordinator_schema_version":"2026-07-22.2","bind_host":"127.0.0.1",)"
                                R"("bind_port":19466,"public_url":"https://cell.example/",)"
                                R"("global_url":"https://global.example/","relay_audience":"cells",)"
                                R"("accept_new_sessions":false,"accept_agent_tunnels":false})";
  EXPECT_EQ(bootstrap_digest(bootstrap_from_json(json::parse(reordered)).value()), bootstrap_digest(b));
  // The digest is the SHA-256 of exactly this text behind a `sha256:` prefix. Any change to
  // spacing, order or escaping therefore changes the digest, and elections whose digest was made
  // by the old rules would be refused.
  EXPECT_EQ(bootstrap_digest(b).value(), "sha256:" + crypto::sha256_hex(text));
  // Escapes: control characters, quote and backslash; "/" and non-ASCII as they are.
  auto odd = b;
  odd.relay_audience = "a\"\\/\x01\x1f\b\t\n\f\r\xc3\xa9\x7f";
  // The expected text joins a raw literal, which holds the backslashes as written, to an ordinary
  // one, which is needed to produce the raw bytes.
  EXPECT_NE(canonical_bootstrap_json(odd).value().find(R"("relay_audience":"a\"\\/\u0001\u001f\b\t\n\f\r)"
                                                       "\xc3\xa9\x7f\""),
            std::string::npos);
}

TEST(CellElection, ProgressRecords) {
  // A null transfer reads the same as one that is left out, and the same goes for a null
  // `error_code` in the next record.
  auto p = progress_from_text(R"({"migration":{"state":"base_import"},"transfer":null})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->migration_state, "base_import");
  EXPECT_FALSE(p->transfer);
  p = progress_from_text(R"({"migration":{"state":"failed"},"transfer":{"state":"failed","error_code":null}})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->transfer);
  EXPECT_FALSE(p->transfer->error_code);
  // The migration is required, even when a transfer is present.
  EXPECT_FALSE(progress_from_text(R"({"transfer":{"state":"x"}})"));
  // Anything after the first JSON value makes the whole text invalid.
  EXPECT_FALSE(progress_from_text(R"({"migration":{"state":"a"}} {})"));
}

// Puts a fake supervisor in place for the length of each test, along with a temporary home. The
// tests never look at the fake, so no other member keeps hold of it.
class CellIdentityTest : public test_support::TempHomeTest {
 protected:
  supervisor_port::Scoped scoped{std::make_shared<cell_test::FakeSupervisor>()};
};

TEST_F(CellIdentityTest, SecretsHaveTheirFormsAndTheBackupKeyIsKept) {
  // A backup key of 32 equal bytes, easy to recognise when it comes back encoded.
  const std::string backup(32, '\x07');
  auto id = generate_local_identity_with_backup(backup);
  ASSERT_TRUE(id) << id.error();
  // 32 bytes are 256 bits, and at 6 bits per character that takes 43 characters of base64url
  // without padding.
  EXPECT_EQ(id->cell_public_key.size(), 43u);
  EXPECT_EQ(id->migration_public_key.size(), 43u);
  const auto& s = id->secrets;
  // The prefix `base64url:` has 10 characters, and the encoded key adds 43.
  EXPECT_EQ(s.identityPrivateKey.size(), 53u);
  EXPECT_TRUE(s.identityPrivateKey.starts_with("base64url:"));
  EXPECT_TRUE(s.migrationPrivateKey.starts_with("base64url:"));
  EXPECT_EQ(s.federationPrivateKey.size(), 53u);
  // The prefix `hex:` has 4 characters, and 32 bytes in hex add 64.
  EXPECT_EQ(s.dataHomeKey.size(), 68u);
  EXPECT_TRUE(s.dataHomeKey.starts_with("hex:"));
  // Here the 64 characters stand alone: this key has no format prefix, unlike the ones above.
  EXPECT_EQ(s.coordinatorSecretsKey.size(), 64u);
  EXPECT_EQ(s.coordinatorSecretsKey.find(':'), std::string::npos);
  EXPECT_EQ(s.managementToken.size(), 64u);
  // The given backup key is kept, encoded without a prefix. Were it replaced by a new one, the
  // caller's existing key would be lost.
  EXPECT_EQ(s.backupRootKey, crypto::base64url(backup));
  // The public keys belong to the secrets.
  const auto seed = crypto::base64url_decode(s.identityPrivateKey.substr(10)).value();
  EXPECT_EQ(crypto::base64url(crypto::ed25519_public_key(seed).value()), id->cell_public_key);
  const auto secret = crypto::base64url_decode(s.migrationPrivateKey.substr(10)).value();
  // The migration pair is X25519 where the identity pair is Ed25519, so the two public keys need
  // different derivations.
  EXPECT_EQ(crypto::base64url(crypto::x25519_public_key(secret).value()), id->migration_public_key);

  // Without a given backup key each call must make a new one. A set drops duplicates, so three
  // entries mean three different keys.
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) keys.insert(generate_local_identity_with_backup(std::nullopt)->secrets.backupRootKey);
  EXPECT_EQ(keys.size(), 3u);
}

TEST_F(CellIdentityTest, SupervisorConfigFromTheElection) {
  // `validate_election` is not called here, as `supervisor_config` works from the parsed election
  // alone.
  const auto e = election_from_json(sample_election_json()).value();
  auto config = supervisor_config(e);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->cellId, "cell_alpha");
  EXPECT_EQ(config->generation, 8u);
  // The digest is carried over from the target unchanged.
  EXPECT_EQ(config->supervisorConfigDigest, e.target.supervisor_config_digest);
  // The data directory hangs on the home and the cell ID, so cells with different IDs get separate
  // directories.
  EXPECT_EQ(config->dataHome, home() / ".quorl/cells/instances/cell_alpha/data");
  // The key map is handed on as JSON text, sorted by key ID.
  EXPECT_EQ(config->globalSigningKeysJson, R"({"g1":"key-one","g2":"key-two"})");
  EXPECT_EQ(config->bindPort, 19466);
  EXPECT_EQ(config->migrationMode, "target");
}

TEST(ElectionRecords, EveryMemberOfTheBootstrapRoundTrips) {
  const auto write = [](const BootstrapConfig& b) { return canonical_bootstrap_json(b).value(); };
  const auto read = [](const std::string& text) { return bootstrap_from_json(json::parse(text)); };
  auto sample = bootstrap_from_json(sample_bootstrap_json()).value();
  sample.customer_id = -42;  // the one signed member, at a value only a signed reader keeps
  // The sample has both flags off, where a lost member could pass for a real false. Validation
  // would refuse true, but reading a record doesn't apply that rule.
  sample.accept_new_sessions = true;
  sample.accept_agent_tunnels = true;
  test_support::expect_every_member_round_trips(sample, write, read);
}

// The target and the answer are only ever read: written here by their tables, each member set apart.
TEST(ElectionRecords, EveryMemberOfTheTargetAndTheAnswerRoundTrips) {
  // Every value is different, so a member written or read under another's name can't go unnoticed.
  const ElectionTarget target{.migration_id = "mig_1",
                              .cell_id = "cell_beta",
                              .generation = 9,
                              .runtime_release = "release-2",
                              .coordinator_revision = "rev-3",
                              .coordinator_schema_version = "schema-4",
                              .supervisor_config_digest = "sha256:five"};
  const auto write_target = [](const ElectionTarget& t) { return json_fields::write(t, kTargetTable).dump(); };
  const auto read_target = [](const std::string& text) { return target_from_json(json::parse(text)); };
  test_support::expect_every_member_round_trips(target, write_target, read_target);
  // Full equality is checked too, so the target must come back whole and not just member by
  // member.
  EXPECT_EQ(read_target(write_target(target)), target);

  auto bootstrap = bootstrap_from_json(sample_bootstrap_json()).value();
  bootstrap.customer_id = -42;
  bootstrap.accept_new_sessions = true;
  bootstrap.accept_agent_tunnels = true;
  // The nonce is shorter than 32 bytes and the digest matches nothing, yet the answer must be
  // read. Only `validate_election` judges such values, so the reader has to pass them through
  // unchanged.
  const ElectionResponse answer{.target = target, .bootstrap = bootstrap, .readiness_nonce = "nonce-6"};
  const auto write_answer = [](const ElectionResponse& e) { return json_fields::write(e, kElectionTable).dump(); };
  test_support::expect_every_member_round_trips(answer, write_answer, election_from_text);
  EXPECT_EQ(election_from_text(write_answer(answer)), answer);
}

}  // namespace
