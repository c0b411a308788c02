/*
 * Drives the enrollment command against a fake coordinator and a recorded administrator step, from
 * registering or reusing a host, through the network grant and its staged files, to the proof that
 * an interrupted setup did finish. Each fixture builds on another: EnrollmentTest lays out the
 * runtime and default replies, NetworkStep starts from a stored registration whose network is
 * incomplete, and the deadline and proof fixtures add a fake clock. Calls communicate through the
 * settings file and the network marker on disk, so what one call leaves there decides the path of
 * the next. Fake replies, recorded steps and staged files also last until a test replaces or
 * clears them.
 */
#include "app/coordinator/coordinator_enrollment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "app/host_service/daemon.h"
#include "app/platform/admin_runner.h"
#include "app/platform/bundle.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/process.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/fakes/host_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_settings.h"

namespace {

namespace fs = std::filesystem;
namespace ar = platform::admin_runner;
using namespace coordinator_test;
using fakes::Reply;
using nlohmann::json;

// At 27 characters this passes the credential's length check; the grant tests show 15 and 4097
// characters being refused. Tests also search error texts for it, so it must not be a string that
// could turn up in a message by chance.
constexpr const char* kCredential = "grant-credential-0123456789";
// Holds for the default host only: a test that registers another id has to set a reply for that
// id's own path, as the deadline tests do.
const std::string kNetworkPath = std::string("/me/hosts/") + kHostId + "/private-network-enrollment";

// The defaults make a grant that is accepted, so a test overrides just the field it is about.
// Without a CA the controller_ca_pem key is left out altogether rather than sent as null.
std::string grant(const std::string& url = "https://controller.example", std::optional<std::string> ca = std::nullopt,
                  const std::string& backend = "wellmere", const std::string& credential = kCredential) {
  json body = {{"backend", backend}, {"credential", credential}, {"management_url", url}};
  if (ca) body["controller_ca_pem"] = *ca;
  return body.dump();
}

// The script inside the step's "zsh -f -c '…'" command, as the shell will see it.
std::string script_of(const ar::Step& step) {
  // The 4 is the length of " -c ", so what remains is the quoted word alone. Handing it to a real
  // shell through printf undoes the quoting just as it will be undone in use, and the test needs
  // no unquoting rules of its own.
  const auto quote = step.command.find(" -c ");
  auto out = process::run({"/bin/sh", "-c", "printf %s " + step.command.substr(quote + 4)});
  EXPECT_TRUE(out && out->success());
  return out ? out->out : "";
}

// The words the shell makes of the script's enroll line (the program itself not run).
std::vector<std::string> enroll_words(const std::string& script) {
  // The daemon's path lies under the test's system root.
  const std::string program = "/Library/PrivilegedHelperTools/com.vantorhq.wellmered enroll";
  // The search matches the end of the program's path, so whatever root comes before it doesn't
  // matter. Only the text after "enroll" and up to the line's end is kept, starting with the space
  // that separates the first argument.
  const auto at = script.find(program);
  EXPECT_NE(at, std::string::npos);
  const auto end = script.find('\n', at);
  const std::string rest = script.substr(at + program.size(), end - at - program.size());
  // printf repeats its format for each argument, so every word the shell makes ends up on a line
  // of its own: --controller 'a b' gives two lines, not three. The loop below relies on that
  // closing newline after each word, and a word that itself held a newline would be split in two.
  auto out = process::run({"/bin/sh", "-c", "printf '%s\\n'" + rest});
  std::vector<std::string> words;
  std::string_view text = out ? std::string_view(out->out) : std::string_view();
  while (!text.empty()) {
    const auto nl = text.find('\n');
    words.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return words;
}

// What the executor saw of the staging folder while the administrator step ran.
struct Staged {
  // The folder is gone by the time the command returns, so this path serves only for comparing
  // names with the prompt's script; the modes and contents have to be copied while the step runs.
  fs::path folder;
  unsigned folder_mode = 0;
  std::map<std::string, std::pair<unsigned, std::string>> files;  // name → mode, contents
};

// Base of the enrollment tests: a complete runtime folder, a coordinator that accepts
// registrations and grants, and an administrator step that is recorded instead of run. No test is
// signed in or registered at the start, so each calls sign_in() and, where it needs a stored
// registration, CoordinatorTest::enroll().
class EnrollmentTest : public CoordinatorTest {
 protected:
  EnrollmentTest() {
    // The folder has to exist before any step runs, because staging_folders() iterates it and
    // directory_iterator throws on a missing folder.
    fs::create_directories(tmp());
    test_support::write_text(runtime() / "wellmered", "daemon");
    test_support::write_text(runtime() / "com.vantorhq.wellmered.plist", "plist");
    // The digest is taken from the same text that was written as wellmered above, so the two
    // literals have to change together for the manifest to go on describing the file.
    test_support::write_text(runtime() / "manifest.json",
                             json{{"schema", 1},
                                  {"nebula_version", "1.10.3"},
                                  {"nebula_delivery", "embedded"},
                                  {"sha256", {{"wellmered", crypto::sha256_hex("daemon")}}}}
                                 .dump());
    // These replies are defaults: a later fake.on for the same method and path takes their place,
    // which is how the tables below run one case after another.
    fake.on("POST", "/me/hosts",
            json_reply(201, json{{"host_id", kHostId},
                                 {"api_key", kHostKey},
                                 {"label", "Ada's Mac"},
                                 {"platform", "macos-aarch64"},
                                 {"created", true}}
                                .dump()));
    fake.on("POST", kNetworkPath, json_reply(200, grant()));
  }

  fs::path tmp() const { return home() / "tmp"; }
  fs::path runtime() const { return home() / "app/resources/wellmere-runtime"; }
  // TMPDIR points at this folder, so the staging folder appears here while a step runs. Everything
  // found counts as one, which makes an empty result a strict check: a leftover of any kind in the
  // temporary folder would fail it.
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp())) found.push_back(entry.path());
    return found;
  }
  json marker() const { return host_config::read_network_marker(); }
  // Makes the network daemon look installed under the test's system root. With these two files in
  // place, a failure of the second administrator step counts against protection alone; without
  // them the same failure is the network's.
  void install_wellmere_files() {
    test_support::write_text(root() / "Library/LaunchDaemons/com.vantorhq.wellmered.plist", "p");
    test_support::write_text(root() / "Library/PrivilegedHelperTools/com.vantorhq.wellmered", "d");
  }

  // Runs the real command and hides the base class's method of the same name.
  // CoordinatorTest::enroll() puts a registration into the settings directly, without a request,
  // and so has to be called with its class name.
  Result<json> enroll(std::optional<bool> attach, std::optional<bool> defer = std::nullopt,
                      std::optional<bool> protect = std::nullopt) {
    return coordinator_commands::enroll_host(attach, defer, protect);
  }

  // The administrator step: records what it saw and answers the next outcome (success without one).
  ar::Outcome step(const ar::Step& s) {
    steps.push_back(s);
    // The staging folder is read from inside the step because this is the only moment the test can
    // see it: the command removes it before returning, whether the step succeeded or not.
    for (const auto& folder : staging_folders()) {
      Staged seen{folder, test_support::mode_of(folder), {}};
      for (const auto& entry : fs::directory_iterator(folder)) {
        seen.files[entry.path().filename().string()] = {test_support::mode_of(entry.path()),
                                                        test_support::read_text(entry.path())};
      }
      staged.push_back(std::move(seen));
    }
    // Runs after the recording and before the answer, so a test can look at the marker as it
    // stands while the administrator step is still under way.
    if (on_step) on_step();
    // Outcomes are used up in order, one for each step, so a test pushes one just before the call
    // it is meant for. An outcome that no step consumed would be answered to a later, unrelated
    // step.
    if (outcomes.empty()) return {};
    auto outcome = outcomes.front();
    outcomes.erase(outcomes.begin());
    return outcome;
  }

  // Sends temporary files into the test's own home, where staging_folders() looks. Member
  // initializers run before the constructor's body, so the variable is set first and the folder it
  // names is created right afterwards.
  env::ScopedVar tmpdir{"TMPDIR", (home() / "tmp").string()};
  // The second path has to remain the parent of the folder runtime() returns, since the files
  // written by the constructor are looked up through this layout.
  platform::bundle::ScopedLayout layout{{home() / "app/quorl-host-app", home() / "app/resources"}};
  // What the proof is handed as the local daemon's state.
  private_network::PrivateNetworkStatus local;
  std::vector<ar::Step> steps;
  std::vector<Staged> staged;
  std::vector<ar::Outcome> outcomes;
  std::function<void()> on_step;
  // Being the last member, the executor is destroyed first, while the vectors and the on_step
  // callback that step() uses still exist. Members that step() touches belong above it.
  ar::ScopedExecutor executor{[this](const ar::Step& s) { return step(s); }};
};

