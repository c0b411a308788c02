// The factory uninstall run from its checks to the detached cleanup script, personal and company,
// against the fake coordinator and host service, a Cell double, a stand-in nohup that starts
// nothing, and a clock that moves only when the run sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/foundation/host_config.h"
#include "app/platform/admin_runner.h"
#include "app/platform/fake/recording_shell.h"
#include "app/uninstall/factory_uninstall_run.h"
#include "common/files.h"
#include "tests/app/uninstall/hosted_cell.h"
#include "tests/app/uninstall/uninstall_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using coordinator_test::kHostId;
using coordinator_test::kHostKey;
using factory_uninstall::FactoryUninstallStarted;
using factory_uninstall_test::json;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kHostPath = std::string("/fleet/hosts/") + kHostId;
// Asked for with the account's session, unlike the /fleet paths, which go by the host's own key.
// Tests without a session expect no request here.
const std::string kDecommission = std::string("/me/hosts/") + kHostId + "/decommission";
// Read to find out whether the coordinator still takes this Mac's key: a 401 counts as rejected,
// while a 200 or 403 counts as still registered.
const std::string kProbe = std::string("/fleet/hosts/") + kHostId + "/livekit-desired";
const std::string kRequest = std::string("/fleet/hosts/") + kHostId + "/uninstall-request";
const std::string kTypeToConfirm = "Type \"uninstall vantor host\" to confirm";

// Drives factory_uninstall::start as a whole. Its watch is kept instead of started, and its
// cleanup script is written but never run, so a test can look at the state in which a run hands
// over.
class UninstallRun : public factory_uninstall_test::UninstallPreview {
 protected:
  // How the coordinator turns away a host key it no longer knows.
  static fakes::Reply rejected() { return json_reply(401, R"({"detail":"invalid or missing credentials"})"); }
  // Cleanup scripts are written below home()/tmp, and nohup gets an empty answer so that starting
  // one succeeds without a process.
  UninstallRun() {
    fs::create_directories(home() / "tmp");
    tools.answer("nohup", "");
  }

  // The defaults describe an owner who typed the phrase correctly, didn't agree to lose unsaved
  // computers and gave no reason; a test changes just what it is about.
  Result<FactoryUninstallStarted> run(std::string_view confirmation = "uninstall vantor host",
                                      bool delete_unsaved = false, std::string_view reason = "") {
    return factory_uninstall::start(
        app,
        [this](std::string name, std::function<void(const factory_uninstall::Sleep&)> body) {
          // Stores the watch's name and body. A test calls the body itself at the moment it wants
          // the script's status to be read.
          watches.emplace_back(std::move(name), std::move(body));
        },
        confirmation, false, delete_unsaved, reason);
  }
  // The events since the last forget_events().
  std::vector<nlohmann::ordered_json> events() const {
    std::vector<nlohmann::ordered_json> out;
    const auto all = app.events();
    // The shell keeps its events for the whole test, so the ones before the mark are skipped here
    // instead of being deleted.
    for (std::size_t i = forgotten; i < all.size(); ++i) out.push_back(all[i].second);
    return out;
  }
  void forget_events() { forgotten = app.events().size(); }
  Lines stages() const {
    Lines out;
    for (const auto& payload : events()) out.push_back(payload["stage"].get<std::string>());
    return out;
  }
  // Gives the detail of the first event with that stage. When a stage occurs twice, later details
  // have to be read from events() by index.
  std::string detail_of(std::string_view stage) const {
    for (const auto& payload : events())
      if (payload["stage"] == stage) return payload["detail"];
    return "";
  }
  // A signed-in, enrolled personal Mac whose session the coordinator accepts.
  void personal_signed_in() {
    enroll();
    sign_in();
    fake.on("GET", "/me", json_reply(200, "{}"));
    // Ownership "person" puts the run on the personal path, where the owner's session is enough
    // and no Admin is asked.
    fake.on("GET", "/me/hosts",
            json_reply(200, json{{"hosts", {{{"host_id", kHostId}, {"ownership", "person"}}}}}.dump()));
  }
  // The same Mac as a company's: an Admin must approve.
  void company_computer() {
    personal_signed_in();
    // Registered after personal_signed_in, so it takes the place of the "person" answer given
    // there.
    fake.on("GET", "/me/hosts",
            json_reply(200, json{{"hosts", {{{"host_id", kHostId}, {"ownership", "workspace"}}}}}.dump()));
  }
  // True only when both kinds of local compute are switched off; one of them alone is not enough.
  bool controls_off() {
    const auto c = host_config::controls();
    return !c.localTrainingEnabled && !c.privateInferenceEnabled;
  }
  // The scripts written for nohup, which starts them detached (the stand-in runs none).
  std::vector<fs::path> scripts() const {
    std::vector<fs::path> out;
    // Each cleanup's files are in a private folder of its own.
    for (const auto& entry : fs::recursive_directory_iterator(home() / "tmp"))
      if (entry.path().extension() == ".zsh") out.push_back(entry.path());
    return out;
  }
  // Counts script files, and these stay on disk for the whole test. The number is therefore a
  // running total over all runs, not the count for the latest one.
  std::size_t cleanups_started() const { return scripts().size(); }

