/*
 * Checks how server replies are turned into enrollment decisions and how the administrator scripts
 * are generated from them. Replies are fed as literal bodies to the classifier and the grant
 * parser, and their results or exact error texts are compared. For the scripts, one test fixes the
 * full text, while others cut out single lines and let a real shell split them into words, which
 * shows what a command would receive without running it. The joint script is parsed back into its
 * prompt and command before the order of its two parts is checked.
 */
#include "app/network/private_network.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/network/guest_network.h"
#include "app/platform/admin_runner.h"
#include "common/crypto.h"
#include "common/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using private_network::DeferredNetwork;
using private_network::HomeNetworkOutcome;

// The words a POSIX shell makes of one line of a generated script, with the program replaced by
// printf so that nothing runs.
std::vector<std::string> words_of(const std::string& line, const std::string& program) {
  // The line must begin with the program text, because the next step cuts off that many characters
  // unseen and hands the remainder to a shell.
  EXPECT_TRUE(line.starts_with(program)) << line;
  // printf reuses its format until the arguments run out, so each word is printed on a line of its
  // own. A word that contained a newline would come back as two, so the values tested here must
  // not hold one.
  auto out = process::run({"/bin/sh", "-c", "printf '%s\\n' " + line.substr(program.size())});
  EXPECT_TRUE(out && out->success());
  std::vector<std::string> words;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    words.emplace_back(rest.substr(0, end));
    // Every printed word ends in a newline, so one is found on each pass and the last step leaves
    // the rest empty.
    rest.remove_prefix(end + 1);
  }
  return words;
}

// Returns the first matching line without its newline. When there is none, it records a test
// failure and returns an empty string instead of stopping the test.
std::string line_starting(const std::string& script, std::string_view start) {
  std::string_view rest = script;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    if (line.starts_with(start)) return std::string(line);
    // A last line without a newline has been compared by now. Without this exit, npos + 1 would
    // wrap to 0, nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  ADD_FAILURE() << "no line starting with " << start;
  return {};
}

