// The install of the Ubuntu environment: the decision against what the host service knows, the
// fresh install from a downloaded pack, and the resume of an image left unpacked.
#include <gtest/gtest.h>

#include "app/runtimes/runtime_pack.h"
#include "common/http.h"
#include "tests/app/vm/vm_fixture.h"

namespace vm_test {
namespace {

using namespace lume_linux_image;
using fakes::HostServiceReply;

// The decision takes two inputs, the service's profiles and whether the template exists locally,
// and is tested here without any service or folder.
TEST(ExistingEnvironment, DecidesFromTheUbuntuProfile) {
  using Kind = ExistingEnvironmentAction::Kind;
  const auto decide = [](const std::vector<json>& profiles, bool exists) {
    return existing_environment_action(json{{"profiles", profiles}}, exists);
  };
  EXPECT_EQ(decide({ubuntu_profile_json(true, true, "r1", kDigestA)}, true).kind, Kind::NothingToDo);
  EXPECT_EQ(decide({}, false).kind, Kind::InstallFresh);
  // A qualified profile for another guest does not count; only the Ubuntu profile can make the
  // install unnecessary.
  EXPECT_EQ(decide({json{{"guest_profile", "macos-arm64"}, {"qualified", true}}}, false).kind, Kind::InstallFresh);
  EXPECT_EQ(decide({ubuntu_profile_json(false, false, "", "")}, false).kind, Kind::InstallFresh);
  // A local copy unknown to the service is neither replaced nor registered on trust; the user is
  // told how to clear it.
  EXPECT_EQ(decide({}, true).message,
            "Ubuntu 26.04 already exists locally, but the Host service cannot verify it. Restart Vantor Host; if it "
            "still needs attention, remove the incomplete environment from Host settings before reinstalling it.");

  // The "sha256:" prefix is removed before the digest enters the body. The size goes out as 0 and
  // both revisions as empty strings.
  const auto again = decide({ubuntu_profile_json(false, true, "r1", "sha256:" + kDigestA)}, true);
  ASSERT_EQ(again.kind, Kind::RegisterAgain);
  EXPECT_EQ(json_text::to_compact(again.body),
            R"({"guest_profile":"ubuntu-26.04-arm64","qualification":{"passed":true},"release":"r1","sha256":")" +
                kDigestA +
                R"(","size_bytes":0,"source_revision":"","template_name":"quorl-template-ubuntu-2604-arm64",)"
                R"("wellmere_revision":""})");
  const std::string missing =
      "Ubuntu 26.04 is already on this Mac, but its verified package record is missing. Remove the incomplete "
      "environment from Host settings before reinstalling it.";
  // The digest has the right length of 64 but upper-case letters, and only lower-case hex is
  // accepted. An empty release leads to the same message.
  EXPECT_EQ(decide({ubuntu_profile_json(false, true, "r1", std::string(64, 'A'))}, true).message, missing);
  EXPECT_EQ(decide({ubuntu_profile_json(false, true, "", kDigestA)}, true).message, missing);
  auto other_template = ubuntu_profile_json(false, true, "r1", kDigestA);
  other_template["template_name"] = "somebody-else";
  // Even with no local copy, a profile that names another template stops the install instead of
  // starting a fresh one.
  EXPECT_EQ(decide({other_template}, false).message, missing);
}

class InstallTest : public VmTest {
 protected:
  // The VM's address is the local machine and the SSH port is that of `guest`, so the first boot
  // finds a listener without a real VM. The engine hands over a ready archive in place of a
  // download.
  InstallTest() {
    sign_in();
    vm_tools.install_lume(lume_at_home());
    vm_tools.ip_when_running("quorl-template-ubuntu-2604-arm64", "127.0.0.1");
    engine.archive = make_image_archive(home().parent_path() / "pack");
  }
  void host_service_knows(const std::vector<json>& profiles) {
    // A later call replaces the earlier answer, which lets one test move the service from one
    // state to another.
    service.on("GET", "/environments", HostServiceReply::json(200, environments_body(profiles)));
  }
  void registration_answers(int status, const std::string& body) {
    service.on("POST", "/environments/ubuntu-26.04-arm64/register",
               HostServiceReply::json(static_cast<std::uint16_t>(status), body));
  }
  // Method and path are kept in the order of arrival, so one comparison checks which requests were
  // made, their order and that there were no others.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Members are initialised in the order they are declared, so `guest` must stay above `port`,
  // which reads its port number.
  GuestPort guest;
  ScopedSshPort port{guest.port()};
};

