// Company setup over its peers: the fake Lume and its tools, the fake host service, the fake
// coordinator, and the pages that hear the runtime-pack sync it starts.
#include <gtest/gtest.h>

#include "app/company_computer/company_computer.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/company_setup.h"
#include "app/foundation/managed.h"
#include "app/platform/bundle.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/platform/fake/fake_managed_prefs.h"
#include "app/platform/fake/recording_shell.h"
#include "app/platform/page_events.h"
#include "common/files.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/host_service.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/fakes/vm_tools.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mp = platform::managed_prefs;
using fakes::HostServiceReply;

// The escape is a typographic apostrophe. The tests compare the whole text, so a plain one would
// not match.
const std::string kNotCompany = "This Mac isn\u2019t set up by your company to join with an enrollment token.";
const std::string kAskFirst =
    "Someone signed in to Vantor Host on this Mac before, so it asks before joining your company\u2019s workspace.";
const std::string kNoLumeInstaller =
    "The bundled host service is unavailable; the virtual-machine runtime cannot be installed.";

class CompanyComputerTest : public test_support::TempHomeTest {
 protected:
  std::shared_ptr<mp::MemorySource> prefs = std::make_shared<mp::MemorySource>();
  mp::ScopedSource scoped_prefs{prefs};
  // The tools live beside HOME rather than in it, so that nothing in HOME is there because of
  // them.
  fakes::FakeVmTools vm_tools{home().parent_path() / "vm-tools"};
  // The runtime packs can be checked here, so the sync it starts runs a pass the pages hear.
  fakes::ToolScenario tools{home().parent_path() / "tools"};
  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_coordinator{coordinator};
  // Declared before the emitter that sends to it, so it outlives it.
  platform::shell::RecordingShell pages;
  platform::page_events::ScopedEmitter emitter{pages};

  CompanyComputerTest() { tools.answer("codesign", ""); }
  // A destructor body runs before the members are destroyed, so the reset happens while the
  // keychain, the fake coordinator and the emitter are still in place.
  ~CompanyComputerTest() override { company_computer::reset_for_tests(); }

  // The approved Lume where it is looked for.
  void lume_installed() { vm_tools.install_lume(home() / ".local" / "bin" / "lume"); }
  bool lume_asked() const { return !vm_tools.lume_calls().empty(); }
  // The runtime-pack passes the pages heard of, and those that failed.
  int events(std::string_view name) const {
    // Adds the comparison itself, 1 for an equal name and 0 otherwise; the payload is not looked
    // at.
    int count = 0;
    for (const auto& [event, payload] : pages.events()) count += event == name;
    return count;
  }

  // Without these settings the command refuses even an explicit yes, so tests call this before
  // they expect any later step.
  void company_profile() {
    prefs->set(std::string(managed::kDomain), "DedicatedAgentComputer", {true});
    prefs->set(std::string(managed::kDomain), "EnrollmentToken", {mp::String{"t"}});
  }
  void signed_in_before() { company_setup::record_personal_sign_in(); }
};

