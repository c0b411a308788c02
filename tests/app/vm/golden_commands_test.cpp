// The golden-image commands forwarded to the host service, and the restore-image progress worked
// out from file sizes.
#include <gtest/gtest.h>

#include "app/platform/bundle.h"
#include "app/vm/golden_commands.h"
#include "tests/app/vm/vm_fixture.h"

namespace vm_test {
namespace {

using fakes::HostServiceReply;
using golden_commands::macos_restore_download_progress;

// Runs the golden commands against the fixture's scripted host service and compares both the
// request that went out and the value or error that came back. A reply is registered per method
// and path, and a later one replaces it, so each step registers its reply just before the call
// that should see it. Restore progress is tested first directly, from catalog text and files in
// the cache folder, then through the status command, which finds the catalog in the bundle layout
// and the image under the home folder.
class GoldenTest : public VmTest {};

// The credential row is the odd one: its refusal ends at the status, while the other rows repeat
// the reply's body after it.
TEST_F(GoldenTest, ForwardsAndWordsRefusalsPerCommand) {
  const struct {
    // Takes no arguments, so the command that needs a pane name is wrapped in a lambda. The quotes
    // in that name must arrive escaped in the JSON body.
    std::function<Result<json>()> call;
    const char* method;
    const char* path;
    const char* body;
    const char* refusal;  // for a 404 with the body "nope"
  } cases[] = {
      {golden_commands::setup_build_golden, "POST", "/golden/build", "", "daemon /golden/build -> 404: nope"},
      {golden_commands::setup_golden_permissions, "GET", "/golden/permissions", "",
       "daemon /golden/permissions -> 404: nope"},
      {[] { return golden_commands::setup_golden_open_permission("screen \"recording\""); }, "POST",
       "/golden/permissions/open", R"({"pane":"screen \"recording\""})",
       "daemon /golden/permissions/open -> 404: nope"},
      {golden_commands::setup_golden_credential, "GET", "/golden/credential", "", "daemon /golden/credential -> 404"},
      {golden_commands::setup_golden_finalize, "POST", "/golden/finalize", "", "daemon /golden/finalize -> 404: nope"},
      {golden_commands::setup_golden_requalify, "POST", "/golden/requalify", "",
       "daemon /golden/requalify -> 404: nope"},
      {golden_commands::setup_golden_reset, "POST", "/golden/reset", "", "daemon /golden/reset -> 404: nope"},
  };
  for (const auto& c : cases) {
    service.on(c.method, c.path, HostServiceReply::json(200, R"({"ok":[1,2]})"));
    auto answered = c.call();
    ASSERT_TRUE(answered) << c.path << ": " << answered.error();
    EXPECT_EQ(*answered, (json{{"ok", {1, 2}}})) << c.path;
    // A copy, taken before the calls further down in this round send requests of their own.
    const auto sent = *service.last_request();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.body) << c.path;
    // The length is sent even for an empty body, as 0. For the pane request it is 31, counting the
    // two backslashes. The line end in the search keeps a longer number with the same first digits
    // from matching.
    EXPECT_NE(sent.raw.find("Content-Length: " + std::to_string(std::string_view(c.body).size()) + "\r\n"),
              std::string::npos)
        << sent.raw;

    // A bare JSON value is a valid answer, but an empty body is not JSON and fails. A 202 with
    // valid JSON fails as well, so a status in the 2xx range is not enough.
    service.on(c.method, c.path, HostServiceReply::json(200, "true"));
    EXPECT_EQ(c.call().value(), json(true));
    service.on(c.method, c.path, HostServiceReply::json(200, ""));
    EXPECT_FALSE(c.call()) << c.path;
    service.on(c.method, c.path, HostServiceReply::json(202, "{}"));
    EXPECT_FALSE(c.call()) << c.path;
    service.on(c.method, c.path, HostServiceReply::json(404, "nope"));
    EXPECT_EQ(c.call().error(), c.refusal);
  }
}

