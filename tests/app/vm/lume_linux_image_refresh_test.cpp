// The refresh of the Linux image: the decision, the free-space check, every state a refresh can
// find on disk, activation through the host service and its waits.
#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/runtimes/runtime_pack.h"
#include "common/http.h"
#include "tests/app/vm/vm_fixture.h"

namespace vm_test {
namespace {

using namespace lume_linux_image;
using fakes::HostServiceReply;

// 8 × 2^30 bytes, used below both as an archive size and as the bytes already kept, so the space
// sums come out in whole GiB: 34 needed with nothing kept, 26 with the whole archive kept.
constexpr std::uint64_t k8GiB = 8'589'934'592;

// The rows follow the order in which the rules win. No profile, or one whose first flag is false,
// means no image; then a missing or negative sequence means the service predates them; then an
// empty or equal digest means current; what is left is settled by comparing sequences. Installed 3
// against 5 is newer, 5 against 5 is not.
TEST(RefreshDecisionRules, FollowQualificationSequenceAndDigest) {
  const linux_image_pack::CatalogRelease newer{5, "r2", kDigestB, 4096};
  // Shares sequence 5 with `newer`, so the digest alone turns the answer to Current.
  const linux_image_pack::CatalogRelease same_digest{5, "r2", kDigestA, 4096};
  // A release without a sequence counts as newer than an installed 0 but not than an installed 3.
  const linux_image_pack::CatalogRelease unsequenced{std::nullopt, "r2", kDigestB, 4096};
  const struct {
    // An empty optional stands for a host service that lists no such profile.
    std::optional<json> profile;
    linux_image_pack::CatalogRelease release;
    RefreshDecision decision;
  } cases[] = {
      {std::nullopt, newer, RefreshDecision::NoImage},
      {ubuntu_profile_json(false, true, "r1", kDigestA, 3), newer, RefreshDecision::NoImage},
      {ubuntu_profile_json(true, true, "r1", kDigestA), newer, RefreshDecision::ServicePredatesSequences},
      {[] {
         // The sequence is present but negative, which has to be treated like an absent one and
         // not compared with the catalog's 5.
         auto p = ubuntu_profile_json(true, true, "r1", kDigestA);
         p["catalog_sequence"] = -1;
         return p;
       }(),
       newer, RefreshDecision::ServicePredatesSequences},
      {ubuntu_profile_json(true, true, "r1", "", 3), newer, RefreshDecision::Current},
      {ubuntu_profile_json(true, true, "r1", kDigestA, 3), same_digest, RefreshDecision::Current},
      {ubuntu_profile_json(true, true, "r1", "sha256:" + kDigestA, 3), same_digest, RefreshDecision::Current},
      {ubuntu_profile_json(true, true, "r1", kDigestA, 0), unsequenced, RefreshDecision::NewerAvailable},
      {ubuntu_profile_json(true, true, "r1", kDigestA, 3), newer, RefreshDecision::NewerAvailable},
      {ubuntu_profile_json(true, true, "r1", kDigestA, 5), newer, RefreshDecision::Current},
      {ubuntu_profile_json(true, true, "r1", kDigestA, 3), unsequenced, RefreshDecision::Current},
  };
  int row = 0;
  for (const auto& c : cases) EXPECT_EQ(refresh_decision(c.profile, c.release), c.decision) << "row " << row++;
}

// df counts in blocks of 1024 bytes, so the field is multiplied: 7 becomes 7168 bytes. A leading
// plus sign is accepted.
TEST(RefreshSpace, DfFourthFieldOfTheSecondLine) {
  EXPECT_EQ(df_available_bytes("Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 10 5 +7 50% /\n"),
            7u * 1024);
  // Carriage returns at the line ends must not disturb the fields.
  EXPECT_EQ(df_available_bytes("header\r\n/dev/x 10 5 123 50% /\r\n"), 123u * 1024);
  // Output that cannot be read gives 0 and so counts as a full disk, which stops a refresh instead
  // of letting it start blindly. The rows cover a word, a missing second line, empty output, too
  // few fields, a number beyond 64 bits and a negative one.
  for (const char* bad : {"header\n/dev/x 10 5 many 50% /\n", "header only\n", "", "header\n/dev/x 10 5\n",
                          "header\n/dev/x 10 5 99999999999999999999 50% /\n", "header\n/dev/x 10 5 -1 50% /\n"})
    EXPECT_EQ(df_available_bytes(bad), 0u) << bad;
  // The largest 64-bit block count does not fit once multiplied by 1024; the result stays at the
  // maximum instead of wrapping round to a small number.
  EXPECT_EQ(df_available_bytes("h\n/dev/x 1 1 18446744073709551615 1% /\n"), UINT64_MAX);
}

// The starting point is a signed-in Mac with r1 (digest A, sequence 3) installed and a catalog
// that offers r2 (digest B, sequence 5), with adopt and replace both answering 200. A test then
// changes the one part it is about.
class RefreshTest : public VmTest {
 protected:
  RefreshTest() {
    sign_in();
    vm_tools.install_lume(lume_at_home());
    // The staged VM gets the loopback address, so the ssh step meets the guest port opened by this
    // fixture's `guest` member.
    vm_tools.ip_when_running("quorl-template-ubuntu-2604-arm64-next", "127.0.0.1");
    // The folder is made with an install record in it, which the next line deletes: a record left
    // in the template folder would make the refresh resume or stop instead of asking the catalog.
    make_vm_folder(template_dir(), package("r1", kDigestA), true);
    fs::remove(template_dir() / ".vantor-ubuntu-install.json");  // a finished install
    installed(ubuntu_profile_json(true, true, "r1", kDigestA, 3));
    // `release` is what the catalog announces and `package` is what the download delivers. They
    // are set apart so that a test can make them disagree.
    engine.release = linux_image_pack::CatalogRelease{5, "r2", kDigestB, 4096};
    engine.package = package("r2", kDigestB);
    engine.sequence = 5;
    engine.archive = make_image_archive(home().parent_path() / "pack");
    service.on("POST", "/vms/quorl-template-ubuntu-2604-arm64-next/adopt", HostServiceReply::json(200, "{}"));
    replace_answers(200, R"({"switched":true})");
  }
  // Calling this again replaces the earlier answer, so a test can change the installed image
  // halfway through.
  void installed(const json& profile) {
    service.on("GET", "/environments", HostServiceReply::json(200, environments_body({profile})));
  }
  // A later call takes the place of the earlier answer; the waiting test uses this to go from busy
  // to 404 to another conflict.
  void replace_answers(int status, const std::string& body) {
    service.on("POST", "/environments/ubuntu-26.04-arm64/replace",
               HostServiceReply::json(static_cast<std::uint16_t>(status), body));
  }
  // The amount is in KiB, not bytes, and stands in the fourth field of the second line, where
  // df_available_bytes looks for it.
  void df_reports_free(std::uint64_t kib) {
    vm_tools.tools().answer("df", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk3 1 1 " +
                                      std::to_string(kib) + " 1% /\n");
  }
  // The bodies come in the order they were sent and add up over the whole test, so the size is
  // also the number of activation attempts so far.
  std::vector<std::string> replace_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (r.path == "/environments/ubuntu-26.04-arm64/replace") out.push_back(r.body);
    return out;
  }
  // Counts exact matches of the path, whatever the method, since the start of the test.
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  // Must stay declared before `port`: members are built in this order, and `port` reads the number
  // from `guest`. They are destroyed in reverse, so the port setting ends before the guest does.
  GuestPort guest;
  ScopedSshPort port{guest.port()};
};

// Runs the whole path from an empty staged folder: space check, download, unpacking, first boot
// over ssh, adoption and replacement.
TEST_F(RefreshTest, NewerImageIsStagedInitialisedAdoptedAndActivated) {
  // The service says the old image stayed but gives no reason, so the status must supply its own
  // sentence. The `replaced` part goes into that sentence and is taken out of the returned value.
  replace_answers(200, R"({"switched":true,"replaced":{"previous_removed":false}})");
  engine.progress = {{4096, 4096}};
  auto refreshed = lume_linux_image::setup_refresh_linux_environment();
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(*refreshed, (json{{"switched", true}}));

  const auto bodies = replace_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The request is the package's own registration plus two fields, compared as compact text, so
  // any additional field would fail the test.
  auto expected = *package_registration(package("r2", kDigestB));
  expected["staged_template_name"] = "quorl-template-ubuntu-2604-arm64-next";
  expected["catalog_sequence"] = 5;
  EXPECT_EQ(bodies[0], json_text::to_compact(expected));
  EXPECT_EQ(requests_to("/vms/quorl-template-ubuntu-2604-arm64-next/adopt"), 1u);
  EXPECT_EQ(vm_tools.tools().calls("ssh").size(), 1u);
  // The scripted reply moves nothing on disk, so the staged folder is still there and its record
  // shows that the first boot was noted.
  EXPECT_TRUE((*read_install_record(staged_dir()))->initialized);
  // One check before the download and one after it.
  EXPECT_EQ(vm_tools.tools().calls("df").size(), 2u);

  const auto status = install_status();
  EXPECT_EQ(status.operation, "refresh");
  EXPECT_EQ(status.phase, "done");
  EXPECT_EQ(status.percent, 100u);
  EXPECT_EQ(status.detail,
            "The new Linux image is active. The previous image could not be deleted yet; it will be retried.");
  EXPECT_EQ(status.release, "r2");
  EXPECT_EQ(status.installedRelease, "r2");
  // r2 is now the installed release, so it must no longer be offered as an update.
  EXPECT_EQ(status.availableRelease, "");
  EXPECT_FALSE(status.updateAvailable);
  EXPECT_EQ(events().front().second["operation"], "refresh");
}

// The host service's read and the catalog's, each at its longest wait, leave the download the
// whole schedule of its attempts.
TEST_F(RefreshTest, TheDownloadKeepsItsWholeScheduleAfterTheReadsBeforeIt) {
  // Moves the clock to 100 ms short of the read's limit, the longest wait that still succeeds.
  // Returning nothing lets the scripted answer go out as usual.
  service.respond_with([this](const fakes::HostServiceRequest& request) -> std::optional<HostServiceReply> {
    if (request.path == "/environments") clock.advance(kServiceReadLimit - std::chrono::milliseconds(100));
    return std::nullopt;
  });
  // The catalog lookup gets the same treatment, so the download starts as late as it can after
  // both reads.
  engine.on_catalog = [this] {
    clock.advance(std::chrono::milliseconds(coordinator::kCatalogTimeLimit) - std::chrono::milliseconds(100));
  };
  std::optional<std::chrono::milliseconds> left;
  // Measured inside a BudgetedWait at the moment the download begins, which is the time its
  // attempts would have to share.
  engine.on_download = [&left] {
    const runtime_pack::BudgetedWait within_budget;
    left = http::time_left();
  };
  // Ends the refresh right after the measurement; unpacking and activation do not matter here.
  engine.download_error = "no download here";
  EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(), "no download here");
  // An empty value would mean that the download was not reached or that no deadline applied.
  ASSERT_TRUE(left);
  EXPECT_GE(*left, runtime_pack::kWaitBudget);
}

