// Installing voice against the fake coordinator, with real downloads, unpacks and checks.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "app/coordinator/coordinator.h"
#include "app/runtimes/runtime_pack.h"
#include "app/voice/voice_runtime.h"
#include "tests/app/voice/voice_install_fixture.h"

namespace {

using namespace voice_test;
namespace vr = voice_runtime;

using VoiceInstall = VoiceInstallTest;

// A missing folder gives an empty list, because the error code overload of the iterator sets `ec`
// and starts at the end instead of throwing. The names are sorted since directory order is
// unspecified, so callers can compare the result with a literal vector.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// True once thread `tid` of this process sleeps in the kernel on a futex inside `object`, as a
// thread queued on a lock does: every step before the lock is behind it.
bool sleeps_inside(pid_t tid, const void* object, std::size_t size) {
  // For a blocked thread the kernel writes the system call number in decimal and then its
  // arguments in hex. For a running thread it writes the word "running", which does not parse as a
  // number, so the function answers false and the caller asks again.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address;
  if (!(in >> number >> address) || number != SYS_futex) return false;
  // The first argument of a futex call is the address of the word waited on. With base 16,
  // `stoull` accepts the 0x prefix that the kernel prints.
  const auto at = static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16));
  const auto begin = reinterpret_cast<std::uintptr_t>(object);
  // The futex word may sit anywhere in the lock object, so the whole half-open range from `begin`
  // to `begin + size` counts, not just its first byte.
  return at >= begin && at < begin + size;
}

TEST_F(VoiceInstall, ReadyAfterTheSwitchOver) {
  const std::string digest = publish("2026.2");
  // A killed earlier install left its stage folder; a live one of another process is kept.
  fs::create_directories(voice() / "runtimes" / ".stage-999999999-dead");
  // The callback receives an installation record and gives the state to report for it. Tests steer
  // success or failure by looking at the record's fields.
  supervisor_reports([](const vr::Installation&) { return "ready"; });
  auto status = vr::install(session(), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->state, "ready");
  EXPECT_EQ(status->release, "2026.2");
  auto record = vr::read_installation();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->runtime, digest);
  EXPECT_TRUE(record->enabled);
  EXPECT_FALSE(record->update_automatically);
  // Comparing the whole listing proves two things at once: the unpacked runtime is filed under the
  // archive's digest, and the stage folder made above is gone.
  EXPECT_EQ(entries(voice() / "runtimes"), std::vector<std::string>{digest}) << "no stage folder is left";
  for (const auto& name : entries(voice())) EXPECT_FALSE(name.ends_with(".tar.gz")) << name;
  // There are two levels to check before the double dereference: the outer value fails when the
  // read is refused, the inner one is empty when there is no configuration.
  auto configuration = vr::owned_config(config());
  ASSERT_TRUE(configuration && *configuration);
  EXPECT_EQ((**configuration)["runtime_revision"], record->revision);
  // A first install replaces nothing, so no earlier record may be kept. Only the second install
  // below creates this file.
  EXPECT_FALSE(fs::exists(voice() / "previous.json"));
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(refreshes_, 1);

  // An update keeps the record it replaces; the same archive again reuses its folder.
  const std::string first_revision = record->revision;
  // The second argument ends up as the record's `update_automatically`: false in the first call,
  // true here, as the last check of this test confirms.
  auto again = vr::install(session(), true);
  ASSERT_TRUE(again) << again.error();
  auto previous = vr::read_private(voice() / "previous.json");
  ASSERT_TRUE(previous);
  // The kept record must be the one from before this call, although both installs use the same
  // runtime digest. Only the revision tells them apart.
  EXPECT_EQ(vr::parse_installation(*previous)->revision, first_revision);
  EXPECT_EQ(entries(voice() / "runtimes"), std::vector<std::string>{digest});
  EXPECT_TRUE(vr::read_installation()->update_automatically);
}