  factory_uninstall_test::HostedCell cell{fake};
  env::ScopedVar tmpdir{"TMPDIR", (home() / "tmp").string()};
  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
  platform::shell::RecordingShell app;
  std::vector<std::pair<std::string, std::function<void(const factory_uninstall::Sleep&)>>> watches;
  // Index of the first event that still counts; events() starts from here.
  std::size_t forgotten = 0;
};

// Outer blanks, the newline and capitals are forgiven, but a doubled inner space, extra words, an
// empty string and a look-alike last letter are not.
TEST_F(UninstallRun, TheConfirmationIgnoresOnlyCaseAndOuterWhiteSpace) {
  const struct {
    std::string typed;
    bool accepted;
  } cases[] = {{"uninstall vantor host", true},
               {"  UNINSTALL Vantor HOST\n", true},
               {"uninstall  vantor host", false},
               {"uninstall vantor host now", false},
               {"", false},
               {"uninstall vantor hosť", false}};
  for (const auto& c : cases) {
    // An accepted run leaves the removal flag set, and the next case would be refused for that
    // instead of for its text.
    factory_uninstall::set_uninstalling(false);
    const auto result = run(c.typed);
    if (c.accepted) {
      ASSERT_TRUE(result) << c.typed << ": " << result.error();
      EXPECT_EQ(*result, factory_uninstall::removal_started());
    } else {
      ASSERT_FALSE(result) << c.typed;
      EXPECT_EQ(result.error(), kTypeToConfirm);
    }
  }
  // Two of the six phrases are accepted, so exactly two scripts exist; a refused phrase must not
  // have written one.
  EXPECT_EQ(cleanups_started(), 2u);
}

// A Mac that was never enrolled: no Cell, no parking, straight to the cleanup script, whose watch
// alone may end the removal flag.
TEST_F(UninstallRun, AFreshMacHandsOverToTheCleanupScriptAndItsWatch) {
  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->to_json().dump(),
            "{\"started\":true,\"outcome\":\"started\",\"detail\":\"Removing the Agent computers, the engine that runs "
            "them, the background services, settings, and saved sign-ins\u2026\"}");
  // With no registration there is nobody to park with, so the run goes from stopping compute
  // straight to removal and skips "parking_agents".
  EXPECT_EQ(stages(), (Lines{"stopping_compute", "removing_components"}));
  EXPECT_TRUE(controls_off());
  ASSERT_EQ(cleanups_started(), 1u);
  // start has returned but the script is still thought to be at work, so the flag outlives the
  // call.
  EXPECT_TRUE(factory_uninstall::uninstalling());
  EXPECT_TRUE(fake.requests().empty() || fake.requests("POST", kDecommission).empty());

  // Later runs are refused while the script works.
  EXPECT_EQ(run().error(), "Vantor Host is already being removed");

  // The script gives up: the watch clears the flag and a new run may start.
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0].first, "factory_uninstall_watch");
  auto status = scripts().at(0);
  // The script reports through a file beside it with the same name and the extension .status; the
  // watch takes the failure from there.
  status.replace_extension(".status");
  test_support::write_text(status, "failed: rm refused\n");
  // The sleep passed in returns at once, so the watch reads the status without any real waiting.
  watches[0].second([](std::chrono::nanoseconds) { return false; });
  EXPECT_FALSE(factory_uninstall::uninstalling());
  EXPECT_EQ(stages().back(), "failed");
  EXPECT_TRUE(run());
  EXPECT_EQ(cleanups_started(), 2u);
}