TEST_F(CompanyComputerTest, OnlyACompanyMacWhoseOwnerAgreedIsSetUp) {
  // The owner's yes does not help here: the company settings are what is missing.
  EXPECT_EQ(company_computer::setup_company_computer(true).error(), kNotCompany);
  company_profile();
  // A registration that cannot be read is never taken for none: nothing is set up over it.
  const auto settings = data_dir() / "host_daemon.json";
  // One byte over the limit, 4194305 against 4194304, is enough for a refusal, and the message
  // gives the limit rather than the size found. The file has to be removed afterwards, or the
  // later calls would stop at the same refusal.
  test_support::write_text(settings, test_support::object_of_size(R"("host_id":"host_1")", files::kRecordLimit + 1));
  EXPECT_EQ(company_computer::setup_company_computer(true).error(),
            test_support::settings_refusal(settings, "cannot be read: too large: more than 4194304 bytes"));
  fs::remove(settings);
  signed_in_before();
  // No answer and a plain no get the same text once an earlier sign-in is on record. The check
  // that follows shows that none of the refusals so far got as far as running Lume.
  EXPECT_EQ(company_computer::setup_company_computer(std::nullopt).error(), kAskFirst);
  EXPECT_EQ(company_computer::setup_company_computer(false).error(), kAskFirst);
  EXPECT_FALSE(lume_asked());

  lume_installed();
  fakes::FakeHostService service;
  // A healthy answer makes the command report a running daemon, so it needs no daemon source to
  // succeed.
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  EXPECT_EQ(company_computer::setup_company_computer(true).value(), "daemon already running")
      << "the installer's message";
  // The sync's outcome is not part of the command's result, so its pass has to be settled by the
  // reset before the events are counted.
  company_computer::reset_for_tests();
  EXPECT_TRUE(lume_asked());
  EXPECT_EQ(events("runtime-pack://changed"), 1);
  EXPECT_EQ(events("runtime-pack://failed"), 0);
}

TEST_F(CompanyComputerTest, AFailedStepEndsTheCommandBeforeTheNext) {
  company_profile();
  // No consent is needed here, as nobody signed in before. The command stops at the missing Lume,
  // and the absent daemon-releases directory shows that the daemon step did not begin.
  EXPECT_EQ(company_computer::setup_company_computer(std::nullopt).error(), kNoLumeInstaller);
  EXPECT_FALSE(fs::exists(data_dir() / "daemon-releases"));

  lume_installed();
  // With Lume in place the command gets one step further and fails at the daemon, since no host
  // service is answering in this test.
  auto no_source = company_computer::setup_company_computer(std::nullopt);
  EXPECT_TRUE(no_source.error().starts_with("daemon source not found")) << no_source.error();
  company_computer::reset_for_tests();
  EXPECT_EQ(events("runtime-pack://changed"), 0) << "no runtime-pack sync after a failed install";
}

TEST_F(CompanyComputerTest, ARuntimePackFailureNeverReachesTheCommand) {
  company_profile();
  lume_installed();
  // Signed in, and the coordinator has no packs to offer: the pass fails.
  ASSERT_TRUE(coordinator::save_session(coordinator.base_url(), "vses_company"));
  fakes::FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  // A stored session asks first: the owner agrees.
  EXPECT_EQ(company_computer::setup_company_computer(true).value(), "daemon already running");
  company_computer::reset_for_tests();
  // The command has already returned success by now; the failed pass is seen only through this
  // event and the window.
  EXPECT_EQ(events("runtime-pack://failed"), 1);
  EXPECT_EQ(pages.windows().at("main").shown, 1) << "the failure brings the window forward";
}

TEST_F(CompanyComputerTest, WithoutTheLauncherTheHelpersAreDeliveredFirst) {
  company_profile();
  // The bundle path contains a space, so the delivery has to handle one.
  const fs::path bundle = home().parent_path() / "Vantor Host.app/Contents/MacOS";
  platform::bundle::ScopedLayout layout({bundle / "quorl-host-app", std::nullopt});
  for (const char* name : {"glassport-helper", "relay-publisher"})
    fakes::write_executable(bundle / name, fakes::helper_script(fakes::HelperBehaviour::Pong));
  // The launcher is the one helper scripted to exit with 1; the other two answer normally.
  fakes::write_executable(bundle / "vantor-service-launcher", fakes::helper_script(fakes::HelperBehaviour::ExitsOne));
  // The command still fails for want of Lume. The launcher found in the data directory afterwards
  // therefore shows that delivery came before that step.
  EXPECT_EQ(company_computer::setup_company_computer(std::nullopt).error(), kNoLumeInstaller);
  EXPECT_TRUE(fs::exists(data_dir() / "vantor-service-launcher"));
}

}  // namespace