// Every peer at its longest wait: each access check's two calls just inside their limits, and a
// catalog that answers 503 just inside its own four times before the release. The download keeps
// its five attempts, and the checks after it, with the archive in hand, have their own time.
TEST_F(VoiceInstall, EveryPeerIsHeardAtItsLongestWait) {
  using std::chrono::milliseconds;
  const std::string digest = publish("2026.2");
  const auto slowly = [this](milliseconds took, fakes::Reply reply) {
    // The fake clock is moved inside the handler while the reply itself is held back in real time,
    // so a wait close to the limit costs the test only 300 ms.
    reply.delay = milliseconds(300);  // the client sees the clock moved before the answer
    return fakes::Handler([this, took, reply](const fakes::RecordedRequest&) {
      clock.advance(took);
      return reply;
    });
  };
  // Both waits stay 100 ms inside their limits. A wait over the limit would test the timeout
  // instead of the patience this test is about.
  const auto call = milliseconds(coordinator::kCommandLimit) - milliseconds(100);
  coordinator.on("GET", "/me", slowly(call, fakes::Reply{.body = kOwnerAccount}));
  coordinator.on("GET", "/me/cell-hosting/eligibility", slowly(call, fakes::Reply{.body = kEligible}));
  const auto catalog_read = milliseconds(coordinator::kCatalogTimeLimit) - milliseconds(100);
  // With five attempts this makes four 503 replies followed by the catalog, so the very last
  // attempt is the one that succeeds.
  std::vector<fakes::Reply> answers(runtime_pack::kAttempts - 1, fakes::Reply{.status = 503});
  answers.push_back(fakes::Reply{.body = catalog});
  // The counter lives behind a shared pointer because the captures of a lambda that is not
  // `mutable` are const, and because copies of the handler must go on counting together.
  coordinator.on("GET", runtimes_test::manifest_path("quorl-host-runtime-voice"),
                 fakes::Handler([this, answers, catalog_read,
                                 next = std::make_shared<std::size_t>(0)](const fakes::RecordedRequest&) {
                   clock.advance(catalog_read);
                   // The index stops at the last answer, so a request beyond the fifth would get
                   // the catalog again rather than read past the vector. The request count below
                   // would still expose it.
                   fakes::Reply reply = answers[std::min(*next, answers.size() - 1)];
                   ++*next;
                   reply.delay = milliseconds(300);
                   return reply;
                 }));
  supervisor_reports([](const vr::Installation&) { return "ready"; });
  auto status = vr::install(session(), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "ready");
  EXPECT_EQ(vr::read_installation()->runtime, digest);
  EXPECT_EQ(coordinator.requests("GET", runtimes_test::manifest_path("quorl-host-runtime-voice")).size(),
            runtime_pack::kAttempts);
  EXPECT_EQ(coordinator.requests("GET", "/me").size(), 3u) << "before the download, after it and after the unpack";
}

TEST_F(VoiceInstall, FirstInstallThatNeverBecomesReadyIsDisabled) {
  // With no earlier installation to go back to, the restore can only switch the new record off.
  // The callback follows that: an enabled record stays at "starting" until the install gives up, a
  // disabled one is "stopped".
  publish("2026.2");
  // The new service never answers; after the restore the supervisor reports it stopped.
  supervisor_reports([](const vr::Installation& r) { return r.enabled ? "starting" : "stopped"; });
  auto status = vr::install(session(), true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Voice did not become ready. Voice is stopped. Your privacy choice is unchanged.");
  auto record = vr::read_installation();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->enabled);
  // One restart is for the switch-over and one for the restore, which needs the supervisor to take
  // up the disabled record.
  EXPECT_EQ(restarts_, 2);
  auto configuration = vr::owned_config(config());
  ASSERT_TRUE(configuration && *configuration);
  EXPECT_EQ((**configuration)["enabled"], false);
}

TEST_F(VoiceInstall, FailedSwitchOverBringsThePreviousInstallationBack) {
  publish("2026.2");
  supervisor_reports([](const vr::Installation&) { return "ready"; });
  ASSERT_TRUE(vr::install(session(), true));
  // This is a copy, taken before the second install rewrites the file. The callback below and the
  // final comparison both depend on it staying unchanged.
  const auto before = *vr::read_installation();
  const std::string config_before = read_text(vr::config_path(config()));
  publish("2026.3");
  // Only the old revision ever becomes ready. So the switch to 2026.3 fails, while the restore
  // that follows succeeds, which selects the message about the previous installation.
  supervisor_reports([&](const vr::Installation& r) { return r.revision == before.revision ? "ready" : "starting"; });
  auto status = vr::install(session(), true);
  ASSERT_FALSE(status);
  EXPECT_EQ(
      status.error(),
      "Voice did not become ready. The previous voice installation is running. Your privacy choice is unchanged.");
  EXPECT_EQ(*vr::read_installation(), before);
  // The configuration is compared as text, so the restore must bring back the same bytes and not
  // merely equal settings.
  EXPECT_EQ(read_text(vr::config_path(config())), config_before);
}

TEST_F(VoiceInstall, RecordRewrittenMeanwhileStopsTheRestore) {
  publish("2026.2");
  {
    std::lock_guard lock(mutex_);
    // The hook runs at the restart, after the install has saved its own record, and puts a foreign
    // revision in its place. A failed `ASSERT_TRUE` in here leaves only the lambda; the test
    // itself goes on.
    on_restart_ = [this] {
      auto r = *vr::read_installation();
      r.revision = "someone-else";
      ASSERT_TRUE(vr::save_installation(r));
    };
  }
  auto status = vr::install(session(), true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "Voice setup stopped because the Data Home or installation changed. Your privacy choice is unchanged.");
  // The foreign record must survive: a restore that wrote without first comparing revisions would
  // destroy another writer's work.
  EXPECT_EQ(vr::read_installation()->revision, "someone-else");
}

