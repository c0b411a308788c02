/*
 * Drives the sync of the exo and training runtime packs, and the separate Customer Cell installer,
 * against a fake server, keychain and codesign. Each test prepares a home folder, a session and
 * published packs, runs a command, then checks the returned text, the events sent to the pages and
 * how often the main window was shown. The fixture's members share that home, clock and server, so
 * a second command in a test starts from what the first one left on disk. Calling events.clear()
 * between steps separates their events.
 */
#include "app/runtime_pack_sync/runtime_pack_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "app/coordinator/coordinator.h"
#include "app/foundation/removal_flag.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/platform/fake/recording_shell.h"
#include "app/runtimes/exo_runtime.h"
#include "app/runtimes/runtime_pack.h"
#include "app/runtimes/training_runtime.h"
#include "common/json.h"
#include "tests/app/cell/cell_runtime_fixture.h"
#include "tests/app/runtimes/pack_fixture.h"
#include "tests/app/runtimes/training_fixture.h"
#include "tests/fakes/tar_builder.h"
#include "tests/fakes/tool_scenario.h"

namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;
using nlohmann::json;
using runtimes_test::sha256_of;

// The pages' side of the events: what was sent since the last clear(), in order, and how often
// the main window came forward.
class RecordedEvents {
 public:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : sent()) out.push_back(name);
    return out;
  }
  std::vector<nlohmann::ordered_json> payloads() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [name, payload] : sent()) out.push_back(payload);
    return out;
  }
  // The shell's count runs over its whole life, so the value at the last clear() is subtracted.
  int shown() const { return pages_.windows().at("main").shown - shown_before_; }
  // Nothing is erased from the shell; clear() only moves the two starting points that sent() and
  // shown() count from.
  void clear() {
    sent_before_ = pages_.events().size();
    shown_before_ = pages_.windows().at("main").shown;
  }

 private:
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent() const {
    auto all = pages_.events();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(sent_before_));
    return all;
  }
  platform::shell::RecordingShell pages_;
  // Built from pages_, so it must stay declared after it: members are built in this order and
  // destroyed in reverse, which ends the emitter before its shell.
  platform::page_events::ScopedEmitter scope_{pages_};
  std::size_t sent_before_ = 0;
  int shown_before_ = 0;
};

class Sync : public runtimes_test::PackTest {
 protected:
  // The canned codesign text carries the hardened-runtime flag and the expected team, the two
  // things the exo signature check looks for, so a well-formed pack installs unless a test changes
  // the answer.
  Sync() {
    tools.answer("codesign", "", 0,
                 "CodeDirectory v=20500 flags=0x10000(runtime)\nTeamIdentifier=" + build_constants::team_id() + "\n");
  }

  // An ASSERT in a helper returns from the helper only; the calling test would go on without a
  // session.
  void sign_in() { ASSERT_TRUE(coordinator::save_session(base(), "vses_test")); }

  // The archive's manifest and the description both take their digest from the same executable
  // text, so they agree. `change` is merged over the finished description last: {"code_signing":
  // "adhoc"} alters that one member and leaves the archive sound.
  runtimes_test::Pack publish_exo(json change = json::object()) {
    const std::string exe = "#!/bin/sh\n";
    const std::string archive =
        fakes::TarBuilder()
            .file("vantor-exo-runtime.json",
                  json{{"release", exo_runtime::kPinnedRelease}, {"runtime_sha256", sha256_of(exe)}}.dump())
            .file("exo", exe, 0755)
            .bytes();
    json package{{"archive", "exo.tar.gz"},
                 {"runtime_sha256", sha256_of(exe)},
                 {"code_signing", "developer_id"},
                 {"team_id", build_constants::team_id()}};
    package.update(change);
    return publish(std::string(exo_runtime::kPackageId), std::string(exo_runtime::kPinnedRelease), archive, package);
  }
  runtimes_test::Pack publish_training(runtimes_test::TrainingRuntime runtime = {}) {
    auto [archive, package] = runtime.archive();
    return publish(std::string(training_runtime::kPackageId), std::string(training_runtime::kPinnedRelease), archive,
                   package);
  }
  // The catalog of `package` answers each request just inside its limit: 503 for every attempt
  // but the last, then the release.
  void slow_catalog(std::string_view package, std::string_view release, const runtimes_test::Pack& pack) {
    // Built once and copied into the handler, so the handler does not depend on `pack` outliving
    // this call.
    const std::string body = catalog_of(std::string(package), std::string(release), pack);
    server.on(
        "GET", runtimes_test::manifest_path(std::string(package)),
        fakes::Handler(
            [this, body, asked = std::make_shared<std::atomic<std::uint32_t>>(0)](const fakes::RecordedRequest&) {
              // Each request uses up all but 100 ms of the catalog's limit on the fake clock, so a
              // time budget shared between attempts or between runtimes would run out early.
              clock.advance(std::chrono::milliseconds(coordinator::kCatalogTimeLimit) - std::chrono::milliseconds(100));
              // Late enough in real time that the client sees the clock moved first.
              fakes::Reply reply{.status = 503, .delay = std::chrono::milliseconds(300)};
              // The increment comes first, so the request numbered kAttempts is the first to get
              // 200. The counter sits behind a shared pointer because an atomic cannot be copied,
              // and copies of the handler must count together.
              if (++*asked >= runtime_pack::kAttempts) {
                reply.status = 200;
                reply.body = body;
              }
              return reply;
            }));
  }