// ---- Registration or reuse ----------------------------------------------------------------------

TEST_F(EnrollmentTest, RefusesWithoutASession) {
  // Nobody has signed in, so the refusal has to come before any request goes out. The last check
  // is a separate path: it looks for a stored registration and finds none.
  EXPECT_EQ(enroll(true).error(), "sign in first");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(coordinator_commands::enrolled_host_id(), fail("this computer is not enrolled"));
}

// Follows the decision about a stored registration. The host list comes first. A listed host has
// its record read, and only a revoked value of false or 0 allows reuse; a record without the field
// leads to a new registration. An unlisted host has its stored key tried instead: a 401 means the
// key is dead and the Mac registers anew, while a 200 means another account still owns the host,
// and enrollment is refused.
TEST_F(EnrollmentTest, TheStoredRegistrationIsReusedOnlyWhenTheCoordinatorStillOwnsIt) {
  sign_in();
  // The nested braces matter: the innermost make a key and value pair, the next an object, and the
  // outer ones an array, so this dumps as {"hosts":[{"host_id":"host_abc123"}]}. One level fewer
  // would give an object where the list belongs.
  const std::string hosts_listing = json{{"hosts", {{{"host_id", kHostId}}}}}.dump();
  const std::string other_listing = json{{"hosts", {{{"host_id", "host_other"}}}}}.dump();
  const std::string probe_path = std::string("/fleet/hosts/") + kHostId + "/livekit-desired";
  const std::string record_path = std::string("/fleet/hosts/") + kHostId;
  const Reply key_rejected = json_reply(401, R"({"detail":"invalid or missing credentials"})");
  const struct {
    const char* what;
    bool stored_id, stored_key;
    Reply hosts;
    // What the local host service reports about the stored key. Without a value no fake service is
    // started for the case.
    std::optional<std::string> auth_state;
    Reply probe, record;
    // "reuse", "new", or the refusal
    std::string outcome;
  } cases[] = {
      {"nothing stored", false, false, json_reply(200, hosts_listing), {}, {}, {}, "new"},
      {"owned, record not revoked",
       true,
       true,
       json_reply(200, hosts_listing),
       {},
       {},
       json_reply(200, R"({"revoked":false})"),
       "reuse"},
      {"owned, record revoked 0",
       true,
       true,
       json_reply(200, hosts_listing),
       {},
       {},
       json_reply(200, R"({"revoked":0})"),
       "reuse"},
      {"owned, record without revoked",
       true,
       true,
       json_reply(200, hosts_listing),
       {},
       {},
       json_reply(200, "{}"),
       "new"},
      {"owned, record revoked",
       true,
       true,
       json_reply(200, hosts_listing),
       {},
       {},
       json_reply(200, R"({"revoked":true})"),
       "new"},
      {"owned, no host key",
       true,
       false,
       json_reply(200, hosts_listing),
       {},
       {},
       json_reply(200, R"({"revoked":false})"),
       "new"},
      {"owned, host service says revoked",
       true,
       true,
       json_reply(200, hosts_listing),
       "revoked",
       {},
       json_reply(200, R"({"revoked":false})"),
       "new"},
      {"owned, being decommissioned",
       true,
       true,
       json_reply(200, hosts_listing),
       {},
       {},
       json_reply(200, R"({"revoked":false,"decommission_state":"pending"})"),
       "This Mac is being removed from its workspace. Finish removing it before retrying setup."},
      {"owned, record gone", true, true, json_reply(200, hosts_listing), {}, {}, json_reply(404, "{}"), "gone"},
      {"not owned, key rejected", true, true, json_reply(200, other_listing), {}, key_rejected, {}, "new"},
      {"not owned, key still accepted",
       true,
       true,
       json_reply(200, other_listing),
       {},
       json_reply(200, "{}"),
       {},
       "This computer is already enrolled as host_abc123, which doesn't belong to this account. Decommission it from "
       "the owning account first."},
      {"host list fails",
       true,
       true,
       json_reply(500, "{}"),
       {},
       {},
       {},
       "could not verify the existing enrollment: /me/hosts returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // A case that succeeds leaves a registration and a marker behind, and either would steer the
    // next case, so both go before the new state is laid down.
    std::filesystem::remove(host_config::config_path());
    std::filesystem::remove(host_config::network_marker_path());
    // An empty key models a registration whose host key is missing. Such a host is registered anew
    // even when the coordinator lists it and its record is live.
    if (c.stored_id) CoordinatorTest::enroll(kHostId, c.stored_key ? kHostKey : "");
    // Declared inside the loop so that the service ends with its case; the next case would
    // otherwise still hear "revoked" from it.
    std::optional<fakes::FakeHostService> service;
    if (c.auth_state) {
      service.emplace();
      service->on("GET", "/healthz", fakes::HostServiceReply::json(200, json{{"auth_state", *c.auth_state}}.dump()));
    }
    fake.on("GET", "/me/hosts", c.hosts);
    fake.on("GET", probe_path, c.probe);
    fake.on("GET", record_path, c.record);
    // The check for a registration counts requests, so those of earlier cases have to be dropped
    // first.
    fake.clear_requests();

    // Deferring keeps the network step out of the way: the reply then depends only on the choice
    // between reuse and registration, and no administrator outcome is needed.
    auto reply = enroll(std::nullopt, /*defer=*/true);
    const bool registered = !fake.requests("POST", "/me/hosts").empty();
    if (c.outcome == "new" || c.outcome == "reuse") {
      ASSERT_TRUE(reply) << c.what << ": " << reply.error();
      EXPECT_EQ(registered, c.outcome == "new") << c.what;
      EXPECT_EQ((*reply)["created"], c.outcome == "new" ? json(true) : json(false)) << c.what;
      EXPECT_EQ((*reply)["host_id"], kHostId) << c.what;
      EXPECT_EQ(reply->contains("label"), c.outcome == "new") << c.what;
    } else {
      ASSERT_FALSE(reply) << c.what;
      // Any outcome other than "new" and "reuse" is compared as the entire error text. That
      // includes "gone", the refusal for a listed host whose record answers 404: it is neither
      // reused nor registered again.
      EXPECT_EQ(reply.error(), c.outcome) << c.what;
      EXPECT_FALSE(registered) << c.what;
    }
  }
}

// A slow but honest coordinator: the stored key of a registration the account does not list is
// rejected after more than half the probe's limit, just after the host list left its connection
// open. The rejection is heard, once, and the Mac registers afresh.
TEST_F(EnrollmentTest, ASlowRejectionOfTheStoredKeyIsHeardWithinTheProbesLimit) {
  sign_in();
  CoordinatorTest::enroll();
  fake.on("GET", "/me/hosts", json_reply(200, json{{"hosts", json::array()}}.dump()));
  const std::string probe_path = std::string("/fleet/hosts/") + kHostId + "/livekit-desired";
  Reply slow = json_reply(401, R"({"detail":"invalid or missing credentials"})");
  // This delay passes in real time, so the test takes at least 8 seconds. It has to stay under the
  // probe's limit, which the deadline tests place at 15 seconds, and above half of it for the case
  // to mean anything.
  slow.delay = std::chrono::seconds(8);
  fake.on("GET", probe_path, slow);
  auto reply = enroll(std::nullopt, /*defer=*/true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["created"], true);
  EXPECT_EQ(fake.requests("GET", probe_path).size(), 1u);
  EXPECT_EQ(fake.requests("POST", "/me/hosts").size(), 1u);
}

TEST_F(EnrollmentTest, ANewRegistrationIsStoredWithItsMarkerAndRepliesWithTheCoordinatorsFields) {
  sign_in();
  auto reply = enroll(std::nullopt, true);
  ASSERT_TRUE(reply) << reply.error();
  // The JSON type keeps its keys sorted, so the literal has to list them alphabetically. It also
  // pins that message and retry_after_s are present as null after a deferral, not left out.
  EXPECT_EQ(
      reply->dump(),
      R"({"created":true,"host_id":"host_abc123","label":"Ada's Mac","message":null,"platform":"macos-aarch64",)"
      R"("private_network":"deferred","private_network_backend":"wellmere","retry_after_s":null,"state":"approval"})");
  const auto request = fake.requests("POST", "/me/hosts").at(0);
  EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession);
  const auto body = json::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "host_profile", "label", "platform", "vm_backend"}));
  // Parsing sorts the keys again, so the list above can't show the order in which they were sent.
  // The raw body can: offset 1 is directly after the opening brace, which puts the alphabetically
  // first key in front.
  EXPECT_EQ(request.body.find("\"fingerprint\""), 1u) << "keys in sorted order on the wire";
  EXPECT_EQ(body["host_profile"], "personal");
  EXPECT_EQ(body["platform"], "macos-aarch64");
  EXPECT_EQ(body["vm_backend"], "lume");
  EXPECT_TRUE(body["label"].is_string());
  EXPECT_TRUE(body["fingerprint"].is_string() || body["fingerprint"].is_null());

  const auto settings = host_config::read_obj_at(host_config::config_path());
  EXPECT_EQ(settings["coordinator_url"], base());
  EXPECT_EQ(settings["host_id"], kHostId);
  EXPECT_EQ(settings["api_key"], kHostKey);
  // A deferral is recorded as an incomplete enrollment with two additional fields. Later calls
  // read the state from here, and a successful network step removes both fields again.
  EXPECT_EQ(marker(), (json{{"network_enrollment_host_id", kHostId},
                            {"network_enrollment_complete", false},
                            {"network_enrollment_deferred", true},
                            {"network_enrollment_deferred_state", "approval"}}));
  EXPECT_TRUE(steps.empty()) << "no administrator prompt when the owner approves later";
  EXPECT_EQ(coordinator_commands::enrolled_host_id(), kHostId);
}

