// Home network protection's status as the interface reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/network/guest_network.h"
#include "common/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using guest_network::GuestNetworkStatus;

// The cases below also write this number out as 1800000000, so raising it by more than 300 would
// turn those reports stale.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kStale = "Home network protection has not checked in recently. Repair it to turn it back on.";
constexpr const char* kNotReported = "Home network protection has not reported yet.";
constexpr const char* kInvalid = "Home network protection reported an invalid status.";
constexpr const char* kUnsupported = "Home network protection reported an unsupported status.";

// Takes the time as text and puts it in unquoted, so a case can pass a fraction, an exponent, a
// quoted string or a number too large for 64 bits.
std::string applied(std::string_view unix_time) {
  return std::string(R"({"schema":1,"ok":true,"applied_at_unix":)") + std::string(unix_time) + "}";
}

// The rows show an order of checks: text that is no JSON is invalid, then a schema other than the
// integer 1 is unsupported, and only then do ok and the age count. An age of 300 seconds passes
// and 301 is stale.
TEST(GuestStatusFile, ReadsOnlyAFreshWellFormedReport) {
  // A negative age gives a time after kNow: at(-5000) is stamped 1800005000.
  const auto at = [](std::int64_t age) { return applied(std::to_string(kNow - age)); };
  // detail is compared for good reports too. One without a detail, or with an empty one, keeps the
  // not-reported text even though ok is true. A quoted "true" is not ok, but it isn't called stale
  // either.
  const struct {
    std::string text;
    bool ok;
    std::string detail;
  } cases[] = {
      {at(300), true, kNotReported},
      {at(301), false, kStale},
      {at(-5000), true, kNotReported},  // a time ahead of ours is fresh
      {applied("-9223372036854775808"), false, kStale},
      {applied("9223372036854775808"), false, kStale},  // beyond a signed 64-bit time
      {applied("1800000000.0"), false, kStale},
      {applied("18e8"), false, kStale},
      {applied("\"1800000000\""), false, kStale},
      {R"({"schema":1,"ok":true})", false, kStale},
      {R"({"schema":1,"ok":false,"applied_at_unix":1800000000,"detail":"Rules failed to load."})", false,
       "Rules failed to load."},
      {R"({"schema":1,"ok":"true","applied_at_unix":1800000000})", false, kNotReported},
      {R"({"schema":1,"ok":true,"applied_at_unix":1800000000,"detail":""})", true, kNotReported},
      {R"({"schema":2,"ok":true})", false, kUnsupported},
      {R"({"schema":"1","ok":true})", false, kUnsupported},
      {R"({"schema":1.0,"ok":true})", false, kUnsupported},
      {R"({"ok":true})", false, kUnsupported},
      {R"([1])", false, kUnsupported},
      {R"({"schema":1} x)", false, kInvalid},
      {"", false, kInvalid},
  };
  for (const auto& c : cases) {
    const auto st = guest_network::status_from(c.text, kNow);
    EXPECT_EQ(st.ok, c.ok) << c.text;
    EXPECT_EQ(st.detail, c.detail) << c.text;
    // True even for empty or broken text, because status_from judges only the report and never
    // looks for the plist.
    EXPECT_TRUE(st.installed);
    EXPECT_FALSE(st.lan_access);
  }
}

// Tells a cut in characters from one in bytes: 500 accents are 1000 bytes, and keeping 400
// characters leaves 800 bytes, where a cut at 400 bytes would leave only 200 accents.
TEST(GuestStatusFile, CutsTextsInCharactersAndReadsLanAccessLiterally) {
  const std::string accent = "\xc3\xa9";  // two bytes, one character
  std::string detail, stamp;
  for (int i = 0; i < 500; ++i) detail += accent;
  for (int i = 0; i < 50; ++i) stamp += accent;
  // There is no ok field, so the stale message doesn't take the place of the long detail.
  const nlohmann::json report = {{"schema", 1}, {"lan_access", true}, {"detail", detail}, {"applied_at", stamp}};
  const auto st = guest_network::status_from(report.dump(), kNow);
  EXPECT_TRUE(st.lan_access);
  EXPECT_EQ(st.detail.size(), 400u * 2);
  // The same rule with a shorter limit: 50 accents become 40, which is 80 bytes.
  EXPECT_EQ(st.applied_at->size(), 40u * 2);
  EXPECT_FALSE(guest_network::status_from(R"({"schema":1,"lan_access":"true"})", kNow).lan_access);
}

// Puts the plist and the report under a temporary root and stops the clock at kNow, so a report
// stamped kNow has an age of zero.
class GuestStatus : public test_support::TempHomeTest {
 protected:
  fs::path plist() const { return root() / "Library/LaunchDaemons/ai.vantorhq.guest-network.plist"; }
  fs::path report() const { return root() / "Library/Application Support/Vantor/GuestNetwork/status.json"; }
  clocks::FakeClock clock{false, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // Declared after the clock it installs, so it is undone before that clock is destroyed.
  clocks::ScopedClock scoped{clock};
};

// Each later step changes one thing about an otherwise good report or plist, and relies on what
// the steps before it left on disk.
TEST_F(GuestStatus, FollowsThePlistAndTrustsOnlyARootOwnedRegularFile) {
  EXPECT_EQ(guest_network::to_json(guest_network::status(true)).dump(),
            R"({"supported":true,"installed":false,"ok":false,"lanAccess":false,"appliedAt":null,)"
            R"("detail":"Home network protection is off, so Agents on this Mac can reach your home network."})");
  test_support::write_text(plist(), "plist");
  // The plist alone decides installed. The argument comes back as supported, and the other fields
  // keep their defaults while there is no report.
  EXPECT_EQ(guest_network::status(false), (GuestNetworkStatus{.installed = true, .detail = kNotReported}));
  // The rest needs a report that root owns, as the reports this test writes are only as root.
  VH_SKIP_UNLESS_ROOT();
  test_support::write_text(
      report(),
      R"({"schema":1,"ok":true,"lan_access":true,"applied_at":"now","applied_at_unix":)" + std::to_string(kNow) + "}");
  EXPECT_EQ(guest_network::to_json(guest_network::status(true)).dump(),
            R"({"supported":true,"installed":true,"ok":true,"lanAccess":true,"appliedAt":"now",)"
            R"("detail":"Home network protection has not reported yet."})");
  // Too large.
  test_support::write_text(report(), applied(std::to_string(kNow)) + std::string(16'385, ' '));
  // Trailing spaces are legal JSON and the time is fresh, so only the size can make this report
  // invalid.
  EXPECT_EQ(guest_network::status(true).detail, kInvalid);
  // A link to a valid report.
  test_support::write_text(home() / "report.json", applied(std::to_string(kNow)));
  // The oversized file must go first, as a link can't be created over an existing path.
  fs::remove(report());
  fs::create_symlink(home() / "report.json", report());
  // The link leads to a fresh report owned by root, so it is refused for being a link and not for
  // its content.
  EXPECT_EQ(guest_network::status(true).detail, kInvalid);
  // A plist that is a folder is no installation.
  fs::remove(plist());
  fs::create_directories(plist());
  EXPECT_FALSE(guest_network::status(true).installed);
}

TEST_F(GuestStatus, AReportOfAnotherOwnerIsInvalid) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  test_support::write_text(plist(), "plist");
  test_support::write_text(report(), applied(std::to_string(kNow)));
  // The content is fresh and well formed, so the new owner is the only thing left to object to.
  ASSERT_EQ(::chown(report().c_str(), 501, 20), 0);
  EXPECT_EQ(guest_network::status(true).detail, kInvalid);
}

}  // namespace
