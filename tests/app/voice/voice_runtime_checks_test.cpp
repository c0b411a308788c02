// Who may change voice on this computer, and whether it has room for it.
#include <gtest/gtest.h>

#include "app/foundation/host_config.h"
#include "app/voice/voice_runtime.h"
#include "common/files.h"
#include "tests/app/voice/voice_fixture.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace voice_test;
namespace vr = voice_runtime;

// The coordinator answers as for an owner of customer 7 on the active host, but the computer is
// not enrolled: a test that needs a host id calls enroll() itself.
class VoiceChecks : public VoiceTest {
 protected:
  VoiceChecks() {
    coordinator.on("GET", "/me", fakes::Reply{200, {}, R"({"role":"owner","customer_id":7})"});
    coordinator.on("GET", "/me/cell-hosting/eligibility",
                   fakes::Reply{200,
                                {},
                                R"({"can_elect":false,"reason":"r","active_on_this_host":true,)"
                                R"("active_generation":3,"election_on_this_host":false})"});
  }
  // ASSERT_TRUE needs a function returning void, and a failure leaves this helper without ending
  // the test that called it.
  void enroll() { ASSERT_TRUE(host_config::write_enrollment(coordinator.base_url(), "host_abc", "host_abc.key")); }
  vr::Session session() { return {coordinator.base_url(), "vses_token"}; }

  // Must stay above using_coordinator, which is built from it.
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_coordinator{coordinator};
};

// Each refused row departs from the passing setup in one respect, so its message can be put down
// to that. Role and customer faults answer with the sign-in text, hosting faults with the finish
// text. Matching is strict: "Owner" is not "owner", and the customer must be the integer 7, not
// "7" or 7.0.
TEST_F(VoiceChecks, AccessRows) {
  enroll();
  const std::string signin = "Sign in as an owner or administrator of this computer\u2019s workspace.";
  const std::string finish = "Finish setting up your Data Home on this computer before installing voice.";
  const std::string eligible = R"({"can_elect":false,"reason":"r","active_on_this_host":true,"active_generation":3,)"
                               R"("election_on_this_host":false})";
  const struct {
    const char* name;
    std::string me;
    std::string eligibility;
    std::function<void(SupervisorConfig&)> edit;
    std::string expected;  // empty: allowed
  } cases[] = {
      {"owner", R"({"role":"owner","customer_id":7})", eligible, nullptr, ""},
      {"admin", R"({"role":"admin","customer_id":7})", eligible, nullptr, ""},
      {"capitalised role", R"({"role":"Owner","customer_id":7})", eligible, nullptr, signin},
      {"customer as text", R"({"role":"owner","customer_id":"7"})", eligible, nullptr, signin},
      {"customer as float", R"({"role":"owner","customer_id":7.0})", eligible, nullptr, signin},
      {"other customer", R"({"role":"owner","customer_id":8})", eligible, nullptr, signin},
      {"migrating", R"({"role":"owner","customer_id":7})", eligible,
       [](SupervisorConfig& c) { c.migrationMode = "source"; }, finish},
      {"not accepting", R"({"role":"owner","customer_id":7})", eligible,
       [](SupervisorConfig& c) { c.acceptNewSessions = false; }, finish},
      {"no active generation", R"({"role":"owner","customer_id":7})",
       R"({"can_elect":false,"reason":"r","active_on_this_host":true,"election_on_this_host":false})", nullptr, finish},
      {"other generation", R"({"role":"owner","customer_id":7})", eligible,
       [](SupervisorConfig& c) { c.generation = 4; }, finish},
  };
  // Every row edits a fresh copy of this, so that migrationMode "source" from one row, for
  // example, does not carry over into the next.
  const auto original = config();
  for (const auto& c : cases) {
    auto edited = original;
    if (c.edit) c.edit(edited);
    set_config(edited);
    coordinator.on("GET", "/me", fakes::Reply{200, {}, c.me});
    coordinator.on("GET", "/me/cell-hosting/eligibility", fakes::Reply{200, {}, c.eligibility});
    auto allowed = vr::authorized(session());
    if (c.expected.empty()) {
      EXPECT_TRUE(allowed) << c.name << ": " << (allowed ? "" : allowed.error());
    } else {
      ASSERT_FALSE(allowed) << c.name;
      EXPECT_EQ(allowed.error(), c.expected) << c.name;
    }
  }
  // The last row left generation 4 in the config, which is refused by itself. With the config
  // restored and that row's owner and eligibility answers still valid, the removed voice_setup.py
  // is the one thing wrong.
  set_config(original);
  fs::remove(cell_runtime() / "app/coordinator/voice_setup.py");
  EXPECT_EQ(vr::authorized(session()).error(), "Update your Data Home in Vantor Host before setting up voice.");
}

