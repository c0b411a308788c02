// The daemon's status file, the local status built from it, and the check of the shipped runtime.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/network/private_network.h"
#include "common/crypto.h"
#include "common/env.h"
#include "tests/support/round_trip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The baseline record for the tests below, which change one or two fields at a time. It leaves out
// fields such as path and certificate_expires_at, so its acceptance also shows that they are
// optional. The peer_paths entries have mixed types on purpose, because only their number is
// reported.
json valid_status() {
  return {{"schema_version", 1},
          {"backend", "wellmere"},
          {"connected", true},
          {"address", "100.64.0.7"},
          {"mode", "hybrid"},
          {"nebula_version", "1.10.3"},
          {"peer_paths", json::array({1, "x", nullptr})}};
}

class WellmereStatus : public test_support::TempHomeTest {
 protected:
  fs::path status_file() const { return root() / "var/run/vantor/wellmere/status.json"; }
  fs::path node_file() const { return root() / "Library/Application Support/Vantor/Wellmere/node.json"; }
  fs::path executable() const { return root() / "Library/PrivilegedHelperTools/com.vantorhq.wellmered"; }
  // Writes the text as the status file and returns either the parsed detail or the error as one
  // string, so a single table can list accepted and refused records side by side.
  std::string parsed(const std::string& text) {
    test_support::write_text(status_file(), text);
    auto st = private_network::parse_wellmere_status(status_file());
    return st ? st->detail : st.error();
  }
};

TEST_F(WellmereStatus, AcceptsOnlyTheApprovedRecord) {
  // Builds a case from the valid record. A discarded value removes its key, while a null stays in
  // the record as a JSON null, so a missing field and a null field can be tested apart.
  const auto with = [](std::initializer_list<std::pair<const char*, json>> changes) {
    json s = valid_status();
    for (const auto& [key, value] : changes) {
      if (value.is_discarded())
        s.erase(key);
      else
        s[key] = value;
    }
    return s.dump();
  };
  const json gone(json::value_t::discarded);
  const std::string connected = "Connected and managed automatically by Vantor Wellmere.";
  const struct {
    std::string text, detail;
  } cases[] = {
      {with({}), connected},
      {with({{"connected", false}, {"extra", "ignored"}}),
       "Wellmere is configured but its encrypted network is not ready."},
      {with({{"schema_version", 2}}), "Wellmere status uses an unsupported schema"},
      {with({{"backend", "nebula"}}), "Wellmere status uses an unsupported schema"},
      {with({{"schema_version", 256}}),
       "Wellmere status is invalid: invalid value: integer `256`, expected u8 for `schema_version`"},
      {with({{"address", "10.0.0.256"}}), "Wellmere status contains an invalid address"},
      {with({{"address", "10.0.0"}}), "Wellmere status contains an invalid address"},
      {with({{"address", "10.0.0.07"}}), "Wellmere status contains an invalid address"},
      {with({{"address", " 10.0.0.7"}}), "Wellmere status contains an invalid address"},
      {with({{"address", "0.0.0.0"}}), connected},
      {with({{"mode", "cloud"}}), "Wellmere status contains an invalid mode"},
      {with({{"nebula_version", "1.10"}}), "Wellmere status does not report the approved Nebula runtime"},
      {with({{"nebula_version", gone}}), "Wellmere status does not report the approved Nebula runtime"},
      {with({{"nebula_version", nullptr}}), "Wellmere status does not report the approved Nebula runtime"},
      {with({{"path", "satellite"}}), "Wellmere status contains an invalid path"},
      {with({{"mode", "local-only"}, {"path", "customer-relay"}}), connected},
      {with({{"mode", "local-only"}, {"path", "vantor-relay"}}),
       "Local-only Wellmere status reported a prohibited cloud relay"},
      {with({{"mode", "hybrid"}, {"path", "vantor-relay"}}), connected},
      {with({{"connected", gone}}), "Wellmere status is invalid: missing field `connected`"},
      {with({{"connected", "yes"}}),
       "Wellmere status is invalid: invalid type: string \"yes\", expected a boolean for `connected`"},
      {with({{"peer_paths", nullptr}}),
       "Wellmere status is invalid: invalid type: null, expected a sequence for `peer_paths`"},
      // The array form carries the fields in their order.
      {R"([1,"wellmere",true,"10.1.2.3","hybrid",null,"direct",null,true,null,7,[],"0.4.0","1.10.3"])", connected},
      {R"([1,"wellmere",true])",
       "Wellmere status is invalid: invalid length 3, expected struct WellmereProjection with 14 elements"},
      {R"("status")",
       "Wellmere status is invalid: invalid type: string \"status\", expected struct WellmereProjection"},
      {with({}) + "\n\t ", connected},
      {with({}) + " {}", "Wellmere status is invalid: "},
  };
  for (const auto& c : cases) {
    const std::string got = parsed(c.text);
    if (c.detail.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.detail) && got.find("line 1") != std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.detail) << c.text;
    }
  }
}

