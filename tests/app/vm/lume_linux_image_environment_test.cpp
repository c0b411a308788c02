// Removal of guest environments and the background synchronisation of the Linux image.
#include <gtest/gtest.h>

#include "app/foundation/removal_flag.h"
#include "tests/app/vm/vm_fixture.h"

namespace vm_test {
namespace {

using namespace lume_linux_image;
using fakes::HostServiceReply;

// Covers the path from what the host service says about its environments to what happens with the
// Linux image on disk. The predicate tested first tells an image the host service does not know
// from one it has registered; removal deletes the former locally and leaves the latter to the host
// service. Synchronisation then checks sign-in, a running uninstall, the host service, an
// unfinished install and finally the catalog, and puts the outcome into one line of text. An
// outcome with nothing wrong is a value, and a failure is an error, so the tests tell value() from
// error().
TEST(UnregisteredAndUnused, NeedsEveryFieldOfTheFirstUbuntuProfile) {
  const json unused = ubuntu_profile_json(false, false, "", "");
  EXPECT_TRUE(unregistered_and_unused(json{{"profiles", {unused}}}));
  // Each row changes one field of a profile that passes, so a failure points at that field. The
  // null row shows that null is not read as false.
  const std::vector<std::pair<std::string, json>> changes = {
      {"template_name", "other"}, {"qualified", true},  {"in_use", true},   {"removable", false},
      {"release", "r1"},          {"sha256", kDigestA}, {"in_use", nullptr}};
  for (const auto& [key, value] : changes) {
    json changed = unused;
    changed[key] = value;
    EXPECT_FALSE(unregistered_and_unused(json{{"profiles", {changed}}})) << key;
  }
  // An absent field is not given a default either: without "removable" the answer is no.
  json missing = unused;
  missing.erase("removable");
  EXPECT_FALSE(unregistered_and_unused(json{{"profiles", {missing}}}));
  EXPECT_FALSE(unregistered_and_unused(json{{"profiles", json::array()}}));
  EXPECT_FALSE(unregistered_and_unused(json::array()));
  // Only the first Ubuntu profile counts.
  EXPECT_FALSE(unregistered_and_unused(json{{"profiles", {ubuntu_profile_json(true, true, "r1", kDigestA), unused}}}));
}

class RemovalTest : public VmTest {
 protected:
  RemovalTest() { vm_tools.install_lume(lume_at_home()); }
  // Takes one list of profiles per read of the route, in order. Tests that pass a single list read
  // the route more than once, so the last list has to go on answering.
  void environments_answer(const std::vector<std::vector<json>>& answers) {
    std::vector<HostServiceReply> replies;
    for (const auto& profiles : answers) replies.push_back(HostServiceReply::json(200, environments_body(profiles)));
    service.on_sequence("GET", "/environments", replies);
  }
};

TEST_F(RemovalTest, AnUnregisteredUnpackedImageIsStoppedAndDeleted) {
  make_vm_folder(template_dir());
  vm_tools.vm_running("quorl-template-ubuntu-2604-arm64");
  const json unused = ubuntu_profile_json(false, false, "", "");
  environments_answer({{unused}});
  // The partial download carries the first 32 digits of the digest in its name. It lies outside
  // the template folder, so removal has to delete it separately.
  test_support::write_text(
      data_dir() / "downloads" / (".quorl-host-lume-linux-image-partial-" + kDigestA.substr(0, 32) + ".tar.gz"),
      "partial");
  // A leftover error from an earlier install; a successful removal resets the status to its
  // default value, checked below.
  set_phase("install", "error", 0, 0, 0, "earlier failure");

  auto removed = lume_linux_image::remove_guest_environment("ubuntu-26.04-arm64");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["profiles"][0]["installed"], false);
  EXPECT_FALSE(fs::exists(template_dir()));
  EXPECT_FALSE(fs::exists(data_dir() / "downloads" /
                          (".quorl-host-lume-linux-image-partial-" + kDigestA.substr(0, 32) + ".tar.gz")));
  // The VM was running, so a stop must be among the commands before its folder goes.
  const auto verbs = vm_tools.lume_verbs();
  EXPECT_NE(std::find(verbs.begin(), verbs.end(), "stop"), verbs.end());
  EXPECT_EQ(install_status(), EnvironmentInstallStatus{});
  // The host service is only read here: a request to its remove route would show up as another
  // path.
  for (const auto& r : service.requests()) EXPECT_EQ(r.path, "/environments");
}

// The removal's one deadline leaves room for its longest legal waits: every read of the host
// service at its limit and a VM that stops at the last look of its minute.
TEST_F(RemovalTest, AnUnfinishedImageAtItsLongestWaitsIsStillRemoved) {
  make_vm_folder(template_dir());
  vm_tools.vm_running("quorl-template-ubuntu-2604-arm64");
  // The stop's wait looks 60 times, a second apart; the run process goes at the last one.
  vm_tools.stop_lingers_for("quorl-template-ubuntu-2604-arm64", 59);
  const std::string unused = environments_body({ubuntu_profile_json(false, false, "", "")});
  // Each answer costs the full read limit on the fake clock, so the longest wait is reached
  // without real time passing.
  service.respond_with([&](const fakes::HostServiceRequest&) -> std::optional<HostServiceReply> {
    clock.advance(kServiceReadLimit);
    return HostServiceReply::json(200, unused);
  });
  const auto started = clock.steady_now();
  auto removed = lume_linux_image::remove_guest_environment("ubuntu-26.04-arm64");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["profiles"][0]["installed"], false);
  EXPECT_FALSE(fs::exists(template_dir()));
  EXPECT_EQ(service.requests().size(), 3u);
  // The first look comes at once and 59 sleeps of a second lead to the sixtieth, hence 59 seconds
  // and not 60. Together with three reads at their limit this has to fit the removal's own limit,
  // so an added read or a longer wait means checking that limit again.
  EXPECT_EQ(clock.steady_now() - started, 3 * kServiceReadLimit + std::chrono::seconds(59));
  EXPECT_LE(clock.steady_now() - started, kRemoveUbuntuLimit);
}