TEST_F(UninstallRun, ASecondRunWaitsForTheFirstToReply) {
  // Holding the lock that a run takes stands in for a first run that hasn't replied yet. The
  // removal flag isn't set, so the second run is delayed and then succeeds instead of being
  // refused.
  std::unique_lock held(factory_uninstall::uninstall_lock());
  std::atomic<bool> done{false};
  std::thread second([&] {
    EXPECT_TRUE(run());
    done.store(true);
  });
  // Real time, because the fake clock says nothing about a thread blocked on a lock. The run
  // should still be blocked when this is over.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  // Must come before join: the second thread can't finish while the lock is held here.
  held.unlock();
  second.join();
  EXPECT_TRUE(done.load());
}

TEST_F(UninstallRun, TheChecksRefuseBeforeAnythingChanges) {
  // The cases run in this order on one fixture and lean on it: the over-cap settings file stays in
  // place for the policy case, and the last case undoes both of them.
  const struct {
    std::string name;
    std::function<void()> set_up;
    bool delete_unsaved;
    std::string error;
  } cases[] = {
      {"signed out, registration still accepted",
       [this] {
         enroll();
         // A 403 isn't the 401 of an unknown key, so the registration still counts. Even an owner
         // who agreed to lose the work is then sent to sign in first.
         fake.on("GET", kProbe, json_reply(403, "{}"));
       },
       true, "Sign in first so Vantor can save your Agents' memory and pause them."},
      {"unsaved computers not confirmed",
       [this] {
         enroll();
         // Here the key is rejected, so nothing can be saved any more, and what is missing is the
         // owner's agreement.
         fake.on("GET", kProbe, rejected());
       },
       false, "Confirm that the Agent computers on this Mac will be deleted without saving their work"},
      {"Cell status unreadable",
       [] {
         factory_uninstall_test::HostedCell::host_in("managed");
         // Read access for the group is enough to make the setup file no longer private, and its
         // contents are then not relied on.
         fs::permissions(cell_setup::setup_path().value(), fs::perms::group_read, fs::perm_options::add);
       },
       false, "Customer Cell setup state is not a private regular file"},
      // It stays refused; the company's policy below still comes first. The computers of a
      // registration that cannot be read go unsaved.
      {"settings file over the cap, unsaved computers not confirmed",
       [] {
         const std::string id = std::string(R"("host_id":")") + kHostId + "\"";
         test_support::write_text(host_config::config_path(),
                                  test_support::object_of_size(id, files::kRecordLimit + 1));
       },
       false, "Confirm that the Agent computers on this Mac will be deleted without saving their work"},
      {"company policy", [this] { prefs->set("ai.vantor.host", "AllowUninstall", {false}); }, false,
       "Your company doesn't allow removing Vantor Host from this computer."},
      // Never the personal path for a computer whose ownership could not be read.
      {"company ownership unread",
       [this] {
         prefs->remove("ai.vantor.host", "AllowUninstall");
         // The over-cap file of the case above refuses every write.
         std::filesystem::remove(host_config::config_path());
         enroll();
         sign_in();
         fake.on("GET", "/me", json_reply(200, "{}"));
         // The account's list fails here and the host service's answer below fails too. With
         // neither source naming an owner the run stops, since guessing "personal" could bypass an
         // Admin.
         fake.on("GET", "/me/hosts", json_reply(500, "{}"));
         service->on("GET", "/enrollment", fakes::HostServiceReply::json(500, "{}"));
       },
       true,
       "Vantor can't tell whether this Mac belongs to a company, which decides who approves removing it: your account "
       "doesn't say, and the Host background service answered without saying. Try again in a moment, or restart "
       "this Mac so that the Host background service starts afresh."},
  };
  for (const auto& c : cases) {
    // Removes the unreadable setup file of an earlier case, which would otherwise stop the later
    // ones with its own error.
    fs::remove(cell_setup::setup_path().value());
    c.set_up();
    const auto result = run("uninstall vantor host", c.delete_unsaved);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // A refusal by these checks leaves no trace: no event, no removal flag, the local compute
    // controls still on and no script.
    EXPECT_TRUE(events().empty()) << c.name;
    EXPECT_FALSE(factory_uninstall::uninstalling()) << c.name;
    EXPECT_FALSE(controls_off()) << c.name;
    EXPECT_EQ(cleanups_started(), 0u) << c.name;
  }
}

