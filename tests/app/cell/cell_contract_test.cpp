/*
 * Checks how a signed discovery document is read, verified and compared with the one before it.
 * The tests build a document from the sample assignment with signed_document and alter it either
 * before signing, to reach the rules on its content, or afterwards, to reach the checks on keys
 * and signatures. Received text goes through discovery_from_text first, whose errors are plain
 * strings, while verify_discovery gives a code with a detail. The canonical bytes that get signed
 * and the stored JSON are two different forms, compared near the end.
 */
#include "app/cell/cell_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/crypto.h"
#include "common/json.h"
#include "tests/app/cell/cell_hosting_fixture.h"

namespace {

using namespace cell_contract;
using cell_test::kNow;
using cell_test::sample_assignment;
using cell_test::signed_document;
using Code = CellContractError::Code;

const fakes::Ed25519Signer& signer() {
  static const fakes::Ed25519Signer s;
  return s;
}

std::string verdict(const CellDiscovery& d, const std::optional<CellDiscovery>& previous = std::nullopt,
                    std::uint64_t now = kNow) {
  auto verified = verify_discovery(d, previous, now);
  return verified ? "ok" : verified.error().to_string();
}

TEST(CellContract, VerifiesTheSampleAndHandsItBackWhole) {
  const auto d = signed_document(sample_assignment(), signer());
  auto verified = verify_discovery(d, std::nullopt, kNow);
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(*verified, d);
}

// Changes to a signed assignment, each re-signed, and what verification makes of them.
TEST(CellContract, RulesOfTheAssignment) {
  // The sample runs from kNow - 10 to kNow + 3600. A start up to 60 seconds ahead is tolerated, 61
  // is not, while expiry has no such leeway: an expires_at equal to now has already run out. The
  // row where issue equals expiry uses kNow + 5, inside the leeway and not yet expired, so the
  // ordering rule is what fails.
  const struct {
    const char* name;
    std::function<void(CellAssignment&)> change;
    std::string expected;
    std::string detail = {};
  } cases[] = {
      {"issued at now + 60", [](auto& a) { a.issued_at = kNow + 60; }, "ok"},
      {"issued at now + 61", [](auto& a) { a.issued_at = kNow + 61; }, "cell_assignment_not_yet_valid"},
      {"expires now", [](auto& a) { a.expires_at = kNow; }, "expired_cell_assignment"},
      {"structure before expiry",
       [](auto& a) {
         // Breaks two rules at once to pin their order: the missing routes are reported although
         // the assignment has also expired.
         a.expires_at = kNow;
         a.routes.clear();
       },
       "invalid_cell_contract", "assignment must contain one through eight routes"},
      {"wrong type", [](auto& a) { a.type = "cell"; }, "invalid_cell_contract",
       "unsupported assignment type or schema version"},
      {"schema 2", [](auto& a) { a.schema_version = 2; }, "invalid_cell_contract",
       "unsupported assignment type or schema version"},
      {"customer 0", [](auto& a) { a.customer_id = 0; }, "invalid_cell_contract",
       "customer, generation, and route revision must be positive"},
      {"route revision 0", [](auto& a) { a.route_revision = 0; }, "invalid_cell_contract",
       "customer, generation, and route revision must be positive"},
      {"cell id exactly cell_", [](auto& a) { a.cell_id = "cell_"; }, "ok"},
      {"cell id upper case", [](auto& a) { a.cell_id = "Cell_alpha"; }, "invalid_cell_contract",
       "cell id must start with cell_"},
      {"thumbprint", [](auto& a) { a.public_key_thumbprint = "sha1:x"; }, "invalid_cell_contract",
       "public key thumbprint must start with sha256:"},
      {"issue equals expiry", [](auto& a) { a.issued_at = a.expires_at = kNow + 5; }, "invalid_cell_contract",
       "assignment expiry must follow issue time"},
      {"protocol 1.0 to 1.10", [](auto& a) { a.protocol_max = "1.10"; }, "ok"},
      {"protocol max 1", [](auto& a) { a.protocol_max = "1"; }, "invalid_cell_contract",
       "Cell protocol 1.0 is not supported by the assignment"},
      {"protocol min 1.0.1",
       [](auto& a) {
         // The maximum is raised as well, so the range itself stays in order and it is the lower
         // bound that excludes 1.0.
         a.protocol_min = "1.0.1";
         a.protocol_max = "2";
       },
       "invalid_cell_contract", "Cell protocol 1.0 is not supported by the assignment"},
      {"eight routes", [](auto& a) { a.routes.assign(8, a.routes[0]); }, "ok"},
      {"nine routes", [](auto& a) { a.routes.assign(9, a.routes[0]); }, "invalid_cell_contract",
       "assignment must contain one through eight routes"},
      {"priority 1000", [](auto& a) { a.routes[0].priority = 1000; }, "ok"},
      {"priority 1001", [](auto& a) { a.routes[0].priority = 1001; }, "invalid_cell_contract",
       "route must use HTTP(S)/WS(S) and a bounded priority"},
  };
  for (const auto& c : cases) {
    auto a = sample_assignment();
    c.change(a);
    // Signing after the change keeps the signature valid, so a refusal comes from the content. It
    // also means canonical_signed_bytes must succeed on assignments that break these rules, since
    // signed_document calls value() on its result.
    const auto d = signed_document(a, signer());
    auto verified = verify_discovery(d, std::nullopt, kNow);
    EXPECT_EQ(verified ? "ok" : verified.error().to_string(), c.expected) << c.name;
    if (!verified) {
      EXPECT_EQ(verified.error().detail(), c.detail) << c.name;
    }
  }
}

// Just the structure check runs here, so neither a signature nor a time is involved. The scheme is
// matched without regard to case, and a bare ? or # is refused like one with text after it: the
// presence of a query or fragment counts, not its content.
TEST(CellContract, RouteAddresses) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://cell.example/v1", true},
      {"HTTPS://cell.example/v1", true},
      {"wss://[2001:db8::1]:8443/relay/path", true},
      {"ws://127.0.0.1:9000", true},
      {"http://cell.example", true},
      {"https://user@cell.example/", false},
      {"https://user:pw@cell.example/", false},
      {"https://cell.example/?", false},
      {"https://cell.example/?a=1", false},
      {"https://cell.example/#", false},
      {"https://cell.example/#top", false},
      {"ftp://cell.example/", false},
      {"mailto:someone@example.com", false},
      {"not a url", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto a = sample_assignment();
    a.routes[0].url = c.url;
    EXPECT_EQ(a.validate_structure().has_value(), c.accepted) << c.url;
  }
}