TEST_F(RemovalTest, AViewThatChangesMeanwhileKeepsTheFolder) {
  make_vm_folder(template_dir());
  make_vm_folder(staged_dir(), package("r2", kDigestB), false);
  // The first read shows an unused image and the second a registered one. Removal looks again
  // before it deletes the template and gives up when the answer has changed.
  environments_answer({{ubuntu_profile_json(false, false, "", "")}, {ubuntu_profile_json(true, true, "r1", kDigestA)}});
  set_phase("install", "error", 0, 0, 0, "earlier failure");
  EXPECT_EQ(lume_linux_image::remove_guest_environment("ubuntu-26.04-arm64").error(),
            "Ubuntu environment changed while preparing removal; retry Remove");
  EXPECT_TRUE(fs::exists(template_dir() / "disk.img"));
  EXPECT_FALSE(fs::exists(staged_dir()));  // the tracked staged copy went first
  // The earlier status survives, since it is cleared by a removal that succeeds and not by an
  // attempt.
  EXPECT_EQ(install_status().detail, "earlier failure");
}

TEST_F(RemovalTest, ARegisteredImageIsRemovedByTheHostService) {
  // The profile is registered, so the removal goes through the host service's own route and its
  // reply is returned as it came.
  environments_answer({{ubuntu_profile_json(true, true, "r1", kDigestA)}});
  service.on("POST", "/environments/ubuntu-26.04-arm64/remove", HostServiceReply::json(200, R"({"removed":true})"));
  make_vm_folder(staged_dir(), package("r2", kDigestB), true);
  auto removed = lume_linux_image::remove_guest_environment("ubuntu-26.04-arm64");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (json{{"removed", true}}));
  // The request carries an empty JSON object, not an empty body.
  EXPECT_EQ(service.last_request()->body, "{}");
  EXPECT_FALSE(fs::exists(staged_dir()));

  // An untracked staged copy stays; a failing host service fails the removal.
  fs::create_directories(staged_dir());
  // This folder was made bare, without an install record, and that is what makes it untracked.
  ASSERT_TRUE(lume_linux_image::remove_guest_environment("ubuntu-26.04-arm64"));
  EXPECT_TRUE(fs::exists(staged_dir()));
  service.on("POST", "/environments/ubuntu-26.04-arm64/remove", HostServiceReply::json(409, "in use"));
  EXPECT_EQ(lume_linux_image::remove_guest_environment("ubuntu-26.04-arm64").error(),
            "daemon environment removal -> 409: in use");
}

// Installs the tool and answers the health route, but leaves signing in to each test, because not
// being signed in is itself an outcome.
class SyncTest : public VmTest {
 protected:
  SyncTest() {
    vm_tools.install_lume(lume_at_home());
    service.on("GET", "/healthz", HostServiceReply::json(200, "{}"));
  }
};

TEST_F(SyncTest, OutcomesWithoutSignInOrHostService) {
  EXPECT_EQ(sync_linux_environment().value(), "not signed in");
  sign_in();
  // The flag is set through a free function and nothing resets it at the end of a scope. It must
  // be cleared by hand, or the next call would report the uninstall instead of the stopped host
  // service.
  factory_uninstall::set_uninstalling(true);
  EXPECT_EQ(sync_linux_environment().error(), "Vantor Host is being removed from this Mac.");
  factory_uninstall::set_uninstalling(false);
  service.stop();
  EXPECT_EQ(sync_linux_environment().value(), "Host service not reachable");
}

