// Names as their owners write them, in the real window as a screen reader reads it: Agents named
// in Hebrew with its right-to-left mark, in Arabic with its letter mark, and with an Arabic word in
// a closed isolate show with every character they were given, in their rows, in "Look at …'s
// screen" and in the native question before an Agent's screen connection is brought back, each set
// into the page's words in an isolate of its own; nothing of them shows as U+FFFD.
#include <string>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

// The names in UTF-8, as the host service sends them escaped in JSON below.
const std::string kHebrew = "\u05d3\u05e0\u05d4\u200f (Dana) 2";
const std::string kArabic = "\u0633\u0627\u0631\u0629 \u061c-3";
const std::string kTeam = "Team \u2067\u0641\u0631\u064a\u0642\u2069 Blue";
const std::string kFirstStrong = "\u2068", kPop = "\u2069";

class NamesTest : public SignedInTest {};

TEST_F(NamesTest, RightToLeftNamesShowAsWrittenInRowsLabelsAndANativeQuestion) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  ASSERT_NO_FATAL_FAILURE(
      set_up_signed_in(service, R"({"hostProfile":"personal","slotCapacity":2,"hostAgentEnabled":true})"));
  service.on("GET", "/host-agent",
             fakes::HostServiceReply::json(200, R"({"phase":"ready","runtime_ready":true,"detail":""})"));
  service.on(
      "GET", "/vms",
      fakes::HostServiceReply::json(
          200,
          R"({"vms":[)"
          R"({"name":"host-native-dana","vm_state":"running","agent_name":"dana","agent_display_name":"\u05d3\u05e0\u05d4\u200f (Dana) 2","guest_profile":"host-native","managed":true,"role":"host-native"},)"
          R"({"name":"agent-sara","vm_state":"running","agent_name":"sara","agent_display_name":"\u0633\u0627\u0631\u0629 \u061c-3","guest_profile":"ubuntu-26.04-arm64","vnc_url":"vnc://127.0.0.1:5901","managed":true,"role":"agent"},)"
          R"({"name":"agent-team","vm_state":"running","agent_name":"team","agent_display_name":"Team \u2067\u0641\u0631\u064a\u0642\u2069 Blue","guest_profile":"ubuntu-26.04-arm64","managed":true,"role":"agent"})"
          R"(]})"));

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_shows(app.pid(), kArabic)) << "the Agents list never showed";
  {
    const Words page(app.pid());
    for (const auto& name : {kHebrew, kArabic, kTeam}) EXPECT_TRUE(page.has(name)) << name;
    EXPECT_TRUE(page.has("Look at " + kFirstStrong + kArabic + kPop + "'s screen"));
    EXPECT_FALSE(page.has("\ufffd")) << "a character of a name shows as U+FFFD";
  }
  app.save("names-rows");

  // A screen connection brought back asks first, natively, naming the Agent.
  ASSERT_TRUE(program_presses(app.pid(), "Re-enable " + kFirstStrong + kTeam + kPop + "'s screen"))
      << "no Re-enable for the team's Agent";
  const std::string question = "Re-enable screen viewing for " + kFirstStrong + kTeam + kPop + "?";
  bool asked = false;
  for (int i = 0; i < 100 && !asked; ++i) {
    asked = Words(app.pid()).has(question);
    if (!asked) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(asked) << "the question does not name the Agent as written";
  EXPECT_FALSE(Words(app.pid()).has("\ufffd"));
  ASSERT_TRUE(program_presses(app.pid(), "Cancel"));
  for (const auto& request : service.requests())
    EXPECT_EQ(request.path.find("/rebind"), std::string::npos) << "the Agent's computer was restarted";
}

}  // namespace