TEST(NotReadyReplies, OnlyA503WithAKnownDetailIsADeferral) {
  // A text detail is trimmed but compared case-sensitively, so a capital P makes it unknown. In an
  // object, a known state outranks the code: "provisioning" with private_network_unavailable gives
  // provisioning, while "ready" is no deferral at all. Without a state, the code decides. Optional
  // extras do not spoil a deferral: a retry_after_s of 120 is kept, while 1.5, -3 or a numeric
  // message is dropped and the rest still counts.
  const struct {
    int status;
    std::string body;
    std::optional<DeferredNetwork> deferral;
  } cases[] = {
      {503, R"({"detail":"  private-network enrollment is not configured \n"})",
       DeferredNetwork{.state = "unavailable"}},
      {503, R"({"detail":"private networking is disabled for this customer"})",
       DeferredNetwork{.state = "unavailable"}},
      {502, R"({"detail":"private-network enrollment is not configured"})", std::nullopt},
      {503, R"({"detail":"Private-network enrollment is not configured"})", std::nullopt},
      {503, R"({"detail":{"state":"provisioning","code":"private_network_unavailable"}})",
       DeferredNetwork{.state = "provisioning"}},
      {503, R"({"detail":{"state":"ready","code":"private_network_unavailable"}})", std::nullopt},
      {503, R"({"detail":{"code":"private_network_provisioning","message":"Soon","retry_after_s":120}})",
       DeferredNetwork{.retry_after_s = 120, .state = "provisioning", .message = "Soon"}},
      {503, R"({"detail":{"code":"private_network_unavailable","retry_after_s":1.5,"message":7}})",
       DeferredNetwork{.state = "unavailable"}},
      {503, R"({"detail":{"code":"private_network_unavailable","retry_after_s":-3}})",
       DeferredNetwork{.state = "unavailable"}},
      {503, R"({"detail":{"code":"other"}})", std::nullopt},
      {503, R"({"detail":{"message":"no state, no code"}})", std::nullopt},
      {503, R"({"detail":5})", std::nullopt},
      {503, R"({"error":"x"})", std::nullopt},
      {503, R"(["detail"])", std::nullopt},
      {503, R"({"detail":"private networking is disabled for this customer"} trailing)", std::nullopt},
      {503, "<html>busy</html>", std::nullopt},
      {503, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(private_network::classify_private_network_unavailable(c.status, c.body), c.deferral) << c.body;
  }
}

TEST(HomeNetworkOutcomeKeys, FollowTheBundleThenTheOutcome) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "apply.sh", "#!/bin/sh\necho apply\n");
  test_support::write_text(dir.path() / "ai.vantorhq.guest-network.plist",
                           "<string>ai.vantorhq.guest-network</string>"
                           "<string>/Library/Application Support/Vantor/GuestNetwork/apply.sh</string>");
  const private_network::BundlePreparation ready = guest_network::bundle(dir.path());
  ASSERT_TRUE(*ready) << ready->error();
  const private_network::BundlePreparation broken = guest_network::bundle(std::nullopt);
  // An empty preparation means that protection was not asked for, which differs from one that
  // holds an error. The check above therefore looks inside the optional, at whether the bundle
  // itself was built.
  const private_network::BundlePreparation not_requested;
  const auto failed = HomeNetworkOutcome::failed("protection broke");
  const HomeNetworkOutcome installed{.kind = HomeNetworkOutcome::Kind::installed};
  // The bundle is consulted first. If it was not requested, even a failed outcome adds nothing; if
  // it is broken, its own error is reported although the outcome says installed. Only with a
  // usable bundle does the outcome count, and a default outcome then adds no keys.
  const struct {
    const private_network::BundlePreparation* bundle;
    HomeNetworkOutcome outcome;
    json added;
  } cases[] = {
      {&not_requested, failed, json::object()},
      {&broken,
       installed,
       {{"home_network_protection", "failed"},
        {"home_network_protection_error", "This version of Vantor Host doesn't include home network protection."}}},
      {&ready, HomeNetworkOutcome{}, json::object()},
      {&ready, installed, {{"home_network_protection", "installed"}}},
      {&ready, failed, {{"home_network_protection", "failed"}, {"home_network_protection_error", "protection broke"}}},
  };
  for (const auto& c : cases) {
    json reply = {{"host_id", "host_1"}};
    private_network::add_home_network_outcome(reply, *c.bundle, c.outcome);
    // The expected reply is the added keys plus the host_id that was there before, so a lost key
    // or an unexpected one fails the comparison.
    json expected = c.added;
    expected["host_id"] = "host_1";
    EXPECT_EQ(reply, expected);
  }
  // Both the broken bundle and the failed outcome would add keys to an object. A reply that is not
  // an object must be left as it is, since it has no place for them.
  json not_object = json::array();
  private_network::add_home_network_outcome(not_object, broken, failed);
  EXPECT_EQ(not_object, json::array());
}