TEST_F(SyncTest, DecisionsBecomeOutcomes) {
  sign_in();
  // The catalog offers r2 with digest B. The last row below has release r1 but that same digest
  // and counts as current, so the digest decides and not the release name.
  engine.release = linux_image_pack::CatalogRelease{5, "r2", kDigestB, 4096};
  const struct {
    json profile;
    const char* outcome;
  } cases[] = {
      {ubuntu_profile_json(false, false, "", ""), "no Linux image installed"},
      {ubuntu_profile_json(true, true, "r1", kDigestA),
       "Host service predates Linux image refreshes; waiting for it to update"},
      {ubuntu_profile_json(true, true, "r1", kDigestB, 3), "Linux image is current"},
  };
  for (const auto& c : cases) {
    service.on("GET", "/environments", HostServiceReply::json(200, environments_body({c.profile})));
    EXPECT_EQ(sync_linux_environment().value(), c.outcome);
  }
  // Without a release the lookup itself fails, which is an error and not a quiet outcome.
  engine.release.reset();
  EXPECT_EQ(sync_linux_environment().error(), "catalog lookup failed");
}

TEST_F(SyncTest, ANewerImageIsRefreshed) {
  sign_in();
  GuestPort guest;
  ScopedSshPort port(guest.port());
  // The same profile as the one that had to wait for a host service update, but with the extra 3;
  // that alone makes the refresh possible.
  service.on("GET", "/environments",
             HostServiceReply::json(200, environments_body({ubuntu_profile_json(true, true, "r1", kDigestA, 3)})));
  service.on("POST", "/environments/ubuntu-26.04-arm64/replace", HostServiceReply::json(200, "{}"));
  engine.release = linux_image_pack::CatalogRelease{5, "r2", kDigestB, 4096};
  // The staged copy already matches the catalog's release and digest and is initialised, leaving
  // its replacement as the step under test.
  make_vm_folder(staged_dir(), package("r2", kDigestB), true, 5);
  EXPECT_EQ(sync_linux_environment().value(), "Linux image refreshed");
  service.on("POST", "/environments/ubuntu-26.04-arm64/replace", HostServiceReply::json(500, "broken"));
  // Staged again so that the second run starts from the same state as the first, whatever became
  // of the earlier copy.
  make_vm_folder(staged_dir(), package("r2", kDigestB), true, 5);
  // The message goes on after the host service's text, so only its beginning is compared.
  EXPECT_TRUE(sync_linux_environment().error().starts_with("daemon environment replacement -> 500: broken."));
}

TEST_F(SyncTest, AnUnfinishedInstallIsFinishedAndAFailedResumeIsAFailure) {
  sign_in();
  engine.release = linux_image_pack::CatalogRelease{5, "r2", kDigestB, 4096};
  service.on("GET", "/environments", HostServiceReply::json(200, environments_body({})));
  // Initialised but not registered is not unfinished: the update check runs.
  make_vm_folder(template_dir(), package(), true);
  EXPECT_EQ(sync_linux_environment().value(), "no Linux image installed");

  // The same folder with a record that is not initialised is what counts as unfinished.
  make_vm_folder(template_dir(), package(), false);
  // Makes the inspection of the VM fail, so the resume stops with an error before it can finish.
  vm_tools.lume_fails("quorl-template-ubuntu-2604-arm64", "get", 1);
  const auto failed = sync_linux_environment();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Linux image setup not resumed: Lume could not inspect the installed Linux VM");
  {
    // Holds the setup permit as another running setup would. The text has the same opening as the
    // failure above, but it is a value: being busy is no failure. The permit must be given back at
    // the closing brace, or the last sync could not resume.
    auto held = try_take_permit();
    EXPECT_EQ(sync_linux_environment().value(),
              "Linux image setup not resumed: Ubuntu environment setup is already in progress");
  }

  // Takes back the failing inspection set up earlier, so the same folder can now be finished.
  fs::remove(vm_tools.state() / "vms" / "quorl-template-ubuntu-2604-arm64" / "get.status");
  GuestPort guest;
  ScopedSshPort port(guest.port());
  vm_tools.ip_when_running("quorl-template-ubuntu-2604-arm64", "127.0.0.1");
  service.on("POST", "/environments/ubuntu-26.04-arm64/register", HostServiceReply::json(200, "{}"));
  EXPECT_EQ(sync_linux_environment().value(), "finishing the Linux image setup");
  // The setup is already complete when the call returns, although its text says "finishing".
  EXPECT_EQ(install_status().phase, "done");
}

}  // namespace
}  // namespace vm_test
