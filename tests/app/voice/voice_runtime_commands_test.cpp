// Removal, the automatic-update setting and the update at start.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/coordinator/coordinator.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/voice/voice_runtime.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/app/voice/voice_install_fixture.h"

namespace {

using namespace voice_test;
namespace vr = voice_runtime;
using namespace std::chrono_literals;

class VoiceRemove : public VoiceInstallTest {
 protected:
  VoiceRemove() { status_ = CellStatus{true, "cell_alpha", 3}; }

  void sign_in() { ASSERT_TRUE(coordinator::save_session(coordinator.base_url(), "vses_token")); }

  // An installed record with its runtime folder, and a previous record.
  void installed(const vr::Installation& current, std::optional<vr::Installation> previous = std::nullopt) {
    make_runtime(voice() / "runtimes" / current.runtime, current.release);
    ASSERT_TRUE(vr::save_installation(current));
    ASSERT_TRUE(vr::write_configuration(config(), current));
    if (previous) {
      make_runtime(voice() / "runtimes" / previous->runtime, previous->release);
      write_file(voice() / "previous.json", vr::to_text(*previous));
    }
  }

  // The supervisor process, passing every 50 ms on the real clock until it has reported the
  // disabled installation stopped once (later passes would overwrite removal's last word). Removal
  // may write its "not_installed" between that pass and the look at its outcome: that ends the
  // passes too, or the next pass would put "stopped" back under removal's answer.
  void run_supervisor() {
    supervisor_ = std::thread([this] {
      vr::VoiceSupervisor s;
      while (!done_) {
        s.pass();
        auto r = vr::read_installation();
        const auto state = vr::current_status().state;
        if (r && !r->enabled && (state == "stopped" || state == "not_installed")) return;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void TearDown() override {
    done_ = true;
    if (supervisor_.joinable()) supervisor_.join();
  }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore scoped_store{memory};
  std::thread supervisor_;
  std::atomic<bool> done_{false};
};

TEST_F(VoiceRemove, DeletesTheRuntimesOnceTheServiceStopped) {
  clocks::SystemClock real;
  clocks::ScopedClock real_clock(real);
  sign_in();
  auto previous = record(std::string(64, 'd'));
  previous.revision = "earlier";
  auto foreign = record(std::string(64, 'e'));
  foreign.cell_id = "cell_other";
  installed(record(std::string(64, 'c')), previous);
  run_supervisor();
  auto status = voice_runtime::remove_voice();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "not_installed");
  EXPECT_EQ(status->installed, false);
  EXPECT_EQ(status->release, "2026.1");
  EXPECT_FALSE(fs::exists(voice() / "runtimes" / std::string(64, 'c')));
  EXPECT_FALSE(fs::exists(voice() / "runtimes" / std::string(64, 'd')));
  auto record_now = vr::read_installation();
  ASSERT_TRUE(record_now);
  EXPECT_FALSE(record_now->enabled);
  EXPECT_FALSE(record_now->update_automatically);
  EXPECT_TRUE(fs::exists(voice() / "previous.json"));

  // A previous record of another cell leads to no deletion.
  write_file(voice() / "previous.json", vr::to_text(foreign));
  make_runtime(voice() / "runtimes" / foreign.runtime);
  installed(record(std::string(64, 'c')));
  supervisor_.join();
  run_supervisor();
  ASSERT_TRUE(voice_runtime::remove_voice());
  EXPECT_TRUE(fs::exists(voice() / "runtimes" / foreign.runtime));
}

TEST_F(VoiceRemove, WithoutASupervisorOnlyDisables) {
  sign_in();
  installed(record(std::string(64, 'c')));
  auto status = voice_runtime::remove_voice();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "Voice is disabled. Reopen Vantor Host to finish removing its models after the service stops.");
  std::chrono::nanoseconds waited{0};
  for (auto s : clock.sleeps()) waited += s;
  EXPECT_EQ(waited, 15s);
  auto now = vr::read_installation();
  EXPECT_FALSE(now->enabled);
  EXPECT_NE(now->revision, record().revision);
  EXPECT_TRUE(fs::exists(voice() / "runtimes" / std::string(64, 'c')));
}

TEST_F(VoiceRemove, LinkedRuntimesFolderIsLeftAlone) {
  clocks::SystemClock real;
  clocks::ScopedClock real_clock(real);
  sign_in();
  installed(record(std::string(64, 'c')));
  fs::rename(voice() / "runtimes", home() / "elsewhere");
  fs::create_symlink(home() / "elsewhere", voice() / "runtimes");
  run_supervisor();
  auto status = voice_runtime::remove_voice();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "not_installed");
  EXPECT_TRUE(fs::exists(home() / "elsewhere" / std::string(64, 'c')));
}

TEST_F(VoiceRemove, NothingInstalled) {
  sign_in();
  auto status = voice_runtime::remove_voice();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "not_installed");
  EXPECT_EQ(voice_runtime::set_voice_automatic_updates(true).error(), "Set up voice first");
}

// A record that is there but refused is no "nothing installed": the setting answers why, and
// removal takes away the record and every runtime on disk once the service stopped, leaving the
// disabled record a removal always leaves. A link's target is never touched.
TEST_F(VoiceRemove, RefusedRecordIsRemovedWithItsRuntimes) {
  clocks::SystemClock real;
  clocks::ScopedClock real_clock(real);
  sign_in();
  const fs::path path = voice() / "installation.json";
  const fs::path target = home() / "elsewhere.json";
  const struct {
    const char* name;
    std::function<void(const std::string&)> refuse;
  } cases[] = {
      {"open to the group", [&](const std::string& text) { write_file(path, text, 0640); }},
      {"one byte over 64 KiB",
       [&](const std::string& text) { write_file(path, text + std::string(65537 - text.size(), ' ')); }},
      {"not JSON", [&](const std::string&) { write_file(path, "{\"owner\":"); }},
      {"a link",
       [&](const std::string& text) {
         write_file(target, text);
         fs::remove(path);
         fs::create_symlink(target, path);
       }},
      {"a folder",
       [&](const std::string&) {
         fs::remove(path);
         fs::create_directories(path / "inside");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto previous = record(std::string(64, 'd'));
    previous.revision = "earlier";
    installed(record(std::string(64, 'c')), previous);
    make_runtime(voice() / "runtimes" / std::string(64, 'b'));  // one no readable record names
    c.refuse(vr::to_text(record(std::string(64, 'c'))));
    const auto refusal = vr::load_installation();
    ASSERT_FALSE(refusal);

    const auto set = voice_runtime::set_voice_automatic_updates(false);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), refusal.error());

    done_ = false;
    run_supervisor();
    const auto status = voice_runtime::remove_voice();
    done_ = true;
    supervisor_.join();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, "not_installed");
    EXPECT_FALSE(status->installed);
    for (char digit : {'b', 'c', 'd'}) EXPECT_FALSE(fs::exists(voice() / "runtimes" / std::string(64, digit))) << digit;
    const auto now = vr::load_installation();
    ASSERT_TRUE(now && *now) << (now ? "none" : now.error());
    EXPECT_TRUE(vr::binding_matches(**now, config()));
    EXPECT_FALSE((*now)->enabled);
    EXPECT_FALSE((*now)->update_automatically);
  }
  EXPECT_EQ(read_text(target), vr::to_text(record(std::string(64, 'c'))));
}

