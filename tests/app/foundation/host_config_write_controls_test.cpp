/*
 * Tests the rules that write_controls() applies before host controls reach the settings file, and
 * what controls() reads back afterwards. Most tests start from agent_on(), which stores a known
 * file and returns it as controls; a case edits that copy, submits it and checks the message or
 * the stored result. An in-memory source stands in for company settings and a fake clock fixes the
 * present, so policy and time limits are exact. Consent generations run through everything: a
 * caller must hand back the stored number, and only the writer advances it, so each later write
 * has to start from the controls last returned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/foundation/host_config.h"
#include "app/foundation/managed.h"
#include "app/platform/fake/fake_managed_prefs.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mp = platform::managed_prefs;
using host_config::HostControls;
using test_support::read_text;
using test_support::write_text;

constexpr std::uint64_t k2Pow50 = 1ull << 50;
// The fake clock's present in seconds since 1970. The 15-minute consent limit is tested against
// it: 900 seconds later is accepted, 901 is not.
constexpr std::uint64_t kNow = 1'800'000'000;

// The helpers are public because the table lambdas receive a WriteControlsTest&, and a test class
// derived from it may not use protected members through a reference to the base.
class WriteControlsTest : public test_support::TempHomeTest {
 public:
  fs::path settings() const { return data_dir() / "host_daemon.json"; }
  void store(std::string_view json) { write_text(settings(), json); }
  host_config::Obj stored() const { return host_config::read_obj_at(settings()); }
  // Sets one company setting in the in-memory source. It stays in force until it is overwritten,
  // so tests that loop over cases have to reset it.
  void force(std::string key, mp::Value v) { prefs_->set(std::string(managed::kDomain), std::move(key), std::move(v)); }

  // The controls as stored, the starting point of every edit.
  HostControls agent_on() {
    // The three generations differ, 3, 4 and 5, so a mix-up between consents shows in the numbers.
    // The file is rewritten on each call, which gives every case the same start.
    store(R"({"host_agent_enabled": true, "host_agent_access": "desktop", "oversight_generation": 3,
              "secure_host_access_generation": 4, "apprentice_generation": 5})");
    return host_config::controls();
  }

 private:
  // Members are built in the order declared and destroyed in reverse. The source must therefore
  // stand before the scope that installs it, and the clock before its own scope.
  std::shared_ptr<mp::MemorySource> prefs_ = std::make_shared<mp::MemorySource>();
  mp::ScopedSource scoped_prefs_{prefs_};
  clocks::FakeClock clock_{true, std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}};
  clocks::ScopedClock scoped_clock_{clock_};
};

TEST_F(WriteControlsTest, EveryRefusalHasItsMessageAndWritesNothing) {
  // One more than the 64 that are allowed.
  std::vector<std::string> many(65, "app");
  const struct {
    const char* what;
    std::function<void(WriteControlsTest&, HostControls&)> change;
    std::string message;
  } cases[] = {
      {"unknown mode", [](auto&, auto& w) { w.apprenticeMode = "sometimes"; },
       "Apprentice mode must be off, lessons or always"},
      {"access spelled differently", [](auto&, auto& w) { w.hostAgentAccess = "Desktop"; },
       "Computer access must be coding or desktop"},
      {"empty access", [](auto&, auto& w) { w.hostAgentAccess = ""; }, "Computer access must be coding or desktop"},
      {"apprentice generation proposed", [](auto&, auto& w) { w.apprenticeGeneration += 1; },
       "Apprentice consent generation is locally authoritative"},
      {"65 excluded apps", [&](auto&, auto& w) { w.apprenticeExcludedApps = many; },
       "At most 64 excluded apps can be listed"},
      {"blank excluded app",
       [](auto&, auto& w) {
         // Entries are trimmed before the check, so spaces and a tab count as blank. The good
         // first entry shows that the whole list is examined.
         w.apprenticeExcludedApps = {"ok", " \t "};
       },
       "Excluded apps must not be blank"},
      {"201 characters", [](auto&, auto& w) { w.apprenticeExcludedApps = {" " + std::string(201, 'x') + " "}; },
       "Each excluded app identity must be 200 characters or fewer"},
      {"observation generation one behind", [](auto&, auto& w) { w.oversightGeneration -= 1; },
       "Observation consent generation is locally authoritative"},
      {"secure generation proposed",
       [](auto&, auto& w) {
         // Turning the consent on does change its generation, but the writer works that out. A
         // caller that sends the new number itself is refused.
         w.secureHostAccessEnabled = true;
         w.secureHostAccessGeneration += 1;
       },
       "Secure Host access generation is locally authoritative"},
      {"dedicated profile",
       [](auto&, auto& w) {
         // Three slots are also too many for a personal Host. The expected message shows that the
         // profile is judged first.
         w.hostProfile = "dedicated";
         w.slotCapacity = 3;
       },
       "The dedicated profile requires a Linux Incus Host"},
      {"other profile", [](auto&, auto& w) { w.hostProfile = "team"; }, "Host profile must be personal or dedicated"},
      {"three slots", [](auto&, auto& w) { w.slotCapacity = 3; },
       "Slot capacity must be between 0 and 2 for a personal Host"},
      {"memory limit", [](auto&, auto& w) { w.trainingMemoryLimitBytes = k2Pow50 + 1; },
       "local resource limit is too large"},
      {"free space kept", [](auto&, auto& w) { w.modelCacheMinFreeBytes = k2Pow50 + 1; },
       "local resource limit is too large"},
      {"window without leading zero", [](auto&, auto& w) { w.trainingWindow = "7:00-09:00"; },
       "training window must be empty or use 24-hour HH:MM-HH:MM"},
      {"semantic consent too long", [](auto&, auto& w) { w.remoteSemanticAccessUntil = kNow + 901; },
       "semantic accessibility consent may last at most 15 minutes"},
      {"pause too far", [](auto&, auto& w) { w.apprenticePausedUntil = k2Pow50 + 1; },
       "Apprentice time limits are too far in the future"},
      {"learning end too far", [](auto&, auto& w) { w.apprenticeUntil = k2Pow50 + 1; },
       "Apprentice time limits are too far in the future"},
      {"company turned the Agent off",
       [](auto& t, auto& w) {
         // The setting is forced after agent_on() has read the file, so the request still asks for
         // an Agent that the company no longer allows.
         t.force("AllowHostAgent", {false});
         w.hostAgentEnabled = true;
       },
       "Use this computer as an Agent can't be turned on. Your company turned this off."},
      {"company locked the hours",
       [](auto& t, auto& w) {
         // The lock names the setting "training window", while the message shown to the user calls
         // it "training hours".
         t.force("LockedSettings", {mp::Array{{mp::String{"training window"}}}});
         w.trainingWindow = "01:00-02:00";
       },
       "The training hours is set by your company."},
  };
  for (const auto& c : cases) {
    auto w = agent_on();
    // The change gets the fixture as well as the controls, because the company cases have to alter
    // the policy source too.
    c.change(*this, w);
    const std::string before = read_text(settings());
    const auto result = host_config::write_controls(w);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.message) << c.what;
    EXPECT_EQ(read_text(settings()), before) << c.what;
    // The policy source lives as long as the test. Without this reset, the next agent_on() would
    // read its controls under the previous case's restrictions.
    force("AllowHostAgent", {true});
    force("LockedSettings", {mp::Array{}});
  }
}

// Each case breaks at least two rules, and the message tells which was checked first. Chained
// together, the cases fix this order: access and mode, apprentice generation, excluded apps,
// observation generation, secure access generation, profile, slots, resource limits, training
// window, semantic consent, apprentice times, company settings. Moving a check changes the message
// a user sees.
TEST_F(WriteControlsTest, TheEarliestFailingCheckDecides) {
  const struct {
    const char* what;
    std::function<void(WriteControlsTest&, HostControls&)> change;  // two faults each
    std::string message;
  } cases[] = {
      {"access before the apprentice generation",
       [](auto&, auto& w) {
         w.hostAgentAccess = "gpu";
         w.apprenticeGeneration += 1;
       },
       "Computer access must be coding or desktop"},
      {"mode before the apprentice generation",
       [](auto&, auto& w) {
         w.apprenticeMode = "sometimes";
         w.apprenticeGeneration += 1;
       },
       "Apprentice mode must be off, lessons or always"},
      {"apprentice generation before excluded apps",
       [](auto&, auto& w) {
         w.apprenticeGeneration += 1;
         w.apprenticeExcludedApps = {""};
       },
       "Apprentice consent generation is locally authoritative"},
      {"count of excluded apps before their entries", [](auto&, auto& w) { w.apprenticeExcludedApps.assign(65, ""); },
       "At most 64 excluded apps can be listed"},
      {"the first bad entry decides: long",
       [](auto&, auto& w) {
         // Entries are judged in list order, each against both rules. Checking the whole list for
         // blanks first would give the other message here.
         w.apprenticeExcludedApps = {std::string(201, 'x'), " "};
       },
       "Each excluded app identity must be 200 characters or fewer"},
      {"the first bad entry decides: blank",
       [](auto&, auto& w) {
         w.apprenticeExcludedApps = {" ", std::string(201, 'x')};
       },
       "Excluded apps must not be blank"},
      {"excluded apps before the observation generation",
       [](auto&, auto& w) {
         w.apprenticeExcludedApps = {""};
         w.oversightGeneration += 1;
       },
       "Excluded apps must not be blank"},
      {"observation before secure access generation",
       [](auto&, auto& w) {
         w.oversightGeneration += 1;
         w.secureHostAccessGeneration += 1;
       },
       "Observation consent generation is locally authoritative"},
      {"secure access generation before the profile",
       [](auto&, auto& w) {
         w.secureHostAccessGeneration += 1;
         w.hostProfile = "dedicated";
       },
       "Secure Host access generation is locally authoritative"},
      {"profile before slots",
       [](auto&, auto& w) {
         w.hostProfile = "team";
         w.slotCapacity = 9;
       },
       "Host profile must be personal or dedicated"},
      {"slots before limits",
       [](auto&, auto& w) {
         w.slotCapacity = 3;
         w.trainingDiskLimitBytes = k2Pow50 + 1;
       },
       "Slot capacity must be between 0 and 2 for a personal Host"},
      {"limits before the window",
       [](auto&, auto& w) {
         w.modelCacheLimitBytes = k2Pow50 + 1;
         w.trainingWindow = "x";
       },
       "local resource limit is too large"},
      {"window before the semantic consent",
       [](auto&, auto& w) {
         w.trainingWindow = "08:00";
         w.remoteSemanticAccessUntil = kNow + 901;
       },
       "training window must be empty or use 24-hour HH:MM-HH:MM"},
      {"semantic consent checked before remote view off clears it",
       [](auto&, auto& w) {
         // With remote view off, the consent would be cleared to 0 and pass. The refusal shows
         // that the raw value is checked before that, and the third fault places the apprentice
         // times later still.
         w.remoteViewEnabled = false;
         w.remoteSemanticAccessUntil = kNow + 901;
         w.apprenticeUntil = k2Pow50 + 1;
       },
       "semantic accessibility consent may last at most 15 minutes"},
      {"apprentice times before the company",
       [](auto& t, auto& w) {
         // Both the forced policy and the far date would refuse this request; the date is reported
         // because the company settings are consulted last.
         t.force("AllowApprentice", {false});
         w.apprenticeMode = "always";
         w.apprenticePausedUntil = k2Pow50 + 1;
       },
       "Apprentice time limits are too far in the future"},
  };
  for (const auto& c : cases) {
    auto w = agent_on();
    c.change(*this, w);
    const auto result = host_config::write_controls(w);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.message) << c.what;
    // Only this policy is forced by the table above, so only this one needs resetting.
    force("AllowApprentice", {true});
  }
}

TEST_F(WriteControlsTest, StoresExactlyTheControlKeysAndKeepsEveryOtherKey) {
  store(R"({"host_id": "h", "api_key": "vhk1_a.b", "someone_elses": {"z": 1, "a": 2}})");
  auto w = host_config::controls();
  // Neither of these two fields belongs in the file. The activity is passed through to the result,
  // while the enrollment is dropped from it.
  w.observationActivity = {{"agent-1", 5}};
  w.enrollment = company_enrollment::CompanyEnrollment{.state = "approved"};
  const auto result = host_config::write_controls(w);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->enrollment);
  EXPECT_EQ(result->observationActivity, w.observationActivity);

  const auto obj = stored();
  // The 3 keys already there plus 25 control keys: 4 strings, 8 booleans, 12 unsigned numbers and
  // 1 list. A new control changes this count and needs a place in one of the checks below.
  EXPECT_EQ(obj.size(), 28u);
  EXPECT_EQ(obj["host_id"], "h");
  EXPECT_EQ(obj["api_key"], "vhk1_a.b");
  EXPECT_EQ(obj["someone_elses"]["z"], 1);
  for (const char* key : {"host_profile", "training_window", "host_agent_access", "apprentice_mode"}) {
    EXPECT_TRUE(obj[key].is_string()) << key;
  }
  for (const char* key :
       {"remote_view_enabled", "remote_control_enabled", "secure_host_access_enabled", "oversight_enabled",
        "local_training_enabled", "private_inference_enabled", "host_agent_enabled", "apprentice_keep_thumbnails"}) {
    EXPECT_TRUE(obj[key].is_boolean()) << key;
  }
  for (const char* key :
       {"slot_capacity", "remote_semantic_access_until", "secure_host_access_generation", "oversight_generation",
        "oversight_until", "training_memory_limit_bytes", "training_disk_limit_bytes", "model_cache_limit_bytes",
        "model_cache_min_free_bytes", "apprentice_until", "apprentice_generation", "apprentice_paused_until"}) {
    // The unsigned check also rules out a negative number or a fraction in the file.
    EXPECT_TRUE(obj[key].is_number_unsigned()) << key;
  }
  EXPECT_TRUE(obj["apprentice_excluded_apps"].is_array());
  auto expected = *result;
  // controls() reads from the file, where the activity was not stored, so it has to be cleared
  // before the two can be equal.
  expected.observationActivity.clear();
  EXPECT_EQ(host_config::controls(), expected);
}

TEST_F(WriteControlsTest, AcceptedValuesAreStoredAfterTheRules) {
  const struct {
    const char* what;
    std::function<void(HostControls&)> change;
    std::function<bool(const HostControls&)> holds;  // checked on what controls() reads back
  } cases[] = {
      {"coding access drops desktop consents",
       [](auto& w) {
         // Coding access wins over the desktop consents asked for in the same edit. They are
         // switched off silently, and the write still succeeds.
         w.hostAgentAccess = "coding";
         w.remoteViewEnabled = true;
         w.apprenticeMode = "always";
       },
       [](auto& r) { return r.hostAgentAccess == "coding" && !r.remoteViewEnabled && r.apprenticeMode == "off"; }},
      {"unknown mode with the Agent off",
       [](auto& w) {
         // The same mode is refused while the Agent is on. With it off, the mode becomes "off"
         // before its spelling is checked.
         w.hostAgentEnabled = false;
         w.apprenticeMode = "sometimes";
       },
       [](auto& r) { return r.apprenticeMode == "off"; }},
      {"view off clears control and semantic consent",
       [](auto& w) {
         // Control and semantic consent depend on the view. Asking for them while turning it off
         // is no error; they are reset.
         w.remoteViewEnabled = false;
         w.remoteControlEnabled = true;
         w.remoteSemanticAccessUntil = kNow + 100;
       },
       [](auto& r) { return !r.remoteControlEnabled && r.remoteSemanticAccessUntil == 0; }},
      {"semantic consent at the limit",
       [](auto& w) {
         // The view has to be on here, because otherwise the consent would be cleared to 0 and the
         // limit would not be tested.
         w.remoteViewEnabled = true;
         w.remoteSemanticAccessUntil = kNow + 900;
       },
       [](auto& r) { return r.remoteSemanticAccessUntil == kNow + 900; }},
      {"limits at 2^50",
       [](auto& w) {
         // The refusal table uses 2^50 + 1 for such fields, so together the two tables show that
         // the limit itself is allowed.
         w.trainingMemoryLimitBytes = w.trainingDiskLimitBytes = w.modelCacheLimitBytes = k2Pow50;
         w.modelCacheMinFreeBytes = k2Pow50;
         w.apprenticePausedUntil = w.apprenticeUntil = k2Pow50;
         w.apprenticeMode = "lessons";
       },
       [](auto& r) { return r.trainingMemoryLimitBytes == k2Pow50 && r.apprenticePausedUntil == k2Pow50; }},
      {"no slots", [](auto& w) { w.slotCapacity = 0; }, [](auto& r) { return r.slotCapacity == 0; }},
      {"excluded apps trimmed, duplicates kept",
       [](auto& w) {
         // "  a  " is trimmed to "a" and then equals the second entry, yet both are kept. The last
         // entry has exactly the 200 characters allowed.
         w.apprenticeExcludedApps = {"  a  ", "a", std::string(200, 'z')};
       },
       [](auto& r) {
         return r.apprenticeExcludedApps == std::vector<std::string>{"a", "a", std::string(200, 'z')};
       }},
      {"64 excluded apps", [](auto& w) { w.apprenticeExcludedApps.assign(64, "x"); },
       [](auto& r) { return r.apprenticeExcludedApps.size() == 64; }},
  };
  for (const auto& c : cases) {
    auto w = agent_on();
    c.change(w);
    const auto result = host_config::write_controls(w);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    // The check runs on what is read back and not on the result, and the next line ties the two
    // together, so the result cannot promise something the file does not hold.
    EXPECT_TRUE(c.holds(host_config::controls())) << c.what;
    EXPECT_EQ(host_config::controls(), *result) << c.what;
  }
}

// The form is strict: two digits on each side, hours to 23 and minutes to 59. A window may cross
// midnight, as 22:00-06:00 does, and may start and end at the same time. "08-00-09:00" has the
// right length but the wrong separator, and one trailing space is enough to fail.
TEST_F(WriteControlsTest, TrainingWindowForm) {
  const struct {
    const char* window;
    bool valid;
  } cases[] = {{"", true},
               {"22:00-06:00", true},
               {"00:00-23:59", true},
               {"08:00-08:00", true},
               {"7:00-09:00", false},
               {"24:00-01:00", false},
               {"08:60-09:00", false},
               {"08:00", false},
               {"08:00-09:00 ", false},
               {"08:00-09:00-10:00", false},
               {"08-00-09:00", false},
               {"ab:cd-ef:gh", false},
               {"08:0009:00", false},
               {"-", false}};
  for (const auto& c : cases) EXPECT_EQ(host_config::valid_training_window(c.window), c.valid) << c.window;
}

TEST_F(WriteControlsTest, GenerationsAdvanceOncePerChangedConsent) {
  auto w = agent_on();
  // Only the apprentice consent changes, so its generation goes from 5 to 6 while the other two
  // keep 3 and 4.
  w.apprenticeMode = "always";
  auto r = host_config::write_controls(w);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->apprenticeGeneration, 6u);
  EXPECT_EQ(r->oversightGeneration, 3u);
  EXPECT_EQ(r->secureHostAccessGeneration, 4u);
  EXPECT_EQ(stored()["apprentice_generation"], 6);

  auto again = host_config::write_controls(*r);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *r) << "writing what was returned advances nothing";

  // This copy still carries 5 while the file holds 6. It is refused even though it only withdraws
  // a consent.
  auto stale = *r;
  stale.apprenticeGeneration = 5;
  stale.apprenticeMode = "off";
  EXPECT_EQ(host_config::write_controls(stale).error(), "Apprentice consent generation is locally authoritative");

  auto secure = *r;
  // Two consents change in one write and each advances once: secure access from 4 to 5, and
  // observation from 3 to 4 although only its end time was set.
  secure.secureHostAccessEnabled = true;
  secure.oversightUntil = kNow + 60;
  r = host_config::write_controls(secure);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->secureHostAccessGeneration, 5u);
  EXPECT_EQ(r->oversightGeneration, 4u);
  EXPECT_EQ(r->apprenticeGeneration, 6u);

  auto agent_off = *r;
  // Only the Agent is switched off here, but the consents that depend on it fall with it, and all
  // three generations move by one.
  agent_off.hostAgentEnabled = false;
  r = host_config::write_controls(agent_off);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->secureHostAccessEnabled);
  EXPECT_EQ(r->secureHostAccessGeneration, 6u) << "the desktop rule turned a stored consent off";
  EXPECT_EQ(r->oversightGeneration, 5u);
  EXPECT_EQ(r->apprenticeGeneration, 7u);

  // Equal flags and equal numbers keep the generation at 2, and a changed flag gives 3. Numbers
  // that disagree, 2 against 3, give no result, which is how a proposed generation is turned down.
  EXPECT_EQ(host_config::next_secure_host_access_generation(true, 2, true, 2), 2u);
  EXPECT_EQ(host_config::next_secure_host_access_generation(false, 2, true, 2), 3u);
  EXPECT_FALSE(host_config::next_secure_host_access_generation(false, 2, false, 3));
}

TEST_F(WriteControlsTest, StoredConsentsCountBeforeTheDesktopRule) {
  // The Agent is off, yet observation is stored on: turning it off is a change of consent.
  store(R"({"host_agent_enabled": false, "oversight_enabled": true, "oversight_generation": 2,
            "apprentice_mode": "lessons", "apprentice_generation": 1})");
  // controls() already shows observation as off, because the desktop rule is applied on reading.
  // Comparing the request with that view would find no change. The generations still move, from 2
  // to 3 and from 1 to 2, because the comparison uses the stored values.
  auto w = host_config::controls();
  EXPECT_FALSE(w.oversightEnabled);
  const auto r = host_config::write_controls(w);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->oversightGeneration, 3u);
  EXPECT_EQ(r->apprenticeGeneration, 2u);
}

TEST_F(WriteControlsTest, CompanyOverlayShapesWhatIsReadAndStored) {
  store(R"({"host_agent_enabled": true, "remote_view_enabled": true, "oversight_enabled": true,
            "apprentice_mode": "always", "slot_capacity": 2})");
  // Switching the Agent off by policy also takes down the view, observation and apprentice mode,
  // though no policy names them. The list of what the company turned off contains only the Agent.
  force("AllowHostAgent", {false});
  force("SlotCapacity", {mp::Integer{1}});
  const auto read = host_config::controls();
  EXPECT_FALSE(read.hostAgentEnabled);
  EXPECT_FALSE(read.remoteViewEnabled);
  EXPECT_FALSE(read.oversightEnabled);
  EXPECT_EQ(read.apprenticeMode, "off");
  EXPECT_EQ(read.slotCapacity, 1);
  EXPECT_TRUE(read.managed);
  EXPECT_EQ(read.managedTurnedOff, std::vector<std::string>{"host_agent"});

  auto w = read;
  // Two slots are within the personal limit, so this refusal comes from the company's limit of 1
  // alone.
  w.slotCapacity = 2;
  EXPECT_EQ(host_config::write_controls(w).error(), "Your company allows at most 1 Agent on this computer.");
  w.slotCapacity = 1;
  w.localTrainingEnabled = true;
  const auto r = host_config::write_controls(w);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->managed);
  EXPECT_EQ(r->managedSlotCapacity, 1);
  // The file said true before. Writing stores the controls with the company's setting applied, so
  // the earlier choice is replaced and not just hidden.
  EXPECT_EQ(stored()["host_agent_enabled"], false);
  EXPECT_EQ(stored()["local_training_enabled"], true);
}

TEST_F(WriteControlsTest, FailedStoreIsTheWritersMessage) {
  // A plain file occupies the place of the data folder. The default controls pass the checks, so
  // the failure comes from the store step and its message is passed on unchanged.
  write_text(home() / ".quorl", "a file where the data folder should be");
  const auto r = host_config::write_controls(HostControls{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mkdir ~/.quorl: ")) << r.error();
}

TEST_F(WriteControlsTest, ConcurrentEnrollmentWritesDoNotUndoAConsent) {
  auto w = agent_on();
  std::thread enrolling([] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(host_config::write_enrollment("https://c", "h" + std::to_string(i), "k"));
  });
  for (int i = 0; i < 40; ++i) {
    // The consent flips in every round, so each write must advance the generation by exactly one.
    w.secureHostAccessEnabled = !w.secureHostAccessEnabled;
    auto r = host_config::write_controls(w);
    ASSERT_TRUE(r) << "round " << i << ": " << r.error();
    // The next round must start from the returned controls. With the old generation it would be
    // refused as out of date.
    w = *r;
  }
  enrolling.join();
  // Both writers change the same file. The last id, h39, shows that no controls write restored an
  // older one, and the generation is the starting 4 plus 40 flips, 44, so no enrollment write
  // undid a consent.
  EXPECT_EQ(stored()["host_id"], "h39");
  EXPECT_EQ(stored()["secure_host_access_generation"], 44);
}

}  // namespace