// Removal is a way back from a refused settings file: once the owner agreed that the computers here
// go unsaved, the file is set aside whole (saying where), the controls that stop local compute are
// written afresh, and the cleanup script removes the rest. Nobody is asked about a registration it
// cannot read. A company computer waits for the repair, with nothing changed.
TEST_F(UninstallRun, RemovalSetsARefusedSettingsFileAsideAndGoesOn) {
  const auto settings = host_config::config_path();
  // Holds a key and a host id, so a run that managed to read them from the refused file would show
  // it in the requests or in the host id read back below.
  const std::string stored = std::string(R"("api_key":")") + kHostKey + R"(","host_id":")" + kHostId + "\"";
  std::size_t started = 0;
  for (const auto& form : test_support::refused_settings_forms(stored)) {
    SCOPED_TRACE(form.name);
    factory_uninstall::set_uninstalling(false);
    // The host service's socket lives beside it.
    fs::remove_all(settings);
    // Copies set aside for the form before are removed, so the one found after this run is known
    // to be its own.
    for (const auto& earlier : test_support::set_aside_beside(settings)) fs::remove_all(earlier);
    form.make(settings);
    // Taken before the run and compared with the copy set aside, which shows that the file was
    // moved whole and not rewritten or cut.
    const std::string before = test_support::snapshot(settings);
    forget_events();
    fake.clear_requests();
    const auto result = run("uninstall vantor host", true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, factory_uninstall::removal_started());
    const auto aside = test_support::set_aside_beside(settings);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test_support::snapshot(aside[0]), before);
    // The stage appears twice: once for stopping compute as usual, and once more to tell the owner
    // where the unreadable file was put.
    EXPECT_EQ(stages(), (Lines{"stopping_compute", "stopping_compute", "removing_components"}));
    EXPECT_EQ(events()[1]["detail"], "The host settings file could not be read; it was kept aside as " +
                                         aside[0].string() + ", and is removed with the rest\u2026");
    EXPECT_TRUE(controls_off());
    // A read that fails would turn into "refused" and not match. This passes only when the new
    // settings file can be read and holds no host id.
    EXPECT_EQ(host_config::read_host_id().value_or("refused"), std::nullopt);
    EXPECT_TRUE(fake.requests().empty() || fake.requests("POST", kDecommission).empty());
    // The script count is a running total, so the expected number goes up by one for each form.
    EXPECT_EQ(cleanups_started(), ++started);
  }

  factory_uninstall::set_uninstalling(false);
  // The host service names a workspace, which makes this a company computer even though the
  // settings file cannot say so.
  service->on("GET", "/enrollment",
              fakes::HostServiceReply::json(200, R"({"state":"approved","source":"mdm","workspace_name":"Acme"})"));
  fs::remove_all(settings);
  for (const auto& earlier : test_support::set_aside_beside(settings)) fs::remove_all(earlier);
  // Valid JSON but not an object, so it is refused as damaged.
  test_support::write_text(settings, "[]");
  forget_events();
  const auto company = run("uninstall vantor host", true);
  ASSERT_FALSE(company);
  EXPECT_EQ(company.error(), test_support::settings_refusal(settings, "is damaged: not a JSON object"));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(factory_uninstall::uninstalling());
  // The file has to be exactly where and what it was: the company path neither sets it aside nor
  // writes new controls.
  EXPECT_EQ(test_support::read_text(settings), "[]");
  EXPECT_EQ(test_support::set_aside_beside(settings), std::vector<fs::path>{});
  EXPECT_EQ(cleanups_started(), started);
}

