/*
 * Pins how host settings are read, defaulted, limited and printed. Stored settings with snake_case
 * keys go through controls_from, which falls back or caps a bad value, while the camelCase form
 * goes through from_json_text, which refuses a wrong type with an error. Both routes end in the
 * same HostControls struct, so tests compare whole structs or single fields. The camelCase tests
 * also run the other way, from struct to text and back. The tests share constants but no mutable
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/foundation/host_controls.h"
#include "common/json.h"
#include "tests/support/round_trip.h"
#include "tests/support/temp_dir.h"

namespace {

using host_config::HostControls;

// 2^50 is the ceiling the settings reader puts on stored times and byte limits. The cases feed it
// 1152921504606846976, which is 2^60, so a result equal to this constant shows that the cap was
// applied.
constexpr std::uint64_t kStoredCap = 1ull << 50;

// Malformed JSON makes parse throw, so a typing mistake in a case ends the test with an exception
// and cannot pass for a fallback to the defaults.
HostControls read_settings(const std::string& json) { return host_config::controls_from(nlohmann::json::parse(json)); }

// An Agent with desktop access, so that the desktop consents survive the reader.
const std::string kAgentOn = R"("host_agent_enabled": true, "host_agent_access": "desktop")";

// Comparing with a default-constructed struct shows that the reader and the member initialisers
// agree. The literals after it pin the values themselves, because a changed initialiser would move
// both sides of the first comparison together.
TEST(HostControlsFromSettings, EmptySettingsGiveTheDefaults) {
  const auto c = read_settings("{}");
  EXPECT_EQ(c, HostControls{});
  EXPECT_EQ(c.slotCapacity, 2);
  EXPECT_TRUE(c.privateInferenceEnabled);
  EXPECT_EQ(c.modelCacheMinFreeBytes, 10'737'418'240ull);
  // Access defaults to desktop although the Agent itself is off by default, so this field alone
  // does not say that desktop access is in force.
  EXPECT_EQ(c.hostAgentAccess, "desktop");
  EXPECT_EQ(c.apprenticeMode, "off");
  EXPECT_TRUE(c.uninstallAllowed);
  EXPECT_TRUE(c.observationActivity.empty());
}

// A wrong type or a negative number gives the default, while a number that is too large is capped.
// For slot_capacity both end at 2, so 7 and -1 look alike here; the case 1.0 also gives 2, which
// shows that a float is not taken as the integer 1. Zero is a valid capacity and stays 0.
TEST(HostControlsFromSettings, BadOrOutOfRangeValuesFallBackOrAreCapped) {
  const struct {
    std::string settings;
    // A predicate lets a case name just the fields it is about. The lambdas take auto&, which
    // deduces a const HostControls here, so a check cannot alter what it inspects.
    std::function<bool(const HostControls&)> holds;
    const char* what;
  } cases[] = {
      {R"({"slot_capacity": 7})", [](auto& c) { return c.slotCapacity == 2; }, "capacity capped at 2"},
      {R"({"slot_capacity": -1})", [](auto& c) { return c.slotCapacity == 2; }, "negative capacity"},
      {R"({"slot_capacity": 1.5})", [](auto& c) { return c.slotCapacity == 2; }, "fractional capacity"},
      {R"({"slot_capacity": 1.0})", [](auto& c) { return c.slotCapacity == 2; }, "capacity written as a float"},
      {R"({"slot_capacity": 0})", [](auto& c) { return c.slotCapacity == 0; }, "zero capacity"},
      {R"({"host_profile": "dedicated"})", [](auto& c) { return c.hostProfile == "personal"; }, "profile"},
      {"{" + kAgentOn + R"(, "oversight_until": 1152921504606846976})",
       [](auto& c) { return c.oversightUntil == kStoredCap; }, "time capped at 2^50"},
      {R"({"oversight_until": 1152921504606846976, "oversight_enabled": true})",
       [](auto& c) { return c.oversightUntil == 0 && !c.oversightEnabled; }, "Agent off resets observation"},
      {R"({"model_cache_min_free_bytes": "5"})", [](auto& c) { return c.modelCacheMinFreeBytes == 10'737'418'240ull; },
       "min free as text"},
      {R"({"model_cache_min_free_bytes": 5, "training_disk_limit_bytes": 18446744073709551615})",
       [](auto& c) { return c.modelCacheMinFreeBytes == 5 && c.trainingDiskLimitBytes == kStoredCap; }, "limits"},
      {R"({"private_inference_enabled": "no", "local_training_enabled": 1})",
       [](auto& c) { return c.privateInferenceEnabled && !c.localTrainingEnabled; }, "non-boolean switches"},
      {R"({"host_agent_enabled": true, "host_agent_access": "gpu", "remote_view_enabled": true,
           "apprentice_mode": "always"})",
       [](auto& c) { return c.hostAgentAccess == "coding" && !c.remoteViewEnabled && c.apprenticeMode == "off"; },
       "unknown access reads as coding and resets consents"},
      {R"({"host_agent_access": ""})", [](auto& c) { return c.hostAgentAccess == "coding"; }, "empty access"},
      {R"({"host_agent_access": 3})", [](auto& c) { return c.hostAgentAccess == "desktop"; }, "numeric access"},
      {R"({"remote_view_enabled": true, "remote_control_enabled": true, "oversight_enabled": true,
           "secure_host_access_enabled": true})",
       [](auto& c) { return c.hostAgentEnabled && c.remoteViewEnabled && c.secureHostAccessEnabled; },
       "older files: every consent on means the Agent was on"},
      {R"({"remote_view_enabled": true, "remote_control_enabled": true, "oversight_enabled": true,
           "secure_host_access_enabled": false})",
       [](auto& c) {
         // Without a host_agent_enabled key the Agent state is derived from the four older
         // consents. Three on and one off gives Agent off, and the desktop rule then clears the
         // three that were stored as on.
         return !c.hostAgentEnabled && !c.remoteViewEnabled && !c.remoteControlEnabled && !c.oversightEnabled;
       },
       "older files: secure access off means the Agent was off"},
      {R"({"remote_view_enabled": true, "remote_control_enabled": true, "oversight_enabled": true,
           "secure_host_access_enabled": true, "host_agent_enabled": "yes"})",
       [](auto& c) { return c.hostAgentEnabled; }, "non-boolean switch falls back to the older form"},
      {"{" + kAgentOn + R"(, "apprentice_mode": "Always"})", [](auto& c) { return c.apprenticeMode == "off"; },
       "mode spelling"},
      {"{" + kAgentOn + R"(, "apprentice_mode": "lessons"})", [](auto& c) { return c.apprenticeMode == "lessons"; },
       "lessons with the Agent on"},
      {R"({"apprentice_mode": "lessons"})", [](auto& c) { return c.apprenticeMode == "off"; },
       "lessons with the Agent off"},
      {R"({"apprentice_excluded_apps": [" a ", "", 5, "  "]})",
       [](auto& c) { return c.apprenticeExcludedApps == std::vector<std::string>{"a"}; }, "excluded apps cleaned"},
      {R"({"apprentice_excluded_apps": "a"})", [](auto& c) { return c.apprenticeExcludedApps.empty(); },
       "excluded apps not a list"},
      {R"({"training_window": ")" + std::string(100, 'w') + R"("})",
       [](auto& c) { return c.trainingWindow == std::string(64, 'w'); }, "window cut to 64 characters"},
      {R"({"training_window": "nonsense"})", [](auto& c) { return c.trainingWindow == "nonsense"; },
       "window not checked"},
      {R"({"secure_host_access_generation": 4, "apprentice_generation": 5, "oversight_generation": 6,
           "apprentice_keep_thumbnails": true, "apprentice_excluded_apps": ["x"], "secure_host_access_enabled": true})",
       [](auto& c) {
         // One older consent of four is on and there is no Agent switch, so the Agent reads as
         // off. That clears secure access, yet its generation stays 4: the rule resets consents,
         // not the counters or the apprentice options beside them.
         return c.secureHostAccessGeneration == 4 && c.apprenticeGeneration == 5 && c.oversightGeneration == 6 &&
                c.apprenticeKeepThumbnails && c.apprenticeExcludedApps.size() == 1 && !c.secureHostAccessEnabled;
       },
       "the desktop-access rule keeps generations and apprentice options"},
  };
  // EXPECT lets the loop go on after a failed case, so the label and the settings text are printed
  // to tell which rows broke.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(read_settings(c.settings))) << c.what << ": " << c.settings;
}

// The list offers 72 entries: two overlong ones and app0 to app69. The first 64 are kept in order,
// so app0 lands at index 2 and index 63 holds app61.
TEST(HostControlsFromSettings, ExcludedAppsKeepAtMost64EntriesOf200Characters) {
  nlohmann::json apps = nlohmann::json::array();
  apps.push_back(std::string(250, 'e'));
  // The two bytes C3 A9 are one character in UTF-8. The limit counts characters, so 199 x follow
  // it and the kept text is 201 bytes long; a cut by bytes would leave 198 and might split a
  // character elsewhere.
  apps.push_back("\xC3\xA9" + std::string(205, 'x'));
  for (int i = 0; i < 70; ++i) apps.push_back("app" + std::to_string(i));
  const auto read = host_config::read_apprentice_excluded_apps(apps);
  // ASSERT stops here on a wrong size, because the indexes used below would otherwise reach past
  // the end.
  ASSERT_EQ(read.size(), 64u);
  EXPECT_EQ(read[0], std::string(200, 'e'));
  EXPECT_EQ(read[1], "\xC3\xA9" + std::string(199, 'x'));
  EXPECT_EQ(read[63], "app61");
}

// These settings have no Agent switch, so controls_from would report the mode as off.
// stored_apprentice returns what was stored before that rule applies, though it still caps the
// time at 2^50 and turns wrong types into off and 0.
TEST(HostControlsFromSettings, StoredApprenticeIsReadBeforeTheDesktopRule) {
  const auto obj = nlohmann::json::parse(R"({"apprentice_mode": "always", "apprentice_until": 1152921504606846976})");
  EXPECT_EQ(host_config::stored_apprentice(obj), (std::pair<std::string, std::uint64_t>{"always", kStoredCap}));
  EXPECT_EQ(host_config::stored_apprentice(nlohmann::json::parse(R"({"apprentice_mode": 1, "apprentice_until": -1})")),
            (std::pair<std::string, std::uint64_t>{"off", 0}));
}

// The text is compared byte for byte, so key order is part of the contract, and empty optionals
// print as null instead of being left out. A new member has to be added to this text and to the
// count of 34 below.
TEST(HostControlsJson, CompactTextListsEveryKeyInDeclarationOrder) {
  EXPECT_EQ(HostControls{}.to_compact_text(),
            R"({"hostProfile":"personal","slotCapacity":2,"remoteViewEnabled":false,"remoteControlEnabled":false,)"
            R"("remoteSemanticAccessUntil":0,"secureHostAccessEnabled":false,"secureHostAccessGeneration":0,)"
            R"("oversightEnabled":false,"oversightGeneration":0,"oversightUntil":0,"observationActivity":[],)"
            R"("localTrainingEnabled":false,"privateInferenceEnabled":true,"trainingMemoryLimitBytes":0,)"
            R"("trainingDiskLimitBytes":0,"modelCacheLimitBytes":0,"modelCacheMinFreeBytes":10737418240,)"
            R"("trainingWindow":"","hostAgentEnabled":false,"hostAgentAccess":"desktop","apprenticeMode":"off",)"
            R"("apprenticeUntil":0,"apprenticeGeneration":0,"apprenticePausedUntil":0,"apprenticeExcludedApps":[],)"
            R"("apprenticeKeepThumbnails":false,"managed":false,"lockedKeys":[],"dedicatedAgentComputer":null,)"
            R"("managedProblems":[],"managedTurnedOff":[],"managedSlotCapacity":null,"uninstallAllowed":true,)"
            R"("enrollment":null})");
  // Dumping this value could not produce the text above: it starts with apprenticeExcludedApps,
  // whereas the compact text starts with hostProfile.
  const auto value = HostControls{}.to_json();
  EXPECT_EQ(value.size(), 34u);
  EXPECT_EQ(value.begin().key(), "apprenticeExcludedApps") << "the value form prints in ascending key order";
}

// Each member gets a value that differs from its default. A member forgotten by the writer or the
// reader would come back as the default and break the equality, so a new member needs a line here
// too.
TEST(HostControlsJson, EveryFieldSurvivesARoundTrip) {
  HostControls c;
  c.hostProfile = "x";
  // 255 is the largest value an 8-bit capacity holds. It also shows that this route does not apply
  // the cap of 2 that the settings reader uses.
  c.slotCapacity = 255;
  c.remoteViewEnabled = c.remoteControlEnabled = c.secureHostAccessEnabled = c.oversightEnabled = true;
  c.remoteSemanticAccessUntil = 1;
  c.secureHostAccessGeneration = 2;
  c.oversightGeneration = 3;
  c.oversightUntil = 4;
  // 18446744073709551615 is 2^64 - 1, which a detour through a double would round.
  c.observationActivity = {{"agent-1", 18446744073709551615ull}, {"agent-2", 0}};
  c.localTrainingEnabled = true;
  c.privateInferenceEnabled = false;
  c.trainingMemoryLimitBytes = 5;
  c.trainingDiskLimitBytes = 6;
  c.modelCacheLimitBytes = 7;
  c.modelCacheMinFreeBytes = 8;
  c.trainingWindow = "22:00-06:00";
  c.hostAgentEnabled = true;
  c.hostAgentAccess = "coding";
  c.apprenticeMode = "always";
  c.apprenticeUntil = 9;
  c.apprenticeGeneration = 10;
  c.apprenticePausedUntil = 11;
  // The repeated entry shows that the list is kept as it is, without merging duplicates.
  c.apprenticeExcludedApps = {"a", "a"};
  c.apprenticeKeepThumbnails = true;
  c.managed = true;
  c.lockedKeys = {"slotCapacity"};
  // An optional holding false is not the same as an empty one, which prints as null. The 0 in
  // managedSlotCapacity below guards the same distinction.
  c.dedicatedAgentComputer = false;
  c.managedProblems = {"p"};
  c.managedTurnedOff = {"oversight"};
  c.managedSlotCapacity = 0;
  c.uninstallAllowed = false;
  c.enrollment = company_enrollment::CompanyEnrollment{"approved", "d", "r", "h", "s", 12};
  EXPECT_EQ(HostControls::from_json(c.to_json()), c);
  EXPECT_EQ(HostControls::from_json_text(c.to_compact_text()), c);
  test_support::expect_every_member_round_trips(
      c, [](const HostControls& h) { return h.to_compact_text(); },
      [](const std::string& text) { return HostControls::from_json_text(text); });
  test_support::expect_every_member_round_trips(
      c.observationActivity[0],
      [](const host_config::ObservationActivity& a) {
        // The entry is printed by wrapping it in an otherwise default HostControls and taking
        // element 0 of the resulting array, so the real writer is what gets tested.
        return HostControls{.observationActivity = {a}}.to_json()["observationActivity"][0].dump();
      },
      [](const std::string& text) { return host_config::ObservationActivity::read(nlohmann::json::parse(text)); });
}

// Where the settings reader would adjust a value, this reader refuses it: 255 fits the capacity,
// 256 does not. Null is accepted for the optional members but not for strings or lists, and
// 18446744073709551616 is 2^64, one more than 64 bits hold. A repeated key is an error even when
// both values agree.
TEST(HostControlsJson, ReaderTakesDefaultsForMissingKeysAndRefusesWrongTypes) {
  const struct {
    const char* json;
    const char* error;  // nullptr: reads; "": any error
  } cases[] = {
      {R"({})", nullptr},
      {R"({"unknown": [1, 2], "alsoUnknown": null})", nullptr},
      {R"({"dedicatedAgentComputer": null, "managedSlotCapacity": null, "enrollment": null})", nullptr},
      {R"({"slotCapacity": 255})", nullptr},
      {R"({"slotCapacity": 256})", "invalid value: integer `256`, expected u8 for `slotCapacity`"},
      {R"({"slotCapacity": -1})", "invalid value: integer `-1`, expected u8 for `slotCapacity`"},
      {R"({"slotCapacity": 2.0})", "invalid type: floating point `2.0`, expected u8 for `slotCapacity`"},
      {R"({"managedSlotCapacity": 300})", ""},
      {R"({"hostProfile": null})", "invalid type: null, expected a string for `hostProfile`"},
      {R"({"remoteViewEnabled": 1})", ""},
      {R"({"oversightUntil": 18446744073709551616})", ""},
      {R"({"apprenticeExcludedApps": ["a", 1]})", ""},
      {R"({"lockedKeys": null})", ""},
      {R"({"observationActivity": [{"agent": "a"}]})", "missing field `lastObservedAt` for `observationActivity[0]`"},
      {R"({"observationActivity": [{"lastObservedAt": 1}]})", "missing field `agent` for `observationActivity[0]`"},
      {R"({"slotCapacity": 1, "slotCapacity": 1})", "duplicate field `slotCapacity`"},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    const auto read = HostControls::from_json_text(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      // The error text is read below, which needs a failed result, so a successful read has to end
      // the test here.
      ASSERT_FALSE(read) << c.json;
      if (*c.error != '\0') {
        EXPECT_EQ(read.error(), c.error) << c.json;
      }
    }
  }
  EXPECT_EQ(HostControls::from_json_text("{}"), HostControls{});
  // The known key stands after the unknown one, and 1 is not the default of 2, so this shows that
  // reading goes on past a key it does not know.
  const auto unknown = HostControls::from_json_text(R"({"unknown": 1, "slotCapacity": 1})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->slotCapacity, 1);
}

}  // namespace