TEST_F(WellmereStatus, PassesTheReportedFieldsThroughInTheInterfaceOrder) {
  json s = valid_status();
  // The generation is 2^64 - 1, the largest unsigned 64-bit value. It would not survive a pass
  // through a signed integer or a double, so the ULL suffix and an unsigned field are both needed
  // for it to come out unchanged.
  s.update({{"certificate_expires_at", "2027-01-01T00:00:00Z"},
            {"path", "direct"},
            {"relay_id", nullptr},
            {"controller_ready", true},
            {"profile_generation", 18446744073709551615ULL},
            {"wellmere_version", "0.4.0"}});
  test_support::write_text(status_file(), s.dump());
  const auto st = private_network::status();
  // Comparing the dumped text rather than the JSON values also fixes the key order. A field given
  // as null (relay_id) and one the record does not carry (lighthouseReady) both come out as null,
  // and peerCount is 3 because the null entry of peer_paths counts too.
  EXPECT_EQ(private_network::to_json(st).dump(),
            R"({"backend":"wellmere","installed":true,"configured":true,"connected":true,"ip":"100.64.0.7",)"
            R"("mode":"hybrid","certificateExpiresAt":"2027-01-01T00:00:00Z","path":"direct","relayId":null,)"
            R"("controllerReady":true,"lighthouseReady":null,"profileGeneration":18446744073709551615,"peerCount":3,)"
            R"("wellmereVersion":"0.4.0","nebulaVersion":"1.10.3",)"
            R"("detail":"Connected and managed automatically by Vantor Wellmere."})");
  s.erase("peer_paths");
  test_support::write_text(status_file(), s.dump());
  // An empty optional does not equal 0, so this shows that a readable record without peer_paths
  // reports a count of zero, unlike an unreadable one, which reports no count.
  EXPECT_EQ(private_network::status().peer_count, 0u);
}

TEST_F(WellmereStatus, SizeLimitAndUnreadableFiles) {
  // Exactly 64 KiB is read; one byte more is not.
  std::string text = valid_status().dump();
  // Trailing spaces are valid JSON whitespace, so the padding changes the size and nothing else.
  // The record must be shorter than 65,536 bytes, or the subtraction would wrap around.
  text += std::string(65'536 - text.size(), ' ');
  EXPECT_EQ(parsed(text), "Connected and managed automatically by Vantor Wellmere.");
  EXPECT_EQ(parsed(text + " "), "Wellmere status exceeded 64 KiB");
  // The byte 0xff cannot occur in UTF-8. The text is refused as unreadable ("unavailable") and not
  // as malformed JSON ("invalid").
  EXPECT_EQ(parsed("{\"backend\":\"\xff\"}"), "Wellmere status is unavailable: stream did not contain valid UTF-8");
  fs::remove(status_file());
  EXPECT_EQ(private_network::parse_wellmere_status(status_file()).error(),
            "Wellmere status is unavailable: No such file or directory");
}

TEST_F(WellmereStatus, LocalStateFollowsTheStatusTheNodeFileAndTheExecutable) {
  // Nothing there.
  auto st = private_network::status();
  // With no files at all the result equals a default-constructed status, so the struct's defaults
  // must themselves describe a runtime that is not installed. The steps after this one build on
  // each other's files, so their order matters.
  EXPECT_EQ(st, private_network::PrivateNetworkStatus{});
  EXPECT_EQ(st.detail, "The Wellmere runtime is not installed.");
  // Only the executable: installed, waiting for enrollment.
  test_support::write_text(executable(), "daemon");
  st = private_network::status();
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.configured);
  EXPECT_EQ(st.detail, "Wellmere is installed and waiting for customer enrollment.");
  // The node file alone: configured, its status unavailable.
  test_support::write_text(node_file(), "{}");
  st = private_network::status();
  EXPECT_TRUE(st.configured);
  EXPECT_FALSE(st.connected);
  // No count is given when the status could not be read, so that an unknown number of peers is not
  // shown as zero.
  EXPECT_FALSE(st.peer_count);
  EXPECT_TRUE(st.detail.starts_with("Wellmere status is unavailable: ")) << st.detail;
  // A valid status with no executable still counts as installed.
  fs::remove(executable());
  // Both files go, so that only the status file is left to account for the result below.
  fs::remove(node_file());
  test_support::write_text(status_file(), valid_status().dump());
  EXPECT_TRUE(private_network::status().installed);
  // A broken status file: configured, not connected, the reason as the detail.
  test_support::write_text(status_file(), "{");
  st = private_network::status();
  EXPECT_TRUE(st.configured);
  // A status counts as proof of an installed runtime only when it parses. The executable was
  // removed above, so the broken file leaves this false although the network still counts as
  // configured.
  EXPECT_FALSE(st.installed);
  EXPECT_FALSE(st.ip);
  EXPECT_TRUE(st.detail.starts_with("Wellmere status is invalid: ")) << st.detail;
}

