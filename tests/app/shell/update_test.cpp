/*
 * Drives the update from manifest to restart against a fake coordinator, a throwaway signing key
 * and an application folder under a temporary home. A test sets the manifest and archive replies,
 * runs a page command or the update function directly, then looks at the folder, the recorded
 * requests, the progress events, the restarts and the signals. The unattended tests run the same
 * path from a background task whose waits follow a fake clock. Background work uses the fixture's
 * members, so it has to be stopped before they are destroyed.
 */
#include "app/shell/update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "app/foundation/removal_flag.h"
#include "app/platform/bundle.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/tasks.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/build_constants.h"
#include "common/fd.h"
#include "common/files.h"
#include "tests/app/shell/shell_test_support.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/pack_signer.h"
#include "tests/fakes/tar_builder.h"
#include "tests/fakes/versioned_program.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::fake::HeadlessShell;

// The path the update adds to the coordinator base; the test with an unusable base expects the two
// joined in its message.
constexpr const char* kManifestPath = "/app-updates/quorl-host/manifest";
constexpr const char* kArchivePath = "/downloads/vantor-host.tar.gz";

using shell_test::signal_count;

std::string base64(std::string_view bytes) {
  // Base64 writes 4 characters for each 3 bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and so
  // needs no extra room.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// Everything in a folder: each path with its kind, bytes and permissions.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // With an error code, a folder that cannot be opened gives an empty map instead of an exception,
  // and the comparison then shows the difference.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = fs::relative(it->path(), folder).string();
    // lstat describes a link itself and not its target, so a link put in place of a file or folder
    // shows up as a change.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[relative] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      // The permission bits are printed in decimal: 0755 reads as 493 and 0644 as 420 in the
      // expected maps.
      out[relative] = "dir " + std::to_string(st.st_mode & 07777);
    } else {
      out[relative] = "file " + std::to_string(st.st_mode & 07777) + " " + test_support::read_text(it->path());
    }
  }
  return out;
}

// Sorted, because a directory is listed in no particular order. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using shell_test::Uninstalling;

// An installed application under a temporary home, with the coordinator, key and shell that an
// update meets. The order of the members matters: the overrides come after the objects they refer
// to, and the task set and shell come last, so they are destroyed first.
class UpdateTest : public test_support::TempHomeTest {
 protected:
  // The old installation differs from the new archive on purpose. The helper and old.txt are not
  // in new_archive(), so either of them surviving an update would show that the folder was merged
  // and not replaced.
  UpdateTest() {
    test_support::write_text(folder / "quorl-host-app", "old program");
    fs::permissions(folder / "quorl-host-app", fs::perms(0755));
    test_support::write_text(folder / "glassport-helper", "old helper");
    test_support::write_text(folder / "resources" / "old.txt", "old resource");
    // Set only now because its paths lie inside the folder just written. The tests expect the
    // replacement and the restart at exactly these paths.
    layout.emplace(platform::bundle::Layout{folder / "quorl-host-app", folder / "resources"});
  }
  ~UpdateTest() override {
    // The commands the page calls run on the process's task set, the rest on this one.
    tasks::background().stop_and_wait();
    // Both task sets must be idle before the members go, since a running task may still use the
    // shell, the coordinator or the layout.
    tasks.stop_and_wait();
    signals::reset_for_tests();
  }