// The service's own reason is shown when the old image was kept. When it was removed, or the reply
// has no `replaced` part, the detail stays empty, even if a text such as "gone" came with it.
TEST_F(RefreshTest, TheDoneDetailSaysWhetherThePreviousImageWasKept) {
  // An initialised copy lets activate_staged be called directly, without decision, download or
  // boot. The scripted replies leave it on disk, so one copy serves all three rows.
  make_vm_folder(staged_dir(), package("r2", kDigestB), true, 5);
  const struct {
    const char* reply;
    const char* detail;
  } cases[] = {
      {R"({"replaced":{"previous_removed":false,"detail":"2 computers still use it."}})",
       "The new Linux image is active. 2 computers still use it."},
      {R"({"replaced":{"previous_removed":true,"detail":"gone"}})", ""},
      {R"({"ok":1})", ""},
  };
  for (const auto& c : cases) {
    replace_answers(200, c.reply);
    auto activated = activate_staged(*(*read_install_record(staged_dir())), template_dir(), true);
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_FALSE(activated->contains("replaced"));
    EXPECT_EQ(install_status().detail, c.detail) << c.reply;
  }
}

// The steps share one fixture, and the counts of ssh calls, downloads and replace requests run on
// from step to step.
TEST_F(RefreshTest, EveryStateOnDiskIsResumed) {
  // Unpacked, not initialised: no download; stop, initialise, adopt, activate.
  make_vm_folder(staged_dir(), package("r2", kDigestB), false, 5);
  ASSERT_TRUE(lume_linux_image::setup_refresh_linux_environment());
  EXPECT_EQ(engine.downloads, 0);
  // The staged copy and its record hold all that is needed, so even the catalog is left alone.
  EXPECT_EQ(engine.catalog_calls, 0);
  EXPECT_EQ(vm_tools.tools().calls("ssh").size(), 1u);

  // Initialised, not activated: no download and no boot.
  fs::remove_all(staged_dir());
  make_vm_folder(staged_dir(), package("r2", kDigestB), true, 5);
  ASSERT_TRUE(lume_linux_image::setup_refresh_linux_environment());
  // Still 1 from the step before, which shows that an initialised copy is not booted a second
  // time.
  EXPECT_EQ(vm_tools.tools().calls("ssh").size(), 1u);
  EXPECT_EQ(replace_bodies().size(), 2u);

  // Activation interrupted: the template folder carries an initialised record of another image.
  fs::remove_all(staged_dir());
  // Digest and sequence 9 differ from the installed r1, so the folder already holds an image that
  // the service has not yet been told about.
  InstallRecord interrupted{1, package("r3", std::string(64, 'c')), true, 9};
  ASSERT_TRUE(write_install_record(template_dir(), interrupted));
  ASSERT_TRUE(lume_linux_image::setup_refresh_linux_environment());
  // Release and sequence are taken from the record in the template folder, not from the catalog,
  // which still offers r2.
  EXPECT_EQ(json::parse(replace_bodies().back())["release"], "r3");
  EXPECT_EQ(json::parse(replace_bodies().back())["catalog_sequence"], 9);
  // Once the service has accepted the image the record must go, or the next refresh would take the
  // activation for an interrupted one.
  EXPECT_FALSE(fs::exists(template_dir() / ".vantor-ubuntu-install.json"));

  // Activated but not cleaned: the record holds the installed image; it goes, and the refresh
  // goes on (here the catalog has nothing newer).
  ASSERT_TRUE(write_install_record(template_dir(), InstallRecord{1, package("r1", kDigestA), true, 3}));
  // Same digest as the installed image, so the decision is Current.
  engine.release = linux_image_pack::CatalogRelease{3, "r1", kDigestA, 4096};
  auto current = lume_linux_image::setup_refresh_linux_environment();
  ASSERT_TRUE(current) << current.error();
  // The answer is the service's list of environments, not the reply of a replacement.
  EXPECT_TRUE(current->contains("profiles"));
  EXPECT_FALSE(fs::exists(template_dir() / ".vantor-ubuntu-install.json"));
  EXPECT_EQ(engine.downloads, 0);
  const auto status = install_status();
  EXPECT_EQ(status.phase, "done");
  EXPECT_EQ(status.operation, "refresh");
  EXPECT_FALSE(status.updateAvailable);
  // A lower bound, because the earlier steps may have moved the fake clock past its starting time.
  EXPECT_GE(status.checkedAt, 1'800'000'000u);

  // An unfinished install record of another image stops the refresh.
  ASSERT_TRUE(write_install_record(template_dir(), InstallRecord{1, package("r3", std::string(64, 'c')), false, 9}));
  // Neither resumed nor cleaned up: the image was not initialised, and its digest is not that of
  // the installed one. The owner is told what to do instead.
  EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(),
            "The Linux image on this Mac carries an unfinished install record. Remove the environment from Host "
            "settings and set it up again.");
  EXPECT_EQ(install_status().phase, "error");
}