TEST(Grant, ReadsTheRecordAndNeverQuotesTheCredential) {
  auto object = private_network::parse_enrollment(
      R"({"backend":"wellmere","credential":"grant-secret-0123456789","management_url":"https://c.example","extra":1})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->credential, "grant-secret-0123456789");
  EXPECT_FALSE(object->controller_ca_pem);
  // The array form carries backend, credential, management URL and CA certificate by position. It
  // needs all four elements, as the two-element case below shows, whereas the object form may omit
  // the certificate.
  auto array = private_network::parse_enrollment(R"(["wellmere","grant-secret-0123456789","https://c",  "PEM"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->controller_ca_pem, "PEM");

  // Each message names the field and the kind of value found. A repeated credential must be
  // refused explicitly, because a JSON reader that simply fills an object would keep one of the
  // two and hide the other.
  const struct {
    std::string body, error;
  } refused[] = {
      {R"({"backend":"wellmere","management_url":"https://c"})", "missing field `credential`"},
      {R"({"backend":"wellmere","credential":7,"management_url":"https://c"})",
       "invalid type: integer `7`, expected a string for `credential`"},
      {R"({"backend":"w","credential":"grant-secret-0123456789","credential":"x","management_url":"u"})",
       "duplicate field `credential`"},
      {R"({"backend":"w","credential":"c","management_url":"u","controller_ca_pem":5})",
       "invalid type: integer `5`, expected a string for `controller_ca_pem`"},
      {R"("grant")", "invalid type: string \"grant\", expected struct Enrollment"},
      {R"(["wellmere","grant-secret-0123456789"])", "invalid length 2, expected struct Enrollment with 4 elements"},
  };
  for (const auto& c : refused) {
    auto grant = private_network::parse_enrollment(c.body);
    ASSERT_FALSE(grant) << c.body;
    EXPECT_EQ(grant.error(), c.error);
  }
  // A broken reply: the reader's message never quotes the bytes it stopped at.
  for (const char* body :
       {R"({"backend":"wellmere","credential":"grant-secret-0123456789" oops)",
        "{\"credential\":\"grant-secret-0123456789\xff\"}", R"({"credential":"grant-secret-0123456789"} {})"}) {
    auto grant = private_network::parse_enrollment(body);
    ASSERT_FALSE(grant);
    // The three bodies break after the credential, inside it and after the whole object. JSON
    // parser messages commonly include the last text read, which here could be the credential, so
    // the error must not contain even its first part.
    EXPECT_EQ(grant.error().find("grant-secret"), std::string::npos) << grant.error();
  }
}

// Both have the 64 characters of a hex SHA-256, and they use different letters so that swapping
// the daemon's digest with the plist's would change the script.
const private_network::RuntimeDigests kDigests{std::string(64, 'a'), std::string(64, 'b')};

TEST(InstallerScript, HasTheFixedLinesAndTheOptionsAtTheEndOfTheEnrollLine) {
  // Neither a CA file nor loopback HTTP is requested here, so the enroll line must end right after
  // the grant token.
  const std::string plain = private_network::macos_installer_script(
      "/Applications/Vantor Host.app/rt", kDigests, "https://c.example", "/tmp/s/grant.token", std::nullopt, false);
  // The order of the script matters. A state folder with anything in it stops the script before
  // any change, while an empty one passes. Each file is copied to a private work folder, cut at
  // 134217728 bytes, and the digest is taken from that copy, which is also the one installed.
  // Enrollment comes before the job is started. The bootout may fail when no job is loaded, and
  // without "|| true" the "set -e" at the top would end the script there.
  EXPECT_EQ(
      plain,
      "#!/bin/zsh\n"
      "set -euo pipefail\n"
      "if [ -d '/Library/Application Support/Vantor/Wellmere' ] && /usr/bin/find '/Library/Application "
      "Support/Vantor/Wellmere' -mindepth 1 -maxdepth 1 -print -quit | /usr/bin/grep -q .; then\n"
      "  echo 'Wellmere is already configured; refusing to replace its identity.' >&2\n"
      "  exit 1\n"
      "fi\n"
      "RUNTIME='/Applications/Vantor Host.app/rt'\n"
      "WORK=\"$(/usr/bin/mktemp -d /private/var/tmp/vantor-wellmere.XXXXXX)\"\n"
      "trap '/bin/rm -rf \"$WORK\"' EXIT\n"
      "checked_copy() {\n"
      "  if [ ! -f \"$RUNTIME/$1\" ] || [ -L \"$RUNTIME/$1\" ]; then\n"
      "    echo \"The staged $1 is missing; nothing was installed.\" >&2\n"
      "    exit 1\n"
      "  fi\n"
      "  /usr/bin/head -c 134217728 \"$RUNTIME/$1\" > \"$WORK/$1\"\n"
      "  if [ \"$(/usr/bin/shasum -a 256 \"$WORK/$1\" | /usr/bin/awk '{print $1}')\" != \"$2\" ]; then\n"
      "    echo \"The staged $1 changed before approval; nothing was installed.\" >&2\n"
      "    exit 1\n"
      "  fi\n"
      "}\n"
      "checked_copy wellmered '" +
          std::string(64, 'a') +
          "'\n"
          "checked_copy com.vantorhq.wellmered.plist '" +
          std::string(64, 'b') +
          "'\n"
          "/usr/bin/install -d -m 0755 '/Library/Application Support/Vantor' '/Library/Logs/Vantor'\n"
          "# A Mac that never had a privileged helper has no PrivilegedHelperTools. Create\n"
          "# shared system folders only when missing so other helpers' folders keep their mode.\n"
          "for dir in '/Library/PrivilegedHelperTools' '/Library/LaunchDaemons'; do\n"
          "  [ -d \"$dir\" ] || /usr/bin/install -d -o root -g wheel -m 0755 \"$dir\"\n"
          "done\n"
          "/usr/bin/install -m 0755 \"$WORK/wellmered\" /Library/PrivilegedHelperTools/com.vantorhq.wellmered\n"
          "/usr/bin/install -m 0644 \"$WORK/com.vantorhq.wellmered.plist\" "
          "/Library/LaunchDaemons/com.vantorhq.wellmered.plist\n"
          "/Library/PrivilegedHelperTools/com.vantorhq.wellmered enroll --controller 'https://c.example' --state-dir "
          "'/Library/Application Support/Vantor/Wellmere' --grant-token '/tmp/s/grant.token'\n"
          "/bin/launchctl bootout system/com.vantorhq.wellmered >/dev/null 2>&1 || true\n"
          "/bin/launchctl bootstrap system /Library/LaunchDaemons/com.vantorhq.wellmered.plist\n");
  const std::string both = private_network::macos_installer_script(
      "/rt", kDigests, "http://127.0.0.1:9", "/s/grant.token", fs::path("/s/controller-ca.pem"), true);
  EXPECT_TRUE(
      line_starting(both, "/Library/PrivilegedHelperTools/com.vantorhq.wellmered enroll")
          .ends_with("--grant-token '/s/grant.token' --controller-ca '/s/controller-ca.pem' --allow-loopback-http"));
}

TEST(InstallerScript, EveryInsertedValueArrivesAsOneWord) {
  // The URL mixes a single quote with command substitution, backquotes, a semicolon and double
  // quotes. Inside single quotes only the quote itself ends the text, so that is the character the
  // script generator has to treat specially.
  const std::string url = "https://c.example/'$(touch /tmp/owned)';rm -rf ~ `id` \"x\"";
  const std::string folder = "/tmp/it's here/$(x)";
  const std::string script = private_network::macos_installer_script(folder, kDigests, url, folder + "/grant.token",
                                                                     fs::path(folder + "/ca'.pem"), false);
  const auto words = words_of(line_starting(script, "/Library/PrivilegedHelperTools/com.vantorhq.wellmered enroll"),
                              "/Library/PrivilegedHelperTools/com.vantorhq.wellmered");
  // Each value must equal its original exactly: a missing quote would split it or expand part of
  // it, and a doubled one would leave extra characters behind.
  EXPECT_EQ(words, (std::vector<std::string>{"enroll", "--controller", url, "--state-dir",
                                             "/Library/Application Support/Vantor/Wellmere", "--grant-token",
                                             folder + "/grant.token", "--controller-ca", folder + "/ca'.pem"}));
  // The assignment's name stands in for the program here, so the assigned value becomes the single
  // argument that printf receives.
  EXPECT_EQ(words_of(line_starting(script, "RUNTIME="), "RUNTIME="), (std::vector<std::string>{folder}));
}

TEST(JointScript, RunsTheInstallerThenTheProtectionUnderOnePrompt) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "apply.sh", "#!/bin/sh\necho apply\n");
  test_support::write_text(dir.path() / "ai.vantorhq.guest-network.plist",
                           "<string>ai.vantorhq.guest-network</string>"
                           "<string>/Library/Application Support/Vantor/GuestNetwork/apply.sh</string>");
  auto bundle = guest_network::bundle(dir.path());
  ASSERT_TRUE(bundle) << bundle.error();
  auto joint = private_network::with_home_network_applescript("echo first", *bundle, "/tmp/stage 'x'");
  ASSERT_TRUE(joint) << joint.error();
  const auto step = platform::admin_runner::parse_script(*joint);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->prompt, private_network::kJointPrompt);
  const auto first = step->command.find("'echo first'");
  const auto second = step->command.find("STAGE=");
  // npos is the largest value of its type, so without these checks a missing second part would
  // still satisfy the order comparison below.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(step->command.find("vantor-second-administrator-step-failed"), std::string::npos);
  EXPECT_EQ(step->command.find("allow-lan\"\n: >"), std::string::npos) << "protection joined with LAN access off";

  // The escape character (0x1b) is enough to refuse the whole script, and the result is an error
  // rather than a script with the character removed.
  auto refused = private_network::with_home_network_applescript("echo \x1b", *bundle, "/tmp/s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the administrator script contains an unsupported control character");
}

}  // namespace
