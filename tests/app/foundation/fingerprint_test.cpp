/*
 * Checks how a machine is identified: by a UUID read from ioreg or, without that tool, derived
 * from the Linux machine id, and by a name from the hostname tool. Scripted answers replace the
 * tools and a temporary folder serves as system root, so results do not depend on the real
 * machine. Other tests pin the derived id, share one hostname run within a scope and cut off a
 * tool that hangs.
 */
#include "app/foundation/fingerprint.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/platform/linux/linux_machine_id.h"
#include "common/tools.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/temp_dir.h"

namespace {

class Fingerprint : public test_support::TempHomeTest {
 protected:
  // The base class is built before this member, so root() can already be used here.
  fakes::ToolScenario tools{root()};
};

// Lines without a usable value are passed over: an empty value and then a bare key still let
// "LATER" win. Doubled quotes and the text after a second equals sign fall away, which leaves abc.
// A byte that is not valid UTF-8 becomes U+FFFD, written as ef bf bd.
TEST_F(Fingerprint, MachineUuidIsTheFirstUsableRegistryValue) {
  const struct {
    const char* output;
    std::optional<std::string> uuid;
  } cases[] = {
      {"+-o Mac  <class IOPlatformExpertDevice>\n    {\n      \"IOPlatformUUID\" = "
       "\"1A2B3C4D-0000-1111-2222-333344445555\"\r\n"
       "      \"IOPlatformSerialNumber\" = \"X\"\n    }\n",
       "1A2B3C4D-0000-1111-2222-333344445555"},
      {"\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\"\n\"IOPlatformUUID\" = \"LATER\"\n", "LATER"},
      {"\"IOPlatformUUID\" =   \"\"abc\"\" = ignored\n", "abc"},
      {"\"IOPlatformSerialNumber\" = \"X\"\n", std::nullopt},
      {"", std::nullopt},
      {"\"IOPlatformUUID\" = \"\xff\"\n", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    tools.answer("ioreg", c.output, 1);  // the exit status is not consulted
    EXPECT_EQ(fingerprint::machine_uuid(), c.uuid) << c.output;
  }
  const auto calls = tools.calls("ioreg");
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // recorded.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"}));
}

TEST_F(Fingerprint, WithoutTheRegistryToolTheMachineIdAnswers) {
  tools.missing("ioreg");
  EXPECT_EQ(fingerprint::machine_uuid(), std::nullopt) << "no machine id file under the system root";

  test_support::write_text(root() / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  const auto uuid = fingerprint::machine_uuid();
  ASSERT_TRUE(uuid);
  // The shape is an upper-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, A or B.
  EXPECT_TRUE(
      std::regex_match(*uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << *uuid;
  EXPECT_EQ(fingerprint::machine_uuid(), uuid) << "stable across calls";
  EXPECT_EQ(uuid->find("0123456789"), std::string::npos) << "the confidential raw id is not exposed";

  test_support::write_text(root() / "etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_NE(fingerprint::machine_uuid(), uuid) << "another machine, another identity";
}

TEST(MachineId, RefusesTextThatIsNotA128BitId) {
  // 128 bits are exactly 32 hex digits, so 31 and 34 digits are refused, and so are 32 characters
  // ending in "g". All zeros have the right form and are refused all the same.
  for (const char* text :
       {"", "uninitialized\n", "0123456789abcdef0123456789abcde\n", "0123456789abcdef0123456789abcdeg",
        "00000000000000000000000000000000\n", "0123456789abcdef0123456789abcdef00"}) {
    EXPECT_EQ(platform::machine_id::uuid_from_machine_id(text), std::nullopt) << text;
  }
  // Letter case and surrounding blanks must not change the identity.
  EXPECT_EQ(platform::machine_id::uuid_from_machine_id("0123456789ABCDEF0123456789ABCDEF"),
            platform::machine_id::uuid_from_machine_id(" 0123456789abcdef0123456789abcdef\n"));
}

TEST(MachineId, DerivedIdStaysTheSame) {
  // The host's identity: a change of derivation would make every machine a new host. Computed
  // apart, as HMAC-SHA256 under the machine id over the application id.
  EXPECT_EQ(platform::machine_id::uuid_from_machine_id("0123456789abcdef0123456789abcdef"),
            "811FF865-AF11-4D13-875B-268933440157");
}

// The computer name loses one trailing ".local", in lower case only, so "studio.local.local"
// becomes "studio.local". Blank output gives "Mac" for both names, but ".local" is not blank, so
// its computer name ends up empty. The exit status 3 plays no part.
TEST_F(Fingerprint, HostNameAndComputerName) {
  const struct {
    const char* printed;
    const char* hostname;
    const char* computer;
  } cases[] = {
      {"  studio.local\n", "studio.local", "studio"},
      {"studio.local.local", "studio.local.local", "studio.local"},
      {"Studio.LOCAL\n", "Studio.LOCAL", "Studio.LOCAL"},
      {".local\n", ".local", ""},
      {"buildbox\n", "buildbox", "buildbox"},
      {"", "Mac", "Mac"},
      {" \n\t", "Mac", "Mac"},
  };
  for (const auto& c : cases) {
    tools.answer("hostname", c.printed, 3);
    EXPECT_EQ(fingerprint::hostname(), c.hostname) << c.printed;
    EXPECT_EQ(fingerprint::computer_name(), c.computer) << c.printed;
  }
  EXPECT_EQ(tools.calls("hostname").back(), std::vector<std::string>{}) << "run without arguments";

  tools.missing("hostname");
  EXPECT_EQ(fingerprint::hostname(), "Mac");
  EXPECT_EQ(fingerprint::computer_name(), "Mac");
}

TEST_F(Fingerprint, OneHostnameRunsTheToolOnceWhileItLasts) {
  tools.answer("hostname", "studio.local\n");
  {
    const fingerprint::OneHostname once;
    EXPECT_EQ(fingerprint::hostname(), "studio.local");
    EXPECT_EQ(fingerprint::computer_name(), "studio");
    EXPECT_EQ(fingerprint::hostname(), "studio.local");
  }
  // Three questions cost one run, because computer_name works from the same remembered host name.
  EXPECT_EQ(tools.calls("hostname").size(), 1u);
  tools.answer("hostname", "renamed\n");
  EXPECT_EQ(fingerprint::hostname(), "renamed") << "after the scope the name is read afresh";
  EXPECT_EQ(tools.calls("hostname").size(), 2u);
}

// The host status asks on every poll: a tool that never ends must not hold it.
TEST_F(Fingerprint, AToolThatHangsIsKilledAndCountsAsNoAnswer) {
  const auto hanging = root() / "hanging-tool";
  // With exec, sleep takes the shell's place, so killing that one process ends it. The name is
  // printed before the hang, yet "Mac" is expected below: output of a killed tool is thrown away.
  test_support::write_text(hanging, "#!/bin/sh\necho studio.local\nexec sleep 600\n");
  std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
  tools::ScopedOverride hostname("hostname", hanging);
  tools::ScopedOverride ioreg("ioreg", hanging);
  fingerprint::ScopedToolTimeLimit limit(std::chrono::milliseconds(200));
  EXPECT_EQ(fingerprint::hostname(), "Mac");
  EXPECT_EQ(fingerprint::computer_name(), "Mac");
  EXPECT_EQ(fingerprint::machine_uuid(), std::nullopt);
}

}  // namespace