// The malformed replies pin the shape of a usable registration: an id that begins with "host_" and
// holds no slash, and a key made of that id, a dot and a secret that isn't empty. For host_abc123,
// the key host_abc123.k passes, while "host_abc123." and host_zzz.k are refused. The id is judged
// first, so a reply with both fields empty complains about the id.
TEST_F(EnrollmentTest, RegistrationRepliesThatFail) {
  sign_in();
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {json_reply(409, "{}"), "This machine is already managed by a different account. Decommission it there first."},
      {json_reply(401, "{}"), "session expired \u2014 sign in again"},
      {json_reply(500, "{}"), "/me/hosts returned 500 Internal Server Error"},
      {json_reply(201, R"({"api_key":"host_abc123.k"})"), "no host_id in response"},
      {json_reply(201, R"({"host_id":"host_abc123","api_key":7})"), "no api_key in response"},
      // Stored as given, these would leave the computer unable to enroll again or forget.
      {json_reply(201, R"({"host_id":"host_abc123/x","api_key":"host_abc123/x.k"})"), "no host_id in response"},
      {json_reply(201, R"({"host_id":"","api_key":""})"), "no host_id in response"},
      {json_reply(201, R"({"host_id":"other_abc","api_key":"other_abc.k"})"), "no host_id in response"},
      {json_reply(201, R"({"host_id":"host_abc123","api_key":""})"), "no api_key in response"},
      {json_reply(201, R"({"host_id":"host_abc123","api_key":"host_abc123."})"), "no api_key in response"},
      {json_reply(201, R"({"host_id":"host_abc123","api_key":"host_zzz.k"})"), "no api_key in response"},
      {json_reply(201, "<html>"), "error decoding response body: "},
      {Reply{.drop = true}, "enroll: "},
  };
  for (const auto& c : cases) {
    fake.on("POST", "/me/hosts", c.reply);
    auto reply = enroll(std::nullopt, true);
    ASSERT_FALSE(reply) << c.error;
    // Only the start is compared because some of these errors go on with a description from a
    // lower layer, for example after "enroll: " when the connection is dropped.
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    EXPECT_FALSE(host_config::current_host_id()) << "nothing stored after " << c.error;
    EXPECT_FALSE(fs::exists(host_config::network_marker_path())) << "no marker after " << c.error;
  }
  // An id and a key are all a registration reply needs. The descriptive fields it leaves out come
  // back as null instead of failing the call after a host has been created.
  fake.on("POST", "/me/hosts", json_reply(201, R"({"host_id":"host_abc123","api_key":"host_abc123.k"})"));
  auto reply = enroll(std::nullopt, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE((*reply)["created"].is_null());
  EXPECT_TRUE((*reply)["label"].is_null());
}

// The coordinator hands out a host key once: where it could not be stored, nothing is registered.
TEST_F(EnrollmentTest, SettingsThatCannotBeUpdatedRegisterNothing) {
  sign_in();
  const fs::path settings = host_config::config_path();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // the start of it
  };
  std::vector<Case> cases = {
      {"a file in the data folder's place", [&] { test_support::write_text(data_dir(), ""); }, "mkdir ~/.quorl: "},
      // A refused file that cannot be set aside stays where it is.
      {"a refused file behind a data folder link",
       [&] {
         // The text is valid JSON but an array, and settings have to be an object, so the file is
         // refused although it parses.
         test_support::write_text(home() / "real-data" / "host_daemon.json", "[]");
         fs::create_directory_symlink(home() / "real-data", data_dir());
       },
       "the host settings file " + settings.string() +
           " is damaged: not a JSON object; setting it aside failed: " + files::error_text(ENOTDIR)},
  };
  // Root may write anywhere: this one is for the normal user's run. (A data folder of the user's
  // own without write permission is no obstacle: the writer makes its private folder 0700 again.)
  if (::geteuid() != 0) {
    cases.push_back({"a home folder without write permission, and no data folder yet",
                     [&] {
                       fs::remove_all(data_dir());
                       // Read and execute permission still let the folder be entered, but nothing
                       // can be created in it, so making the data folder fails with EACCES.
                       fs::permissions(data_dir().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
                     },
                     "mkdir ~/.quorl: " + files::error_text(EACCES)});
  }
  for (const auto& c : cases) {
    c.make();
    const auto reply = enroll(std::nullopt, true);
    // Permissions come back before the first assertion, since a failing ASSERT leaves the test at
    // once and would otherwise leave behind a home folder that can't be emptied. The cleanup at
    // the loop's end needs write permission as well.
    fs::permissions(data_dir().parent_path(), fs::perms::owner_all);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << c.what << ": " << reply.error();
    EXPECT_EQ(fake.requests("POST", "/me/hosts").size(), 0u) << c.what;
    EXPECT_FALSE(fs::exists(host_config::network_marker_path())) << c.what;
    // For the linked case this removes the link and not the folder behind it, so real-data
    // outlives the loop and the last check can show that the refused file was left untouched.
    fs::remove_all(data_dir());
  }
  EXPECT_EQ(test_support::read_text(home() / "real-data" / "host_daemon.json"), "[]");
}