// What happens to a staged folder depends on its record: one for the installed image is deleted,
// while a folder without a record may hold somebody's files and is left as it is.
TEST_F(RefreshTest, StaleAndForeignStagedCopies) {
  // A staged copy that holds the installed image is discarded, then the catalog is asked.
  make_vm_folder(staged_dir(), package("r1", kDigestA), true, 3);
  engine.release = linux_image_pack::CatalogRelease{3, "r1", kDigestA, 4096};
  ASSERT_TRUE(lume_linux_image::setup_refresh_linux_environment());
  EXPECT_FALSE(fs::exists(staged_dir()));
  EXPECT_EQ(engine.catalog_calls, 1);

  // One without a record is refused until the owner removes it.
  fs::create_directories(staged_dir());
  test_support::write_text(staged_dir() / "owner-file", "mine");
  EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(),
            staged_dir().string() + " is not a tracked Linux image update; remove it before updating");
  // The refusal must leave the contents untouched.
  EXPECT_EQ(test_support::read_text(staged_dir() / "owner-file"), "mine");
  fs::remove_all(staged_dir());
  // A symbolic link in place of the folder is refused with a message of its own, before anything
  // is staged through it.
  fs::create_symlink(home() / "elsewhere", staged_dir());
  EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(),
            "The staged Linux image path is not a private Host directory; existing files were preserved");
}