TEST_F(GoldenTest, TheCredentialNeverAppearsInAMessage) {
  // The password sits in an error body here, which the other commands would copy into their
  // message.
  service.on("GET", "/golden/credential", HostServiceReply::json(500, R"({"password":"hunter2"})"));
  const auto refused = golden_commands::setup_golden_credential();
  EXPECT_EQ(refused.error(), "daemon /golden/credential -> 500");
  // A reply cut short, or spoilt right after the password, fails to parse without repeating it.
  for (const char* body : {R"({"password":"hunter2)", R"({"password":"hunter2" x})", R"({"password":hunter2})"}) {
    service.on("GET", "/golden/credential", HostServiceReply::json(200, body));
    const auto cut = golden_commands::setup_golden_credential();
    ASSERT_FALSE(cut) << body;
    // A JSON parser's error text can quote the input it had just read, so the message is searched
    // for the password whatever its wording.
    EXPECT_EQ(cut.error().find("hunter2"), std::string::npos) << cut.error();
  }
}

std::string catalog(const std::vector<json>& entries) { return json_text::to_compact(json{{"entries", entries}}); }

// The size is taken as JSON, not as an integer, so that a negative number, a 5.0 or a full 64-bit
// value reaches the catalog text in its own form.
json entry(const std::string& version, const std::string& build, json size,
           const std::string& url = "https://updates.cdn-apple.com/2026/macos/UniversalMac_26.1_25B78_Restore.ipsw") {
  return json{{"version", version}, {"build", build}, {"size", size}, {"url", url}};
}

TEST_F(GoldenTest, RestoreProgressRules) {
  const fs::path cache = home() / ".quorl" / "cache";
  const std::string image = "UniversalMac_26.1_25B78_Restore.ipsw";
  // Reads the cache folder as it stands at the moment of the call, so the order of file writes
  // below matters. Comparing compact text also checks the order of the keys; "none" stands for no
  // result.
  const auto progress = [&](const std::string& text, const std::string& version = "26.1",
                            const std::string& build = "25B78") {
    auto found = macos_restore_download_progress(text, cache, version, build);
    return found ? json_text::to_compact(*found) : std::string("none");
  };
  // With neither a finished nor a partial file, the result is zero progress, not a missing one.
  EXPECT_EQ(progress(catalog({entry("26.1", "25B78", 1000)})), R"({"receivedBytes":0,"totalBytes":1000,"percent":0})");
  // 999 of 1000 bytes is 99.9 percent and is rounded down, so 100 is not shown before the last
  // byte.
  test_support::write_text(cache / (image + ".part"), std::string(999, 'x'));
  EXPECT_EQ(progress(catalog({entry("26.1", "25B78", 1000)})),
            R"({"receivedBytes":999,"totalBytes":1000,"percent":99})");
  test_support::write_text(cache / image, std::string(1500, 'x'));  // finished wins, capped at the total
  EXPECT_EQ(progress(catalog({entry("26.1", "25B78", 1000)})),
            R"({"receivedBytes":1000,"totalBytes":1000,"percent":100})");
  // The first entry of that version and build counts.
  EXPECT_EQ(progress(catalog({entry("26.1", "25B78", 3000), entry("26.1", "25B78", 1000)})),
            R"({"receivedBytes":1500,"totalBytes":3000,"percent":50})");
  // An empty version and build are compared like other text and match an entry that has them
  // empty. 1500 of 3000 bytes gives 50.
  EXPECT_EQ(progress(catalog({entry("", "", 3000)}), "", ""),
            R"({"receivedBytes":1500,"totalBytes":3000,"percent":50})");
  // The largest unsigned 64-bit size must come through whole, although it does not fit a signed
  // number; 1500 bytes of it round down to 0 percent.
  EXPECT_EQ(progress(catalog({entry("26.1", "25B78", UINT64_MAX)})),
            R"({"receivedBytes":1500,"totalBytes":18446744073709551615,"percent":0})");

  // The finished image is still in the cache, so "none" comes from the entry itself: a size that
  // is not a positive integer, an address that is not https, a host that merely begins with the
  // expected one, a path without a file name, another version, or a catalog of the wrong shape.
  for (const std::string& bad :
       {catalog({entry("26.1", "25B78", 0)}), catalog({entry("26.1", "25B78", -1)}),
        catalog({entry("26.1", "25B78", 5.0)}),
        catalog({entry("26.1", "25B78", 1000, "http://updates.cdn-apple.com/a/" + image)}),
        catalog({entry("26.1", "25B78", 1000, "https://updates.cdn-apple.com.evil.example/" + image)}),
        catalog({entry("26.1", "25B78", 1000, "https://updates.cdn-apple.com/dir/")}),
        catalog({entry("26.1", "25B78", 1000, "https://updates.cdn-apple.com")}),
        catalog({entry("26.1", "25B78", 1000, "not a url")}), catalog({entry("26.2", "25B78", 1000)}), catalog({}),
        std::string("{\"entries\":{}}"), std::string("[]"), std::string("{")})
    EXPECT_EQ(progress(bad), "none") << bad;
  // Upper-case scheme and host are the same address; escapes stay in the image name.
  EXPECT_EQ(progress(catalog({entry("26.1", "25B78", 1000, "HTTPS://Updates.CDN-Apple.com:443/x/" + image + "?a=1")})),
            R"({"receivedBytes":1000,"totalBytes":1000,"percent":100})");
  EXPECT_EQ(progress(catalog({entry("26.1", "25B78", 1000, "https://updates.cdn-apple.com/x/a%20b.ipsw")})),
            R"({"receivedBytes":0,"totalBytes":1000,"percent":0})");
}

