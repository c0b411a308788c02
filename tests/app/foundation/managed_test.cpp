/*
 * Exercises company-managed settings from forced preference values through to accepted or refused
 * changes. Each fixture test fills an in-memory preference source, loads it into a `Managed`
 * record, and may then apply that record to `HostControls` or check a proposed change against it.
 * Loading keeps valid forced values and reports bad ones as problems; applying copies the company
 * fields and switches features off; checking compares the current controls with the next ones. The
 * source has to be installed and filled before loading, because later steps work from the loaded
 * record. The remaining tests pin name matching, labels and the conversion of platform values to
 * JSON.
 */
#include "app/foundation/managed.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/platform/fake/fake_managed_prefs.h"

namespace {

namespace mp = platform::managed_prefs;
using host_config::HostControls;

mp::Value text(std::string s) { return {mp::String{std::move(s)}}; }
mp::Value integer(std::int64_t n) { return {mp::Integer{n}}; }
mp::Value list(std::vector<mp::Value> items) { return {mp::Array(std::move(items))}; }
mp::Value texts(std::vector<std::string> items) {
  mp::Array a;
  for (auto& s : items) a.push_back(text(std::move(s)));
  return {std::move(a)};
}

// The members are public because the table lambdas call them through a `ManagedTest&`. A test body
// is a member of a derived class and could not reach protected members through a base reference.
class ManagedTest : public ::testing::Test {
 public:
  void force(std::string key, mp::Value v) { prefs_->set(std::string(managed::kDomain), std::move(key), std::move(v)); }
  // The trailing `false` stores a value that is present but not forced, as if it had been set on
  // the computer and not by a device-management profile.
  void set_only(std::string key, mp::Value v) {
    prefs_->set(std::string(managed::kDomain), std::move(key), std::move(v), false);
  }
  // Must stay declared before `scoped_`: members are initialised in declaration order, and
  // `scoped_` is built from this pointer.
  std::shared_ptr<mp::MemorySource> prefs_ = std::make_shared<mp::MemorySource>();
  mp::ScopedSource scoped_{prefs_};
};

// An Agent with desktop access and every consent on.
HostControls all_on() {
  HostControls c;
  c.hostAgentEnabled = true;
  c.remoteViewEnabled = c.remoteControlEnabled = c.secureHostAccessEnabled = c.oversightEnabled = true;
  // The end times are non-zero and all different, so a test can see exactly which ones `apply` has
  // cleared to 0.
  c.remoteSemanticAccessUntil = 100;
  c.oversightUntil = 200;
  c.apprenticeMode = "always";
  c.apprenticeUntil = 300;
  c.apprenticePausedUntil = 400;
  c.secureHostAccessGeneration = c.oversightGeneration = c.apprenticeGeneration = 7;
  return c;
}

const std::string kShortList = "LockedSettings must be a short list of setting names, so it was ignored.";
// One message covers both a wrong type and a wrong range: 65, -1, the text "2" and even the float
// 2.0 give it, while 0 and 64 are accepted.
const std::string kSlotProblem = "SlotCapacity must be a whole number from 0 to 64, so it was ignored.";

TEST_F(ManagedTest, NothingForcedLeavesTheControlsAlone) {
  const auto m = managed::load();
  EXPECT_EQ(m, managed::Managed{});
  auto c = all_on();
  managed::apply(m, c);
  EXPECT_EQ(c, all_on());
  // With nothing forced, going from default controls to everything switched on is accepted.
  EXPECT_TRUE(managed::check_write(m, HostControls{}, all_on()));
}

TEST_F(ManagedTest, LoadHonoursOnlyValidForcedValues) {
  std::vector<std::string> many;
  // All 33 entries are the same valid name. Duplicates would collapse to a single setting, so the
  // refusal has to come from counting the raw entries before they are merged.
  for (int i = 0; i < 33; ++i) many.push_back("slotCapacity");
  const struct {
    const char* what;
    std::function<void(ManagedTest&)> setup;
    // True once at least one forced key has a valid value. A `LockedSettings` list of acceptable
    // shape counts even when it is empty or when none of its names can be locked.
    bool present;
    std::vector<std::string> problems;
    // Null when `present` and `problems` already say everything the row needs to check.
    std::function<bool(const managed::Managed&)> holds;
  } cases[] = {
      {"set but not forced",
       [](auto& t) { t.set_only("AllowHostAgent", {false}); },
       false,
       {"AllowHostAgent is set on this Mac but not by a device-management profile, so it was ignored."},
       nullptr},
      {"boolean as text",
       [](auto& t) { t.force("AllowHostAgent", text("false")); },
       false,
       {"AllowHostAgent must be true or false, so it was ignored."},
       nullptr},
      {"boolean as a dictionary",
       [](auto& t) { t.force("AllowUninstall", {mp::Dictionary{}}); },
       false,
       {"AllowUninstall must be true or false, so it was ignored."},
       nullptr},
      {"boolean as a date",
       [](auto& t) { t.force("DedicatedAgentComputer", {mp::Date{1}}); },
       false,
       {"DedicatedAgentComputer must be true or false, so it was ignored."},
       nullptr},
      {"boolean as data",
       [](auto& t) { t.force("AllowOversight", {mp::Data{"x"}}); },
       false,
       {"AllowOversight must be true or false, so it was ignored."},
       nullptr},
      {"allowed",
       [](auto& t) { t.force("AllowHostAgent", {true}); },
       true,
       {},
       [](auto& m) { return m.turned_off.empty() && m.allow_uninstall; }},
      {"turned off",
       [](auto& t) {
         t.force("AllowRemoteView", {false});
         t.force("AllowApprentice", {false});
       },
       true,
       {},
       [](auto& m) {
         // Features are recorded under their own snake_case names, not under the preference key:
         // forcing AllowApprentice to false yields "apprentice".
         return m.turned_off == std::set<std::string>{"apprentice", "remote_view"};
       }},
      {"uninstall and dedicated",
       [](auto& t) {
         t.force("AllowUninstall", {false});
         t.force("DedicatedAgentComputer", {true});
       },
       true,
       {},
       [](auto& m) { return !m.allow_uninstall && m.dedicated_agent_computer == true; }},
      {"slot 65", [](auto& t) { t.force("SlotCapacity", integer(65)); }, false, {kSlotProblem}, nullptr},
      {"slot -1", [](auto& t) { t.force("SlotCapacity", integer(-1)); }, false, {kSlotProblem}, nullptr},
      {"slot 2.0", [](auto& t) { t.force("SlotCapacity", {mp::Float{2.0}}); }, false, {kSlotProblem}, nullptr},
      {"slot as text", [](auto& t) { t.force("SlotCapacity", text("2")); }, false, {kSlotProblem}, nullptr},
      {"slot too big for 64 bits",
       [](auto& t) { t.force("SlotCapacity", {mp::BigInteger{1ull << 63}}); },
       false,
       {kSlotProblem},
       nullptr},
      {"slot 64",
       [](auto& t) { t.force("SlotCapacity", integer(64)); },
       true,
       {},
       [](auto& m) { return m.slot_capacity == 64; }},
      {"slot 0",
       [](auto& t) { t.force("SlotCapacity", integer(0)); },
       true,
       {},
       [](auto& m) { return m.slot_capacity == 0; }},
      {"same setting twice",
       [](auto& t) {
         // Both spellings normalise to "slotcapacity", so the result holds one entry, written in
         // the canonical form "slotCapacity".
         t.force("LockedSettings", texts({"Slot Capacity", "slot_capacity"}));
       },
       true,
       {},
       [](auto& m) { return m.locked == std::vector<std::string>{"slotCapacity"}; }},
      {"protected",
       [](auto& t) { t.force("LockedSettings", texts({"AllowHostAgent"})); },
       true,
       {"LockedSettings cannot lock 'AllowHostAgent': people can always turn that off on their own computer. Use "
        "the matching Allow setting to turn it off instead."},
       nullptr},
      {"not lockable",
       [](auto& t) { t.force("LockedSettings", texts({"colour"})); },
       true,
       {"LockedSettings names 'colour', which is not a setting your company can lock."},
       [](auto& m) { return m.locked.empty(); }},
      {"text cut at NUL",
       [](auto& t) { t.force("LockedSettings", texts({std::string("ab\0cd", 5)})); },
       true,
       {"LockedSettings names 'ab', which is not a setting your company can lock."},
       nullptr},
      {"33 entries", [&](auto& t) { t.force("LockedSettings", texts(many)); }, false, {kShortList}, nullptr},
      {"a number among them",
       [](auto& t) {
         // One entry that isn't text discards the whole list, including the valid
         // "trainingWindow". An unknown name is milder: it is reported and skipped, and the rest
         // of the list still counts.
         t.force("LockedSettings", list({text("trainingWindow"), integer(1)}));
       },
       false,
       {kShortList},
       nullptr},
      {"a nested list",
       [](auto& t) { t.force("LockedSettings", list({list({text("trainingWindow")})})); },
       false,
       {kShortList},
       nullptr},
      {"a text", [](auto& t) { t.force("LockedSettings", text("trainingWindow")); }, false, {kShortList}, nullptr},
      {"entry of 65 characters",
       [](auto& t) { t.force("LockedSettings", texts({std::string(65, 'a')})); },
       false,
       {kShortList},
       nullptr},
      {"more than 64 elements",
       [](auto& t) {
         // An array of 65 elements doesn't survive conversion; it becomes the unsupported marker,
         // an empty object. The loader then sees something that isn't a list and reports the
         // short-list problem.
         mp::Array a(65, integer(1));
         t.force("LockedSettings", {a});
       },
       false,
       {kShortList},
       nullptr},
      {"empty list",
       [](auto& t) { t.force("LockedSettings", list({})); },
       true,
       {},
       [](auto& m) { return m.locked.empty(); }},
      {"all lockable",
       [](auto& t) {
         // Case, spaces, hyphens and underscores make no difference to matching. The result uses
         // canonical spellings and keeps the order in which the names were listed.
         t.force("LockedSettings", texts({"TRAINING-WINDOW", "modelCacheMinFreeBytes", "model cache limit bytes",
                                          "trainingdisklimitbytes", "Training_Memory_Limit_Bytes"}));
       },
       true,
       {},
       [](auto& m) {
         return m.locked == std::vector<std::string>{"trainingWindow", "modelCacheMinFreeBytes", "modelCacheLimitBytes",
                                                     "trainingDiskLimitBytes", "trainingMemoryLimitBytes"};
       }},
      {"too long a text",
       [](auto& t) { t.force("AllowHostAgent", text(std::string(21846, 'a'))); },
       false,
       {"AllowHostAgent must be true or false, so it was ignored."},
       nullptr},
      {"only the enrollment token",
       [](auto& t) { t.force("EnrollmentToken", text("token")); },
       false,
       {},
       [](auto&) { return managed::cf::is_forced("EnrollmentToken"); }},
      {"invalid values drop valid ones' effect only when nothing is valid",
       [](auto& t) {
         // 99 lies outside 0 to 64, so it leaves a problem and no capacity. The valid
         // AllowUninstall beside it still takes effect, and the record still counts as present.
         t.force("SlotCapacity", integer(99));
         t.force("AllowUninstall", {false});
       },
       true,
       {kSlotProblem},
       [](auto& m) { return !m.allow_uninstall && !m.slot_capacity; }},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty source so that no key leaks in from an earlier row. `prefs_`
    // is replaced first because `force` and `set_only` write through it, and the same object must
    // be the one installed for `load` to read.
    prefs_ = std::make_shared<mp::MemorySource>();
    mp::ScopedSource scoped(prefs_);
    c.setup(*this);
    const auto m = managed::load();
    EXPECT_EQ(m.present, c.present) << c.what;
    EXPECT_EQ(m.problems, c.problems) << c.what;
    if (c.holds) {
      EXPECT_TRUE(c.holds(m)) << c.what;
    }
    // Comparing whole records catches a rejected value that leaked into some field the row doesn't
    // check by itself.
    if (!m.present) {
      auto expected = managed::Managed{};
      expected.problems = m.problems;
      EXPECT_EQ(m, expected) << c.what << ": without a valid key only the problems remain";
    }
  }
}

TEST_F(ManagedTest, ProblemsAreCappedAtTwenty) {
  std::vector<std::string> bad;
  // 25 names are few enough for the list to be accepted, yet each one yields its own problem, so
  // the cap of 20 is what limits the result.
  for (int i = 0; i < 25; ++i) bad.push_back("bad" + std::to_string(i));
  force("LockedSettings", texts(bad));
  EXPECT_EQ(managed::load().problems.size(), 20u);

  // Problems about values that are set but not forced come ahead of those about lock names. These
  // two take the first places, "bad0" moves to index 2, and the cap then leaves room for only 18
  // of the 25 bad names.
  set_only("AllowApprentice", {true});
  set_only("AllowOversight", {true});
  const auto m = managed::load();
  ASSERT_EQ(m.problems.size(), 20u);
  EXPECT_EQ(m.problems[0],
            "AllowApprentice is set on this Mac but not by a device-management profile, so it was ignored.");
  EXPECT_EQ(m.problems[2], "LockedSettings names 'bad0', which is not a setting your company can lock.");
}

TEST_F(ManagedTest, ApplyFillsCompanyFieldsAndSwitchesOffWhatIsTurnedOff) {
  force("AllowRemoteView", {false});
  force("AllowOversight", {false});
  force("AllowApprentice", {false});
  force("SlotCapacity", integer(1));
  force("LockedSettings", texts({"trainingWindow", "colour"}));
  force("DedicatedAgentComputer", {false});
  force("AllowUninstall", {false});
  const auto m = managed::load();
  auto c = all_on();
  managed::apply(m, c);
  EXPECT_TRUE(c.managed);
  EXPECT_EQ(c.lockedKeys, std::vector<std::string>{"trainingWindow"});
  EXPECT_EQ(c.dedicatedAgentComputer, false);
  // The one problem is "colour", which can't be locked; "trainingWindow" from the same list is
  // still applied.
  EXPECT_EQ(c.managedProblems.size(), 1u);
  EXPECT_EQ(c.managedTurnedOff, (std::vector<std::string>{"apprentice", "oversight", "remote_view"}));
  EXPECT_EQ(c.managedSlotCapacity, 1);
  EXPECT_FALSE(c.uninstallAllowed);
  EXPECT_EQ(c.slotCapacity, 1);
  EXPECT_FALSE(c.remoteViewEnabled);
  // No key for remote control was forced. Turning off remote viewing also takes away control and
  // the semantic access time, since both fall under the same feature.
  EXPECT_FALSE(c.remoteControlEnabled);
  EXPECT_EQ(c.remoteSemanticAccessUntil, 0u);
  EXPECT_FALSE(c.oversightEnabled);
  EXPECT_EQ(c.oversightUntil, 0u);
  EXPECT_EQ(c.apprenticeMode, "off");
  EXPECT_EQ(c.apprenticeUntil, 0u);
  EXPECT_EQ(c.apprenticePausedUntil, 0u);
  EXPECT_TRUE(c.secureHostAccessEnabled) << "not turned off";
  EXPECT_TRUE(c.hostAgentEnabled);
  // The generation counters keep their value of 7: `apply` switches features off without advancing
  // them.
  EXPECT_EQ(c.apprenticeGeneration, 7u);
  EXPECT_EQ(c.oversightGeneration, 7u);

  // A cap above the stored value changes nothing; a record without a valid key copies only problems.
  auto zero = HostControls{};
  zero.slotCapacity = 0;
  managed::apply(m, zero);
  EXPECT_EQ(zero.slotCapacity, 0);
  managed::Managed absent;
  absent.problems = {"p"};
  auto d = all_on();
  // A leftover company field. The expected record doesn't contain it, so `apply` has to reset such
  // fields even when the managed record has no valid key.
  d.lockedKeys = {"x"};
  managed::apply(absent, d);
  auto expected = all_on();
  expected.managedProblems = {"p"};
  EXPECT_EQ(d, expected);
}

TEST_F(ManagedTest, CheckWriteRefusesWhatTheCompanyForbids) {
  const struct {
    const char* what;
    // Written to the source in this order. The row that forces AllowApprentice before
    // AllowHostAgent shows that the order has no say in which refusal is reported.
    std::vector<std::pair<std::string, mp::Value>> forced;
    std::function<void(HostControls&)> change;  // applied to next (starting from current)
    const char* refusal;                        // nullptr: accepted
  } cases[] = {
      {"control while view is off",
       {{"AllowRemoteView", {false}}},
       [](auto& n) { n.remoteControlEnabled = true; },
       "Controlling this computer can't be turned on. Your company turned this off."},
      {"view while view is off",
       {{"AllowRemoteView", {false}}},
       [](auto& n) { n.remoteViewEnabled = true; },
       "Viewing this computer's screen can't be turned on. Your company turned this off."},
      {"observation end time",
       {{"AllowOversight", {false}}},
       [](auto& n) { n.oversightUntil = 5; },
       "Unattended observation can't be turned on. Your company turned this off."},
      {"Agent",
       {{"AllowHostAgent", {false}}},
       [](auto& n) { n.hostAgentEnabled = true; },
       "Use this computer as an Agent can't be turned on. Your company turned this off."},
      {"secure access",
       {{"AllowSecureHostAccess", {false}}},
       [](auto& n) { n.secureHostAccessEnabled = true; },
       "Secure Host access can't be turned on. Your company turned this off."},
      {"learning",
       {{"AllowApprentice", {false}}},
       [](auto& n) { n.apprenticeMode = "lessons"; },
       "Learning by watching can't be turned on. Your company turned this off."},
      {"first feature in table order wins",
       {{"AllowApprentice", {false}}, {"AllowHostAgent", {false}}},
       [](auto& n) {
         // Both changes are forbidden, but only one refusal comes back. The Agent feature is
         // reported although learning is changed first here and forced first above.
         n.apprenticeMode = "always";
         n.hostAgentEnabled = true;
       },
       "Use this computer as an Agent can't be turned on. Your company turned this off."},
      {"allowed feature", {{"AllowApprentice", {true}}}, [](auto& n) { n.apprenticeMode = "always"; }, nullptr},
      {"locked hours changed",
       {{"LockedSettings", texts({"trainingWindow"})}},
       [](auto& n) { n.trainingWindow = "22:00-06:00"; },
       "The training hours is set by your company."},
      {"locked limit changed",
       {{"LockedSettings", texts({"colour", "modelCacheLimitBytes"})}},
       [](auto& n) { n.modelCacheLimitBytes = 1; },
       "The model cache limit is set by your company."},
      {"locked setting unchanged",
       {{"LockedSettings", texts({"trainingWindow"})}},
       [](auto& n) { n.modelCacheLimitBytes = 1; },
       nullptr},
      {"cap of zero",
       {{"SlotCapacity", integer(0)}},
       [](auto& n) { n.slotCapacity = 1; },
       "Your company allows at most 0 Agents on this computer."},
      {"cap of one",
       {{"SlotCapacity", integer(1)}},
       [](auto& n) { n.slotCapacity = 2; },
       "Your company allows at most 1 Agent on this computer."},
      {"cap of two",
       {{"SlotCapacity", integer(2)}},
       [](auto& n) { n.slotCapacity = 3; },
       "Your company allows at most 2 Agents on this computer."},
      {"at the cap", {{"SlotCapacity", integer(1)}}, [](auto& n) { n.slotCapacity = 1; }, nullptr},
      {"no valid key", {{"AllowHostAgent", text("no")}}, [](auto& n) { n.hostAgentEnabled = true; }, nullptr},
  };
  for (const auto& c : cases) {
    prefs_ = std::make_shared<mp::MemorySource>();
    mp::ScopedSource scoped(prefs_);
    for (const auto& [k, v] : c.forced) force(k, v);
    const auto m = managed::load();
    HostControls current;
    // Starting from 0 makes each slot row an increase. With a cap of 1, going from 0 to 1 is
    // accepted and going from 0 to 2 is refused.
    current.slotCapacity = 0;
    managed::apply(m, current);
    // `next` is copied after `apply`, so it differs from `current` only by the row's own change.
    // Copied earlier, it would also differ in the company fields and in features already switched
    // off.
    auto next = current;
    c.change(next);
    const auto result = managed::check_write(m, current, next);
    if (c.refusal == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // called on a successful result.
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.refusal) << c.what;
    }
  }
}