TEST_F(UninstallRun, AFailureAfterTheFlagWasSetClearsItAndKeepsWhatWasDone) {
  personal_signed_in();
  // A setup caught in the middle of "cutting_over" can be neither moved nor purged, so the run
  // stops before its first event.
  cell.host_in("cutting_over");
  auto result = run();
  EXPECT_EQ(result.error(),
            "Customer Cell setup is in phase cutting_over; finish or repair that operation before factory uninstall");
  EXPECT_FALSE(factory_uninstall::uninstalling());
  EXPECT_TRUE(events().empty());

  // Without the setup file there is no Cell to deal with, and the second run gets as far as the
  // decommission request, where the 409 ends it.
  fs::remove(cell_setup::setup_path().value());
  fake.on("POST", kDecommission, json_reply(409, "{}"));
  result = run();
  EXPECT_EQ(result.error(), "decommission returned 409 Conflict");
  EXPECT_FALSE(factory_uninstall::uninstalling());
  // Switching compute off comes before the decommission and isn't rolled back when that fails,
  // while the registration must survive so that the removal can be tried again.
  EXPECT_TRUE(controls_off()) << "local compute stays off";
  EXPECT_EQ(host_config::current_host_id(), kHostId) << "the registration stays";
  EXPECT_EQ(cleanups_started(), 0u);
}

// The last two steps can still fail: the flag is cleared again and no watch is left behind, so a
// later run may start.
TEST_F(UninstallRun, AClosingStepThatFailsStartsNoCleanupAndClearsTheFlag) {
  namespace ar = platform::admin_runner;
  int prompts = 0;
  ar::ScopedExecutor executor{[&](const ar::Step&) -> ar::Outcome {
    ++prompts;
    return std::unexpected(ar::Failure{ar::kCancelled, "User canceled."});
  }};
  // One installed system service is enough to make the run ask for the administrator's password,
  // which the executor then cancels.
  test_support::write_text(root() / "Library/LaunchDaemons/ai.vantorhq.guest-network.plist", "x");
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("System service removal needs administrator approval")) << result.error();
  EXPECT_TRUE(result.error().ends_with(" Vantor Host is still installed; try the uninstall again.")) << result.error();
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(stages(), (Lines{"stopping_compute", "removing_private_network"}));
  EXPECT_FALSE(factory_uninstall::uninstalling());

  // With nothing installed there is no prompt, so the next failure comes from the step after it,
  // the writing of the cleanup script.
  fs::remove(root() / "Library/LaunchDaemons/ai.vantorhq.guest-network.plist");
  forget_events();
  {
    // Points TMPDIR at a folder that doesn't exist, so the helper can't be created. The inner
    // block ends the override before the last run, which needs the working folder again.
    env::ScopedVar nowhere{"TMPDIR", (home() / "no-such-folder").string()};
    result = run();
  }
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("create detached cleanup helper: ")) << result.error();
  EXPECT_EQ(stages(), (Lines{"stopping_compute", "removing_components"}));
  EXPECT_FALSE(factory_uninstall::uninstalling());
  // Two failed runs and no watch: one is registered only after the script has been started, so
  // nothing stays behind that could later clear another run's flag.
  EXPECT_TRUE(watches.empty());
  EXPECT_TRUE(run()) << "the next run starts afresh";
}

TEST_F(UninstallRun, ACellMacBacksUpMovesAndPurgesBeforeTheAgentsAreParked) {
  personal_signed_in();
  cell.host_in("recovery_hold");
  // The request is taken but not finished. The host then reads draining, draining, done, which
  // makes three polls and two pauses of 2 s.
  fake.on("POST", kDecommission, json_reply(202, R"({"decommission_state":"draining"})"));
  fake.on("GET", kHostPath,
          std::vector<fakes::Reply>{json_reply(200, R"({"decommission_state":"draining"})"),
                                    json_reply(200, R"({"decommission_state":"draining"})"),
                                    json_reply(200, R"({"decommission_state":"done"})")});
  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  // The order matters: the Cell is backed up, moved and purged while the Mac is still registered,
  // and only then are compute stopped and the Agents parked.
  EXPECT_EQ(stages(), (Lines{"backing_up_cell", "moving_cell", "purging_cell", "stopping_compute", "parking_agents",
                             "removing_components"}));
  EXPECT_EQ(detail_of("parking_agents"),
            "Saving each Agent\u2019s memory, then removing their computers from this Mac\u2026");
  EXPECT_EQ(cell.phase(), "managed");
  EXPECT_EQ(cell.supervisor->calls_made(),
            (Lines{"management_send", "refresh_if_outdated", "purge_drained_source cell_alpha"}));
  EXPECT_EQ(cell.management.requests().size(), 1u) << "one backup exported";
  const auto sent = fake.requests("POST", kDecommission);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"delete_vms":true})");
  // The session is sent and not the host key, because it is the account's owner who gives up the
  // computer.
  EXPECT_EQ(sent[0].headers.get("Authorization"), std::string("Bearer ") + coordinator_test::kSession);
  EXPECT_EQ(fake.requests("GET", kHostPath).size(), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 2s}));
  EXPECT_EQ(host_config::current_host_id(), std::nullopt);
}