// Without a supervisor the refused record is only disabled; the record that replaced it names a
// runtime on disk, so that the removal run again once the service stopped still deletes it.
TEST_F(VoiceRemove, RefusedRecordRemovedAgainAfterTheWait) {
  sign_in();
  installed(record(std::string(64, 'c')));
  ::chmod((voice() / "installation.json").c_str(), 0640);
  auto first = voice_runtime::remove_voice();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(),
            "Voice is disabled. Reopen Vantor Host to finish removing its models after the service stops.");
  auto disabled = vr::read_installation();
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->runtime, std::string(64, 'c'));
  EXPECT_TRUE(fs::exists(voice() / "runtimes" / std::string(64, 'c')));

  // The service back: a supervisor that passes until the removal is done (the fixture's stops at
  // the first "stopped", which the disabled record already gives).
  clocks::SystemClock real;
  clocks::ScopedClock real_clock(real);
  std::atomic<bool> removed{false};
  std::thread passes([&] {
    vr::VoiceSupervisor s;
    while (!removed) {
      s.pass();
      std::this_thread::sleep_for(50ms);
    }
  });
  auto second = voice_runtime::remove_voice();
  removed = true;
  passes.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(fs::exists(voice() / "runtimes" / std::string(64, 'c')));
}

TEST_F(VoiceRemove, AutomaticUpdatesSettingChangesOnlyThatField) {
  sign_in();
  installed(record(std::string(64, 'c')));
  const std::string config_before = read_text(vr::config_path(config()));
  auto set = voice_runtime::set_voice_automatic_updates(false);
  ASSERT_TRUE(set);
  auto now = *vr::read_installation();
  EXPECT_FALSE(now.update_automatically);
  EXPECT_TRUE(now.enabled);
  EXPECT_EQ(now.revision, record().revision);
  EXPECT_EQ(read_text(vr::config_path(config())), config_before);
}