  static std::string current() { return build_constants::version(); }
  // One patch step above this build, so the manifest made by offer() counts as an update whatever
  // version the tests were built as.
  static std::string newer() {
    auto v = update::Version::parse(build_constants::version());
    ++v->patch;
    return v->text();
  }
  // The program of the release newer(), as its archive holds it.
  static std::string new_program() { return fakes::versioned_program(newer(), "new program"); }
  // An application folder with `program` as its executable.
  static std::string program_archive(const std::string& program) {
    // An executable program and a resources folder are the least the install accepts as an
    // application folder. Tests that vary only the program therefore get past the layout check.
    return fakes::TarBuilder().file("quorl-host-app", program, 0755).dir("resources").bytes();
  }
  // Carries one file the old folder lacks at the top level and one inside resources, so a test can
  // see that the whole tree arrives.
  static std::string new_archive() {
    return fakes::TarBuilder()
        .file("quorl-host-app", new_program(), 0755)
        .file("relay-publisher", "new publisher", 0755)
        .dir("resources")
        .file("resources/new.txt", "new resource")
        .bytes();
  }
  // Builds the manifest as the endpoint would send it. The entry for a foreign platform is always
  // there, so with_platform = false means "no entry for us" and not "no platforms at all".
  json manifest(const std::string& version, const std::string& signature, bool with_platform = true) const {
    json m = {{"version", version},
              {"notes", "Faster setup"},
              {"pub_date", "2026-01-02T03:04:05Z"},
              {"platforms", {{"linux-nowhere", {{"url", "https://elsewhere.invalid/x"}, {"signature", "x"}}}}}};
    if (with_platform)
      m["platforms"][update::platform_key()] = {{"url", coordinator.base_url() + kArchivePath},
                                                {"signature", signature}};
    return m;
  }
  // A newer release whose archive is `archive`, signed as `signature` says.
  void offer(const std::string& archive, const std::string& signature, fakes::Reply base = {}) {
    // The manifest and the archive are set together, and the signature is passed in separately so
    // that a test can offer an archive whose signature does not fit. `base` carries reply settings
    // for the archive alone, such as leaving out its length.
    coordinator.on("GET", kManifestPath, fakes::Reply{.status = 200, .body = manifest(newer(), signature).dump()});
    coordinator.serve_bytes(kArchivePath, archive, std::move(base));
  }
  void offer(const std::string& archive) { offer(archive, signer.sign(archive)); }

  // Goes through the shell by command name and waits for the answer, so a test sees the error text
  // the page would get.
  router::Answer call(const std::string& name) { return app.call_and_wait(name); }
  // Counts requests for the archive, whether or not they were answered in full. Zero therefore
  // means that the update stopped before it asked.
  std::size_t downloads() const { return coordinator.requests("GET", kArchivePath).size(); }
  // Looks for leftovers of a download, which are recognised by their ".tmp" ending in the data
  // folder. The list should be empty after success and failure alike.
  std::vector<std::string> download_temps() const {
    std::vector<std::string> found;
    for (const auto& name : names_in(data_dir()))
      if (name.ends_with(".tmp")) found.push_back(name);
    return found;
  }

  // The folder gets a parent of its own, so listing that parent reveals anything an install left
  // beside it.
  fs::path folder = root() / "opt" / "vantor-host";
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake{coordinator};
  fakes::PackSigner signer;
  // Makes the updater accept this signer's key, so a second PackSigner in a test stands for an
  // unknown key.
  fakes::UsingPackKey key{signer};
  std::optional<platform::bundle::ScopedLayout> layout;
  tasks::TaskSet tasks;
  HeadlessShell app;
};

// The list is in rising order, and each pair is compared in both directions, each version with
// itself included. It covers the less obvious rules: a pre-release ranks below its release, a
// longer pre-release above its own prefix, and numeric parts compare as numbers, so beta.2 is
// below beta.11.
TEST(UpdateVersions, SemanticVersionsParseAndRankByPrecedence) {
  const char* ranked[] = {"0.9.99",     "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                          "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                          "1.0.0",      "1.0.1",        "1.10.0",        "2.0.0"};
  for (std::size_t i = 0; i < std::size(ranked); ++i) {
    const auto a = update::Version::parse(ranked[i]);
    ASSERT_TRUE(a) << ranked[i];
    // Parsing and printing must give back the same text, since the messages and the check's answer
    // show versions in this form.
    EXPECT_EQ(a->text(), ranked[i]);
    for (std::size_t j = 0; j < std::size(ranked); ++j) {
      // The position in the list is the expected rank: "1.0.0-rc.1" at 7 against "1.0.0" at 8
      // gives -1, and the reverse gives 1.
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(a->compare(*update::Version::parse(ranked[j])), want) << ranked[i] << " vs " << ranked[j];
    }
  }
  // Build metadata has no part in the ranking but is kept in the text.
  EXPECT_EQ(update::Version::parse("1.0.0+build.7")->compare(*update::Version::parse("1.0.0")), 0);
  EXPECT_EQ(update::Version::parse("1.0.0-rc.1+b")->text(), "1.0.0-rc.1+b");
  // Among the refused forms are leading zeros, empty identifiers, a trailing space, a letter
  // outside ASCII, and 18446744073709551616, which is 2^64 and so one more than a 64-bit number
  // can hold.
  for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "v1.0.0", "1.0.0+",
                          "1.0.0 ", "1.-1.0", "18446744073709551616.0.0", "1.0.0-\xc3\xa9"})
    EXPECT_FALSE(update::Version::parse(bad)) << bad;
}