TEST(CellContract, KeyAndSignatureTexts) {
  const auto good = signed_document(sample_assignment(), signer());
  // Drops the 8 characters of the ed25519: prefix. What is left is 86 characters for 64 bytes. The
  // short row keeps 84 of them, which decode to exactly 63 bytes, so that row is about length and
  // not about the alphabet.
  const std::string raw_sig = good.assignment.signature.substr(8);
  const struct {
    const char* name;
    std::function<void(CellDiscovery&)> change;
    std::string expected;
  } cases[] = {
      {"padded signature", [&](auto& d) { d.assignment.signature = "ed25519:" + raw_sig + "=="; },
       "invalid_cell_signature"},
      {"no prefix", [&](auto& d) { d.assignment.signature = raw_sig; }, "invalid_cell_signature"},
      {"short signature", [&](auto& d) { d.assignment.signature = "ed25519:" + raw_sig.substr(0, 84); },
       "invalid_cell_signature"},
      {"signature of other bytes", [&](auto& d) { d.assignment.signature = signer().sign_text("other"); },
       "invalid_cell_signature"},
      {"padded key", [&](auto& d) { d.signing_keys["k1"] += "="; }, "invalid_cell_signing_key"},
      {"key spare bits",
       [&](auto& d) {
         auto& k = d.signing_keys["k1"];
         // The last character carries 4 spare bits; any odd alphabet step sets one of them.
         k.back() = k.back() == 'B' ? 'C' : 'B';
       },
       "invalid_cell_signing_key"},
      {"key not on the curve",
       [&](auto& d) {
         // y = 2 has no x on the curve.
         std::string bytes(32, '\0');
         // Ed25519 stores y little-endian, so the first byte alone makes it 2. The length is
         // right, and the expected error blames the key, not the signature.
         bytes[0] = 2;
         d.signing_keys["k1"] = crypto::base64url(bytes);
       },
       "invalid_cell_signing_key"},
      {"signer missing",
       [&](auto& d) {
         // The right key is present but under another id: lookup goes by signer_key_id and doesn't
         // try the keys in turn.
         d.signing_keys = {{"k2", signer().public_key()}};
       },
       "unknown_cell_signing_key"},
      {"other key", [&](auto& d) { d.signing_keys["k1"] = fakes::Ed25519Signer().public_key(); },
       "invalid_cell_signature"},
  };
  for (const auto& c : cases) {
    auto d = good;
    c.change(d);
    EXPECT_EQ(verdict(d), c.expected) << c.name;
  }
}