// Enrolling again is a way back from a refused settings file: it is kept aside, whole, where support
// can read it, and the Mac registers afresh. Nothing of it can be checked for reuse, and the
// coordinator is asked only to register.
TEST_F(EnrollmentTest, EnrollingAgainSetsARefusedSettingsFileAsideAndRegistersAfresh) {
  sign_in();
  const fs::path settings = host_config::config_path();
  const std::string stored = std::string(R"("api_key":"host_old.key","host_id":"host_old")");
  for (const auto& form : test_support::refused_settings_forms(stored)) {
    SCOPED_TRACE(form.name);
    // Starting each form from an empty data folder is what makes the count of exactly one item set
    // aside meaningful; the items of earlier forms would add up.
    fs::remove_all(data_dir());
    form.make(settings);
    const std::string before = test_support::snapshot(settings);
    fake.clear_requests();
    testing::internal::CaptureStderr();
    const auto reply = enroll(std::nullopt, true);
    // The capture ends before the first ASSERT on purpose of order: GoogleTest allows one stderr
    // capture at a time, and a test that left early with it open would break the next capture.
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error();
    const auto aside = test_support::set_aside_beside(settings);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test_support::snapshot(aside[0]), before);
    EXPECT_EQ((*reply)["settings_set_aside"], aside[0].string());
    EXPECT_EQ((*reply)["host_id"], kHostId);
    EXPECT_EQ(host_config::current_host_id(), kHostId);
    EXPECT_EQ(host_config::current_host_key(), kHostKey);
    EXPECT_TRUE(logged.starts_with(test_support::settings_fault(settings, form.fault))) << logged;
    EXPECT_EQ(fake.requests("POST", "/me/hosts").size(), 1u);
    EXPECT_EQ(fake.requests("GET", "/me/hosts").size(), 0u);
  }

  // A registration that fails after the file went aside says where it went; the next try starts
  // from no settings and keeps what was set aside.
  fs::remove_all(data_dir());
  // An empty file is refused too, so the copy kept aside reads back as empty. The 409 that follows
  // makes the registration fail after the file has already been moved, and the path then has to
  // travel in the error.
  test_support::write_text(settings, "");
  fake.on("POST", "/me/hosts", json_reply(409, "{}"));
  const auto refused = enroll(std::nullopt, true);
  ASSERT_FALSE(refused);
  const auto aside = test_support::set_aside_beside(settings);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(refused.error(),
            "This machine is already managed by a different account. Decommission it there first.; the refused host "
            "settings file was kept aside unchanged as " +
                aside[0].string());
  EXPECT_FALSE(test_support::present(settings));
  EXPECT_EQ(test_support::read_text(aside[0]), "");
}

// An earlier repair set the refused file aside and ended before it could say so: enrolling, with
// nothing to set aside itself, names that item in its answer, and in a failure, until the page has
// shown it.
TEST_F(EnrollmentTest, AnItemAnEarlierRunSetAsideIsNamedUntilShown) {
  sign_in();
  const fs::path settings = host_config::config_path();
  test_support::write_text(settings, "");
  testing::internal::CaptureStderr();
  const auto stopped = host_config::set_aside_refused_settings();
  testing::internal::GetCapturedStderr();
  // Two things are checked here: the call succeeded, and it did set something aside. A call that
  // finds nothing to do would succeed with an empty value.
  ASSERT_TRUE(stopped && *stopped);
  const std::string aside = (*stopped)->string();

  fake.on("POST", "/me/hosts", json_reply(409, "{}"));
  const auto refused = enroll(std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This machine is already managed by a different account. Decommission it there first.; the refused host "
            "settings file was kept aside unchanged as " +
                aside);
  fake.on("POST", "/me/hosts",
          json_reply(201, json{{"host_id", kHostId}, {"api_key", kHostKey}, {"created", true}}.dump()));
  const auto reply = enroll(std::nullopt, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["settings_set_aside"], aside);

  ASSERT_TRUE(host_config::set_aside_shown(aside));
  // The call above stored a registration, which would send the next one through the reuse checks.
  // Removing it makes that call register again, so the missing field can be put down to
  // set_aside_shown alone.
  fs::remove(settings);
  const auto again = enroll(std::nullopt, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->contains("settings_set_aside"));
}

// The command fails, yet the id and key it received are stored: a marker can be written again
// later, but the coordinator hands out the key only once. A later call can therefore check this
// registration instead of making another.
TEST_F(EnrollmentTest, ANewRegistrationKeepsItsKeyWhenTheMarkerCannotBeWritten) {
  sign_in();
  // A folder that is not empty cannot be renamed over.
  test_support::write_text(host_config::network_marker_path() / "inside", "");
  const auto reply = enroll(std::nullopt, true);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("commit host config: ")) << reply.error();
  EXPECT_EQ(host_config::current_host_id(), kHostId);
  EXPECT_EQ(host_config::current_host_key(), kHostKey);
}

TEST_F(EnrollmentTest, TwoEnrollmentsAtOnceRegisterOnce) {
  sign_in();
  // The 300 milliseconds keep one call inside its registration while the other arrives. The list
  // and record replies below are for the loser, which has to find the new host listed and live in
  // order to reuse it.
  fake.on("POST", "/me/hosts",
          Reply{.status = 201,
                .body = json{{"host_id", kHostId}, {"api_key", kHostKey}}.dump(),
                .delay = std::chrono::milliseconds(300)});
  fake.on("GET", "/me/hosts", json_reply(200, json{{"hosts", {{{"host_id", kHostId}}}}}.dump()));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(200, R"({"revoked":false})"));
  auto first = std::async(std::launch::async, [this] { return enroll(std::nullopt, true); });
  auto second = std::async(std::launch::async, [this] { return enroll(std::nullopt, true); });
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(fake.requests("POST", "/me/hosts").size(), 1u);
  // Which thread wins is open, so the two answers are only required to differ. The registration
  // reply carries no created field, so the winner reports null and the other false.
  EXPECT_NE((*a)["created"], (*b)["created"]) << "one registered, the other reused it";
  EXPECT_EQ(host_config::current_host_key(), kHostKey);
}

// ---- Deadlines ----------------------------------------------------------------------------------

// Peers that take their time on the test's clock: each answer comes once the clock has moved on by
// what the peer took, and late enough in real time that the client sees the new time first.
class EnrollmentDeadlines : public EnrollmentTest {
 protected:
  // How far inside its limit each slow peer answers: against a 15 second limit the clock moves by
  // 14.9 seconds.
  static constexpr std::chrono::milliseconds kJustUnder{100};
  // A different id from the stored kHostId, so a test can tell from the settings alone whether a
  // new registration replaced the old one.
  static constexpr const char* kNewHostId = "host_def456";
  static constexpr const char* kNewHostKey = "host_def456.secret";