TEST(UpdateRecords, ProgressAndCheckWriteNullForWhatIsNotKnown) {
  // The serialized text is compared, not the parsed value, so the order of the keys and an
  // explicit null instead of a missing key are both fixed here.
  EXPECT_EQ((update::Progress{.downloaded = 5}.to_json().dump()), R"({"downloaded":5,"total":null})");
  EXPECT_EQ((update::Progress{.downloaded = 5, .total = 9}.to_json().dump()), R"({"downloaded":5,"total":9})");
  EXPECT_EQ(
      (update::UpdateCheck{.available = true, .current_version = "1.0.0", .latest_version = "1.1.0"}.to_json().dump()),
      R"({"available":true,"currentVersion":"1.0.0","latestVersion":"1.1.0","notes":null})");
}

TEST_F(UpdateTest, TheTwoCommandsAnswerWhatTheEndpointSays) {
  // A failed check says so first, in both commands.
  const std::string failed = "update check failed: ";
  const std::string platform_missing = failed + "the platform `" + update::platform_key() +
                                       "` was not found in the update manifest's `platforms` object";
  // Without an update the latest version is given as the current one, even if the manifest names
  // an older release or there is no manifest to read.
  const json not_available = {
      {"available", false}, {"currentVersion", current()}, {"latestVersion", current()}, {"notes", nullptr}};
  // The two commands differ on purpose. A 404 or a missing platform entry is a plain "nothing
  // available" for the check but an error for the install, without a signal. A failure such as
  // 500, 410 or an unreadable manifest is an error for both, and the install reports it as a
  // signal.
  const struct {
    const char* name;
    fakes::Reply reply;
    std::optional<json> check;  // none: the check fails with `install`
    std::string install;
    std::uint64_t check_signals;  // by install_update
  } cases[] = {
      {"same version",
       {.status = 200, .body = manifest(current(), "sig").dump()},
       not_available,
       "no update available",
       0},
      {"older version",
       {.status = 200, .body = manifest("0.0.1", "sig").dump()},
       not_available,
       "no update available",
       0},
      {"no content", {.status = 204}, not_available, "no update available", 0},
      {"no entry for this platform",
       {.status = 200, .body = manifest(newer(), "sig", false).dump()},
       not_available,
       platform_missing,
       0},
      {"not published",
       {.status = 404, .body = "nothing"},
       not_available,
       failed + "the update endpoint answered 404 Not Found",
       0},
      {"server error",
       {.status = 500},
       std::nullopt,
       failed + "the update endpoint answered 500 Internal Server Error",
       1},
      {"unreadable manifest",
       {.status = 200, .body = R"({"version":"1.2"})"},
       std::nullopt,
       failed + "the update manifest cannot be read: `version` \"1.2\" is not a semantic version",
       1},
      // No release is learnt from what happened, never from the words a peer put in a message.
      {"a manifest whose words say no release",
       {.status = 200, .body = R"({"version":"no release, not found, 404"})"},
       std::nullopt,
       failed +
           "the update manifest cannot be read: `version` \"no release, not found, 404\" is not a semantic version",
       1},
      {"a refusal of another status",
       {.status = 410},
       std::nullopt,
       failed + "the update endpoint answered 410 Gone",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signals::reset_for_tests();
    coordinator.on("GET", kManifestPath, c.reply);
    // The check goes first: the signal count is still zero after it, so whatever is counted after
    // the install belongs to the install.
    const auto checked = call("check_for_update");
    if (c.check) {
      ASSERT_TRUE(checked) << checked.error();
      // Parsing the answer again makes the comparison independent of key order. The order is
      // tested on its own below, where the raw text is compared.
      EXPECT_EQ(json::parse(checked->dump()), *c.check);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.install);
    }
    EXPECT_EQ(signal_count("host_app.update.check_failed"), 0u);  // the check alone reports nothing
    const auto installed = call("install_update");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.install);
    EXPECT_EQ(signal_count("host_app.update.check_failed"), c.check_signals);
  }
  // Counted over all the cases above: none of them may reach the archive or restart the
  // application.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(app.restarts().empty());
  const auto asked = coordinator.requests("GET", kManifestPath);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().headers.get("Accept"), "application/json");

  // A newer release is reported with its notes, in the order the interface reads.
  offer(new_archive());
  const auto checked = call("check_for_update");
  ASSERT_TRUE(checked) << checked.error();
  // Compared as text, so a change in the order of the keys fails here.
  EXPECT_EQ(checked->dump(), R"({"available":true,"currentVersion":")" + current() + R"(","latestVersion":")" +
                                 newer() + R"(","notes":"Faster setup"})");

  // While the application is being removed only the check answers.
  Uninstalling removal;
  // The check changes nothing and is still answered, while the install is refused before it asks
  // for the archive that offer() has made available.
  EXPECT_TRUE(call("check_for_update"));
  const auto refused = call("install_update");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Vantor Host is being removed from this Mac.");
  EXPECT_EQ(downloads(), 0u);
}