// enroll() is left out on purpose. The eligibility answer is registered all the same, so the empty
// request list shows that the check stopped before asking, not that nobody would have answered.
TEST_F(VoiceChecks, NoHostIdAsksNoEligibility) {
  auto allowed = vr::authorized(session());
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error(), "Connect this computer to your workspace first");
  EXPECT_TRUE(coordinator.requests("GET", "/me/cell-hosting/eligibility").empty());

  // A settings file over the record cap is reported, not taken for no host id.
  test_support::write_text(host_config::config_path(),
                           test_support::object_of_size(R"("host_id":"host_1")", files::kRecordLimit + 1));
  allowed = vr::authorized(session());
  ASSERT_FALSE(allowed);
  // The file is asked for at one byte over the limit, 4194305 bytes against 4 x 1024 x 1024 =
  // 4194304, so it sits just past the boundary.
  EXPECT_EQ(allowed.error(), test_support::settings_refusal(host_config::config_path(),
                                                            "cannot be read: too large: more than 4194304 bytes"));
  EXPECT_TRUE(coordinator.requests("GET", "/me/cell-hosting/eligibility").empty());
}

// Both limits are inclusive and in binary units. df counts 1024-byte blocks, so 12 GB is 12 x 1024
// x 1024 = 12582912; sysctl gives bytes, so 8 GB is 8 x 1024 x 1024 x 1024 = 8589934592. One less
// of either is refused, while a plus sign, a carriage return or surrounding spaces are tolerated.
// The total of 99999999 blocks is far above the limit, so reading that column instead of the
// available one would wrongly pass the 12582911 row.
TEST_F(VoiceChecks, CapacityAtTheLimits) {
  fakes::ToolScenario tools(home().parent_path() / "tools");
  const std::string message =
      "Voice needs at least 8 GB of memory and 12 GB of free space. Free space or choose another computer.";
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  const struct {
    std::string df;
    std::optional<std::string> sysctl;  // none: cannot be started
    bool passes;
  } cases[] = {
      {header + "/dev/disk3 99999999 1 12582912 1% /\n", "8589934592\n", true},
      {header + "/dev/disk3 99999999 1 +12582912 1% /\r\n", " 8589934592 ", true},
      {header + "/dev/disk3 99999999 1 12582911 1% /\n", "8589934592\n", false},
      {header + "/dev/disk3 99999999 1 12582912 1% /\n", "8589934591\n", false},
      {header + "/dev/disk3 99999999 1\n", "8589934592\n", false},
      {header + "/dev/disk3 99999999 1 -5 1% /\n", "8589934592\n", false},
      {header + "/dev/disk3 99999999 1 12582912 1% /\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    tools.answer("df", c.df);
    // A sysctl that cannot start counts as too little memory and gives the ordinary capacity
    // message, as do a df line without the available column and a negative amount.
    if (c.sysctl)
      tools.answer("sysctl", *c.sysctl);
    else
      tools.missing("sysctl");
    auto checked = vr::check_capacity(voice());
    EXPECT_EQ(static_cast<bool>(checked), c.passes) << c.df << (c.sysctl ? *c.sysctl : "-");
    if (!checked) {
      EXPECT_EQ(checked.error(), message);
    }
  }
  const auto calls = tools.calls("df");
  // Stops here on an empty list, because back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"-Pk", voice().string()}));

  // sysctl is still missing from the last row, yet the error is not the capacity message: a df
  // that fails to start is reported as such.
  tools.missing("df");
  auto no_df = vr::check_capacity(voice());
  ASSERT_FALSE(no_df);
  EXPECT_NE(no_df.error(), message) << "a df that cannot start reports its own error";

  // The rows above have already run sysctl, so the count is compared with this one and not with
  // zero. The byte 0xff never occurs in valid UTF-8, and such a path is refused before memory is
  // measured.
  const std::size_t before = tools.calls("sysctl").size();
  EXPECT_EQ(vr::check_capacity(fs::path("/tmp/voice\xff")).error(), "Invalid voice directory");
  EXPECT_EQ(tools.calls("sysctl").size(), before);
}

}  // namespace