  // Builds a handler that moves the fake clock when the request arrives and then holds the answer
  // back for 300 real milliseconds. In that gap the waiting client sees the new time and would
  // give up if its limit had passed, which an immediate answer could hide. The reply is copied
  // because the lambda's captures are const.
  fakes::Handler after(std::chrono::milliseconds took, Reply reply) {
    return [this, took, reply](const fakes::RecordedRequest&) {
      clock.advance(took);
      Reply late = reply;
      late.delay = std::chrono::milliseconds(300);
      return late;
    };
  }
  // The registration of a new host, as the coordinator answers it.
  static Reply registered() {
    return json_reply(201, json{{"host_id", kNewHostId}, {"api_key", kNewHostKey}, {"created", true}}.dump());
  }
  static std::string listing(const std::string& host_id) { return json{{"hosts", {{{"host_id", host_id}}}}}.dump(); }

  clocks::FakeClock clock{false, std::chrono::system_clock::now()};
  // Declared after the clock it refers to, so it is destroyed first and never refers to a clock
  // that is already gone.
  clocks::ScopedClock scoped_clock{clock};
};

// The longest path, every peer answering just inside its own limit: the stored registration's
// checks, a new registration and the network grant all fit, and the key the coordinator handed
// out is stored.
TEST_F(EnrollmentDeadlines, EveryPeerIsHeardAtItsLongestWait) {
  sign_in();
  CoordinatorTest::enroll();
  const auto call = std::chrono::milliseconds(coordinator::kCommandLimit) - kJustUnder;
  fakes::FakeHostService service;
  service.respond_with([&](const fakes::HostServiceRequest&) -> std::optional<fakes::HostServiceReply> {
    clock.advance(host_daemon::kDefaultTimeLimit - kJustUnder);
    return fakes::HostServiceReply::json(200, R"({"auth_state":"active"})");
  });
  fake.on("GET", "/me/hosts", after(call, json_reply(200, listing(kHostId))));
  // Owned, but its record no longer says it is live: registered anew.
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, after(call, json_reply(200, "{}")));
  fake.on("POST", "/me/hosts", after(call, registered()));
  fake.on("POST", std::string("/me/hosts/") + kNewHostId + "/private-network-enrollment",
          after(call, json_reply(200, grant())));

  const auto started = clock.steady_now();
  const auto reply = enroll(true);
  ASSERT_TRUE(reply) << reply.error();
  // Between the two readings the fake clock has moved by four coordinator calls and one host
  // service answer, each 100 milliseconds short of its own limit. Raising one of those limits can
  // therefore push the sum past kEnrollLimit, and this check is where it would show.
  EXPECT_LE(clock.steady_now() - started, coordinator_commands::kEnrollLimit);
  EXPECT_EQ((*reply)["host_id"], kNewHostId);
  EXPECT_EQ((*reply)["created"], true);
  EXPECT_EQ(host_config::current_host_key(), kNewHostKey);
  EXPECT_EQ(steps.size(), 1u) << "the network was installed";
  EXPECT_EQ(service.request_count(), 1u);
}

// Checks that left less than the registration's own limit: nothing is sent that could leave a host
// behind whose key this computer never stored, and the next try registers.
TEST_F(EnrollmentDeadlines, TheRegistrationIsNotBegunWithoutItsWholeLimitLeft) {
  sign_in();
  CoordinatorTest::enroll();
  // Chosen so that, once the host list has answered, the time left is the registration's limit
  // less one second. That second is enough to hold the request back, although most of the time it
  // needs would still be there.
  const auto too_long = coordinator_commands::kEnrollLimit -
                        std::chrono::milliseconds(coordinator_commands::kRegistrationLimit) + std::chrono::seconds(1);
  fake.on("GET", "/me/hosts", after(too_long, json_reply(200, listing(kHostId))));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(200, "{}"));
  fake.on("POST", "/me/hosts", registered());
  const auto refused = enroll(std::nullopt, /*defer=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), coordinator_commands::kNotRegistered);
  EXPECT_TRUE(fake.requests("POST", "/me/hosts").empty());
  EXPECT_EQ(host_config::current_host_id(), kHostId) << "the stored registration is left as it was";

  // Only the list's answer changes, and it now comes at once. The record still says nothing about
  // being revoked, so the retry takes the same path with its whole allowance and registers.
  fake.on("GET", "/me/hosts", json_reply(200, listing(kHostId)));
  const auto retried = enroll(std::nullopt, /*defer=*/true);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["host_id"], kNewHostId);
  EXPECT_EQ(fake.requests("POST", "/me/hosts").size(), 1u);
}

// The page may send two: the second waits for the first, however long its peers take, and then
// reuses the registration the first made; its own allowance starts once it holds the lock.
TEST_F(EnrollmentDeadlines, ASecondEnrollmentWaitsForTheFirstsOutcome) {
  sign_in();
  CoordinatorTest::enroll();
  const auto call = std::chrono::milliseconds(coordinator::kCommandLimit) - kJustUnder;
  std::promise<void> second_started;
  auto second_seen = second_started.get_future().share();
  // Tells the two enrollments apart by the order of their list requests. It is atomic because the
  // handler doesn't run on the test's own thread.
  std::atomic<int> listings{0};
  fake.on("GET", "/me/hosts", [&](const fakes::RecordedRequest& request) {
    if (listings++ > 0) return json_reply(200, listing(kNewHostId));
    // The first enrollment: the stored host is not this account's, and its key is refused.
    second_seen.wait();
    return after(call, json_reply(200, listing("host_other")))(request);
  });
  fake.on(
      "GET", std::string("/fleet/hosts/") + kHostId + "/livekit-desired",
      after(std::chrono::seconds(15) - kJustUnder, json_reply(401, R"({"detail":"invalid or missing credentials"})")));
  fake.on("POST", "/me/hosts", after(call, registered()));
  fake.on("POST", std::string("/me/hosts/") + kNewHostId + "/private-network-enrollment",
          after(call, json_reply(200, grant())));
  // For the second enrollment: it finds the new host listed, reads this live record and reuses the
  // registration. Without it, the second call would have no sign that the host is live.
  fake.on("GET", std::string("/fleet/hosts/") + kNewHostId, json_reply(200, R"({"revoked":false})"));

  auto first = std::async(std::launch::async, [this] { return enroll(true); });
  // The second thread starts only after the first enrollment's request has arrived, which settles
  // who is first and makes the fixed expectations for created at the end possible.
  ASSERT_TRUE(fake.wait_for_requests(1));
  auto second = std::async(std::launch::async, [&] {
    second_started.set_value();
    return enroll(std::nullopt, /*defer=*/true);
  });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*a)["created"], true);
  EXPECT_EQ((*b)["created"], false);
  EXPECT_EQ((*b)["host_id"], kNewHostId);
  EXPECT_EQ(fake.requests("POST", "/me/hosts").size(), 1u);
}