// The check runs under the update lock: a manifest that trickles or never ends fails it in bounded
// time and memory, and the next check goes ahead.
TEST_F(UpdateTest, AManifestThatTricklesOrNeverEndsFailsTheCheck) {
  // A valid manifest for a newer release, so that only the slow or endless delivery can make the
  // check fail.
  const std::string text = manifest(newer(), "sig").dump();
  // Each case under a limit that only its own bound can meet first, however slow the machine: the
  // trickle outlasts a short limit by far, and the size cap comes long before a minute.
  const struct {
    // The huge reply is the valid manifest followed by a full body limit of spaces, so it is too
    // large by the length of the manifest. Trailing spaces are legal JSON, which leaves the size
    // as the only fault. With no length announced, the cap has to act while the body is being
    // read.
    const char* name;
    fakes::Reply reply;
    std::chrono::milliseconds limit;
    const char* says;
  } cases[] = {
      {"trickling",
       {.status = 200, .body = text, .trickle = std::chrono::milliseconds(50)},
       std::chrono::milliseconds(300),
       "update check failed: Operation timed out"},
      {"huge",
       {.status = 200, .body = text + std::string(http::kDefaultBodyLimit, ' '), .unsized = true},
       std::chrono::minutes(1),
       "update check failed: the response body is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lasts for one case only, so the short limit of the first does not cut off the second, nor
    // the ordinary check after the loop.
    http::ScopedDefaultTimeLimit limit(c.limit);
    coordinator.on("GET", kManifestPath, c.reply);
    const auto installed = call("install_update");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.says)) << installed.error();
  }
  // Shows that the failed checks gave the lock back: a lock still held would keep this call
  // waiting instead of letting it answer.
  coordinator.on("GET", kManifestPath, fakes::Reply{.status = 200, .body = manifest(current(), "sig").dump()});
  EXPECT_EQ(call("install_update").error(), "no update available");
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(UpdateTest, AnEndpointThatIsNoAddressIsSaidSo) {
  // A base without a scheme. Both commands must name the joined address and stop there, with no
  // "update check failed: " in front.
  build_constants::Override base({.coordinator_base = "coordinator.invalid"});
  for (const char* command : {"check_for_update", "install_update"}) {
    const auto answer = call(command);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "bad update endpoint coordinator.invalid/app-updates/quorl-host/manifest: relative URL without a base");
  }
}

TEST_F(UpdateTest, AGoodReleaseReplacesTheFolderWithProgressAndRestarts) {
  const std::string archive = new_archive();
  // The manifest may carry the signature text in base64.
  offer(archive, base64(signer.sign(archive)));
  const auto answer = call("install_update");
  ASSERT_TRUE(answer) << answer.error();
  // Exactly one restart, with the path of the program that was just put in place.
  EXPECT_EQ(app.restarts(), std::vector<fs::path>{folder / "quorl-host-app"});
  // The whole map is compared, so a file of the old installation that remained would fail the test
  // as surely as a missing new one. 493 is 0755 and 420 is 0644.
  EXPECT_EQ(snapshot(folder), (std::map<std::string, std::string>{{"quorl-host-app", "file 493 " + new_program()},
                                                                  {"relay-publisher", "file 493 new publisher"},
                                                                  {"resources", "dir 493"},
                                                                  {"resources/new.txt", "file 420 new resource"}}));
  // Nothing of the old folder or the download stays behind.
  EXPECT_EQ(names_in(folder.parent_path()), std::vector<std::string>{"vantor-host"});
  EXPECT_EQ(download_temps(), std::vector<std::string>{});

  const auto sent = coordinator.requests("GET", kArchivePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Accept"), "application/octet-stream");
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  // Starting from zero with a strict comparison means that an event with no bytes, or one that
  // repeats the previous count, fails.
  std::uint64_t last = 0;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "update://progress");
    EXPECT_EQ(payload.begin().key(), "downloaded");
    EXPECT_GT(payload["downloaded"].get<std::uint64_t>(), last);
    last = payload["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(payload["total"], archive.size());
  }
  // The last event has to account for the whole archive, or the page would show a finished
  // download as incomplete.
  EXPECT_EQ(last, archive.size());
  EXPECT_EQ(signal_count("host_app.update.install_failed"), 0u);
}