TEST_F(RefreshTest, FreeSpaceIsCheckedBeforeAndAfterTheDownload) {
  engine.release = linux_image_pack::CatalogRelease{5, "r2", kDigestB, k8GiB};
  // 1024 KiB is 1 MiB, which the message shows as 1 GB; a small amount is not rounded down to 0.
  df_reports_free(1024);
  EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(),
            "Updating the Linux image needs about 34 GB free on this Mac (1 GB free now). Free up space and the update "
            "will run again.");
  EXPECT_EQ(engine.downloads, 0);
  // -P keeps one line for each file system and -k fixes the unit at 1024 bytes; the parser depends
  // on both.
  EXPECT_EQ(vm_tools.tools().calls("df").front(), (std::vector<std::string>{"-Pk", (home() / ".lume").string()}));
  const auto status = install_status();
  EXPECT_EQ(status.phase, "error");
  // The catalog has already answered by then, so the update stays on offer although the attempt
  // failed.
  EXPECT_EQ(status.availableRelease, "r2");
  EXPECT_TRUE(status.updateAvailable);

  // Bytes already kept lower the first need; once downloaded the archive itself is the rest.
  engine.partial = k8GiB;
  df_reports_free(26'214'400);  // 25 GiB
  EXPECT_TRUE(lume_linux_image::setup_refresh_linux_environment().error().starts_with(
      "Updating the Linux image needs about 26 GB"));
  // The same 25 GiB with nothing kept is measured against the full 34.
  EXPECT_EQ(require_refresh_space(home(), k8GiB, 0).error(),
            "Updating the Linux image needs about 34 GB free on this Mac (25 GB free now). Free up space and the "
            "update will run again.");
  df_reports_free(27'262'976);  // 26 GiB
  // Exactly 26 GiB free is enough, so the limit itself passes.
  EXPECT_TRUE(require_refresh_space(home(), k8GiB, k8GiB));
  // A failing df counts as 0 bytes free, so the refresh is refused even though the disk may have
  // room.
  vm_tools.tools().answer("df", "", 1);
  EXPECT_TRUE(require_refresh_space(home(), k8GiB, k8GiB).error().find("(0 GB free now)") != std::string::npos);
}