// The default file says connected and the other one says not connected, so the connected flag
// alone tells which of the two was read.
TEST_F(WellmereStatus, TheVariableNamesTheOnlyStatusFileRead) {
  test_support::write_text(status_file(), valid_status().dump());
  const fs::path other = home() / "elsewhere.json";
  json s = valid_status();
  s["connected"] = false;
  test_support::write_text(other, s.dump());
  {
    env::ScopedVar chosen("WELLMERE_STATUS_FILE", other.string());
    EXPECT_FALSE(private_network::status().connected);
  }
  {
    // Used as it is, the empty value too: no file of that name, and the default is not looked at.
    env::ScopedVar empty("WELLMERE_STATUS_FILE", "");
    EXPECT_FALSE(private_network::status().configured);
  }
  // Both overrides ended with their blocks, so the default file is read again. It was there all
  // along, which means the unconfigured result above came from the empty name and not from a
  // missing default file.
  EXPECT_TRUE(private_network::status().connected);
}

// Each test starts with a runtime folder that passes the check: a daemon, its plist and a manifest
// holding the daemon's digest. A test then spoils one part at a time and looks at the error.
class RuntimeCheck : public ::testing::Test {
 protected:
  RuntimeCheck() {
    test_support::write_text(runtime() / "wellmered", "daemon bytes");
    test_support::write_text(runtime() / "com.vantorhq.wellmered.plist", "plist bytes");
    write_manifest(manifest(crypto::sha256_hex("daemon bytes")).dump());
  }
  // Takes the digest as a parameter so that a test can record one that does not match the file.
  // The extra key shows that unknown fields are ignored, and the plist has no entry under sha256.
  static json manifest(const std::string& digest) {
    return {{"schema", 1},
            {"nebula_version", "1.10.3"},
            {"nebula_delivery", "embedded"},
            {"sha256", {{"wellmered", digest}}},
            {"extra", true}};
  }
  fs::path runtime() const { return dir.path() / "wellmere-runtime"; }
  void write_manifest(const std::string& text) { test_support::write_text(runtime() / "manifest.json", text); }
  // Returns "ok" for success, so that accepted manifests fit in the same table as refused ones.
  std::string error() {
    auto checked = private_network::verify_runtime(runtime());
    return checked ? "ok" : checked.error();
  }
  test_support::TempDir dir;
};

TEST_F(RuntimeCheck, AcceptsOnlyTheApprovedReleaseWithTheRecordedDigest) {
  const auto digests = private_network::verify_runtime(runtime());
  ASSERT_TRUE(digests) << digests.error();
  // The manifest does not list the plist, so its digest can only come from the file's own bytes.
  // The daemon's digest comes first in the struct.
  EXPECT_EQ(*digests,
            (private_network::RuntimeDigests{crypto::sha256_hex("daemon bytes"), crypto::sha256_hex("plist bytes")}));
  const std::string digest = crypto::sha256_hex("daemon bytes");
  std::string upper = digest;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold. The uppercase digest is refused below, so the comparison is case-sensitive and manifests
  // must use lowercase hex.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Replaces one top-level key as a whole, so a change to sha256 drops the correct wellmered entry
  // unless the new value brings its own.
  const auto changed = [&](const char* key, json value) {
    json m = manifest(digest);
    m[key] = std::move(value);
    return m.dump();
  };
  // As with the status, a number outside u8 (300) fails in parsing, while one that fits (2)
  // reaches the approval check and gets its message. The array form lists schema, nebula_version,
  // nebula_delivery and sha256 in that order.
  const struct {
    std::string manifest, error;
  } cases[] = {
      {changed("schema", 2), "The bundled Wellmere runtime is not an approved release."},
      {changed("nebula_version", "1.10"), "The bundled Wellmere runtime is not an approved release."},
      {changed("nebula_delivery", "download"), "The bundled Wellmere runtime is not an approved release."},
      {changed("sha256", {{"other", digest}}), "Wellmere manifest is missing wellmered"},
      {changed("sha256", {{"wellmered", crypto::sha256_hex("other bytes")}}),
       "Bundled Wellmere wellmered failed verification."},
      {changed("sha256", {{"wellmered", upper}}), "Bundled Wellmere wellmered failed verification."},
      {changed("schema", 300), "parse Wellmere manifest: invalid value: integer `300`, expected u8 for `schema`"},
      {changed("sha256", {{"wellmered", 5}}),
       "parse Wellmere manifest: invalid type: integer `5`, expected a string for `sha256`"},
      {json{{"schema", 1}, {"nebula_version", "1.10.3"}, {"sha256", json::object()}}.dump(),
       "parse Wellmere manifest: missing field `nebula_delivery`"},
      {json::array({1, "1.10.3", "embedded", {{"wellmered", digest}}}).dump(), "ok"},
      {"7", "parse Wellmere manifest: invalid type: integer `7`, expected struct RuntimeManifest"},
  };
  for (const auto& c : cases) {
    write_manifest(c.manifest);
    EXPECT_EQ(error(), c.error) << c.manifest;
  }
}