TEST_F(UpdateTest, TheArchiveMayLieBehindARedirect) {
  const std::string archive = new_archive();
  json m = manifest(newer(), signer.sign(archive));
  // The manifest points at a path that only redirects. The Location header there is a path without
  // a host, so it has to be resolved against the address that was asked.
  m["platforms"][update::platform_key()]["url"] = coordinator.base_url() + "/downloads/latest";
  coordinator.on("GET", kManifestPath, fakes::Reply{.status = 200, .body = m.dump()});
  coordinator.on("GET", "/downloads/latest",
                 fakes::Reply{.status = 302, .headers = {{"Location", kArchivePath}}, .body = "moved"});
  coordinator.serve_bytes(kArchivePath, archive);
  // Called directly and not through a command. The result has three outcomes: an error, false for
  // nothing to install, and true for installed.
  auto installed = update::download_and_install_available(app);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(*installed);
  EXPECT_EQ(test_support::read_text(folder / "quorl-host-app"), new_program());
  // The redirect has a body of its own, the 5 bytes of "moved". Had they been counted as progress,
  // the final number would exceed the archive size.
  EXPECT_EQ(app.events().back().second["downloaded"], archive.size());
}

TEST_F(UpdateTest, WithoutAnAnnouncedLengthProgressCountsTheBytesAlone) {
  // Bytes that do not compress, so that the archive comes in many pieces.
  std::mt19937 random(7);
  std::string noise(300'000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const std::string archive = fakes::TarBuilder()
                                  .file("quorl-host-app", new_program(), 0755)
                                  .dir("resources")
                                  .file("resources/big.bin", noise)
                                  .bytes();
  // The archive is sent without its length, so the total has to stay null in each event while the
  // byte count still ends at the full size.
  offer(archive, signer.sign(archive), fakes::Reply{.unsized = true});
  auto installed = update::download_and_install_available(app);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(*installed);
  const auto events = app.events();
  ASSERT_GT(events.size(), 1u);
  for (const auto& [name, payload] : events) EXPECT_TRUE(payload["total"].is_null()) << payload;
  EXPECT_EQ(events.back().second["downloaded"], archive.size());
  // The size of the unpacked file confirms that the download was not taken as complete too early,
  // although no length said where it would end.
  EXPECT_EQ(test_support::read_text(folder / "resources" / "big.bin").size(), 300'000u);
}

TEST_F(UpdateTest, ABadSignatureOrAHostileArchiveLeavesTheFolderAsItWas) {
  // Taken once and used for each case. That works because no case may change the folder, so a case
  // that did would fail at once.
  const auto before = snapshot(folder);
  const std::string good = new_archive();
  // A signer with its own key. Its signature over the right bytes is well formed but does not
  // match the key the fixture has put in place.
  fakes::PackSigner stranger;
  const struct {
    const char* name;
    std::string archive;
    // The cases fall into two groups. With a signature given, the archive is good and the
    // signature must be what fails. With none given, the signature is right, so the refusal has to
    // come from what the archive holds. An empty string is a signature too, one that cannot be
    // decoded.
    std::optional<std::string> signature;  // none: the right key's signature of the archive
    // Where this is empty, only the common prefix is compared, and the test does not fix the
    // wording of the reason.
    std::string error;                     // the start of the message after "update install failed: "
  } cases[] = {
      {"signature of other bytes", good, signer.sign("other bytes"), "signature verification failed"},
      {"another key", good, stranger.sign(good), "signature verification failed"},
      {"legacy signature", good, signer.sign(good, "test pack", true), "signature verification failed"},
      {"no signature", good, "", "decode update signature"},
      {"name climbing out",
       fakes::TarBuilder().file("quorl-host-app", "x", 0755).dir("resources").file("../escape", "x").bytes(),
       std::nullopt, ""},
      {"absolute name",
       fakes::TarBuilder().file("quorl-host-app", "x", 0755).dir("resources").file("/abs", "x").bytes(), std::nullopt,
       ""},
      {"link leaving the folder",
       fakes::TarBuilder()
           .file("quorl-host-app", "x", 0755)
           .dir("resources")
           .symlink("resources/up", "../../..")
           .bytes(),
       std::nullopt, ""},
      {"device",
       fakes::TarBuilder().file("quorl-host-app", "x", 0755).dir("resources").char_device("resources/tty").bytes(),
       std::nullopt, ""},
      {"no executable", fakes::TarBuilder().file("other", "x", 0755).dir("resources").bytes(), std::nullopt,
       "the update archive is not an application folder: it holds no executable \"quorl-host-app\""},
      {"executable not runnable", fakes::TarBuilder().file("quorl-host-app", "x", 0644).dir("resources").bytes(),
       std::nullopt, "the update archive is not an application folder: it holds no executable \"quorl-host-app\""},
      {"no resources", fakes::TarBuilder().file("quorl-host-app", "x", 0755).bytes(), std::nullopt,
       "the update archive is not an application folder: it has no resources folder"},
      {"a folder of its own", fakes::TarBuilder().file("quorl-host-app", "x", 0755).dir("resources").dir("lib").bytes(),
       std::nullopt, "the update archive is not an application folder: it also holds \"lib\""},
      // Signed by us, but not the release the manifest offered.
      {"an older build", program_archive(fakes::versioned_program(current())), std::nullopt,
       "the update archive is not the release offered: it holds version \"" + current() + "\", not \"" + newer() +
           "\""},
      {"a pre-release of it", program_archive(fakes::versioned_program(newer() + "-rc.1")), std::nullopt,
       "the update archive is not the release offered: it holds version \"" + newer() + "-rc.1\", not \"" + newer() +
           "\""},
      {"a program without a version", program_archive("x"), std::nullopt,
       "the update archive is not the release offered: its \"quorl-host-app\" carries no version"},
      // The offered release, signed with the one key, but the archive of another processor.
      {"the release for arm64", program_archive(fakes::versioned_program(newer(), "new program", EM_AARCH64)),
       std::nullopt, "the update archive is not for this computer: its \"quorl-host-app\" is a program for arm64"},
  };
  std::uint64_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.archive, c.signature ? *c.signature : signer.sign(c.archive));
    const auto answer = call("install_update");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("update install failed: " + c.error)) << answer.error();
    // The count must rise by exactly one per case, so a failure that is reported twice or not at
    // all is noticed.
    EXPECT_EQ(signal_count("host_app.update.install_failed"), ++failures);
    EXPECT_EQ(snapshot(folder), before);
    // The parent may hold nothing but the application folder, so a half-unpacked copy left beside
    // it would show here.
    EXPECT_EQ(names_in(folder.parent_path()), std::vector<std::string>{"vantor-host"});
    EXPECT_EQ(download_temps(), std::vector<std::string>{});
  }
  // A download the server refuses.
  coordinator.on("GET", kManifestPath,
                 fakes::Reply{.status = 200, .body = manifest(newer(), signer.sign(good)).dump()});
  // A 404 for the archive is an install failure, unlike a 404 for the manifest, which means that
  // no release is published.
  coordinator.on("GET", kArchivePath, fakes::Reply{.status = 404, .body = "gone"});
  const auto answer = call("install_update");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "update install failed: the download answered 404 Not Found");
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_TRUE(app.restarts().empty());
}

