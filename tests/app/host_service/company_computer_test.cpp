/*
 * Checks the order of steps in setup_company_computer, with doubles for the managed preferences,
 * the virtual-machine installer, the runtime-pack sync and, where needed, the host service. The
 * call first decides whether this Mac may be set up at all, then runs the virtual-machine
 * installer and the host-service install; the pack sync depends on both. An error in those two
 * steps becomes the command's error, while a failed sync does not show in its result. The doubles
 * count their runs, so a test can also tell that a step was not reached.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "app/foundation/company_setup.h"
#include "app/foundation/managed.h"
#include "app/host_service/company_computer.h"
#include "app/platform/bundle.h"
#include "app/platform/fake/fake_managed_prefs.h"
#include "common/files.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/host_service.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mp = platform::managed_prefs;
using fakes::HostServiceReply;

const std::string kNotCompany = "This Mac isn\u2019t set up by your company to join with an enrollment token.";
const std::string kAskFirst =
    "Someone signed in to Vantor Host on this Mac before, so it asks before joining your company\u2019s workspace.";

class CompanyComputerTest : public test_support::TempHomeTest {
 protected:
  std::shared_ptr<mp::MemorySource> prefs = std::make_shared<mp::MemorySource>();
  mp::ScopedSource scoped_prefs{prefs};
  std::atomic<int> lume_runs{0}, pack_runs{0};
  // The doubles return these members as they stand when called, so a test can change an outcome
  // between two calls.
  Result<std::string> lume_outcome = std::string("already installed: 0.5.3 (ready)");
  Result<std::string> pack_outcome = std::string("exo/MLX runtime already current");
  company_computer::ScopedLumeInstaller lume{[this] {
    ++lume_runs;
    return lume_outcome;
  }};
  company_computer::ScopedRuntimePackSync packs{[this] {
    ++pack_runs;
    return pack_outcome;
  }};

  // The destructor body runs before any member is destroyed, so the doubles, their counters and
  // their outcomes still exist during this reset.
  ~CompanyComputerTest() override { company_computer::reset_for_tests(); }

  // Until a test calls this, the preferences are empty and setup is refused even when the owner
  // has agreed.
  void company_profile() {
    prefs->set(std::string(managed::kDomain), "DedicatedAgentComputer", {true});
    prefs->set(std::string(managed::kDomain), "EnrollmentToken", {mp::String{"t"}});
  }
  void signed_in_before() { company_setup::record_personal_sign_in(); }
};

TEST_F(CompanyComputerTest, OnlyACompanyMacWhoseOwnerAgreedIsSetUp) {
  EXPECT_EQ(company_computer::setup_company_computer(true).error(), kNotCompany);
  company_profile();
  // A registration that cannot be read is never taken for none: nothing is set up over it.
  const auto settings = data_dir() / "host_daemon.json";
  // One byte over the limit, 4194305 against 4194304. The owner's `true` does not get past the
  // unreadable file.
  test_support::write_text(settings, test_support::object_of_size(R"("host_id":"host_1")", files::kRecordLimit + 1));
  EXPECT_EQ(company_computer::setup_company_computer(true).error(),
            test_support::settings_refusal(settings, "cannot be read: too large: more than 4194304 bytes"));
  fs::remove(settings);
  signed_in_before();
  // After an earlier sign-in, no answer counts the same as a refusal; only `true` goes on.
  EXPECT_EQ(company_computer::setup_company_computer(std::nullopt).error(), kAskFirst);
  EXPECT_EQ(company_computer::setup_company_computer(false).error(), kAskFirst);
  EXPECT_EQ(lume_runs, 0);

  fakes::FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  EXPECT_EQ(company_computer::setup_company_computer(true).value(), "daemon already running")
      << "the installer's message";
  // Keep this call ahead of reading pack_runs, as each test that checks that count does.
  company_computer::reset_for_tests();
  EXPECT_EQ(lume_runs, 1);
  EXPECT_EQ(pack_runs, 1);
}

TEST_F(CompanyComputerTest, AFailedStepEndsTheCommandBeforeTheNext) {
  company_profile();
  lume_outcome = fail(std::string("The virtual-machine runtime did not install the approved version 0.5.3."));
  // No answer is enough here, since nobody has signed in before on this Mac.
  EXPECT_EQ(company_computer::setup_company_computer(std::nullopt).error(),
            "The virtual-machine runtime did not install the approved version 0.5.3.");
  EXPECT_FALSE(fs::exists(data_dir() / "daemon-releases"));

  // With the first step now succeeding, the same command gets as far as the host-service install
  // and fails there instead.
  lume_outcome = std::string("already installed: 0.5.3 (ready)");
  auto no_source = company_computer::setup_company_computer(std::nullopt);
  EXPECT_TRUE(no_source.error().starts_with("daemon source not found")) << no_source.error();
  company_computer::reset_for_tests();
  EXPECT_EQ(pack_runs, 0) << "no runtime-pack sync after a failed install";
}

TEST_F(CompanyComputerTest, ARuntimePackFailureNeverReachesTheCommand) {
  company_profile();
  pack_outcome = fail(std::string("Exo private inference: download failed"));
  fakes::FakeHostService service;
  service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  EXPECT_EQ(company_computer::setup_company_computer(std::nullopt).value(), "daemon already running");
  company_computer::reset_for_tests();
  // The count shows that the sync did run and fail, so the success above is not due to a skipped
  // step.
  EXPECT_EQ(pack_runs, 1);
}

TEST_F(CompanyComputerTest, WithoutTheLauncherTheHelpersAreDeliveredFirst) {
  company_profile();
  const fs::path bundle = home().parent_path() / "Vantor Host.app/Contents/MacOS";
  platform::bundle::ScopedLayout layout({bundle / "quorl-host-app", std::nullopt});
  for (const char* name : {"glassport-helper", "relay-publisher"})
    fakes::write_executable(bundle / name, fakes::helper_script(fakes::HelperBehaviour::Pong));
  fakes::write_executable(bundle / "vantor-service-launcher", fakes::helper_script(fakes::HelperBehaviour::ExitsOne));
  // Failing the installer ends the command right after the delivery, so the launcher found in the
  // data folder must have been put there before that step.
  lume_outcome = fail(std::string("stop here"));
  EXPECT_EQ(company_computer::setup_company_computer(std::nullopt).error(), "stop here");
  EXPECT_TRUE(fs::exists(data_dir() / "vantor-service-launcher"));
}

// Uses no fixture, so neither installer double is in place and the built-in step answers. It has
// to be an error, or the command would go on as if a virtual-machine runtime were there.
TEST(CompanyComputerDoubles, StepsNotBuiltYetFailWithTheirOwnTextNeverASuccess) {
  test_support::TempDir dir;
  env::ScopedHome home(dir.path());
  auto prefs = std::make_shared<mp::MemorySource>();
  mp::ScopedSource scoped(prefs);
  prefs->set(std::string(managed::kDomain), "DedicatedAgentComputer", {true});
  prefs->set(std::string(managed::kDomain), "EnrollmentToken", {mp::String{"t"}});
  EXPECT_EQ(company_computer::setup_company_computer(std::nullopt).error(),
            "The verified virtual-machine runtime installer is missing from this build.");
}

}  // namespace