// The whole path is followed: ask the service, download, unpack, initialise over SSH, register,
// then clean up.
TEST_F(InstallTest, FreshInstallDownloadsUnpacksInitialisesAndRegisters) {
  host_service_knows({});
  registration_answers(200, R"({"registered":true})");
  engine.progress = {{2048, 4096}, {4096, 4096}};
  auto installed = lume_linux_image::setup_install_linux_environment();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (json{{"registered", true}}));
  // Comparing the whole list shows that the session token was used and that the engine was asked
  // exactly once.
  EXPECT_EQ(engine.tokens, std::vector<std::string>{kSession});

  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /environments", "POST /environments/ubuntu-26.04-arm64/register"}));
  // The registered body is built from the package description, by the same function whose output
  // is spelled out in the layout test.
  EXPECT_EQ(service.last_request()->body, json_text::to_compact(*package_registration(package())));
  EXPECT_TRUE(fs::exists(template_dir() / "disk.img"));
  // The record marks unfinished work, so it goes once registration succeeds; a failed registration
  // keeps it for the retry.
  EXPECT_FALSE(fs::exists(template_dir() / ".vantor-ubuntu-install.json"));
  // Iterating the folder passes only when it exists and is empty, so the downloaded archive must
  // have been deleted.
  for (const auto& entry : fs::directory_iterator(data_dir() / "downloads"))
    ADD_FAILURE() << "left in downloads: " << entry.path();

  const auto status = install_status();
  EXPECT_EQ(status.phase, "done");
  EXPECT_EQ(status.operation, "install");
  EXPECT_EQ(status.percent, 100u);
  const auto sent = events();
  // Two progress steps and the change to "preparing" make three events. 4096 of 4096 bytes gives
  // 100 percent, and "preparing" repeats those counts. Reaching "done" sends no event of its own
  // and is seen in the status.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].second["percent"], 100);
  EXPECT_EQ(json_text::to_compact(sent[2].second),
            R"({"phase":"preparing","receivedBytes":4096,"totalBytes":4096,"percent":100})");
}

// The host service's read at its longest wait leaves the download the whole schedule of its
// attempts.
TEST_F(InstallTest, TheDownloadKeepsItsWholeScheduleAfterTheServicesRead) {
  host_service_knows({});
  service.respond_with([this](const fakes::HostServiceRequest& request) -> std::optional<HostServiceReply> {
    // The fake clock moves to 100 ms short of the read limit, the slowest read that still
    // succeeds. Returning nullopt leaves the reply to the answer set above.
    if (request.path == "/environments") clock.advance(kServiceReadLimit - std::chrono::milliseconds(100));
    return std::nullopt;
  });
  std::optional<std::chrono::milliseconds> left;
  engine.on_download = [&left] {
    // The budgeted wait must be alive while the time left is read, because the value wanted is the
    // one that applies inside a download.
    const runtime_pack::BudgetedWait within_budget;
    left = http::time_left();
  };
  // The error ends the run right after the measurement, so nothing is unpacked or registered.
  engine.download_error = "no download here";
  EXPECT_EQ(lume_linux_image::setup_install_linux_environment().error(), "no download here");
  // An empty value would mean that the download callback never ran.
  ASSERT_TRUE(left);
  EXPECT_GE(*left, runtime_pack::kWaitBudget);
}

TEST_F(InstallTest, QualifiedImageNeedsNothingAndAnInstalledOneIsRegisteredAgain) {
  host_service_knows({ubuntu_profile_json(true, true, "r1", kDigestA)});
  auto nothing = lume_linux_image::setup_install_linux_environment();
  ASSERT_TRUE(nothing);
  // With nothing to do, the service's own environments answer is returned unchanged.
  EXPECT_EQ(*nothing, json::parse(environments_body({ubuntu_profile_json(true, true, "r1", kDigestA)})));
  EXPECT_EQ(engine.downloads, 0);

  host_service_knows({ubuntu_profile_json(false, true, "r1", "sha256:" + kDigestA)});
  registration_answers(200, R"({"ok":true})");
  ASSERT_TRUE(lume_linux_image::setup_install_linux_environment());
  // This body comes from the profile, not from a package description, hence the size of 0.
  EXPECT_EQ(json::parse(service.last_request()->body)["size_bytes"], 0);
  EXPECT_EQ(engine.downloads, 0);
  EXPECT_EQ(install_status().phase, "done");
}