TEST_F(EnrollmentTest, AReusedRegistrationFollowsTheNetworkReadiness) {
  sign_in();
  CoordinatorTest::enroll();
  fake.on("GET", "/me/hosts", json_reply(200, json{{"hosts", {{{"host_id", kHostId}}}}}.dump()));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(200, R"({"revoked":false})"));

  // Ready from an earlier setup: nothing is installed, even when asked with protection.
  ASSERT_TRUE(host_config::set_network_enrollment(kHostId, true));
  // Protection is asked for, but the resources folder holds no home network files, so the reply
  // reports it as failed. That doesn't fail the call: the network was ready already, and the
  // registration's details are returned as usual.
  auto ready = enroll(true, std::nullopt, true);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->dump(), R"({"created":false,"home_network_protection":"failed",)"
                           R"("home_network_protection_error":"This version of Vantor Host doesn't include home )"
                           R"(network protection.","host_id":"host_abc123","private_network_backend":"wellmere"})");
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(fake.requests("POST", kNetworkPath).empty());

  // A recorded deferral is reported as it is without attach ...
  json deferred_marker = marker();
  // This changes the marker only in memory; the write on the next line is what the command will
  // read.
  host_config::mark_network_enrollment(deferred_marker, kHostId, false, std::string("provisioning"));
  ASSERT_TRUE(host_config::write_network_marker(deferred_marker));
  auto reported = enroll(std::nullopt);
  ASSERT_TRUE(reported) << reported.error();
  EXPECT_EQ((*reported)["state"], "provisioning");
  EXPECT_TRUE((*reported)["message"].is_null());
  EXPECT_TRUE(steps.empty());

  // ... and replaced by the network step with attach; the deferral stays until it succeeds.
  on_step = [this] { EXPECT_EQ(host_config::network_enrollment_deferred(kHostId), "provisioning"); };
  // Attach and defer are both set, and attach wins: the administrator step runs and the recorded
  // deferral isn't repeated. The marker check at the end shows that success drops the deferral's
  // fields instead of leaving them beside a complete enrollment.
  auto attached = enroll(true, true);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_FALSE(attached->contains("private_network"));
  EXPECT_EQ(marker(), (json{{"network_enrollment_host_id", kHostId}, {"network_enrollment_complete", true}}));
}

TEST_F(EnrollmentTest, AProvenInterruptedEnrollmentIsMarkedCompleteWithoutASecondInstall) {
  sign_in();
  CoordinatorTest::enroll();
  ASSERT_TRUE(host_config::set_network_enrollment(kHostId, false));
  // The daemon reports itself connected.
  test_support::write_text(root() / "var/run/vantor/wellmere/status.json",
                           R"({"schema_version":1,"backend":"wellmere","connected":true,"address":"10.8.0.2",)"
                           R"("mode":"hybrid","nebula_version":"1.10.3"})");
  fake.on("GET", "/me/hosts", json_reply(200, json{{"hosts", {{{"host_id", kHostId}}}}}.dump()));
  // Agrees with the daemon's status file above: connected, reported just now, and the same address
  // 10.8.0.2. The two together prove that the interrupted setup had finished, so the marker is
  // completed without asking for a password although attach was requested.
  fake.on("GET", std::string("/fleet/hosts/") + kHostId,
          json_reply(
              200, json{{"revoked", false},
                        {"overlay", {{"reported_at", clocks::unix_seconds()}, {"connected", true}, {"ip", "10.8.0.2"}}}}
                       .dump()));
  auto reply = enroll(true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(marker()["network_enrollment_complete"], true);
}

// ---- The network step ---------------------------------------------------------------------------

class NetworkStep : public EnrollmentTest {
 protected:
  // Begins where an interrupted setup stops: signed in, registered, and a marker that says the
  // network isn't complete. Tests that run the step several times have to reset the marker
  // themselves, since a success completes it.
  void SetUp() override {
    sign_in();
    CoordinatorTest::enroll();
    ASSERT_TRUE(host_config::set_network_enrollment(kHostId, false));
  }
  // Calls the network step directly, without the checks of the stored registration that enroll()
  // goes through first. A null bundle asks for the network without home network protection.
  Result<coordinator_commands::NetworkStep> run(const guest_network::Bundle* bundle = nullptr) {
    return coordinator_commands::enroll_host_network(base(), kSession, kHostId, bundle);
  }
  // Turns success into the word "ok", so a table can hold successes and failures in one column.
  std::string error_of(const Result<coordinator_commands::NetworkStep>& step) { return step ? "ok" : step.error(); }
};

// A Retry-After header counts only as a whole number of seconds: blanks around it and a plus sign
// are accepted, so " +45\t" gives 45, while a date, a negative number or 2^64 gives no retry time.
// The deferral itself stands either way. A time in the reply's body goes before the header, as the
// last case shows: 120 in the header and 30 in the body give 30.
TEST_F(NetworkStep, A503BecomesADeferralWithTheRetryTime) {
  const std::string disabled = R"({"detail":"private networking is disabled for this customer"})";
  const struct {
    std::optional<std::string> retry_after;
    std::string body;
    std::optional<std::uint64_t> retry;
    std::string state;
  } cases[] = {
      {"120", disabled, 120, "unavailable"},
      {" +45\t", disabled, 45, "unavailable"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", disabled, std::nullopt, "unavailable"},
      {"-1", disabled, std::nullopt, "unavailable"},
      {"18446744073709551616", disabled, std::nullopt, "unavailable"},
      {std::nullopt, disabled, std::nullopt, "unavailable"},
      {"120", R"({"detail":{"state":"provisioning","retry_after_s":30,"message":"Almost"}})", 30, "provisioning"},
  };
  for (const auto& c : cases) {
    Reply reply = json_reply(503, c.body);
    if (c.retry_after) reply.headers.add("Retry-After", *c.retry_after);
    fake.on("POST", kNetworkPath, reply);
    auto step = run();
    ASSERT_TRUE(step) << step.error();
    const auto& deferred = std::get<private_network::DeferredNetwork>(*step);
    EXPECT_EQ(deferred.retry_after_s, c.retry) << c.retry_after.value_or("(none)");
    EXPECT_EQ(deferred.state, c.state);
    EXPECT_EQ(host_config::network_enrollment_deferred(kHostId), c.state);
  }
  EXPECT_EQ(coordinator_commands::retry_after_seconds("12\x01"), std::nullopt);
  EXPECT_EQ(coordinator_commands::retry_after_seconds("18446744073709551615"), UINT64_MAX);

  // A 503 alone doesn't make a deferral, not even with a valid retry time: its detail has to be
  // one the command recognizes. Anything else is an ordinary error.
  Reply unclassified = json_reply(503, R"({"detail":"maintenance"})");
  unclassified.headers.add("Retry-After", "60");
  fake.on("POST", kNetworkPath, unclassified);
  EXPECT_EQ(error_of(run()), "private-network enrollment returned 503");

  // An enrolled identity from an earlier setup: the daemon's node file.
  test_support::write_text(root() / "Library/Application Support/Vantor/Wellmere/node.json", "{}");
  fake.on("POST", kNetworkPath, json_reply(503, disabled));
  EXPECT_EQ(
      error_of(run()),
      "This computer still has a private network from an earlier setup, and your workspace\u2019s private network "
      "isn\u2019t ready yet. Contact Vantor support to clear the old network, then try again.");
  EXPECT_TRUE(steps.empty());
}

TEST_F(NetworkStep, TheGrantIsCheckedBeforeAnythingIsStaged) {
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {json_reply(401, "{}"), "session expired \u2014 sign in again"},
      {json_reply(500, "{}"), "private-network enrollment returned 500 Internal Server Error"},
      {json_reply(200, "nope"), "private-network enrollment response: "},
      {json_reply(200, grant("https://c", std::nullopt, "WELLMERE")),
       "The coordinator selected an unsupported private network."},
      {json_reply(200, grant("https://c", std::nullopt, "wellmere", "short-credentia")),
       "Wellmere enrollment credential is invalid."},
      {json_reply(200, grant("https://c", std::nullopt, "wellmere", std::string(4097, 'k'))),
       "Wellmere enrollment credential is invalid."},
      {json_reply(200, grant("not a url")), "Wellmere controller URL is invalid."},
      {json_reply(200, grant("http://10.0.0.5:8443")), "Wellmere controller must use HTTPS outside loopback."},
      {json_reply(200, grant("ftp://127.0.0.1/")), "Wellmere controller must use HTTPS outside loopback."},
      {json_reply(200, grant("wss://controller.example/")), "Wellmere controller must use HTTPS outside loopback."},
      {Reply{.drop = true}, "private-network enrollment: "},
  };
  for (const auto& c : cases) {
    fake.on("POST", kNetworkPath, c.reply);
    const auto error = error_of(run());
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(error.find(kCredential), std::string::npos);
  }
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_EQ(marker()["network_enrollment_complete"], false);
  const auto request = fake.requests("POST", kNetworkPath).at(0);
  EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession);
  EXPECT_EQ(request.body, "");

  // The runtime is checked before the folder is made.
  std::filesystem::remove(runtime() / "manifest.json");
  fake.on("POST", kNetworkPath, json_reply(200, grant()));
  EXPECT_EQ(error_of(run()), "read Wellmere manifest: No such file or directory");
  EXPECT_TRUE(staging_folders().empty());
}

