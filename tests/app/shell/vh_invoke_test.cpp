// The command-invocation tool as black-box tests use it: a separate process, its own HOME,
// fakes in place of outside programs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/process.h"
#include "tests/support/temp_dir.h"

namespace {

class VhInvokeTest : public test_support::TempHomeTest {
 protected:
  // Puts the tool's path in front of the arguments and waits up to 60 seconds. If no output comes
  // back, it records a failure and returns a default Output, so the caller's own checks still run.
  process::Output invoke(std::vector<std::string> args) {
    args.insert(args.begin(), VH_INVOKE_BIN);
    auto out = process::run(args, {.time_limit = std::chrono::seconds(60)});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : process::Output{};
  }
};

TEST_F(VhInvokeTest, PrintsTheAnswerOrTheMessageWithTheExitStatus) {
  test_support::write_text(home() / ".quorl" / "host_daemon.json", R"({"slot_capacity":1})");
  auto out = invoke({"--home", home().string(), "host_controls"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Only the start and the end are compared, so fields after slotCapacity may change freely; its 1
  // comes from the slot_capacity written above.
  EXPECT_TRUE(out.out.starts_with(R"({"hostProfile":"personal","slotCapacity":1,)")) << out.out;
  EXPECT_TRUE(out.out.ends_with("}\n"));

  out = invoke({"--home", home().string(), "vm_adopt", "{}"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "invalid args `name` for command `vm_adopt`: command vm_adopt missing required key name\n");

  out = invoke({"Host_status"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Command Host_status not found\n");

  // Bad usage exits with 2, where a command that is refused or not found exits with 1. The last
  // case names a coordinator without a --ca.
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{},
                                                {"host_status", "{oops"},
                                                {"--tool", "xdg-open", "host_status"},
                                                {"--coordinator", "https://127.0.0.1:1", "open_signup_ui"}}) {
    EXPECT_EQ(invoke(wrong).exit_code, 2) << (wrong.empty() ? "(none)" : wrong.back());
  }
}

TEST_F(VhInvokeTest, PointsTheCoordinatorBaseAndOutsideProgramsAtTestStandIns) {
  const auto seen = home() / "opened";
  const auto opener = home() / "fake-xdg-open";
  // The script writes to a .tmp name and renames it, so `seen` never exists half written; the
  // polling loop below would otherwise read an empty file.
  test_support::write_text(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".tmp' && mv '" +
                                       seen.string() + ".tmp' '" + seen.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const auto out = invoke({"--coordinator", "https://127.0.0.1:9", "--ca", (home() / "ca.pem").string(), "--tool",
                           "xdg-open=" + opener.string(), "open_agent_chat_ui", R"({"agent":"ada"})"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "null\n");
  // The tool may exit before the opener has written, so this polls for up to 500 × 10 ms, about
  // five seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test_support::read_text(seen), "https://127.0.0.1:9/chat?agent=ada");
}

}  // namespace
