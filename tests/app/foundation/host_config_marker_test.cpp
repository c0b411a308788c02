/*
 * Checks the record of how far network enrollment has got for a host. The record lives in a marker
 * file of its own, and the settings file answers when the marker is absent or unreadable. Tests
 * write one or both files and ask whether the host is ready, deferred or interrupted; others check
 * what marking, mending and storing a new enrollment leave on disk. The settings name the current
 * host and the marker has to follow, so a new host goes into the settings first.
 */
#include <gtest/gtest.h>

#include "app/foundation/host_config.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

class MarkerTest : public test_support::TempHomeTest {
 protected:
  fs::path marker() const { return data_dir() / "host_app_network.json"; }
  fs::path settings() const { return data_dir() / "host_daemon.json"; }
};

// The three ready fields are the answers of network_enrollment_ready for its last two arguments,
// fallback and proven, as (true, false), (false, false) and (false, true).
struct Answers {
  bool ready_fallback_true;
  bool ready_fallback_false;
  bool ready_proven;
  // Has a value only while enrollment is incomplete and the deferred flag is the boolean true. The
  // states "approval" and "unavailable" are passed on; a missing state or one such as "Approval"
  // becomes "provisioning".
  std::optional<std::string> deferred;
  bool interrupted;
};

// The fallback argument decides only when the record names no host. Once h1 is named, completion
// needs the boolean true, so the text "true" leaves the host interrupted, though proven still
// makes it ready. A record for another host gives false throughout, and "h1 " with its blank
// counts as another host.
TEST_F(MarkerTest, AnswersFollowTheRecordForThisHost) {
  const struct {
    const char* what;
    const char* marker;  // nullptr: no marker file
    Answers answers;     // for host "h1", with proven false except in ready_proven
  } cases[] = {
      {"no record anywhere", nullptr, {true, false, false, std::nullopt, false}},
      {"empty marker object", "{}", {true, false, false, std::nullopt, false}},
      {"marker not JSON", "{nope", {true, false, false, std::nullopt, false}},
      {"host id not a string", R"({"network_enrollment_host_id": 1})", {true, false, false, std::nullopt, false}},
      {"started",
       R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": false})",
       {false, false, true, std::nullopt, true}},
      {"complete as text",
       R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": "true",
          "network_enrollment_deferred": true, "network_enrollment_deferred_state": "approval"})",
       {false, false, true, "approval", true}},
      {"postponed for provisioning",
       R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": false,
          "network_enrollment_deferred": true, "network_enrollment_deferred_state": "unavailable"})",
       {false, false, true, "unavailable", true}},
      {"state in other case",
       R"({"network_enrollment_host_id": "h1", "network_enrollment_deferred": true,
          "network_enrollment_deferred_state": "Approval"})",
       {false, false, true, "provisioning", true}},
      {"state missing",
       R"({"network_enrollment_host_id": "h1", "network_enrollment_deferred": true})",
       {false, false, true, "provisioning", true}},
      {"deferred flag missing",
       R"({"network_enrollment_host_id": "h1",
          "network_enrollment_deferred_state": "approval"})",
       {false, false, true, std::nullopt, true}},
      {"deferred as text",
       R"({"network_enrollment_host_id": "h1", "network_enrollment_deferred": "true"})",
       {false, false, true, std::nullopt, true}},
      {"done",
       R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": true,
          "network_enrollment_deferred": true})",
       {true, true, true, std::nullopt, false}},
      {"other host",
       R"({"network_enrollment_host_id": "h2", "network_enrollment_complete": true})",
       {false, false, false, std::nullopt, false}},
      {"host id with a blank",
       R"({"network_enrollment_host_id": "h1 ", "network_enrollment_complete": true})",
       {false, false, false, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    // A case without a marker must not find the previous one. This test writes no settings file
    // either, so there is no second record to fall back on.
    fs::remove(marker());
    if (c.marker) write_text(marker(), c.marker);
    EXPECT_EQ(host_config::network_enrollment_ready("h1", true, false), c.answers.ready_fallback_true) << c.what;
    EXPECT_EQ(host_config::network_enrollment_ready("h1", false, false), c.answers.ready_fallback_false) << c.what;
    EXPECT_EQ(host_config::network_enrollment_ready("h1", false, true), c.answers.ready_proven) << c.what;
    EXPECT_EQ(host_config::network_enrollment_deferred("h1"), c.answers.deferred) << c.what;
    EXPECT_EQ(host_config::network_enrollment_interrupted("h1"), c.answers.interrupted) << c.what;
  }
}

TEST_F(MarkerTest, SettingsFileIsTheFallbackAndIsNeverWritten) {
  write_text(settings(),
             R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": true, "host_id": "h1"})");
  const std::string settings_before = read_text(settings());
  // There is no marker yet, so this answer comes from the settings file.
  EXPECT_TRUE(host_config::network_enrollment_ready("h1", false, false));

  ASSERT_TRUE(host_config::set_network_enrollment("h1", false));
  // Compared as exact text: sorted keys, two spaces of indentation and no line end after the
  // brace.
  EXPECT_EQ(read_text(marker()),
            "{\n"
            "  \"network_enrollment_complete\": false,\n"
            "  \"network_enrollment_host_id\": \"h1\"\n"
            "}");
  EXPECT_EQ(test_support::mode_of(marker()), 0600u);
  EXPECT_EQ(read_text(settings()), settings_before);
  // The settings still say complete, so this answer shows that the marker wins once it can be
  // read.
  EXPECT_TRUE(host_config::network_enrollment_interrupted("h1"));

  write_text(marker(), "{}");
  EXPECT_TRUE(host_config::read_network_marker().empty()) << "an empty marker object is not a reason to fall back";

  // "[]" and "null" are valid JSON but not objects, and the last text has the form of an object
  // but holds a byte that is not UTF-8.
  for (const std::string damaged : {"[]", "null", "{nope", "", "{\"network_enrollment_host_id\": \"\xFF\"}"}) {
    write_text(marker(), damaged);
    // Only the network keys are taken over from the settings; their host_id does not appear in the
    // record.
    EXPECT_EQ(host_config::read_network_marker(),
              nlohmann::json::parse(R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": true})"))
        << "a marker of " << damaged << " falls back to the settings file";
  }
}