TEST_F(GoldenTest, StatusAddsProgressOnlyWhileTheImageDownloads) {
  const fs::path resources = home().parent_path() / "bundle" / "resources";
  // Points the bundle lookup at the test's folders for as long as it lives, so it has to outlast
  // the status calls.
  platform::bundle::ScopedLayout layout({home().parent_path() / "bundle" / "bin" / "app", resources});
  test_support::write_text(resources / "daemon-src" / "resources" / "macos-restore-catalog.json",
                           catalog({entry("26.1", "25B78", 1000)}));
  // 250 of the entry's 1000 bytes, the source of the 25 percent expected below.
  test_support::write_text(home() / ".quorl" / "cache" / "UniversalMac_26.1_25B78_Restore.ipsw.part",
                           std::string(250, 'x'));
  const auto status = [&](const std::string& body) {
    service.on("GET", "/golden/status", HostServiceReply::json(200, body));
    auto answered = golden_commands::setup_golden_status();
    return answered ? json_text::to_compact(*answered) : answered.error();
  };
  // The step ends in a space with no version after it, and the entry is found by guest_os_version
  // and guest_os_build. The new progress replaces the old value at the same place in the object.
  EXPECT_EQ(status(R"({"phase":"building","step":"download + verify Apple's macOS ","guest_os_version":"26.1",)"
                   R"("guest_os_build":"25B78","download_progress":{"old":true}})"),
            R"({"phase":"building","step":"download + verify Apple's macOS ","guest_os_version":"26.1",)"
            R"("guest_os_build":"25B78","download_progress":{"receivedBytes":250,"totalBytes":1000,"percent":25}})");
  // Without the space after "macOS" the step does not count as the download, and the reply passes
  // through unchanged.
  EXPECT_EQ(
      status(R"({"phase":"building","step":"download + verify Apple's macOS","guest_os_version":"26.1",)"
             R"("guest_os_build":"25B78"})"),
      R"({"phase":"building","step":"download + verify Apple's macOS","guest_os_version":"26.1","guest_os_build":"25B78"})");
  // The step text alone is not enough; in another phase no progress is added.
  EXPECT_EQ(status(R"({"phase":"guided_setup","step":"download + verify Apple's macOS 26.1"})"),
            R"({"phase":"guided_setup","step":"download + verify Apple's macOS 26.1"})");
  // No matching entry: the host service's own progress stays.
  EXPECT_EQ(status(R"({"phase":"building","step":"download + verify Apple's macOS 26.2","download_progress":1})"),
            R"({"phase":"building","step":"download + verify Apple's macOS 26.2","download_progress":1})");
  // The host service's order holds, also inside its members.
  EXPECT_EQ(status(R"({"step":"idle","phase":"idle","z":{"b":1,"a":2}})"),
            R"({"step":"idle","phase":"idle","z":{"b":1,"a":2}})");
  // A reply that is not an object has nowhere to put progress and is handed on as it is.
  EXPECT_EQ(status("[1]"), "[1]");
  service.on("GET", "/golden/status", HostServiceReply::json(503, "down"));
  // The body "down" is left out of this message, as it is for the credential.
  EXPECT_EQ(golden_commands::setup_golden_status().error(), "daemon /golden/status -> 503");
}

}  // namespace
}  // namespace vm_test
