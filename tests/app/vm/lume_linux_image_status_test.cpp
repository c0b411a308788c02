// The status record of the Linux environment operations, the retry notice and the permit.
#include <gtest/gtest.h>

#include "tests/app/vm/vm_fixture.h"

namespace vm_test {
namespace {

using namespace lume_linux_image;

// Adds nothing to VmTest. The reports under test write one status record, which install_status()
// reads back, while events() holds what was sent out on the way.
class EnvironmentStatusTest : public VmTest {};

// Compared as text, so the order of the fields counts too, and empty fields must be present, not
// left out.
TEST_F(EnvironmentStatusTest, StartsIdleWithEveryFieldEmpty) {
  EXPECT_EQ(json_text::to_compact(lume_linux_image::setup_linux_environment_status().to_ordered_json()),
            R"({"phase":"idle","operation":"install","receivedBytes":0,"totalBytes":0,"percent":0,"detail":"",)"
            R"("release":"","installedRelease":"","availableRelease":"","updateAvailable":false,"checkedAt":0})");
}

// Below 2^30 bytes the size is cut to whole MB: one byte short of the limit gives 1023, not 1024.
// From 2^30 on it has one decimal, so 1,610,612,736 / 2^30 gives 1.5.
TEST_F(EnvironmentStatusTest, RetryNoticeSizes) {
  const struct {
    std::uint64_t offset;
    const char* size;
  } cases[] = {{0, "0 MB"},
               {524'288'000, "500 MB"},
               {1'073'741'823, "1023 MB"},
               {1'073'741'824, "1.0 GB"},
               {1'610'612'736, "1.5 GB"}};
  for (const auto& c : cases)
    EXPECT_EQ(retry_note(2, 5, c.offset),
              std::string("The connection dropped. Resuming from ") + c.size + " (try 2 of 5)\u2026");
}

TEST_F(EnvironmentStatusTest, ProgressClampsTheStoredPercentButNotTheEvent) {
  auto note = std::make_shared<RetryNote>();
  const auto progress = progress_report("install", note);
  // A total of 0 is reckoned as 1 and not divided by: 5 × 100 / 1 gives 500 in the event, and the
  // record keeps 100.
  progress(5, 0);
  EXPECT_EQ(install_status().percent, 100u);
  EXPECT_EQ(install_status().receivedBytes, 5u);
  progress(300, 200);
  EXPECT_EQ(install_status().percent, 100u);
  // The percent may fall again: 50 of 200 is 25, even after 100 was stored.
  progress(50, 200);
  EXPECT_EQ(install_status().percent, 25u);
  progress(UINT64_MAX, 1);  // the product saturates instead of wrapping
  EXPECT_EQ(install_status().percent, 100u);

  const auto sent = events();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].first, "setup://environment-progress");
  EXPECT_EQ(json_text::to_compact(sent[0].second),
            R"({"phase":"download","receivedBytes":5,"totalBytes":0,"percent":500})");
  EXPECT_EQ(sent[1].second["percent"], 150);
  EXPECT_EQ(sent[3].second["percent"], UINT64_MAX);

  // A refresh adds the operation to its event; the install event above carries no such field.
  progress_report("refresh", note)(1, 2);
  EXPECT_EQ(json_text::to_compact(events().back().second),
            R"({"phase":"download","receivedBytes":1,"totalBytes":2,"percent":50,"operation":"refresh"})");
  EXPECT_EQ(install_status().operation, "refresh");
}

TEST_F(EnvironmentStatusTest, RetryNoticeStaysUntilEightMebibytesPastItsOffset) {
  // The note is shared: the retry report puts the notice in, and the progress report shows it and
  // later clears it.
  auto note = std::make_shared<RetryNote>();
  const auto progress = progress_report("install", note);
  const auto retried = retry_report(note);
  const std::uint64_t offset = 524'288'000;

  retried(2, 5, offset);  // total still 0: percent stays
  auto status = install_status();
  EXPECT_EQ(status.receivedBytes, offset);
  EXPECT_EQ(status.percent, 0u);
  EXPECT_EQ(status.detail, "The connection dropped. Resuming from 500 MB (try 2 of 5)\u2026");

  // Exactly 8 MiB past the offset still shows the notice; it goes one byte later.
  progress(offset + 8'388'608, 1'048'576'000);
  EXPECT_EQ(install_status().detail, status.detail);
  // The total comes from the last progress report, as a retry brings none: 524,288,000 of
  // 1,048,576,000 is 50 percent.
  retried(3, 5, offset);  // with a total: percent of the offset
  EXPECT_EQ(install_status().percent, 50u);
  progress(offset + 8'388'609, 1'048'576'000);
  EXPECT_EQ(install_status().detail, "");
  // The note itself is emptied, not just the detail, so later reports cannot bring the notice
  // back.
  EXPECT_EQ(note->text(), "");

  RetryNote near_end;
  near_end.set("notice", UINT64_MAX - 1);  // offset + 8 MiB saturates: never cleared
  EXPECT_EQ(near_end.text_at(UINT64_MAX), "notice");
}

TEST_F(EnvironmentStatusTest, ASecondOperationIsRefusedAndLeavesTheStatusAlone) {
  sign_in();
  // A status other than idle, so that any write by the refused calls would show.
  set_phase("install", "download", 10, 100, 10, "");
  const auto before = install_status();
  {
    // The permit belongs to this object and is given back when the block ends.
    auto held = try_take_permit();
    ASSERT_TRUE(held);
    // The holder cannot take it twice, not even on the same thread.
    EXPECT_FALSE(try_take_permit());
    EXPECT_EQ(lume_linux_image::setup_install_linux_environment().error(),
              "Ubuntu environment setup is already in progress");
    EXPECT_EQ(lume_linux_image::setup_refresh_linux_environment().error(),
              "Ubuntu environment setup is already in progress");
    EXPECT_EQ(lume_linux_image::remove_guest_environment("ubuntu-26.04-arm64").error(),
              "Ubuntu environment setup is already in progress");
    // The refusal comes before any status change and before any request to the host service.
    EXPECT_EQ(install_status(), before);
    EXPECT_EQ(service.request_count(), 0u);

    // Other guest profiles go straight to the host service.
    service.on("POST", "/environments/macos-arm64/remove", fakes::HostServiceReply::json(200, R"({"removed":true})"));
    auto removed = lume_linux_image::remove_guest_environment("macos-arm64");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(service.last_request()->body, "{}");
  }
  // Leaving the block has freed the permit for the next operation.
  EXPECT_TRUE(try_take_permit());
}

}  // namespace
}  // namespace vm_test