// A 404 means that the host is gone, which is the goal, so it counts as done. A missing state and
// one that isn't a string are both reported as "none"; any other unexpected state is named in the
// error.
TEST_F(UninstallRun, TheDecommissionWaitEndsOnEveryState) {
  const struct {
    std::string name;
    fakes::Reply detail;
    std::string error;  // empty: parking completes
  } cases[] = {
      {"gone is done", json_reply(404, "{}"), ""},
      {"no state", json_reply(200, "{}"),
       "Host decommission entered unexpected state none; local components were kept"},
      {"not a string", json_reply(200, R"({"decommission_state":7})"),
       "Host decommission entered unexpected state none; local components were kept"},
      {"failed", json_reply(200, R"({"decommission_state":"failed"})"),
       "Host decommission entered unexpected state failed; local components were kept"},
  };
  for (const auto& c : cases) {
    // Set up anew for each case, because a completed parking clears the registration that the next
    // one needs.
    personal_signed_in();
    fake.on("POST", kDecommission, json_reply(204, ""));
    fake.on("GET", kHostPath, c.detail);
    const auto result = run();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(host_config::current_host_id(), std::nullopt) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
      EXPECT_EQ(host_config::current_host_id(), kHostId) << c.name;
    }
    // The case that succeeds leaves the removal flag set, and the following run would be refused.
    factory_uninstall::set_uninstalling(false);
  }
}

TEST_F(UninstallRun, DrainingIsPolledEveryTwoSecondsUntilTheDeadline) {
  personal_signed_in();
  fake.on("POST", kDecommission, json_reply(204, ""));
  // Each poll takes 98 s, so with the 2 s between them they come at 0, 100, …, 1800 s.
  fake.on("GET", kHostPath, [this](const fakes::RecordedRequest&) {
    // Advancing the clock directly stands for a slow answer. It counts towards the deadline but
    // isn't recorded as a sleep, so the sleeps checked below are just the pauses between polls.
    clock.advance(98s);
    return json_reply(200, R"({"decommission_state":"draining"})");
  });
  const auto result = run();
  EXPECT_EQ(result.error(), "Timed out waiting for hosted agents to park; local components were kept");
  // The poll at the deadline still says draining, and ends the wait.
  EXPECT_EQ(fake.requests("GET", kHostPath).size(), 19u);
  // 18 pauses separate the 19 polls: 18 rounds of 98 s + 2 s make the 1800 s.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(18, 2s));
  EXPECT_EQ(host_config::current_host_id(), kHostId);
  EXPECT_FALSE(factory_uninstall::uninstalling());
}

TEST_F(UninstallRun, AnUnansweredCoordinatorEndsTheRunInsteadOfHoldingTheLock) {
  // Short beside the hung answers, long enough for a prompt one on a loaded machine (or a
  // sanitizer build).
  factory_uninstall::ScopedDecommissionCallLimit limit(1s);
  personal_signed_in();
  fakes::Reply hung = json_reply(204, "");
  // A real delay of 3 s against a limit of 1 s per call, so the call gives up while the answer is
  // still outstanding.
  hung.delay = 3s;
  fake.on("POST", kDecommission, hung);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("decommission: ")) << result.error();
  EXPECT_FALSE(factory_uninstall::uninstalling());

  // The request is now answered promptly, so the second run gets past it and hangs in the poll
  // instead.
  fake.on("POST", kDecommission, json_reply(204, ""));
  hung = json_reply(200, R"({"decommission_state":"done"})");
  hung.delay = 3s;
  fake.on("GET", kHostPath, hung);
  result = run();
  ASSERT_FALSE(result);
  // One GET means that the poll which timed out ended the run; it was not tried again until the
  // long deadline.
  EXPECT_EQ(fake.requests("GET", kHostPath).size(), 1u) << result.error();
  EXPECT_FALSE(factory_uninstall::uninstalling());
}