  // Gives "name=state" in payload order, so comparing the list also checks the order of the rows.
  static std::vector<std::string> states(const nlohmann::ordered_json& payload) {
    std::vector<std::string> out;
    for (const auto& s : payload) out.push_back(s["name"].get<std::string>() + "=" + s["state"].get<std::string>());
    return out;
  }

  kc::InMemoryStore memory;
  kc::ScopedStore store{memory};
  fakes::ToolScenario tools{home() / "tools"};
  RecordedEvents events;
};

TEST_F(Sync, SignedOutWithoutHostStateDoesNothing) {
  // Without this folder there is no host state, and the signed-out pass must neither create it nor
  // tell the pages anything.
  fs::remove_all(home() / ".quorl");
  auto pass = sync_runtime_packs(runtime_pack_sync::Window::comes_forward);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(*pass, "waiting for sign-in; nothing installed yet");
  EXPECT_FALSE(fs::exists(home() / ".quorl"));
  EXPECT_TRUE(events.names().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Sync, SignedOutWithHostStateWaitsForSignIn) {
  // The empty folder alone changes the outcome: both steps now report that they wait, and one
  // event is sent.
  fs::create_directories(home() / ".quorl");
  auto pass = retry_runtime_packs();
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(*pass, "exo/MLX runtime is waiting for sign-in; MLX training runtime is waiting for sign-in");
  ASSERT_EQ(events.names(), std::vector<std::string>{"runtime-pack://changed"});
  EXPECT_EQ(states(events.payloads()[0]),
            (std::vector<std::string>{"Customer Cell=not_installed", "Exo private inference=waiting_for_sign_in",
                                      "MLX training=waiting_for_sign_in"}));
  // Compared as text to fix the member order and the camel-case updatedAt. The row still names a
  // release although nothing is installed, and its time is 0.
  EXPECT_EQ(
      json_text::to_compact(events.payloads()[0][0]),
      R"({"name":"Customer Cell","state":"not_installed","release":"cell-2026-09-21.2","detail":"","updatedAt":0})");
  EXPECT_EQ(events.shown(), 0);
}

TEST_F(Sync, InstallsBothThenFindsThemCurrent) {
  sign_in();
  publish_exo();
  publish_training();
  auto pass = sync_runtime_packs(runtime_pack_sync::Window::comes_forward);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(*pass,
            "installed signed exo/MLX runtime v1.0.71-vantor.3; installed signed MLX Training Runner "
            "mlx-training-0.31.3-0.7.3-vantor.4");
  // Two installs in one pass still give a single event, whose payload already shows both as
  // installed.
  ASSERT_EQ(events.names(), std::vector<std::string>{"runtime-pack://changed"});
  EXPECT_EQ(states(events.payloads()[0]),
            (std::vector<std::string>{"Customer Cell=not_installed", "Exo private inference=installed",
                                      "MLX training=installed"}));
  // Only catalog requests are checked for the session token; the archive downloads are passed
  // over.
  for (const auto& request : server.requests()) {
    if (request.path.ends_with("/manifest")) {
      EXPECT_EQ(request.headers.get("Authorization"), "Bearer vses_test");
    }
  }

  // Two retries in a row: the second waits for the first and finds both current.
  server.clear_requests();
  std::thread second([&] { EXPECT_TRUE(retry_runtime_packs()); });
  auto first = retry_runtime_packs();
  // Joined before the ASSERT below: returning from the test with a joinable thread would end the
  // whole process.
  second.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "exo/MLX runtime already current (v1.0.71-vantor.3); MLX Training Runner already current "
            "(mlx-training-0.31.3-0.7.3-vantor.4)");
  // Whether a runtime is current is decided from the disk alone, without asking the catalog.
  EXPECT_TRUE(server.requests().empty());
}

// Each runtime's download keeps all its attempts with the catalog at its longest wait: the first
// runtime's leave the second its own.
TEST_F(Sync, EachDownloadKeepsItsAttemptsAtTheCatalogsLongestWait) {
  sign_in();
  // The publish call is an argument and so runs first; the slow answer is registered after it.
  slow_catalog(exo_runtime::kPackageId, exo_runtime::kPinnedRelease, publish_exo());
  slow_catalog(training_runtime::kPackageId, training_runtime::kPinnedRelease, publish_training());
  auto pass = retry_runtime_packs();
  ASSERT_TRUE(pass) << pass.error();
  // Fewer requests than kAttempts would mean that one runtime's waiting had cut into the other's
  // attempts.
  for (const auto package : {exo_runtime::kPackageId, training_runtime::kPackageId})
    EXPECT_EQ(server.requests("GET", runtimes_test::manifest_path(std::string(package))).size(),
              runtime_pack::kAttempts)
        << package;
}