TEST_F(MarkerTest, MarkingReplacesTheRecordAndDropsOtherKeys) {
  write_text(marker(), R"({"network_enrollment_host_id": "old", "extra": 1, "network_enrollment_deferred": true,
                           "network_enrollment_deferred_state": "approval"})");
  auto record = host_config::read_network_marker();
  EXPECT_FALSE(record.contains("extra"));
  host_config::mark_network_enrollment(record, "h1", false, "approval");
  EXPECT_EQ(record, nlohmann::json::parse(R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": false,
      "network_enrollment_deferred": true, "network_enrollment_deferred_state": "approval"})"));
  // Without a deferred state both deferred keys go, so nothing of the earlier postponement stays
  // in a finished record.
  host_config::mark_network_enrollment(record, "h1", true, std::nullopt);
  EXPECT_EQ(record,
            nlohmann::json::parse(R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": true})"));

  ASSERT_TRUE(host_config::set_network_enrollment("h1", true));
  // The checks above looked at the record in memory; this one looks at the file, which still held
  // the extra key until set_network_enrollment replaced it.
  EXPECT_FALSE(read_text(marker()).contains("extra"));
  EXPECT_TRUE(host_config::network_enrollment_ready("h1", false, false));
  // The record names h1, so neither the fallback nor the proof can make h2 ready.
  EXPECT_FALSE(host_config::network_enrollment_ready("h2", true, true));
}

// The marker is rewritten only when both files name a host and the names differ. It then names the
// settings' host with complete set to false, so a true earned by h1 is not carried over to h2.
// When either name is missing, the marker stays as it was.
TEST_F(MarkerTest, AMarkerNamingAnotherHostThanTheSettingsIsMended) {
  // One case keeps a pointer into this string through c_str(), so it has to outlive the table.
  const std::string started = R"({"network_enrollment_host_id": "h2", "network_enrollment_complete": false})";
  const struct {
    const char* what;
    const char* settings;
    const char* marker;  // nullptr: no marker file
    std::string after;   // the marker file afterwards ("" for none)
  } cases[] = {
      {"a registration stopped between its writes", R"({"host_id": "h2"})",
       R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": true})", started},
      {"the same host", R"({"host_id": "h2"})", started.c_str(), started},
      {"no host stored", R"({"host_id": ""})", R"({"network_enrollment_host_id": "h1"})",
       R"({"network_enrollment_host_id": "h1"})"},
      // Hosts enrolled before the marker existed are read through the settings' own keys.
      {"no marker file", R"({"host_id": "h2", "network_enrollment_host_id": "h1"})", nullptr, ""},
      {"a marker naming no host", R"({"host_id": "h2"})", "{}", "{}"},
  };
  for (const auto& c : cases) {
    fs::remove(marker());
    write_text(settings(), c.settings);
    if (c.marker) write_text(marker(), c.marker);
    const std::string settings_before = read_text(settings());
    ASSERT_TRUE(host_config::mend_network_marker()) << c.what;
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(marker())) << c.what;
    } else {
      // Both sides are parsed first, so spacing and key order do not matter.
      EXPECT_EQ(nlohmann::json::parse(read_text(marker())), nlohmann::json::parse(c.after)) << c.what;
    }
    EXPECT_EQ(read_text(settings()), settings_before) << c.what;
  }
}

TEST_F(MarkerTest, ANewEnrollmentStoresTheSettingsBeforeTheMarker) {
  write_text(marker(), R"({"network_enrollment_host_id": "h1", "network_enrollment_complete": true})");
  // The finished marker of h1 must give way to an unfinished one for h2. Stopping between the two
  // writes leaves the mismatch that mend_network_marker repairs.
  ASSERT_TRUE(host_config::store_new_enrollment("https://c", "h2", "vhk1_h2.key"));
  EXPECT_EQ(host_config::current_host_id(), "h2");
  EXPECT_TRUE(host_config::network_enrollment_interrupted("h2"));

  // A marker that cannot be written costs the command, never the key it was given.
  fs::remove(marker());
  // The marker path becomes a non-empty folder, so the settings can be stored but the marker write
  // after them fails.
  write_text(marker() / "inside", "");
  const auto stored = host_config::store_new_enrollment("https://c", "h3", "vhk1_h3.key");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("commit host config: ")) << stored.error();
  // The settings already name h3 although the call failed; with the marker written first they
  // would still say h2.
  EXPECT_EQ(host_config::current_host_id(), "h3");
}

TEST_F(MarkerTest, WriteFailureUsesTheSettingsWritersMessages) {
  // A marker path that is a non-empty folder cannot be replaced by a rename.
  write_text(marker() / "inside", "");
  const auto failed = host_config::set_network_enrollment("h1", true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("commit host config: ")) << failed.error();
  // The failed write leaves what stood at the marker path in place.
  EXPECT_TRUE(fs::is_directory(marker()));
}

}  // namespace