TEST_F(NetworkStep, TheGrantIsStagedPrivatelyAndRemovedWhateverTheOutcome) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  fake.on("POST", kNetworkPath, json_reply(200, grant("https://controller.example", pem)));
  const struct {
    std::optional<ar::Outcome> outcome;
    std::string error;
  } cases[] = {
      {std::nullopt, "ok"},
      {ar::Outcome(std::unexpected(ar::Failure{-128, "User canceled."})),
       "Private network setup needs administrator approval, and the approval was cancelled."},
      {ar::Outcome(
           std::unexpected(ar::Failure{1, std::string("enroll failed: token=") + kCredential + " " + kCredential})),
       "Private network setup failed (Wellmere installer exit status 1): enroll failed: token=[redacted] [redacted]"},
  };
  for (const auto& c : cases) {
    // Steps and staged folders pile up across runs, and the checks below read the first entry, so
    // both are emptied for each case.
    steps.clear();
    staged.clear();
    if (c.outcome) outcomes.push_back(*c.outcome);
    // The first case succeeds and completes the marker. Without this reset the failing cases would
    // find it complete already, and the check that they leave it incomplete would fail.
    ASSERT_TRUE(host_config::set_network_enrollment(kHostId, false));
    // In the last case the installer's own message repeats the credential twice. The expected text
    // has both replaced, so a filter that stopped at the first occurrence would fail here.
    EXPECT_EQ(error_of(run()), c.error);
    ASSERT_EQ(staged.size(), 1u);
    const auto& seen = staged[0];
    EXPECT_TRUE(seen.folder.filename().string().starts_with("vantor-wellmere-"));
    EXPECT_EQ(seen.folder.filename().string().size(), std::string("vantor-wellmere-").size() + 36);
    EXPECT_EQ(seen.folder_mode, 0700u);
    EXPECT_EQ(seen.files.at("grant.token"), std::make_pair(0600u, std::string(kCredential)));
    EXPECT_EQ(seen.files.at("controller-ca.pem"), std::make_pair(0600u, pem));
    EXPECT_TRUE(staging_folders().empty()) << c.error;
    EXPECT_EQ(marker()["network_enrollment_complete"], c.error == "ok");
    EXPECT_EQ(steps.at(0).prompt,
              "Vantor Host needs your password once to set up the private network that connects this Mac to your "
              "Agents.");
    const auto words = enroll_words(script_of(steps.at(0)));
    // The sixth word is the path of the token file and not the token, so this argument of the
    // installer's command line doesn't show the credential. The CA's path follows only when the
    // grant brought one.
    EXPECT_EQ(words.at(5), (seen.folder / "grant.token").string());
    EXPECT_EQ(words.at(6), "--controller-ca");
    EXPECT_EQ(words.at(7), (seen.folder / "controller-ca.pem").string());
  }
  // A CA that is not one, or is too large, stops before the prompt, and the folder goes.
  for (const std::string& bad : {std::string("not a certificate"), pem + std::string(65'537 - pem.size(), 'x')}) {
    // The second value is the accepted 59 byte PEM text padded with 65,478 characters to 65,537,
    // one byte more than 64 KiB.
    fake.on("POST", kNetworkPath, json_reply(200, grant("https://controller.example", bad)));
    steps.clear();
    EXPECT_EQ(error_of(run()), "Wellmere controller CA is invalid.");
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(staging_folders().empty());
  }
}

// The first address holds a quote, a command substitution, a semicolon and a space, each of which
// would end or split a word if the quoting were wrong. That the second word equals the address
// exactly shows that the shell took it all as plain text.
TEST_F(NetworkStep, TheControllerAddressReachesTheInstallerAsOneQuotedWord) {
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://controller.example/it's/$(touch /tmp/owned);rm -rf ~", false},
      {"http://127.0.0.1:8443/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9/", true},
  };
  for (const auto& [url, loopback] : urls) {
    steps.clear();
    fake.on("POST", kNetworkPath, json_reply(200, grant(url)));
    ASSERT_EQ(error_of(run()), "ok") << url;
    const auto words = enroll_words(script_of(steps.at(0)));
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], "--controller");
    EXPECT_EQ(words[1], url);
    // The flag comes last when it is there, so looking at the final word settles both directions:
    // plain http on loopback adds it, whatever the case of the host name, and https does not.
    EXPECT_EQ(words.back() == "--allow-loopback-http", loopback) << url;
  }
}

TEST_F(NetworkStep, ProtectionInstallsInTheSameStepAndItsFailureAloneKeepsTheNetwork) {
  const fs::path folder = home() / "protection";
  test_support::write_text(folder / "apply.sh", "#!/bin/sh\necho rules\n");
  test_support::write_text(folder / "ai.vantorhq.guest-network.plist",
                           "<string>ai.vantorhq.guest-network</string>"
                           "<string>/Library/Application Support/Vantor/GuestNetwork/apply.sh</string>");
  auto bundle = guest_network::bundle(folder);
  ASSERT_TRUE(bundle) << bundle.error();

  auto installed = run(&*bundle);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(std::get<coordinator_commands::NetworkEnrolled>(*installed).protection.kind,
            private_network::HomeNetworkOutcome::Kind::installed);
  EXPECT_EQ(steps.at(0).prompt, private_network::kJointPrompt);
  EXPECT_EQ(staged.at(0).files.at("apply.sh"), std::make_pair(0600u, std::string("#!/bin/sh\necho rules\n")));
  EXPECT_EQ(staged.at(0).files.at("ai.vantorhq.guest-network.plist").first, 0600u);

  // The second step failed while the network daemon is in place: enrolled, protection failed.
  const ar::Failure second{3, "The home network rules did not apply.\nvantor-second-administrator-step-failed"};
  install_wellmere_files();
  outcomes.push_back(std::unexpected(second));
  // The run above completed the marker. Setting it back means that the true found afterwards can
  // only come from the partly failed run.
  ASSERT_TRUE(host_config::set_network_enrollment(kHostId, false));
  auto partly = run(&*bundle);
  ASSERT_TRUE(partly) << partly.error();
  EXPECT_EQ(std::get<coordinator_commands::NetworkEnrolled>(*partly).protection,
            private_network::HomeNetworkOutcome::failed("Home network protection setup failed (protection script exit "
                                                        "status 3): The home network rules did not apply."));
  EXPECT_EQ(marker()["network_enrollment_complete"], true);

  // The same failure without the daemon's files: the network step failed.
  std::filesystem::remove_all(root() / "Library");
  outcomes.push_back(std::unexpected(second));
  ASSERT_TRUE(host_config::set_network_enrollment(kHostId, false));
  EXPECT_EQ(error_of(run(&*bundle)),
            "Private network setup failed (Wellmere installer exit status 3): The home network rules did not apply.");
  EXPECT_EQ(marker()["network_enrollment_complete"], false);
  EXPECT_TRUE(staging_folders().empty());
}

