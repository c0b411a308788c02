/*
 * Checks how recorded signals leave the process and survive a restart. flush_once takes a batch,
 * posts it to a fake coordinator and, once it is accepted, subtracts what was sent; its Outcome
 * goes to next_delay, which sets the wait and the failure count. persist_if_dirty writes the
 * shared state to a spool file and init loads it again, so files a test prepares must exist before
 * init runs. Tests on UploadTest call these steps by hand, while LoopTest lets the background loop
 * run them on a fake clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/foundation/host_config.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/app/signals/signals_fixture.h"
#include "tests/fakes/coordinator.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace signals;
using namespace std::chrono_literals;
using fakes::FakeCoordinator;
using fakes::Reply;
using nlohmann::json;
using signals_test::eventually;
using signals_test::kStart;
using signals_test::make_signal;

// Has the prefix set by the override below and a dot after it; a key that lacks either one counts
// as no key.
constexpr const char* kKey = "vhk1_abc.def";

// Members are destroyed in reverse order, so the overrides end before the coordinator they refer
// to is gone. Keep the coordinator declared first.
class UploadTest : public signals_test::SignalsTest {
 protected:
  // LoopTest passes true so that the fake clock moves on while the loop sleeps; the tests that
  // drive each step themselves leave it off.
  explicit UploadTest(bool auto_advance = false) : SignalsTest(auto_advance) {}

  FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_coordinator{coordinator};
  // The keys below are written for this prefix, whatever the build's is.
  build_constants::Override key_prefix{{.host_key_prefix = "vhk1_"}};

  // Calling it again replaces the key, which the tests use to try several. A failed ASSERT leaves
  // only this helper, and the test itself goes on.
  void enroll(const std::string& key = kKey) {
    ASSERT_TRUE(host_config::write_enrollment(coordinator.base_url(), "host-1", key));
  }
  std::filesystem::path spool() const { return data_dir() / "host_app_signals.json"; }
};

// An acknowledged batch is removed, and the other outcomes keep it. 400, 413 and 422 count as
// acknowledged because the same batch would be refused again and hold up newer signals. Only 429
// makes use of Retry-After: the 503 that carries one is an ordinary failure, as is a redirect.
TEST_F(UploadTest, ReactsToEachKindOfAnswer) {
  enroll();
  const struct {
    Reply reply;
    Outcome::Kind kind;
    bool acknowledged;
    // Compared only for RetryLater; the 0s in the other rows is not checked.
    std::chrono::seconds retry_after;
  } cases[] = {
      {Reply{.status = 200}, Outcome::Acknowledged, true, 0s},
      {Reply{.status = 204}, Outcome::Acknowledged, true, 0s},
      {Reply{.status = 400}, Outcome::Acknowledged, true, 0s},
      {Reply{.status = 413}, Outcome::Acknowledged, true, 0s},
      {Reply{.status = 422}, Outcome::Acknowledged, true, 0s},
      {Reply{.status = 429, .headers = {{"Retry-After", "120"}}}, Outcome::RetryLater, false, 120s},
      {Reply{.status = 429}, Outcome::RetryLater, false, 60s},
      {Reply{.status = 500}, Outcome::Failed, false, 0s},
      {Reply{.status = 503, .headers = {{"Retry-After", "5"}}}, Outcome::Failed, false, 0s},
      {Reply{.status = 401}, Outcome::Failed, false, 0s},
      {Reply{.status = 404}, Outcome::Failed, false, 0s},
      {Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}}, Outcome::Failed, false, 0s},
      {Reply{.drop = true}, Outcome::Failed, false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    signals::reset_for_tests();
    coordinator.clear_requests();
    coordinator.on("POST", "/v1/signals", c.reply);
    report_detailed(Component::HostApp, "host_app.update.check_failed", Severity::Error, std::nullopt, {},
                    json{{"http_status", 502}});
    // Dirty is cleared by hand after the report, so finding it set later shows that the
    // acknowledgement changed the state and that a failed attempt did not.
    state().with([](Aggregator& a) {
      a.overflow[Component::CellSupervisor] = 7;
      a.dirty = false;
    });
    const Outcome outcome = flush_once();
    EXPECT_EQ(outcome.kind, c.kind);
    // One group and one overflow fit in a single batch, so an accepted one leaves nothing over.
    EXPECT_FALSE(outcome.more);
    if (c.kind == Outcome::RetryLater) {
      EXPECT_EQ(outcome.retry_after, c.retry_after);
    }
    const auto a = snapshot();
    EXPECT_EQ(a.groups.empty(), c.acknowledged);
    EXPECT_EQ(a.overflow.empty(), c.acknowledged);
    EXPECT_EQ(a.dirty, c.acknowledged);
    // One call makes one request even when it fails; waiting and trying again is left to the
    // caller.
    ASSERT_EQ(coordinator.requests("POST", "/v1/signals").size(), 1u);
  }
}

TEST_F(UploadTest, PostsTheBatchWithTheHostKeyAsSortedJson) {
  enroll();
  coordinator.on("POST", "/v1/signals", Reply{.status = 200});
  // The expected body shows kStart - 10 as 1799999990.0. First and last time are equal because
  // make_signal sets both from one value.
  Signal s = make_signal("host_app.daemon.sync_failed", kStart - 10);
  s.version = "1.0.0";
  s.platform = "linux-x86_64";
  s.frames = {{"app/host_service/daemon.cpp", 12, "install"}};
  record(s);
  EXPECT_EQ(flush_once().kind, Outcome::Acknowledged);
  // Asks for requests of every method and path, so an extra call to another address would fail the
  // test too.
  const auto seen = coordinator.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/signals");
  EXPECT_EQ(seen[0].headers.get("X-Host-Key"), kKey);
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  // The whole text is compared, which fixes the enclosing "signals" list, the sorted members at
  // each level and the absence of spaces.
  EXPECT_EQ(seen[0].body,
            R"({"signals":[{"code":"host_app.daemon.sync_failed","component":"host_app","count":1,)"
            R"("first_ts":1799999990.0,"frames":[{"file":"app/host_service/daemon.cpp","function":"install",)"
            R"("line":12}],"last_ts":1799999990.0,"platform":"linux-x86_64","severity":"error","version":"1.0.0"}]})");
}

TEST_F(UploadTest, SendsNothingWithoutAWellFormedHostKey) {
  coordinator.on("POST", "/v1/signals", Reply{.status = 200});
  record(make_signal("host_app.ui.x"));
  EXPECT_EQ(flush_once().kind, Outcome::NoKey);  // not enrolled at all
  // In turn: no key, the right prefix without a dot, a foreign prefix, and a prefix that differs
  // in one digit. Each ends as NoKey, which next_delay does not count as a failure.
  for (const std::string key : {"", "vhk1_nodot", "other.key", "vhk2_a.b"}) {
    enroll(key);
    EXPECT_EQ(flush_once().kind, Outcome::NoKey) << key;
  }
  // A key that cannot travel in a header fails the attempt before anything leaves.
  enroll("vhk1_a.b\r\nX-Injected: 1");
  // This key does pass the format check, so the outcome is Failed and not NoKey, and the recorded
  // group stays for a later attempt.
  EXPECT_EQ(flush_once().kind, Outcome::Failed);
  EXPECT_TRUE(coordinator.requests().empty());
  EXPECT_EQ(snapshot().groups.size(), 1u);
  // A settings file over the cap may hold a good key: a failed attempt, backed off, and the file
  // and the batch are kept. One byte less is read as usual.
  const std::string key_member = fmt::format(R"("api_key":"{}")", kKey);
  // The size over the limit must come first: the accepted upload in the second round empties the
  // groups, and nothing would be left to test the refusal with.
  for (const std::size_t size : {files::kRecordLimit + 1, files::kRecordLimit}) {
    const std::string settings = test_support::object_of_size(key_member, size);
    test_support::write_text(host_config::config_path(), settings);
    const bool refused = size > files::kRecordLimit;
    EXPECT_EQ(flush_once().kind, refused ? Outcome::Failed : Outcome::Acknowledged) << size;
    EXPECT_EQ(coordinator.requests().size(), refused ? 0u : 1u) << size;
    EXPECT_EQ(snapshot().groups.size(), refused ? 1u : 0u) << size;
    // Reading the key must not rewrite the settings, whether the file was refused or used.
    EXPECT_EQ(test_support::read_text(host_config::config_path()), settings);
  }
  coordinator.clear_requests();

  signals::reset_for_tests();
  enroll();
  EXPECT_EQ(flush_once().kind, Outcome::Empty);  // nothing to send
  EXPECT_TRUE(coordinator.requests().empty());
}

TEST_F(UploadTest, UnreachableCoordinatorFails) {
  enroll();
  record(make_signal("host_app.ui.x"));
  std::string refused_base;
  {
    // Destroyed at the end of this block, so its address is a real one on which nothing listens
    // any more.
    FakeCoordinator gone;
    refused_base = gone.base_url();
  }
  build_constants::Override base({.coordinator_base = refused_base});
  EXPECT_EQ(flush_once().kind, Outcome::Failed);
  EXPECT_EQ(snapshot().groups.size(), 1u);
}

// An acknowledgement subtracts the amounts that were sent and does not erase the group, so what
// was recorded during the request is still there for the next batch.
TEST_F(UploadTest, OccurrencesDuringTheUploadSurviveItsAcknowledgement) {
  enroll();
  Signal s = make_signal("host_app.ui.x", kStart - 100);
  s.count = 5;
  record(s);
  state().with([](Aggregator& a) { a.overflow[Component::HostApp] = 3; });
  // The handler runs after the batch was taken and before the reply is handled. It also changes
  // the shared state, so flush_once must not hold that state locked while it waits.
  coordinator.on("POST", "/v1/signals", [&](const fakes::RecordedRequest&) {
    // Two more occurrences and two more overflowed signals arrive while the batch travels.
    Signal more = make_signal("host_app.ui.x", kStart + 50);
    more.count = 2;
    record(more);
    state().with([](Aggregator& a) { a.overflow[Component::HostApp] += 2; });
    return Reply{.status = 200};
  });
  const Outcome outcome = flush_once();
  EXPECT_EQ(outcome.kind, Outcome::Acknowledged);
  // The leftovers make more true, which tells the schedule to send again soon.
  EXPECT_TRUE(outcome.more);
  const auto a = snapshot();
  ASSERT_EQ(a.groups.size(), 1u);
  // The group had grown to 5 + 2 = 7 and the 5 that were sent are taken off. Its first time moves
  // on as well, since kStart - 100 belonged to the part already delivered.
  EXPECT_EQ(a.groups.begin()->second.count, 2u);
  EXPECT_EQ(a.groups.begin()->second.first_ts, kStart + 50);
  EXPECT_EQ(a.groups.begin()->second.last_ts, kStart + 50);
  // In the same way 3 + 2 less the 3 that were sent leaves 2.
  EXPECT_EQ(a.overflow.at(Component::HostApp), 2u);

  // Entries whose groups vanished meanwhile change nothing.
  EXPECT_TRUE(acknowledge_sent({GroupEntry{"gone|x||", 1}, OverflowEntry{Component::CellSupervisor, 4}}));
  // The result says whether anything is still waiting. Taking 9 from a group of 2 removes it
  // instead of wrapping below zero, and the overflow entry clears the last 2, so nothing remains.
  EXPECT_FALSE(acknowledge_sent({GroupEntry{a.groups.begin()->first, 9}, OverflowEntry{Component::HostApp, 2}}));
}

TEST_F(UploadTest, LargeBacklogsGoOutInBatchesOfFifty) {
  enroll();
  coordinator.on("POST", "/v1/signals", Reply{.status = 200});
  for (int i = 0; i < 120; ++i) record(make_signal(fmt::format("host_app.g{}", i), kStart + i));
  // Starts above zero so that the reset by the first acknowledgement can be seen.
  std::uint32_t failures = 3;
  std::vector<std::size_t> sizes;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Outcome outcome = flush_once();
    ASSERT_EQ(outcome.kind, Outcome::Acknowledged);
    const auto delay = next_delay(outcome, failures);
    EXPECT_EQ(failures, 0u);
    // After the first and second batch 70 and then 20 groups remain, so the next attempt comes
    // after 2 seconds. The third leaves none and returns to the normal minute with up to 15
    // seconds of jitter.
    if (attempt < 2) {
      EXPECT_EQ(delay, 2s);
    } else {
      EXPECT_GE(delay, 60s);
      EXPECT_LE(delay, 75s);
    }
  }
  for (const auto& r : coordinator.requests()) sizes.push_back(json::parse(r.body)["signals"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_TRUE(snapshot().groups.empty());
}

// Values that read as whole seconds are held between 1 second and an hour, and the rest fall back
// to a minute. 18446744073709551615 still fits in 64 bits and is capped at 3600, while one more
// cannot be read and gives 60.
TEST(UploadSchedule, RetryAfterIsWholeSecondsWithinLimits) {
  const struct {
    std::optional<std::string> value;
    std::chrono::seconds want;
  } cases[] = {{std::nullopt, 60s},
               {"0", 1s},
               {"120", 120s},
               {" +30 ", 30s},
               {"3600", 3600s},
               {"99999", 3600s},
               {"18446744073709551615", 3600s},
               {"18446744073709551616", 60s},
               {"Wed, 21 Oct 2026 07:28:00 GMT", 60s},
               {"abc", 60s},
               {"+", 60s},
               {"-5", 60s},
               {"1.5", 60s},
               {"", 60s},
               {"12\x01", 60s},
               {"12\xc3\xa9", 60s}};
  for (const auto& c : cases) {
    http::Headers headers;
    // Added in lower case although the coordinator cases above write Retry-After, so the lookup
    // must ignore case.
    if (c.value) headers.add("retry-after", *c.value);
    EXPECT_EQ(retry_after(headers), c.want) << c.value.value_or("(none)");
  }
}

TEST(UploadSchedule, FailuresBackOffExponentiallyUpToHalfAnHour) {
  std::uint32_t failures = 0;
  const Outcome failed{Outcome::Failed};
  // The wait doubles with each failure from 60 seconds, and jitter adds at most 15.
  for (int base : {60, 120, 240, 480, 960}) {
    const auto d = next_delay(failed, failures);
    EXPECT_GE(d, std::chrono::seconds(base));
    EXPECT_LE(d, std::chrono::seconds(base + 15));
  }
  // The sixth failure would wait 1920 seconds, which is over the cap. The result is exactly 1800,
  // so jitter does not push it past half an hour.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next_delay(failed, failures), 1800s);
  // Throttling and an empty or key-less round leave the count alone; an acknowledgement resets it.
  EXPECT_EQ(next_delay(Outcome{Outcome::RetryLater, false, 7s}, failures), 7s);
  for (auto kind : {Outcome::Empty, Outcome::NoKey}) {
    const auto d = next_delay(Outcome{kind}, failures);
    EXPECT_GE(d, 60s);
    EXPECT_LE(d, 75s);
  }
  // Five failures in the first loop and four at the cap make nine; the three calls since then
  // added none.
  EXPECT_EQ(failures, 9u);
  next_delay(Outcome{Outcome::Acknowledged}, failures);
  EXPECT_EQ(failures, 0u);
  const auto d = next_delay(failed, failures);
  EXPECT_LE(d, 75s);

  // The jitter is whole seconds from 0 to 15 and leaves the fraction alone.
  for (int i = 0; i < 200; ++i) {
    // Starting from 1500ms shows that the half second survives: the difference must be a whole
    // number of seconds.
    const auto j = jittered(1500ms) - 1500ms;
    EXPECT_EQ(j % 1s, 0ns);
    EXPECT_GE(j, 0s);
    EXPECT_LE(j, 15s);
  }
}

// The spool must hold everything needed to go on after a restart: groups with their counts and
// times, and the overflow.
TEST_F(UploadTest, SpoolSurvivesARestart) {
  init(Component::HostApp, "1.0.0");
  report_detailed(Component::HostApp, "host_app.lume.sync_failed", Severity::Error, "IoError", {}, json::object());
  // Equal to the report before it, so the two merge and the three reports give two groups.
  report_detailed(Component::HostApp, "host_app.lume.sync_failed", Severity::Error, "IoError", {}, json::object());
  report_detailed(Component::HostApp, "host_app.ui.x", Severity::Info, std::nullopt, {}, json{{"stage", "a"}});
  state().with([](Aggregator& a) {
    a.overflow[Component::HostApp] = 9;
    a.dirty = true;
  });
  persist_if_dirty();
  // Dirty is cleared by a save that worked; AFailedSaveIsRetried covers the other case.
  EXPECT_FALSE(snapshot().dirty);
  const std::string text = test_support::read_text(spool());
  EXPECT_EQ(text.find(' '), std::string::npos) << "the spool is compact";
  EXPECT_TRUE(text.starts_with(R"({"groups":[{"component":"host_app","code":"host_app.lume.sync_failed")")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"overflow":{"host_app":9}})")) << text;
  EXPECT_EQ(test_support::mode_of(spool()), 0600u);
  // The text goes to this temporary name first and takes the place of the spool when complete, so
  // no such file may be left after a save.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "host_app_signals.json.tmp"));
  EXPECT_EQ(test_support::mode_of(data_dir()), 0700u) << "the data folder is private from its first write";
  const auto before = snapshot();

  signals::reset_for_tests();  // a new process
  init(Component::HostApp, "1.0.1");
  const auto after = snapshot();
  ASSERT_EQ(after.groups.size(), 2u);
  for (const auto& [key, g] : before.groups) {
    // The spool forms include the version, so this also shows that reloaded groups keep 1.0.0
    // although the new process runs as 1.0.1.
    EXPECT_EQ(to_spool_json(after.groups.at(key)), to_spool_json(g)) << key;
  }
  EXPECT_EQ(after.overflow.at(Component::HostApp), 9u);
  EXPECT_TRUE(after.dirty);  // regrouped on reload, saved again at the loop's next wake

  // The other process mode keeps its own spool.
  signals::reset_for_tests();
  init(Component::CellSupervisor, "dev");
  EXPECT_TRUE(snapshot().groups.empty());
  EXPECT_EQ(context()->spool_path, data_dir() / "cell_supervisor_signals.json");
}

TEST_F(UploadTest, DamagedSpoolsAreIgnoredAndReplacedByTheNextSave) {
  // A valid group placed inside several damaged documents. It must not be loaded from them: one
  // bad group, a bad overflow or a repeated member name makes the whole spool unusable.
  const std::string good =
      R"({"component":"host_app","code":"host_app.ui.x","severity":"error","count":2,"first_ts":1.0,"last_ts":2.0})";
  const std::string cases[] = {
      "not json",
      "",
      "[]",
      R"({"groups":{}})",
      R"({"groups":[)" + good +
          R"(,{"component":"host_app","code":"host_app.ui.y","severity":"Error","count":1,"first_ts":1,"last_ts":1}]})",
      R"({"groups":[)" + good + R"(],"overflow":{"other":3}})",
      R"({"groups":[)" + good + R"(],"overflow":{"host_app":-3}})",
      R"({"groups":[)" + good + R"(],"groups":[]})",
      R"({"groups":[{"component":"host_app","code":"host_app.ui.x","code":"host_app.ui.y","severity":"error","count":2,"first_ts":1.0,"last_ts":2.0}]})",
      "\xff\xfe",
  };
  for (const auto& damaged : cases) {
    SCOPED_TRACE(damaged);
    signals::reset_for_tests();
    // Written before init, which is the call that reads it.
    test_support::write_text(spool(), damaged);
    init(Component::HostApp, "1.0.0");
    EXPECT_TRUE(snapshot().groups.empty());
    EXPECT_TRUE(snapshot().overflow.empty());
    // Ignoring a damaged spool does not mark the state dirty, so this call writes nothing.
    persist_if_dirty();
    EXPECT_EQ(test_support::read_text(spool()), damaged) << "left alone until something changes";
    report_detailed(Component::HostApp, "host_app.ui.z", Severity::Error, std::nullopt, {}, json());
    persist_if_dirty();
    auto reread = json_text::parse(test_support::read_text(spool()));
    ASSERT_TRUE(reread);
    // Only the new report is there, so the save replaced the damaged text without merging anything
    // from it.
    EXPECT_EQ((*reread)["groups"].size(), 1u);
  }

  // A readable spool is checked again on reload: bad codes drop, odd keys and limits apply anew.
  signals::reset_for_tests();
  test_support::write_text(
      spool(),
      R"({"groups":[)" + good +
          R"(,{"component":"host_app","code":"host_app.Bad","severity":"error","count":1,"first_ts":1,"last_ts":1},)" +
          R"({"component":"host_app","code":"host_app.ui.x","severity":"fatal","count":3,"first_ts":0.5,"last_ts":9}],)" +
          R"("overflow":{"host_app":999999,"cell_supervisor":0},"future":true})");
  // Present before the load, so the 999999 from the file is added to it: 1'000'004 in all, held to
  // kMaxCount.
  state().with([](Aggregator& a) { a.overflow[Component::HostApp] = 5; });
  init(Component::HostApp, "1.0.0");
  const auto a = snapshot();
  ASSERT_EQ(a.groups.size(), 1u);
  // The two groups for host_app.ui.x are merged again as 2 + 3, with the higher severity and the
  // earlier start. Unlike a member of the wrong type, a code that breaks the grammar costs only
  // its own group.
  EXPECT_EQ(a.groups.begin()->second.count, 5u);
  EXPECT_EQ(a.groups.begin()->second.severity, Severity::Fatal);
  EXPECT_EQ(a.groups.begin()->second.first_ts, 0.5);
  EXPECT_EQ(a.overflow.at(Component::HostApp), kMaxCount);
  // A stored overflow of zero makes no entry, so no empty overflow signal would be sent for it.
  EXPECT_FALSE(a.overflow.contains(Component::CellSupervisor));
}

TEST_F(UploadTest, AFailedSaveIsRetried) {
  init(Component::HostApp, "1.0.0");
  report_detailed(Component::HostApp, "host_app.ui.x", Severity::Error, std::nullopt, {}, json());
  // A folder where the temporary file should go makes the write fail.
  std::filesystem::create_directories(data_dir() / "host_app_signals.json.tmp");
  persist_if_dirty();
  // The state stays dirty after a failed write, and that is what makes the next call try again.
  EXPECT_TRUE(snapshot().dirty);
  EXPECT_FALSE(std::filesystem::exists(spool()));
  std::filesystem::remove(data_dir() / "host_app_signals.json.tmp");
  persist_if_dirty();
  EXPECT_FALSE(snapshot().dirty);
  EXPECT_TRUE(std::filesystem::exists(spool()));
}

TEST_F(UploadTest, WithoutAHomeNothingIsKeptOnDisk) {
  // An unset home and an empty one must act alike: signals are still recorded in memory, but there
  // is no path to save them to.
  for (std::optional<std::filesystem::path> home :
       {std::optional<std::filesystem::path>(), std::optional(std::filesystem::path(""))}) {
    signals::reset_for_tests();
    // Must be in place before init, which works out the spool and panic paths from the home
    // folder.
    env::ScopedHome no_home(home);
    EXPECT_FALSE(env::home_data_dir());
    init(Component::HostApp, "not a version!");
    ASSERT_NE(context(), nullptr);
    EXPECT_FALSE(context()->spool_path);
    EXPECT_FALSE(context()->panic_path);
    // The text passed to init breaks the version grammar, so the build's revision is used in its
    // place.
    EXPECT_EQ(context()->version, build_constants::revision());
    report_detailed(Component::HostApp, "host_app.ui.x", Severity::Error, std::nullopt, {}, json());
    persist_if_dirty();
    // With nowhere to write, the save does not happen and the state goes on counting as unsaved.
    EXPECT_TRUE(snapshot().dirty);
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

// Runs the real loop on its thread against the fake clock and notes the fake time of each upload.
class LoopTest : public UploadTest {
 protected:
  LoopTest() : UploadTest(true) {}

  // Guards times, which the coordinator's handler appends to while the test reads it.
  std::mutex times_mutex;
  std::vector<double> times;  // seconds since the fake clock's start

  void answer_with(int status) { answer_in_turn({Reply{.status = status}}); }
  // Successive uploads get the replies in turn; the last one repeats.
  void answer_in_turn(std::vector<Reply> replies) {
    // Shared, because the handler outlives this function and its copies must advance one common
    // position.
    auto next = std::make_shared<std::size_t>(0);
    coordinator.on("POST", "/v1/signals", [this, next, replies](const fakes::RecordedRequest&) {
      std::lock_guard lock(times_mutex);
      times.push_back(std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count());
      // The position is held at the last index, so replies must contain at least one entry.
      return replies[std::min((*next)++, replies.size() - 1)];
    });
  }
  // Waits in real time while the loop runs on fake time, and returns a copy taken under the lock.
  // It may hold more than n entries, or fewer after a timeout; the failure noted then does not
  // stop the test, so callers check the size before indexing.
  std::vector<double> wait_for_uploads(std::size_t n) {
    const bool enough = eventually([&] {
      std::lock_guard lock(times_mutex);
      return times.size() >= n;
    });
    if (!enough) ADD_FAILURE() << "fewer than " << n << " uploads";
    std::lock_guard lock(times_mutex);
    return times;
  }
  // Starts as a process whose previous run left a crash in its spool.
  void init_with_a_fatal_group_waiting() {
    // The file has to exist before init, whose load is what makes the fatal group pending from the
    // start.
    test_support::write_text(spool(),
                             R"({"groups":[{"component":"host_app","code":"host_app.process.panic",)"
                             R"("severity":"fatal","count":1,"first_ts":1799999000.0,"last_ts":1799999000.0}]})");
    init(Component::HostApp, "1.0.0");
  }
};

TEST_F(LoopTest, APendingFatalGroupIsSentAfterTwoSecondsThenFailuresBackOff) {
  enroll();
  answer_with(500);
  init_with_a_fatal_group_waiting();
  const auto t = wait_for_uploads(4);
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0], 2.0);
  // The gaps follow the doubling of next_delay, each with 0 to 15 seconds of jitter: 60 to 75, 120
  // to 135, 240 to 255.
  EXPECT_GE(t[1] - t[0], 60.0);
  EXPECT_LE(t[1] - t[0], 75.0);
  EXPECT_GE(t[2] - t[1], 120.0);
  EXPECT_LE(t[2] - t[1], 135.0);
  EXPECT_GE(t[3] - t[2], 240.0);
  EXPECT_LE(t[3] - t[2], 255.0);
}

TEST_F(LoopTest, ThrottlingWaitsAsToldWithoutResettingOrRaisingTheFailureCount) {
  enroll();
  // Two failures with two throttled answers between them, then a success. If throttling touched
  // the count, the wait after the 500 would not be the one for a second failure.
  answer_in_turn({Reply{.status = 503}, Reply{.status = 429, .headers = {{"Retry-After", "0"}}},
                  Reply{.status = 429, .headers = {{"Retry-After", "99999"}}}, Reply{.status = 500},
                  Reply{.status = 200}});
  init_with_a_fatal_group_waiting();
  const auto t = wait_for_uploads(5);
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t[0], 2.0);
  EXPECT_GE(t[1] - t[0], 60.0);  // first failure
  EXPECT_LE(t[1] - t[0], 75.0);
  EXPECT_EQ(t[2] - t[1], 1.0);     // "0" means one second
  EXPECT_EQ(t[3] - t[2], 3600.0);  // capped at an hour
  EXPECT_GE(t[4] - t[3], 120.0);   // the second failure in a row: throttling did not reset the count
  EXPECT_LE(t[4] - t[3], 135.0);
  // The handler notes the time before its reply reaches the loop, so the batch may still be there
  // for a moment after the fifth upload.
  EXPECT_TRUE(eventually([] { return snapshot().groups.empty(); })) << "the acknowledged batch stayed";
}

TEST_F(LoopTest, WithoutFatalGroupsTheFirstAttemptWaitsAMinuteAndSavesComeWithinSeconds) {
  enroll();
  answer_with(200);
  // Recorded before init but not fatal, so it does not shorten the first wait to two seconds.
  report_detailed(Component::HostApp, "host_app.ui.x", Severity::Error, std::nullopt, {}, json());
  init(Component::HostApp, "1.0.0");
  const auto t = wait_for_uploads(1);
  ASSERT_GE(t.size(), 1u);
  EXPECT_GE(t[0], 60.0);
  EXPECT_LE(t[0], 75.0);
  // The loop saved the acknowledged (now empty) state as well.
  eventually([&] { return test_support::read_text(spool()) == R"({"groups":[],"overflow":{}})"; });
  EXPECT_EQ(test_support::read_text(spool()), R"({"groups":[],"overflow":{}})");
}

TEST_F(LoopTest, WithoutAKeyNothingIsEverSentAndTheSpoolKeepsEverything) {
  answer_with(200);
  init(Component::HostApp, "1.0.0");
  // Each report has its own code, so they cannot merge; the number is chosen to pass kMaxGroups by
  // ten.
  for (int i = 0; i < 510; ++i) {
    report_detailed(Component::HostApp, fmt::format("host_app.g{}", i), Severity::Error, std::nullopt, {}, json());
  }
  // Counted from the last report: the clock moves only while the loop sleeps, and with nothing to
  // save it can pass any fixed hour before the first report is made.
  const auto until = clock.steady_now() + 2h;
  EXPECT_TRUE(eventually([&] { return clock.steady_now() >= until; })) << "the loop stopped short of two fake hours";
  signals::reset_for_tests();
  EXPECT_TRUE(coordinator.requests().empty());
  auto saved = json_text::parse(test_support::read_text(spool()));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["groups"].size(), kMaxGroups);
  // The ten reports that found the map full survive as a count, so with the stored groups all 510
  // are accounted for.
  EXPECT_EQ((*saved)["overflow"], json({{"host_app", 10}}));
}

}  // namespace