TEST_F(InstallTest, AnUnpackedImageIsResumedWithoutDownloadingAgain) {
  // The folder holds a valid record that is not yet initialised, so setup continues from the first
  // boot.
  make_vm_folder(template_dir());
  registration_answers(200, R"({"registered":true})");
  auto resumed = lume_linux_image::setup_install_linux_environment();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(engine.downloads, 0);
  // The environments list is not requested: the local record alone is enough to resume.
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /environments/ubuntu-26.04-arm64/register"});
  EXPECT_EQ(vm_tools.tools().calls("ssh").size(), 1u);
  EXPECT_FALSE(fs::exists(template_dir() / ".vantor-ubuntu-install.json"));
}

TEST_F(InstallTest, AnInitialisedImageThatTheServiceCannotVerifyIsRegisteredWithoutBooting) {
  // The last argument marks the record as initialised, so only registration is left. A folder
  // without a record would be refused in the same situation, as the service knows no profile for
  // it.
  make_vm_folder(template_dir(), package(), true);
  host_service_knows({});
  registration_answers(200, R"({"registered":true})");
  ASSERT_TRUE(lume_linux_image::setup_install_linux_environment());
  EXPECT_TRUE(vm_tools.tools().calls("ssh").empty());
  const auto verbs = vm_tools.lume_verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "run"), 0);
}

TEST_F(InstallTest, AFailedRegistrationKeepsTheDownloadedImage) {
  make_vm_folder(template_dir());
  registration_answers(503, "busy");
  const auto failed = lume_linux_image::setup_install_linux_environment();
  ASSERT_FALSE(failed);
  // The service's error comes first and the advice to retry is appended, and the status detail
  // carries the same text.
  const std::string message =
      "daemon environment registration -> 503: busy. Your downloaded Ubuntu environment was kept; retry setup to "
      "finish without downloading again.";
  EXPECT_EQ(failed.error(), message);
  const auto status = install_status();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.detail, message);
  EXPECT_EQ(status.percent, 0u);
  auto record = read_install_record(template_dir());
  ASSERT_TRUE(record && *record);
  // The flag is saved before registration is attempted, so a 503 does not cost another boot.
  EXPECT_TRUE((*record)->initialized);  // the next attempt only registers
}

TEST_F(InstallTest, FailuresEndInTheErrorPhase) {
  host_service_knows({});
  engine.download_error = "download failed: 403";
  EXPECT_EQ(lume_linux_image::setup_install_linux_environment().error(), "download failed: 403");
  EXPECT_EQ(install_status().phase, "error");
  EXPECT_FALSE(fs::exists(template_dir()));

  // A folder that is not this application's is never resumed or replaced.
  fs::create_directories(template_dir());
  // An empty folder has no record to resume from, so the decision falls to the service's profiles,
  // which are empty.
  EXPECT_TRUE(
      lume_linux_image::setup_install_linux_environment().error().starts_with("Ubuntu 26.04 already exists locally"));
  fs::remove_all(template_dir());
  fs::create_directories(home() / ".lume");
  // The link leads to a complete VM folder, so it is the link itself that is refused, whatever it
  // points to.
  fs::create_symlink(home() / "elsewhere", template_dir());
  make_vm_folder(home() / "elsewhere");
  EXPECT_EQ(lume_linux_image::setup_install_linux_environment().error(),
            "Ubuntu template path is not a private Host directory; existing files were preserved");

  service.on("GET", "/environments", HostServiceReply::json(500, "oops"));
  // This removes the link and not its target. Left in place, it would stop the run before the
  // service is asked.
  fs::remove(template_dir());
  EXPECT_EQ(lume_linux_image::setup_install_linux_environment().error(), "daemon environments -> 500: oops");
}

class SignedOutInstallTest : public VmTest {};

// This fixture skips sign_in(). The phase stays "idle", not "error", because the refusal comes
// before the status is touched.
TEST_F(SignedOutInstallTest, IsRefusedBeforeAnything) {
  EXPECT_EQ(lume_linux_image::setup_install_linux_environment().error(), "sign in first");
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(install_status().phase, "idle");
}

}  // namespace
}  // namespace vm_test