TEST_F(NetworkStep, EnrollmentRepliesCarryTheProtectionOutcome) {
  CoordinatorTest::enroll();
  // The folder lies under the resources path of the fixture's bundle layout, where the command
  // finds the protection files by itself; the other protection test hands its bundle in directly.
  const fs::path source = home() / "app/resources/daemon-src";
  test_support::write_text(source / "pyproject.toml", "");
  test_support::write_text(source / "resources/macos-guest-network/apply.sh", "#!/bin/sh\n");
  test_support::write_text(source / "resources/macos-guest-network/ai.vantorhq.guest-network.plist",
                           "<string>ai.vantorhq.guest-network</string>"
                           "<string>/Library/Application Support/Vantor/GuestNetwork/apply.sh</string>");
  fake.on("GET", "/me/hosts", json_reply(200, json{{"hosts", {{{"host_id", kHostId}}}}}.dump()));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(200, R"({"revoked":false})"));
  auto reply = coordinator_commands::enroll_host(true, std::nullopt, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["home_network_protection"], "installed");
  EXPECT_FALSE(reply->contains("home_network_protection_error"));
  // Without attach, protection is not even loaded.
  std::filesystem::remove(host_config::network_marker_path());
  steps.clear();
  reply = coordinator_commands::enroll_host(false, true, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->contains("home_network_protection"));
  EXPECT_TRUE(steps.empty());
}

TEST_F(NetworkStep, ACancelledStepAfterANewRegistrationLeavesTheRegistrationForTheNextTry) {
  // SetUp stored a registration and a marker. Both go, so that the call below registers a new host
  // and then continues into the network step, although attach isn't set.
  std::filesystem::remove(host_config::config_path());
  std::filesystem::remove(host_config::network_marker_path());
  outcomes.push_back(std::unexpected(ar::Failure{-128, "User canceled."}));
  auto failed = enroll(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Private network setup needs administrator approval, and the approval was cancelled.");
  EXPECT_EQ(host_config::current_host_id(), kHostId);
  EXPECT_EQ(marker(), (json{{"network_enrollment_host_id", kHostId}, {"network_enrollment_complete", false}}));
  // The next call checks the stored registration instead of registering again.
  fake.on("GET", "/me/hosts", json_reply(200, json{{"hosts", {{{"host_id", kHostId}}}}}.dump()));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(200, R"({"revoked":false})"));
  auto retried = enroll(std::nullopt);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["created"], false);
  // Counts over both calls: the one registration is from the attempt that was cancelled, and the
  // retry added none.
  EXPECT_EQ(fake.requests("POST", "/me/hosts").size(), 1u);
}

// ---- The proof ----------------------------------------------------------------------------------

class NetworkProof : public NetworkStep {
 protected:
  // Hands over the fixture's local status, so a test sets that first. Passing no session shows
  // whether an answer came from the cache, since asking the coordinator needs one.
  bool proven(const std::optional<std::string>& session = std::string(kSession)) {
    return coordinator_commands::network_enrollment_proven(base(), session, kHostId, local);
  }
  // Sets what the coordinator says about this host's network. The connected value is JSON and not
  // a bool, so a test can also send the string "true", which must not count.
  void report(double reported_at, json connected = true, std::string ip = "10.8.0.2") {
    fake.on("GET", std::string("/fleet/hosts/") + kHostId,
            json_reply(200,
                       json{{"overlay", {{"reported_at", reported_at}, {"connected", connected}, {"ip", ip}}}}.dump()));
  }
  // The number of times the coordinator was asked; it stays the same when a cached proof answered
  // or when there was nothing to ask.
  std::size_t record_reads() { return fake.requests("GET", std::string("/fleet/hosts/") + kHostId).size(); }

  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
};

TEST_F(NetworkProof, NeedsARecentMatchingReportOfTheCoordinator) {
  local = {.configured = true, .connected = true, .ip = "10.8.0.2"};
  const double now = clocks::unix_seconds();
  const struct {
    double offset;
    json connected;
    std::string ip;
    bool proven;
  } cases[] = {
      {0, true, "10.8.0.2", true},    {599.5, true, "10.8.0.2", true}, {-599.5, true, "10.8.0.2", true},
      {700, true, "10.8.0.2", false}, {-700, true, "10.8.0.2", false}, {600, true, "10.8.0.2", false},
      {0, true, "10.8.0.3", false},   {0, false, "10.8.0.2", false},   {0, "true", "10.8.0.2", false},
  };
  for (const auto& c : cases) {
    // A proof is kept for a minute and the clock hardly matters to this loop, so without the reset
    // the first success could answer for the cases after it.
    coordinator_commands::reset_for_tests();
    report(now + c.offset, c.connected, c.ip);
    EXPECT_EQ(proven(), c.proven) << c.offset << " " << c.connected << " " << c.ip;
  }
  coordinator_commands::reset_for_tests();
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(200, R"({"overlay":null})"));
  EXPECT_FALSE(proven());
  fake.on("GET", std::string("/fleet/hosts/") + kHostId,
          json_reply(200, R"({"overlay":{"reported_at":"now","connected":true,"ip":"10.8.0.2"}})"));
  EXPECT_FALSE(proven());
}

TEST_F(NetworkProof, IsAskedOnlyForAnInterruptedConnectedEnrollmentAndReusedForAMinute) {
  report(clocks::unix_seconds());
  // Each of these lacks something on the local side: the connection, the address, or an address
  // that isn't empty. That settles the answer before a request is made, which the zero reads below
  // confirm.
  const struct {
    private_network::PrivateNetworkStatus local;
    bool proven;
  } locals[] = {
      {{.connected = false, .ip = "10.8.0.2"}, false},
      {{.connected = true}, false},
      {{.connected = true, .ip = ""}, false},
  };
  for (const auto& l : locals) {
    local = l.local;
    EXPECT_FALSE(proven());
  }
  local = {.connected = true, .ip = "10.8.0.2"};
  EXPECT_FALSE(proven(std::nullopt)) << "without a session";
  EXPECT_EQ(record_reads(), 0u);

  EXPECT_TRUE(proven());
  EXPECT_EQ(record_reads(), 1u);
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(proven());
  EXPECT_TRUE(proven(std::nullopt)) << "a cached proof needs no session";
  EXPECT_EQ(record_reads(), 1u);
  // With the 59 seconds before, this makes exactly 60, and the cached proof no longer counts: the
  // minute's end is outside it. The report is renewed on the next line so that the second read
  // finds a fresh one.
  clock.advance(std::chrono::seconds(1));
  report(clocks::unix_seconds());
  EXPECT_TRUE(proven());
  EXPECT_EQ(record_reads(), 2u);

  // A complete marker: nothing to prove.
  ASSERT_TRUE(host_config::set_network_enrollment(kHostId, true));
  // False means here that there is nothing left to prove, not that the network is down. The marker
  // is consulted ahead of the cache, which holds a proof obtained a moment ago.
  EXPECT_FALSE(proven());
  EXPECT_EQ(record_reads(), 2u);
}

}  // namespace
