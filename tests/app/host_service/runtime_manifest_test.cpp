/*
 * Checks the JSON record that ties a host app's version and commits to the digests of its helper
 * programs. The plain tests cover parsing, which is strict about the members it needs, and the
 * comparison of two records. The fixture tests cover the sync: it reads the manifest shipped in
 * the app bundle, puts in digests computed from the helpers in the data directory, and writes the
 * result there. They also pin down that a failed sync leaves the earlier file alone and that a
 * build without a resources folder writes nothing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/host_service/glassport.h"
#include "app/host_service/runtime_manifest.h"
#include "app/platform/bundle.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/round_trip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// SHA-256 of the three bytes the fixture writes as glassport-helper. Being a constant, it keeps
// the expected digest independent of the hashing under test.
constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HostRuntimeManifestReader, IsStrictAboutWhatItNeedsAndIgnoresTheRest) {
  // The schema is left out so that each case can put in its own.
  const std::string base =
      R"("host_app_version":"0.2.330","host_app_commit":"a1","daemon_source_commit":"d4","built_at":"now")";
  // The schema has to fit eight unsigned bits: 255 passes, while 256 and -1 are refused with the
  // value in the message. Digests may be missing, but one that is given must be a string, and an
  // unknown key such as "extra" does no harm.
  const struct {
    std::string text;
    std::optional<std::string> error;  // nullopt: accepted
  } cases[] = {
      {"{\"schema\":1," + base + "}", std::nullopt},
      {"{\"schema\":255," + base + ",\"sidecar_sha256\":{\"glassport-helper\":\"ab\"},\"extra\":[1]}", std::nullopt},
      {"{\"schema\":256," + base + "}", "invalid value: integer `256`, expected u8 for `schema`"},
      {"{\"schema\":-1," + base + "}", "invalid value: integer `-1`, expected u8 for `schema`"},
      {R"({"schema":1,"host_app_version":"v","daemon_source_commit":"d","built_at":"b"})",
       "missing field `host_app_commit`"},
      {"{\"schema\":1," + base + ",\"sidecar_sha256\":{\"x\":7}}",
       "invalid type: integer `7`, expected a string for `sidecar_sha256`"},
      {"[1]", "invalid type: sequence, expected struct HostRuntimeManifest"},
  };
  for (const auto& c : cases) {
    auto parsed = HostRuntimeManifest::parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), *c.error);
    }
  }
  // Both copies hold the same value and the text is still refused, so no rule about which one wins
  // is needed.
  EXPECT_FALSE(HostRuntimeManifest::parse("{\"schema\":1,\"schema\":1," + base + "}")) << "a key given twice";
  auto no_digests = HostRuntimeManifest::parse("{\"schema\":1," + base + "}");
  EXPECT_TRUE(no_digests->sidecar_sha256.empty());
}

TEST(HostRuntimeManifestMatch, ComparesVersionsAndDigestsOnly) {
  HostRuntimeManifest a{1, "0.2.330", "a1", "d4", "monday", {{"glassport-helper", "11"}, {"relay-publisher", "22"}}};
  HostRuntimeManifest b = a;
  b.schema = 2;
  b.built_at = "tuesday";
  EXPECT_TRUE(runtime_manifest_matches(a, b));
  b.sidecar_sha256["relay-publisher"] = "23";
  EXPECT_FALSE(runtime_manifest_matches(a, b));
  // Starts again from a full copy, since the changed digest above would cause a mismatch by
  // itself. A digest missing on one side counts as much as a different one.
  b = a;
  b.sidecar_sha256.erase("relay-publisher");
  EXPECT_FALSE(runtime_manifest_matches(a, b));
  // One member is altered per pass on a fresh copy, so a mismatch can come only from that member.
  for (auto field : {&HostRuntimeManifest::host_app_version, &HostRuntimeManifest::host_app_commit,
                     &HostRuntimeManifest::daemon_source_commit}) {
    b = a;
    b.*field += "x";
    EXPECT_FALSE(runtime_manifest_matches(a, b));
  }
}

// Lays out an app bundle next to the temporary home and makes it the current one for the life of
// the fixture. Members are initialized in the order they are declared, so app has to stay ahead of
// the paths and the layout built from it.
class RuntimeManifestTest : public test_support::TempHomeTest {
 protected:
  fs::path app = home().parent_path() / "Vantor Host.app";
  fs::path source = app / "Contents/Resources/daemon-src";
  fs::path shipped = source / "quorl_agent/_host_runtime_manifest.json";
  fs::path written = data_dir() / "host-app-runtime-manifest.json";
  platform::bundle::ScopedLayout layout{{app / "Contents/MacOS/quorl-host-app", app / "Contents/Resources"}};

  RuntimeManifestTest() {
    // This also puts a usable shipped manifest in place, which the failure test relies on for its
    // first sync.
    fakes::write_daemon_source(source);
    write_text(data_dir() / "glassport-helper", "abc");
    write_text(data_dir() / "relay-publisher", "");
  }
};

TEST_F(RuntimeManifestTest, WritesTheShippedManifestWithTheActiveHelperDigests) {
  // The shipped text has its keys out of order, an unknown key and digests that fit no helper
  // here. The result must have the fixed key order and only the computed digests: neither "other"
  // nor "ff" survives.
  write_text(shipped, R"({"sidecar_sha256":{"other":"00","glassport-helper":"ff"},"built_at":"2025-06-01T12:00:00Z",
    "daemon_source_commit":"d4e5f6a","host_app_commit":"a1b2c3d","host_app_version":"0.2.330","schema":1,"unknown":true})");
  auto manifest = sync_current_host_runtime_manifest();
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_TRUE(*manifest);
  EXPECT_EQ((*manifest)->sidecar_sha256,
            (std::map<std::string, std::string>{{"glassport-helper", std::string(kAbcSha256)},
                                                {"relay-publisher", std::string(kEmptySha256)}}));
  // The file is compared byte for byte, with its two-space indent and final newline. Doubled
  // braces are how fmt writes a single one.
  EXPECT_EQ(read_text(written), fmt::format(R"({{
  "schema": 1,
  "host_app_version": "0.2.330",
  "host_app_commit": "a1b2c3d",
  "daemon_source_commit": "d4e5f6a",
  "built_at": "2025-06-01T12:00:00Z",
  "sidecar_sha256": {{
    "glassport-helper": "{}",
    "relay-publisher": "{}"
  }}
}}
)",
                                            kAbcSha256, kEmptySha256));
  EXPECT_EQ(HostRuntimeManifest::parse(read_text(written)).value(), **manifest);
}

TEST_F(RuntimeManifestTest, EveryFailureLeavesTheCurrentManifestAsItWas) {
  // A good sync comes first so that there is a file for the failures to leave untouched.
  ASSERT_TRUE(sync_current_host_runtime_manifest());
  const std::string before = read_text(written);
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"helper missing", [&] { fs::remove(data_dir() / "relay-publisher"); },
       "open " + (data_dir() / "relay-publisher").string() + ": No such file or directory"},
      {"no shipped manifest", [&] { fs::remove(shipped); }, "read bundled Host provenance: No such file or directory"},
      {"not a manifest", [&] { write_text(shipped, "{\"schema\":1}"); },
       "parse bundled Host provenance: missing field `host_app_version`"},
      {"blank commit",
       [&] {
         write_text(
             shipped,
             R"({"schema":1,"host_app_version":"1","host_app_commit":"   ","daemon_source_commit":"d","built_at":""})");
       },
       "bundled Host provenance is incomplete"},
  };
  // Each pass repairs what the one before it broke and then breaks one thing. Without the repair,
  // the helper removed in the first case would go on failing in the later ones.
  for (const auto& c : cases) {
    fakes::write_daemon_source(source);
    write_text(data_dir() / "relay-publisher", "");
    c.arrange();
    auto failed = sync_current_host_runtime_manifest();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error(), c.error) << c.what;
    EXPECT_EQ(read_text(written), before) << c.what;
  }
  // Without a home directory both calls fail, each with its own wording.
  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(sync_current_host_runtime_manifest().error(), "no $HOME");
  EXPECT_EQ(glassport::active_sidecar_sha256().error(), "no $HOME for active sidecar provenance");
}

TEST_F(RuntimeManifestTest, ADevelopmentBuildWritesNothing) {
  // With no resources folder there is no shipped manifest to sync. The home is removed as well,
  // and the call still succeeds with an empty result, so the bundle is looked at before the home.
  platform::bundle::ScopedLayout no_resources({home() / "build/quorl-host-app", std::nullopt});
  env::ScopedHome no_home(std::nullopt);
  auto none = sync_current_host_runtime_manifest();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(written));
}

TEST(RefreshHostRuntimeManifest, NeedsAFolder) {
  // A bare file name has an empty parent path, so there is no folder to write into.
  EXPECT_EQ(refresh_host_runtime_manifest_at("manifest.json", HostRuntimeManifest{}).error(),
            "current Host provenance has no parent directory");
}

TEST(HostRuntimeManifestRecord, EveryMemberRoundTrips) {
  // Every member gets a value other than its default, so one lost in writing or reading shows up
  // as a difference.
  test_support::expect_every_member_round_trips(
      HostRuntimeManifest{.schema = 1,
                          .host_app_version = "1.2.3",
                          .host_app_commit = "c1",
                          .daemon_source_commit = "d1",
                          .built_at = "2026-01-01T00:00:00Z",
                          .sidecar_sha256 = {{"glassport-helper", std::string(64, 'a')}}},
      [](const HostRuntimeManifest& m) { return m.to_pretty(); }, HostRuntimeManifest::parse);
}

}  // namespace