TEST_F(UninstallRun, ARegistrationOfNoAccountIsClearedOnlyWhenTheCoordinatorRejectsIt) {
  personal_signed_in();
  // The signed-in account doesn't know this host. That alone doesn't show the registration is
  // dead, so the host's own key is probed next.
  fake.on("POST", kDecommission, json_reply(404, "{}"));
  // The key is still accepted, so the registration lives on under another account and must not be
  // cleared from here.
  fake.on("GET", kProbe, json_reply(200, "{}"));
  EXPECT_EQ(run().error(),
            "This Mac is registered to a different Vantor account. Sign in to that account to remove it; nothing has "
            "been removed.");
  EXPECT_EQ(host_config::current_host_id(), kHostId);

  forget_events();
  fake.on("GET", kProbe, rejected());
  ASSERT_TRUE(run());
  // The second "parking_agents" event is the notice that the old registration is being cleared;
  // the first one announced the parking itself.
  EXPECT_EQ(stages(), (Lines{"stopping_compute", "parking_agents", "parking_agents", "removing_components"}));
  EXPECT_EQ(events()[2]["detail"], "This Mac's old registration no longer exists in Vantor; clearing it\u2026");
  // The first run stopped after one accepted probe. The second needed two rejections in a row
  // before it cleared anything, which makes three in all.
  EXPECT_EQ(fake.requests("GET", kProbe).size(), 1u + 2u) << "an accepted key ends the probing at once";
  EXPECT_EQ(host_config::current_host_id(), std::nullopt);
}

// Signed out: the Agents cannot be saved, so parking needs the owner's word and a registration the
// coordinator no longer takes.
TEST_F(UninstallRun, WithoutASessionParkingNeedsConsentAndARejectedRegistration) {
  enroll();
  // Called directly, because a whole run would be refused by its opening checks. This is the case
  // of a session that ends after those have passed.
  EXPECT_EQ(factory_uninstall::park_agents_and_decommission(app, false).error(),
            "Your sign-in ended before the Agents were paused. Sign in again, or confirm that the Agent computers on "
            "this Mac will be deleted without saving their work; nothing has been removed.");
  // One rejection followed by an acceptance is not enough: the key must be turned away twice
  // before the registration is given up.
  fake.on("GET", kProbe, std::vector<fakes::Reply>{rejected(), json_reply(200, "{}")});
  EXPECT_EQ(factory_uninstall::park_agents_and_decommission(app, true).error(),
            "Vantor still accepts this Mac's registration, or couldn't be reached to check. Sign in to save your "
            "Agents' memory and pause them; nothing has been removed.");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(host_config::current_host_id(), kHostId);

  // Through the whole run, with the owner's consent and two rejections 2 s apart.
  fake.on("GET", kProbe, rejected());
  ASSERT_TRUE(run("uninstall vantor host", true));
  EXPECT_EQ(stages(), (Lines{"stopping_compute", "parking_agents", "removing_components"}));
  EXPECT_EQ(detail_of("parking_agents"), "Vantor no longer accepts this Mac's registration; clearing it\u2026");
  EXPECT_EQ(host_config::current_host_id(), std::nullopt);
  // Without a session there is no account to decommission with, so the registration is cleared on
  // this Mac only.
  EXPECT_TRUE(fake.requests("POST", kDecommission).empty());
}

// ---- Company computers ------------------------------------------------------------------------