TEST(CellContract, ReceivedTextOrderAndUnknownMembersDoNotBreakTheSignature) {
  const auto d = signed_document(sample_assignment(), signer());
  // nlohmann::json writes keys sorted, unlike the stored order: another order than the signer's.
  nlohmann::json wire = nlohmann::json::parse(to_json(d).dump());
  // Extra members at three levels must not matter, so verification has to work on bytes rebuilt
  // from the known members. Checking the received text itself would fail here on order, spacing
  // and these extras.
  wire["assignment"]["extra_member"] = "not signed";
  wire["assignment"]["routes"][0]["weight"] = 5;
  wire["extra"] = true;
  auto parsed = discovery_from_text(wire.dump(2));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(verdict(*parsed), "ok");
}

TEST(CellContract, ReadingRules) {
  const auto d = signed_document(sample_assignment(), signer());
  const std::string good = to_json(d).dump();
  // Parses the good text anew for each row, so changes don't add up and a row differs from a valid
  // document just by its own change.
  auto with = [&](std::function<void(nlohmann::json&)> change) {
    nlohmann::json v = nlohmann::json::parse(good);
    change(v);
    return v.dump();
  };
  // The duplicate member is written as raw text because a json object can't hold the same key
  // twice. 65536 is one past the largest u16, and 7.0 stays a floating point number through dump,
  // so it is refused although its value is whole.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {with([](auto& v) { v["assignment"].erase("cell_id"); }), "missing field `cell_id`"},
      {with([](auto& v) { v.erase("signing_keys"); }), "missing field `signing_keys`"},
      {with([](auto& v) { v["assignment"]["routes"][0]["kind"] = "tunnel"; }),
       "unknown variant `tunnel`, expected one of `direct`, `private`, `relay`"},
      {with([](auto& v) { v["assignment"]["deployment_profile"] = "cloud"; }),
       "unknown variant `cloud`, expected one of `legacy_monolith`, `managed`, `host`, `enterprise`"},
      {with([](auto& v) { v["assignment"]["schema_version"] = 65536; }),
       "invalid value: integer `65536`, expected u16"},
      {with([](auto& v) { v["assignment"]["generation"] = -1; }), "invalid value: integer `-1`, expected u64"},
      {with([](auto& v) { v["assignment"]["generation"] = 7.0; }), "invalid type: floating point `7.0`, expected u64"},
      {good + " x", ""},
      {R"({"assignment":{},"assignment":{}})", "duplicate field `assignment`"},
      {with([](auto& v) { v["assignment"]["routes"] = "r"; }), "invalid type: string \"r\", expected a sequence"},
      {with([](auto& v) { v["assignment"]["routes"][0] = 1; }), "invalid type: integer `1`, expected struct CellRoute"},
      {with([](auto& v) { v["assignment"]["routes"][0]["kind"] = 1; }), "invalid type: integer `1`, expected a string"},
      {with([](auto& v) { v["assignment"]["routes"][0]["priority"] = 65536; }),
       "invalid value: integer `65536`, expected u16"},
      {with([](auto& v) { v["assignment"]["routes"][0].erase("url"); }), "missing field `url`"},
      {with([](auto& v) { v["assignment"]["capabilities"] = {1}; }), "invalid type: integer `1`, expected a string"},
      {with([](auto& v) { v["assignment"]["signature"] = nullptr; }), "invalid type: null, expected a string"},
      {with([](auto& v) {
         // nlohmann::json makes an object of a list whose elements are pairs starting with a
         // string, so this is {"k":1}; the plain {1} in the next row becomes an array.
         v["signing_keys"] = {{"k", 1}};
       }),
       "invalid type: integer `1`, expected a string"},
      {with([](auto& v) { v["signing_keys"] = {1}; }), "invalid type: sequence, expected a map"},
      {with([](auto& v) { v["assignment"] = "a"; }), "invalid type: string \"a\", expected struct CellAssignment"},
      {"[]", "invalid type: sequence, expected struct CellDiscovery"},
  };
  for (const auto& c : cases) {
    auto parsed = discovery_from_text(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // A row without an error text, such as the one with a trailing x, must still be refused; its
    // wording is just not fixed.
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
  EXPECT_TRUE(discovery_from_text(good + " \n"));
}

TEST(CellContract, ContinuityWithThePreviousDocument) {
  const auto previous = signed_document(sample_assignment(), signer());  // generation 7, routes 3
  auto with = [&](std::function<void(CellAssignment&)> change) {
    auto a = sample_assignment();
    change(a);
    return signed_document(a, signer());
  };
  // Repeating the same generation and route revision is not stale; it takes a lower number to be
  // refused.
  EXPECT_EQ(verdict(with([](auto&) {}), previous), "ok");

  auto older = verify_discovery(with([](auto& a) { a.generation = 6; }), previous, kNow);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().code(), Code::stale_cell_generation);
  EXPECT_EQ(older.error().previous(), 7u);
  EXPECT_EQ(older.error().next(), 6u);

  // A higher generation may bring another cell id. The three checks that follow stay in generation
  // 7, where the cell id, the customer and the thumbprint are fixed.
  EXPECT_EQ(verdict(with([](auto& a) {
                      a.generation = 8;
                      a.cell_id = "cell_other";
                    }),
                    previous),
            "ok");
  EXPECT_EQ(verdict(with([](auto& a) { a.cell_id = "cell_other"; }), previous), "cell_identity_mismatch");
  EXPECT_EQ(verdict(with([](auto& a) { a.customer_id = 43; }), previous), "cell_identity_mismatch");
  EXPECT_EQ(verdict(with([](auto& a) { a.public_key_thumbprint = "sha256:x"; }), previous), "cell_identity_mismatch");

  auto stale_routes = verify_discovery(with([](auto& a) { a.route_revision = 2; }), previous, kNow);
  ASSERT_FALSE(stale_routes);
  EXPECT_EQ(stale_routes.error().code(), Code::stale_cell_route_revision);
  EXPECT_EQ(stale_routes.error().previous(), 3u);
  EXPECT_EQ(stale_routes.error().next(), 2u);

  // A new signer that the previous document did not announce, even though the new one carries it.
  const fakes::Ed25519Signer other;
  auto a = sample_assignment();
  a.signer_key_id = "k2";
  // signed_document puts k2 among the new document's own keys, so it is consistent in itself. What
  // counts is the previous document's keys, and that one lists k1 alone.
  auto foreign = signed_document(a, other);
  EXPECT_EQ(verdict(foreign, previous), "unknown_cell_signing_key");
  // The same key id with a different key: the key changed.
  a.signer_key_id = "k1";
  EXPECT_EQ(verdict(signed_document(a, other), previous), "cell_signing_key_changed");
}