TEST_F(Sync, AFailedStepSendsChangedThenFailedAndShowsTheWindow) {
  sign_in();
  // Only the description is spoiled, so the refusal comes from the package's qualification and not
  // from its contents.
  publish_exo({{"code_signing", "adhoc"}});
  publish_training();
  auto pass = sync_runtime_packs(runtime_pack_sync::Window::comes_forward);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "Exo private inference: Exo runtime pack is not the qualified Developer-ID release");
  EXPECT_EQ(events.names(), (std::vector<std::string>{"runtime-pack://changed", "runtime-pack://failed"}));
  // Both events carry the same rows. The detail in them is the bare error, while the returned
  // error puts the runtime's name in front.
  EXPECT_EQ(events.payloads()[0], events.payloads()[1]);
  EXPECT_EQ(events.payloads()[1][1]["state"], "error");
  EXPECT_EQ(events.payloads()[1][1]["detail"], "Exo runtime pack is not the qualified Developer-ID release");
  EXPECT_EQ(events.payloads()[1][2]["state"], "installed") << "a failing exo step does not stop the training step";
  EXPECT_EQ(events.shown(), 1);

  // Both failing: two parts, the exo part first.
  events.clear();
  runtimes_test::TrainingRuntime older;
  older.change_package = [](json& p) { p["mlx_vlm_version"] = "0.7.1"; };
  // Removes the training runtime installed by the first pass; otherwise it could be found current
  // and the changed description would not matter.
  fs::remove_all(home() / ".quorl/training");
  publish_training(older);
  pass = sync_runtime_packs(runtime_pack_sync::Window::comes_forward);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(),
            "Exo private inference: Exo runtime pack is not the qualified Developer-ID release; MLX training: training "
            "runtime pack is not the qualified Developer-ID release");
}

TEST_F(Sync, TheRemovalFlagRefusesTheSync) {
  // Signed in, so that a missing session cannot be the reason for the refusal.
  sign_in();
  factory_uninstall::set_uninstalling(true);
  for (const auto& command : std::vector<std::function<Result<std::string>()>>{
           [] { return sync_runtime_packs(runtime_pack_sync::Window::comes_forward); }, retry_runtime_packs}) {
    auto refused = command();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Vantor Host is being removed from this Mac.");
  }
  EXPECT_TRUE(events.names().empty());
  // The exo runtime is installed below this folder, so its absence shows that the step did not
  // start.
  EXPECT_FALSE(fs::exists(home() / ".quorl/llama"));
}

TEST_F(Sync, CellCommandRunsItsInstallerUnderTheLockWithOneEvent) {
  // No sign-in gate of its own: the installer runs without a session and without host state, and
  // says itself that it needs one. Only "failed" is sent, and the window stays.
  fs::remove_all(home() / ".quorl");
  auto unsigned_in = install_cell_runtime_pack();
  EXPECT_EQ(unsigned_in.error(), "sign in to install the Customer Cell runtime");
  EXPECT_EQ(events.names(), std::vector<std::string>{"runtime-pack://failed"});
  EXPECT_EQ(events.payloads()[0][0]["state"], "waiting_for_sign_in");
  EXPECT_EQ(events.shown(), 0);

  const cell_runtime_test::Runtime runtime;
  // Replaces the fixture's answer with the signature text the cell fixture provides for the same
  // team.
  tools.answer("codesign", "", 0, cell_runtime_test::signed_by(build_constants::team_id()));
  publish(std::string(cell_runtime::kPackageId), std::string(cell_runtime::kRelease), runtime.archive(),
          runtime.package());
  sign_in();
  events.clear();
  auto installed = install_cell_runtime_pack();
  ASSERT_TRUE(installed) << installed.error();
  // The command sends one event either way: "failed" alone after an error, "changed" alone after
  // success.
  EXPECT_EQ(events.names(), std::vector<std::string>{"runtime-pack://changed"});
  EXPECT_EQ(events.payloads()[0][0]["state"], "installed");

  // It waits for a running pass.
  std::unique_lock held(runtime_pack_sync::lock());
  std::atomic<bool> finished{false};
  std::thread waiting([&] {
    (void)install_cell_runtime_pack();
    finished = true;
  });
  // Gives the thread time to finish if it did not wait for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished);
  // Must come before the join: the thread needs this lock to finish, so joining first would hang.
  held.unlock();
  waiting.join();
  EXPECT_TRUE(finished);
}

TEST_F(Sync, APassRunsOnlyWhereThePacksAreInstallable) {
  fs::create_directories(home() / ".quorl");
  auto pass = runtime_pack_sync::pass(runtime_pack_sync::Window::comes_forward);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(events.names(), std::vector<std::string>{"runtime-pack://changed"});

  // The host state folder is still there, so the silence comes from the missing tool. The pass
  // counts as a success with its own message, not as a failure.
  tools.missing("codesign");
  events.clear();
  pass = runtime_pack_sync::pass(runtime_pack_sync::Window::comes_forward);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(*pass, runtime_pack_sync::kNotInstallable);
  EXPECT_TRUE(events.names().empty());
}

}  // namespace