TEST_F(UninstallRun, AnApprovalWithTheDecommissionDoneGoesStraightToRemoval) {
  company_computer();
  // Approval and finished decommission arrive in the reply to the request itself, so neither the
  // wait for an Admin nor the parking stage shows up.
  fake.on("POST", kRequest, json_reply(200, R"({"state":"approved","decommission_state":"done"})"));
  const auto result = run("uninstall vantor host", false, "  leaving the team  ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, factory_uninstall::removal_started());
  EXPECT_EQ(stages(), (Lines{"requesting", "approved", "stopping_compute", "removing_components"}));
  const auto sent = fake.requests("POST", kRequest);
  ASSERT_EQ(sent.size(), 1u);
  // The blanks around the reason were trimmed before it was sent.
  EXPECT_EQ(sent[0].body, R"({"reason":"leaving the team"})");
  EXPECT_EQ(host_config::current_host_id(), std::nullopt);
  EXPECT_TRUE(factory_uninstall::uninstalling());
  EXPECT_EQ(cleanups_started(), 1u);
}

TEST_F(UninstallRun, AnApprovalWaitsForTheCoordinatorToParkTheAgents) {
  company_computer();
  fake.on("POST", kRequest, json_reply(200, R"({"state":"pending"})"));
  // The first read ends the wait for an Admin, approved but not done. The next two belong to the
  // wait for the decommission: draining goes on and done ends it.
  fake.on("GET", kRequest,
          std::vector<fakes::Reply>{json_reply(200, R"({"state":"approved"})"),
                                    json_reply(200, R"({"state":"approved","decommission_state":"draining"})"),
                                    json_reply(200, R"({"state":"approved","decommission_state":"done"})")});
  ASSERT_TRUE(run());
  EXPECT_EQ(stages(), (Lines{"requesting", "waiting_for_admin", "approved", "stopping_compute", "parking_agents",
                             "removing_components"}));
  EXPECT_EQ(host_config::current_host_id(), std::nullopt);
}

TEST_F(UninstallRun, ACompanyRunThatDoesNotProceedChangesNothing) {
  const struct {
    std::string name;
    std::vector<fakes::Reply> replies;  // the POST, then each GET
    // Empty when the run must fail with `error`. Otherwise the run succeeds as a call but reports
    // that nothing was started.
    std::optional<std::string> outcome;
    std::string error;
    Lines stages;
  } cases[] = {
      {"declined", {json_reply(200, R"({"state":"declined"})")}, "declined", "", {"requesting", "declined"}},
      {"approved, then pending again",
       {json_reply(200, R"({"state":"approved"})"), json_reply(200, R"({"state":"pending"})")},
       std::nullopt,
       "Vantor couldn't start removing this computer, so the request is waiting for an Admin again. Local components "
       "were kept.",
       {"requesting", "approved", "stopping_compute", "parking_agents"}},
      {"key rejected, registration still accepted",
       {rejected()},
       std::nullopt,
       "Vantor couldn't confirm what happened to the request. Try again; nothing has been removed.",
       {"requesting"}},
  };
  for (const auto& c : cases) {
    forget_events();
    company_computer();
    // The host key still works, so a 401 to the request alone isn't taken as proof that the
    // registration is gone.
    fake.on("GET", kProbe, json_reply(200, "{}"));
    fake.on("POST", kRequest, c.replies.front());
    // Empty for the two cases that are settled by the POST, as they never get to a read.
    fake.on("GET", kRequest, std::vector<fakes::Reply>(c.replies.begin() + 1, c.replies.end()));
    const auto result = run();
    if (c.outcome) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->outcome, *c.outcome);
      EXPECT_FALSE(result->started);
      EXPECT_EQ(result->detail, "An Admin kept this computer in the workspace.");
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    EXPECT_EQ(stages(), c.stages) << c.name;
    EXPECT_FALSE(factory_uninstall::uninstalling()) << c.name;
    EXPECT_EQ(host_config::current_host_id(), kHostId) << c.name;
    EXPECT_EQ(cleanups_started(), 0u) << c.name;
  }
}

TEST_F(UninstallRun, StoppingTheWaitAnswersWithoutAnEventAndIsForgottenByTheNextRun) {
  // A stop asked for while no run waits has no effect on the next run.
  ASSERT_TRUE(factory_uninstall::factory_uninstall_stop_waiting());
  company_computer();
  fake.on("POST", kRequest, json_reply(200, R"({"state":"pending"})"));
  std::atomic<int> reads{0};
  fake.on("GET", kRequest, [&](const fakes::RecordedRequest&) {
    // The stop comes during the second read, and that read says pending. No decision overrides it,
    // so the wait ends there without a third read.
    if (++reads == 2) factory_uninstall::set_waiting_stopped(true);
    return json_reply(200, R"({"state":"pending"})");
  });
  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->to_json().dump(),
            "{\"started\":false,\"outcome\":\"stopped_waiting\",\"detail\":\"You stopped waiting. Your request stays "
            "with your Admins; if one approves it, open Uninstall again to finish removing Vantor Host.\"}");
  EXPECT_EQ(reads.load(), 2);
  // Stopping is the owner's own act and is answered by the result alone; the last event is still
  // the one that announced the wait.
  EXPECT_EQ(stages(), (Lines{"requesting", "waiting_for_admin"}));
  EXPECT_FALSE(factory_uninstall::uninstalling());
}

}  // namespace