TEST(CellContract, CanonicalBytesAndTheStoredForm) {
  auto a = sample_assignment();
  a.assignment_id = "q\"b\\s/\x01\x7f\xc3\xa9\b\t\n\f\r";
  a.signature = "ed25519:sig";
  const auto bytes = canonical_signed_bytes(a);
  ASSERT_TRUE(bytes);
  // Members come out sorted by name, so assignment_id leads here although type leads the stored
  // form. The expected text is in pieces because a raw string can't express \x7f.
  EXPECT_TRUE(bytes->starts_with(R"({"assignment_id":"q\"b\\s/\u0001)"
                                 "\x7f\xc3\xa9"
                                 R"(\b\t\n\f\r","capabilities":["backup"],)"))
      << *bytes;
  EXPECT_NE(bytes->find(R"("routes":[{"kind":"direct","priority":10,"url":"https://cell.example/v1"}])"),
            std::string::npos);
  // The signature can't cover itself, so it is left out, while the id of the key that made it is
  // signed.
  EXPECT_EQ(bytes->find("signature\""), std::string::npos);
  EXPECT_NE(bytes->find("signer_key_id"), std::string::npos);

  a.assignment_id = "bad \xff utf-8";
  auto broken = canonical_signed_bytes(a);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), Code::invalid_cell_contract);

  // The stored form keeps the declaration order and reads back the same.
  const auto stored = to_json(sample_assignment());
  EXPECT_EQ(stored.begin().key(), "type");
  EXPECT_EQ((--stored.end()).key(), "signature");
  // Parsing into nlohmann::json sorts the keys, so this also shows that reading goes by name and
  // not by position.
  auto back = assignment_from_json(nlohmann::json::parse(stored.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_assignment());
}

TEST(CellContract, NowNearTheEndOfTimeDoesNotWrap) {
  auto a = sample_assignment();
  a.issued_at = std::numeric_limits<std::uint64_t>::max() - 1;
  a.expires_at = std::numeric_limits<std::uint64_t>::max();
  // Here now + 60 would wrap round to 29 and make an issue time 29 seconds ahead look far in the
  // future.
  EXPECT_EQ(verdict(signed_document(a, signer()), std::nullopt, std::numeric_limits<std::uint64_t>::max() - 30), "ok");
}

}  // namespace