// An archive travels only over HTTPS: a plain address is refused before anything connects to it.
TEST_F(UpdateTest, APlainHttpArchiveIsNeverFetched) {
  // A bare socket instead of the fake coordinator, because the test needs to see a connection even
  // if no request is ever sent over it. It is non-blocking so that the accept at the end returns
  // at once.
  fd::Owned listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at zero, so the kernel picks a free one. getsockname then reads back the port
  // needed for the address in the manifest.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string plain = fmt::format("http://127.0.0.1:{}{}", ntohs(address.sin_port), kArchivePath);

  const std::string archive = new_archive();
  // Signature, version and platform are all in order here, which leaves the scheme of the address
  // as the only reason to refuse.
  json m = manifest(newer(), signer.sign(archive));
  m["platforms"][update::platform_key()]["url"] = plain;
  coordinator.on("GET", kManifestPath, fakes::Reply{.status = 200, .body = m.dump()});
  const auto before = snapshot(folder);
  const auto answer = call("install_update");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "update install failed: bad update address " + plain + ": the scheme http is not https");
  // The kernel completes connections into the listening queue by itself, so even an attempt that
  // was dropped straight away would make this accept succeed.
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0);  // nobody came
  EXPECT_EQ(snapshot(folder), before);
}

// The manifest's address is the server's own text: a megabyte of it is repeated as an excerpt.
TEST_F(UpdateTest, AnUnusableAddressOfAMegabyteIsRepeatedAsAnExcerpt) {
  json m = manifest(newer(), signer.sign("archive"));
  // The space near the end makes the address unusable, so the error has to quote it.
  m["platforms"][update::platform_key()]["url"] = "https://" + std::string(1'000'000, 'x') + " y";
  coordinator.on("GET", kManifestPath, fakes::Reply{.status = 200, .body = m.dump()});
  const auto answer = call("install_update");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("update install failed: bad update address https://xxx")) << answer.error();
  // The limit covers the whole message. Repeating the address in full would make it more than a
  // thousand times longer.
  EXPECT_LT(answer.error().size(), 1000u);
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(UpdateTest, OnlyASelfContainedApplicationFolderIsReplaced) {
  offer(new_archive());
  // One extra folder is enough. The update replaces the application folder as a whole, so whatever
  // else lies in it would be lost; it refuses instead.
  fs::create_directories(folder / "lib");
  const auto answer = call("install_update");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "update install failed: " + folder.string() +
                                " is not a self-contained application folder (it also holds \"lib\"), so this "
                                "installation cannot update itself");
  // The folder is examined before the archive is asked for, so an installation that cannot update
  // itself does not download in vain.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(fs::exists(folder / "lib"));
}