TEST(ManagedNames, NormalisationAndLabels) {
  // Normalising lower-cases first and then keeps only ASCII letters and digits. The dotted capital
  // I (U+0130) therefore turns into "i" and the Kelvin sign (U+212A) into "k", while an accented
  // "e" has no ASCII lower case and is dropped. Split literals stop a following "b" from being
  // read as part of the hex escape.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"Slot Capacity", "slotcapacity"},
               {"slot_capacity", "slotcapacity"},
               {"SLOT-CAPACITY", "slotcapacity"},
               {"AllowHostAgent", "allowhostagent"},
               {"\xC4\xB0tem 9", "item9"},
               {"\xE2\x84\xAA"
                "b",
                "kb"},
               {"caf\xC3\xA9", "caf"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(managed::norm(c.in), c.out) << c.in;
  EXPECT_EQ(managed::label(managed::feature_labels(), "oversight"), "Unattended observation");
  EXPECT_EQ(managed::label(managed::lockable_labels(), "slotCapacity"), "The number of Agents on this computer");
  // A key missing from the table comes back unchanged as its own label.
  EXPECT_EQ(managed::label(managed::lockable_labels(), "unknown"), "unknown");
}

TEST(ManagedConvert, PlatformValuesBecomeJsonOrUnsupported) {
  // An empty object stands for any value that can't be represented. No supported value converts to
  // an object, since dictionaries are unsupported too, so the marker can't be mistaken for real
  // data.
  const auto unsupported = nlohmann::json::object();
  mp::Array long_array(65, integer(1));
  const struct {
    const char* what;
    mp::Value value;
    // Arrays convert only at depth 0. An array inside an array is reached at depth 1 and becomes
    // the marker, so the outer array survives as a list holding one empty object.
    std::uint8_t depth;
    nlohmann::json json;
  } cases[] = {
      {"boolean", {true}, 0, true},
      {"negative", integer(-3), 0, -3},
      {"float", {mp::Float{1.0}}, 0, unsupported},
      {"beyond 64 bits", {mp::BigInteger{1ull << 63}}, 0, unsupported},
      {"text", text("caf\xC3\xA9"), 0, "caf\xC3\xA9"},
      {"invalid bytes",
       text("a\xFF"
            "b"),
       0,
       "a\xEF\xBF\xBD"
       "b"},
      {"just below the size limit", text(std::string(21845, 'a')), 0, std::string(21845, 'a')},
      {"at the size limit", text(std::string(21846, 'a')), 0, unsupported},
      {"array", list({integer(1), text("x")}), 0, nlohmann::json::array({1, "x"})},
      {"array of 64", {mp::Array(64, integer(1))}, 0, nlohmann::json(std::vector<int>(64, 1))},
      {"array of 65", {long_array}, 0, unsupported},
      {"array inside an array", list({list({})}), 0, nlohmann::json::array({unsupported})},
      {"array at depth 1", list({}), 1, unsupported},
      {"dictionary", {mp::Dictionary{}}, 0, unsupported},
      {"date", {mp::Date{0}}, 0, unsupported},
      {"data", {mp::Data{"x"}}, 0, unsupported},
  };
  // Limits are checked on both sides: 21845 characters of text pass and 21846 don't, 64 elements
  // pass and 65 don't. 1ull << 63 is 9223372036854775808, one more than a signed 64-bit integer
  // can hold. An invalid UTF-8 byte is replaced with U+FFFD and the rest of the text is kept.
  for (const auto& c : cases) EXPECT_EQ(managed::cf::convert(c.value, c.depth), c.json) << c.what;
}

TEST_F(ManagedTest, ReadForcedReportsValueAndForcedness) {
  force("AllowHostAgent", {false});
  set_only("AllowOversight", {true});
  EXPECT_EQ(managed::cf::read_forced("AllowHostAgent"), (std::pair<nlohmann::json, bool>{false, true}));
  // A value that isn't forced is still returned, with the flag false. That lets the loader tell
  // "set but not forced" from "not set", which gives an empty result.
  EXPECT_EQ(managed::cf::read_forced("AllowOversight"), (std::pair<nlohmann::json, bool>{true, false}));
  EXPECT_FALSE(managed::cf::read_forced("AllowApprentice"));
  // The key has 14 characters, so a length of 15 takes in the NUL. Such a name must match nothing;
  // cutting it at the NUL would wrongly find the forced AllowHostAgent. Text values are treated
  // differently and do end at the first NUL.
  EXPECT_FALSE(managed::cf::read_forced(std::string_view("AllowHostAgent\0", 15)));
  EXPECT_FALSE(managed::cf::is_forced("AllowOversight"));
  EXPECT_FALSE(managed::cf::is_forced(std::string_view("AllowHostAgent\0", 15)));
}

}  // namespace