// Two answers are worth waiting for: a 409 marked environment_busy, and a 404, taken to mean that
// the service is still being updated. Any other conflict ends the activation at once.
TEST_F(RefreshTest, BusyAndStillUpdatingServicesAreWaitedForUntilTheDeadline) {
  make_vm_folder(staged_dir(), package("r2", kDigestB), true, 5);
  const auto record = *(*read_install_record(staged_dir()));
  replace_answers(409, R"({"error":"environment_busy","detail":"3 Agent computers are busy"})");
  auto busy = activate_staged(record, template_dir(), true);
  EXPECT_EQ(busy.error(),
            "3 Agent computers are busy. The downloaded Linux image was kept; the next update attempt continues from "
            "here.");
  auto sleeps = clock.sleeps();
  // 480 pauses of 15 s make two hours. There is one request more than there are pauses, because
  // the first goes out before any pause and the last after the final one.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(15)), 480);
  EXPECT_EQ(replace_bodies().size(), 481u);
  // The disk must survive a failed activation, since the message promises that the next attempt
  // goes on from it.
  EXPECT_TRUE(fs::exists(staged_dir() / "disk.img"));

  replace_answers(404, "not found");
  EXPECT_EQ(activate_staged(record, template_dir(), true).error(),
            "the Host service is still updating; Linux image refresh waits for it. The downloaded Linux image was "
            "kept; the next update attempt continues from here.");
  // The direct call returns its error without changing the phase, so the last waiting notice can
  // still be read.
  EXPECT_EQ(install_status().phase, "waiting");
  EXPECT_EQ(install_status().detail, "the Host service is still updating; Linux image refresh waits for it");

  const std::size_t before = replace_bodies().size();
  replace_answers(409, R"({"error":"other","detail":"conflict"})");
  EXPECT_EQ(activate_staged(record, template_dir(), true).error(),
            "daemon environment replacement -> 409: conflict. The downloaded Linux image was kept; the next update "
            "attempt continues from here.");
  // One more request and no repeats: this conflict is not waited for.
  EXPECT_EQ(replace_bodies().size(), before + 1);

  // Without catalog sequences in the host service, none is sent.
  replace_answers(200, "{}");
  // The last argument says whether the service knows sequences. The record does hold 5, but it
  // must not be sent.
  ASSERT_TRUE(activate_staged(record, template_dir(), false));
  EXPECT_FALSE(json::parse(replace_bodies().back()).contains("catalog_sequence"));
}