TEST_F(UpdateTest, OverlappingRunsInstallOnceAndTheLockHoldsAcrossProcesses) {
  offer(new_archive());
  // Atomic, because both threads add to them. An ASSERT inside the lambda ends only that thread's
  // function, so the counts below are also what reveals a run that failed.
  std::atomic<int> installed{0}, nothing{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&] {
      auto outcome = update::download_and_install_available(app);
      ASSERT_TRUE(outcome) << outcome.error();
      (*outcome ? installed : nothing)++;
    });
  for (auto& run : runs) run.join();
  EXPECT_EQ(installed.load(), 1);
  EXPECT_EQ(nothing.load(), 1);  // it waited, then checked again against what was put in place
  EXPECT_EQ(downloads(), 1u);
  // Each run asked for the manifest but only one for the archive: the second run did its own check
  // after the wait and did not reuse the first one's answer.
  EXPECT_EQ(coordinator.requests("GET", kManifestPath).size(), 2u);

  // Another process holding the lock holds this one back until it lets go.
  update::reset_for_tests();
  // An flock belongs to the open file description, so a separate open in this same process
  // conflicts just as another process would. There is no O_CREAT because the runs above must have
  // left the file there.
  fd::Owned other(::open((data_dir() / "app-update.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  // Empties the record of the first half, so that the counts below concern only the waiting run.
  coordinator.clear_requests();
  std::thread waiting([&] { (void)update::download_and_install_available(app); });
  // Gives the thread time to reach the lock. Any request in this time means that it went ahead
  // without the lock; a slow machine can only hide that, not cause a false failure.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(coordinator.requests().size(), 0u);
  // Closing the only descriptor of that open file releases the lock. The waiting run then makes
  // its check.
  other.reset();
  waiting.join();
  EXPECT_EQ(coordinator.requests("GET", kManifestPath).size(), 1u);
}

// Adds a fake clock and the unattended task to the fixture, so hours of waiting take moments and a
// test can decide when each attempt happens.
class UnattendedUpdateTest : public UpdateTest {
 protected:
  // The clock belongs to this class and is destroyed before the base destructor runs. The task
  // sleeps on that clock, so it has to end here; the stop in the base would come too late.
  ~UnattendedUpdateTest() override { tasks.stop_and_wait(); }
  // Lets the task's current wait end and waits until it has begun the next one.
  void wait_passes(std::chrono::seconds by) {
    // The task must already be asleep. Time advanced before its wait began would not count towards
    // that wait, and the test would hang until the timeout.
    ASSERT_TRUE(test_support::wait_until([&] { return clock.sleepers() > 0; }));
    const auto before = clock.sleeps().size();
    clock.advance(by);
    // A new sleep is recorded only after the task has finished its attempt, so once this returns
    // the requests, restarts and log of that attempt can be checked without a race.
    ASSERT_TRUE(test_support::wait_until([&] { return clock.sleeps().size() > before; }));
  }
  void start() {
    tasks.start("self-update", [this] { update::run_unattended_updates(app, tasks); });
  }
  // A settings file with a host_id is what counts as enrolled here. Removing the file ends the
  // enrolment for the next attempt.
  void enroll() { test_support::write_text(data_dir() / "host_daemon.json", R"({"host_id":"host_abc"})"); }

  clocks::FakeClock clock{false};
  clocks::ScopedClock scoped_clock{clock};
};

TEST_F(UnattendedUpdateTest, WaitsAMinuteThenTriesEveryTenMinutesOnlyWhileEnrolledAndNotBeingRemoved) {
  // An answer without content means no update, so each attempt costs exactly one request and the
  // request count equals the number of attempts.
  coordinator.on("GET", kManifestPath, fakes::Reply{.status = 204});
  enroll();
  start();
  ASSERT_TRUE(test_support::wait_until([&] { return clock.sleepers() > 0; }));
  // One second short of the first wait. The brief real pause afterwards gives a task that woke too
  // early the chance to show itself by a request.
  clock.advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(coordinator.requests().size(), 0u);
  // Completes the first 60 seconds: 59 + 1. The count of one below is the first attempt.
  wait_passes(1s);
  EXPECT_EQ(coordinator.requests().size(), 1u);
  {
    Uninstalling removal;
    // The wait passes as usual but the attempt is skipped, so the count stays at one. The task
    // goes on waiting and does not end, as the later attempts show.
    wait_passes(600s);
    EXPECT_EQ(coordinator.requests().size(), 1u);
  }
  std::filesystem::remove(data_dir() / "host_daemon.json");
  wait_passes(600s);
  EXPECT_EQ(coordinator.requests().size(), 1u);
  // A settings file over the cap: no check, and the log says why.
  const std::string id = R"("host_id":"host_abc")";
  // One byte over the limit, and still an object with the host_id, so the size alone causes the
  // refusal. The limit named in the message, 4194304 bytes, is 4 * 1024 * 1024.
  test_support::write_text(data_dir() / "host_daemon.json", test_support::object_of_size(id, files::kRecordLimit + 1));
  testing::internal::CaptureStderr();
  wait_passes(600s);
  // Read only after wait_passes has returned, since by then the attempt is over and its line is
  // written. The exact comparison also rules out any further output.
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(coordinator.requests().size(), 1u);
  EXPECT_EQ(logged, "unattended Host update check failed: " +
                        test_support::settings_refusal(data_dir() / "host_daemon.json",
                                                       "cannot be read: too large: more than 4194304 bytes") +
                        "\n");
  // Valid settings bring the checks back without a restart of the task, so the failed read before
  // did not end it.
  enroll();
  wait_passes(600s);
  EXPECT_EQ(coordinator.requests().size(), 2u);
  const auto sleeps = clock.sleeps();
  // One wait at the start and one after each of the five calls of wait_passes make six. The first
  // is 60 seconds even though the clock was advanced in two steps, because the length asked for is
  // what gets recorded.
  ASSERT_GE(sleeps.size(), 6u);
  EXPECT_EQ(sleeps[0], 60s);
  for (std::size_t i = 1; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 600s);
  EXPECT_TRUE(app.restarts().empty());
}

TEST_F(UnattendedUpdateTest, AnInstallRestartsUnlessRemovalStartedMeanwhile) {
  enroll();
  const std::string archive = new_archive();
  offer(archive);
  start();
  // Returns when the task has begun its next wait, by which time the download, the install and the
  // request to restart are all done.
  wait_passes(60s);
  EXPECT_EQ(app.restarts(), std::vector<fs::path>{folder / "quorl-host-app"});
  EXPECT_EQ(test_support::read_text(folder / "quorl-host-app"), new_program());

  // The next release: the removal starts while it downloads. It is installed, but no restart.
  update::reset_for_tests();
  // Puts the old text back so that the second install can be seen. The release offered is the same
  // one as before.
  test_support::write_text(folder / "quorl-host-app", "old program");
  // The flag is set while the archive is being requested, after the check has passed and before
  // the install ends. This is the moment at which a removal can overtake an update that is already
  // under way.
  coordinator.on("GET", kArchivePath, [archive](const fakes::RecordedRequest& request) {
    factory_uninstall::set_uninstalling(true);
    return fakes::range_reply(request, archive);
  });
  wait_passes(600s);
  EXPECT_EQ(test_support::read_text(folder / "quorl-host-app"), new_program());
  // Still the one restart from the first install: the flag is looked at again after installing, so
  // the application is not started anew in the middle of its removal.
  EXPECT_EQ(app.restarts().size(), 1u);
}

}  // namespace