TEST_F(RuntimeCheck, RefusesLinkedOversizedOrMissingFiles) {
  const fs::path daemon = runtime() / "wellmered";
  // One byte over 128 MiB (a sparse file, nothing is written).
  fs::resize_file(daemon, 134'217'729);
  EXPECT_EQ(error(), "invalid Wellmere runtime file " + daemon.string());
  // The link's target holds the very bytes the manifest records, so the refusal below can only
  // come from the file being a link and not from its digest.
  test_support::write_text(dir.path() / "real", "daemon bytes");
  fs::remove(daemon);
  fs::create_symlink(dir.path() / "real", daemon);
  EXPECT_EQ(error(), "invalid Wellmere runtime file " + daemon.string());
  fs::remove(daemon);
  EXPECT_EQ(error(), "inspect " + daemon.string() + ": No such file or directory");
  // Puts the valid daemon back, so that the plist is the only thing wrong in the next step.
  test_support::write_text(daemon, "daemon bytes");
  const fs::path plist = runtime() / "com.vantorhq.wellmered.plist";
  fs::remove(plist);
  fs::create_symlink(dir.path() / "real", plist);
  EXPECT_EQ(error(), "invalid Wellmere runtime file " + plist.string());
  // The plist is still a link here, yet the manifest's error is the one expected: the manifest is
  // read before the runtime files are inspected.
  fs::remove(runtime() / "manifest.json");
  EXPECT_EQ(error(), "read Wellmere manifest: No such file or directory");
}

class SystemFiles : public test_support::TempHomeTest {};

TEST_F(SystemFiles, BothDaemonFilesMustBeRegularFiles) {
  const fs::path plist = root() / "Library/LaunchDaemons/com.vantorhq.wellmered.plist";
  const fs::path daemon = root() / "Library/PrivilegedHelperTools/com.vantorhq.wellmered";
  EXPECT_FALSE(private_network::wellmere_files_installed());
  test_support::write_text(plist, "plist");
  EXPECT_FALSE(private_network::wellmere_files_installed());
  // This also creates the parent folder, which the symlink below needs. The folder itself is
  // empty, so the plain remove can delete it.
  fs::create_directories(daemon);
  EXPECT_FALSE(private_network::wellmere_files_installed()) << "a folder is not the daemon";
  fs::remove(daemon);
  test_support::write_text(root() / "daemon", "x");
  // Unlike the bundled runtime, where a link is refused, an installed file may be a link as long
  // as it leads to a regular file.
  fs::create_symlink(root() / "daemon", daemon);
  EXPECT_TRUE(private_network::wellmere_files_installed()) << "links are followed";
}

// The runtime's manifest is only ever read: written here by the table it is read by.
TEST(WellmereManifestRecord, EveryMemberRoundTrips) {
  // The schema uses 255, the top of its u8 range, and the other members are non-empty, so a member
  // lost in writing or reading would show as a difference.
  test_support::expect_every_member_round_trips(
      private_network::RuntimeManifest{
          .schema = 255, .nebula_version = "1.10.3", .nebula_delivery = "embedded", .sha256 = {{"wellmered", "d"}}},
      [](const private_network::RuntimeManifest& m) { return private_network::to_json(m).dump(); },
      private_network::parse_runtime_manifest);
}

}  // namespace