// Each of the three answers has its own message, although refresh_decision gives NoImage both for
// a missing profile and for one whose first flag is false.
TEST_F(RefreshTest, RefusalsBeforeAnyDownload) {
  installed(ubuntu_profile_json(true, true, "r1", kDigestA));  // no catalog_sequence
  EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(),
            "The Host service is still updating; the Linux image refresh runs once it has finished");
  installed(ubuntu_profile_json(false, true, "r1", kDigestA, 3));
  EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(), "Install the Linux image before updating it");
  service.on("GET", "/environments", HostServiceReply::json(200, R"({"profiles":[]})"));
  EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(),
            "The Host service does not manage a Linux image on this Mac");
  EXPECT_EQ(engine.downloads, 0);
}

// The catalog announces r2, but the package that arrives has the digest of the installed r1. The
// digest is therefore compared again after the download, and the refresh ends as done with nothing
// unpacked.
TEST_F(RefreshTest, ADownloadOfTheInstalledImageEndsWithoutUnpacking) {
  engine.package = package("r1", kDigestA);
  auto refreshed = lume_linux_image::setup_refresh_linux_environment();
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_TRUE(refreshed->contains("profiles"));
  EXPECT_FALSE(fs::exists(staged_dir()));
  EXPECT_EQ(install_status().phase, "done");
}

// The check fills in the releases and the time but leaves the phase idle, so it does not look like
// a running operation.
TEST_F(RefreshTest, UpdateCheckSetsOnlyTheAvailability) {
  auto checked = lume_linux_image::setup_check_linux_environment_update();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->installedRelease, "r1");
  EXPECT_EQ(checked->availableRelease, "r2");
  EXPECT_TRUE(checked->updateAvailable);
  EXPECT_EQ(checked->checkedAt, 1'800'000'000u);
  EXPECT_EQ(checked->phase, "idle");

  // Without an installed sequence nothing can be offered, yet the check itself still succeeds.
  installed(ubuntu_profile_json(true, true, "r1", kDigestA));
  checked = lume_linux_image::setup_check_linux_environment_update();
  EXPECT_EQ(checked->availableRelease, "");
  EXPECT_FALSE(checked->updateAvailable);

  // A failed lookup is returned as an error and not reported as "no update".
  engine.release.reset();
  EXPECT_EQ(lume_linux_image::setup_check_linux_environment_update().error(), "catalog lookup failed");
}

}  // namespace
}  // namespace vm_test