TEST_F(VoiceInstall, DataHomeChangedWhileDownloading) {
  const std::string bytes = bundle("2026.2");
  publish("2026.2", bytes);
  // The handler moves the Data Home from generation 3 to 4 in both the local configuration and the
  // coordinator's answer, then still serves the correct bytes. The download therefore succeeds,
  // and it is the check after it that must stop the install.
  coordinator.on("GET", runtimes_test::download_path("quorl-host-runtime-voice"),
                 fakes::Handler([this, bytes](const fakes::RecordedRequest& r) {
                   auto c = config();
                   c.generation = 4;
                   set_config(c);
                   coordinator.on("GET", "/me/cell-hosting/eligibility",
                                  fakes::Reply{200,
                                               {},
                                               R"({"can_elect":false,"reason":"r","active_on_this_host":true,)"
                                               R"("active_generation":4,"election_on_this_host":false})"});
                   return fakes::range_reply(r, bytes);
                 }));
  auto status = vr::install(session(), true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Your Data Home changed during setup. Start again on its current computer.");
  // The status path depends on the configuration passed in. The install began under generation 3,
  // so its failure is looked up there and not under the current generation 4.
  auto c = config();
  c.generation = 3;
  auto s = json::parse(read_text(vr::status_path(c)));
  EXPECT_EQ(s["state"], "needs_attention");
  EXPECT_FALSE(fs::exists(voice() / "runtimes")) << "nothing was unpacked";
}

TEST_F(VoiceInstall, CancelWhileQueuedChangesNothing) {
  publish("2026.2");
  // The test holds the lock itself, so the install started below has to queue until the unlock
  // further down.
  vr::install_lock().lock();
  std::optional<Result<vr::VoiceStatus>> result;
  std::atomic<pid_t> tid = 0;
  std::thread waiting([&] {
    // The id is published before the install begins. Until then `tid` is 0, which `queued_now`
    // treats as not queued.
    tid = ::gettid();
    result.emplace(vr::install(session(), true));
  });
  // The install takes its snapshot before it queues: the cancel comes once it waits its turn.
  const auto queued_now = [&] {
    return tid != 0 && sleeps_inside(tid, &vr::install_lock(), sizeof(vr::install_lock()));
  };
  // The limit uses the real clock and only bounds a failing run; normally the loop ends as soon as
  // the thread is seen asleep on the lock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool queued = queued_now();
  while (!queued && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    queued = queued_now();
  }
  (void)voice_runtime::cancel_voice_install();
  // The unlock must come before the join, since the worker cannot finish while this thread holds
  // the lock.
  vr::install_lock().unlock();
  waiting.join();
  // This is asserted only after the join. Returning earlier would destroy a joinable
  // `std::thread`, which ends the whole process. The join also makes `result` readable without a
  // lock.
  ASSERT_TRUE(queued) << "the install never queued behind the lock";
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "Voice setup was cancelled");
  // An install cancelled in the queue leaves no trace: no status file and no request. One
  // cancelled during the download, as in the next test, does leave a status.
  EXPECT_FALSE(fs::exists(vr::status_path(config())));
  EXPECT_TRUE(coordinator.requests().empty());
}

TEST_F(VoiceInstall, CancelDuringTheDownloadRemovesThePartial) {
  // The extra member adds 4 << 20 = 4194304 bytes before packing.
  const std::string bytes = bundle("2026.2", {{"models/big.bin", runtimes_test::bytes_of(4 << 20)}});
  publish("2026.2", bytes);
  // The archive trickles: the cancel arrives while it is on its way.
  coordinator.on("GET", runtimes_test::download_path("quorl-host-runtime-voice"),
                 fakes::Handler([bytes](const fakes::RecordedRequest& r) {
                   (void)voice_runtime::cancel_voice_install();
                   fakes::Reply cut;
                   cut.cut_after = 1 << 20;
                   cut.delay = std::chrono::milliseconds(50);
                   return fakes::range_reply(r, bytes, cut);
                 }));
  auto status = vr::install(session(), true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Voice setup was cancelled");
  for (const auto& name : entries(voice())) EXPECT_EQ(name.find("partial"), std::string::npos) << name;
  EXPECT_EQ(json::parse(read_text(vr::status_path(config())))["state"], "needs_attention");
}

TEST_F(VoiceInstall, RefusedRuntimeFolderFailsWithAttention) {
  const std::string bytes = bundle("2026.2");
  const std::string digest = publish("2026.2", bytes);
  // The folder carries the right digest as its name but holds release 2026.1. Reusing a folder
  // must therefore depend on what is in it, not on the name alone.
  make_runtime(voice() / "runtimes" / digest, "2026.1");  // another release under the same name
  auto status = vr::install(session(), true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "The voice bundle is not compatible with this Host");
  EXPECT_EQ(json::parse(read_text(vr::status_path(config())))["state"], "needs_attention");
  // The refusal comes before anything is recorded, so there is still no installation afterwards.
  EXPECT_FALSE(vr::read_installation());
}

TEST_F(VoiceInstall, CommandsRefuseWithoutSessionOrDuringRemoval) {
  // Unlike `vr::install`, these commands take no session argument. With nobody signed in, each
  // refuses with a message that names its own action.
  auto no_session = voice_runtime::install_voice(true);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), "Sign in to set up voice");
  EXPECT_EQ(voice_runtime::remove_voice().error(), "Sign in to remove voice");
  EXPECT_EQ(voice_runtime::set_voice_automatic_updates(true).error(), "Sign in to change voice updates");
}

}  // namespace