// Both wait for a running install (49 s here) before they ask anything: that wait is not the
// coordinator's time. Once the lock is theirs, the access check's two calls each may take just
// under their limit.
TEST_F(VoiceRemove, TheAccessCheckCountsFromTheMomentTheLockIsHeld) {
  installed(record(std::string(64, 'c')));
  const auto call = std::chrono::milliseconds(coordinator::kCommandLimit) - 100ms;
  const auto slowly = [this, call](const char* body) {
    return fakes::Handler([this, call, body](const fakes::RecordedRequest&) {
      clock.advance(call);
      return fakes::Reply{.body = body, .delay = 300ms};  // the client sees the clock moved first
    });
  };
  coordinator.on("GET", "/me", slowly(kOwnerAccount));
  coordinator.on("GET", "/me/cell-hosting/eligibility", slowly(kEligible));
  // The session is read from the keychain as the command starts: that is how the test knows it has.
  coordinator_test::CountingStore counting{memory};
  const platform::keychain::ScopedStore counted{counting};
  memory.put(platform::keychain::kService, coordinator::session_account(coordinator.base_url()),
             R"({"bearer_token":"vses_token"})");
  const struct {
    const char* command;
    std::function<Status()> run;
    // What it answers once past the access check: the setting is saved; the removal, with no
    // supervisor here, disables and says so.
    std::string outcome;
  } commands[] = {
      {"set_voice_automatic_updates", [] { return voice_runtime::set_voice_automatic_updates(false); }, ""},
      {"remove_voice",
       [] {
         auto removed = voice_runtime::remove_voice();
         return removed ? Status{} : Status(fail(removed.error()));
       },
       "Voice is disabled. Reopen Vantor Host to finish removing its models after the service stops."},
  };
  for (const auto& c : commands) {
    coordinator::reset_for_tests();  // the session is looked up anew
    const int opened = counting.opened.load();
    std::unique_lock install(vr::install_lock());
    auto answer = std::async(std::launch::async, c.run);
    while (counting.opened.load() == opened) std::this_thread::sleep_for(1ms);
    clock.advance(49s);
    install.unlock();
    const auto got = answer.get();
    EXPECT_EQ(got ? "" : got.error(), c.outcome) << c.command;
  }
  EXPECT_FALSE(vr::read_installation()->enabled);
}

TEST_F(VoiceRemove, UpdateOnOpen) {
  installed(record(std::string(64, 'c')));
  vr::update_on_open();  // signed out
  EXPECT_TRUE(coordinator.requests().empty()) << "no catalog request without a session";

  sign_in();
  publish("2026.1");
  vr::update_on_open();
  EXPECT_EQ(coordinator.requests("GET", runtimes_test::manifest_path("quorl-host-runtime-voice")).size(), 1u);
  EXPECT_TRUE(coordinator.requests("GET", "/me").empty()) << "the same release installs nothing";

  // Another release text, even an older one, installs.
  publish("2025.9");
  supervisor_reports([](const vr::Installation&) { return "ready"; });
  vr::update_on_open();
  auto now = vr::read_installation();
  EXPECT_EQ(now->release, "2025.9");
  EXPECT_TRUE(now->update_automatically);
}

}  // namespace
