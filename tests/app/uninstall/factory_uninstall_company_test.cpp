// A company computer's wait for an Admin, against the fake coordinator on a clock that moves only
// when the wait sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/platform/fake/recording_shell.h"
#include "app/uninstall/factory_uninstall.h"
#include "app/uninstall/factory_uninstall_commands.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using namespace coordinator_test;
using factory_uninstall::AdminDecision;
namespace decision = factory_uninstall::admin_decision;
namespace reply = coordinator::uninstall_reply;
using fakes::Reply;
using std::chrono::nanoseconds;

// Auto-advancing time that has the owner stop waiting once `stop_at` has been slept.
class StoppingClock final : public clocks::Clock {
 public:
  // Both readings come from the inner clock, so time as the code under test sees it and the tally
  // in `slept` move together and only through sleep_for.
  std::chrono::system_clock::time_point now() override { return inner.now(); }
  std::chrono::steady_clock::time_point steady_now() override { return inner.steady_now(); }
  // Sleeps on the inner clock first, which moves the time and records the slice, then adds the
  // slice to the total and checks it against `stop_at`. The inner clock's own result is dropped
  // and false is reported for each sleep.
  bool sleep_for(nanoseconds d, clocks::Waker* waker) override {
    inner.sleep_for(d, waker);
    slept += d;
    // The comparison is on the running total, so a stop due at 5.1 s is raised by the first slice
    // whose end reaches 5.1 s. The flag belongs to factory_uninstall and not to this clock, so a
    // test that goes on after a stop has to clear it itself.
    if (stop_at && slept >= *stop_at) factory_uninstall::set_waiting_stopped(true);
    return false;
  }
  clocks::FakeClock inner;
  // Total over the whole test, not per wait; tests that run several waits and compare this value
  // set it back to zero before each one.
  nanoseconds slept{};
  std::optional<nanoseconds> stop_at;
};

// Fixture for both waits. The clock is declared before the scope that installs it, so on
// destruction the scope goes first and never refers to a dead clock.
class AdminWait : public CoordinatorTest {
 protected:
  // Built from the same kHostId that identity() hands to the waits, so a reply registered on this
  // path is the one their reads reach.
  const std::string path = std::string("/fleet/hosts/") + kHostId + "/uninstall-request";
  factory_uninstall::UninstallRequestIdentity identity() { return {base(), kHostId, kHostKey}; }
  // `first` stands for the reply to the removal request itself. It alone may settle the outcome;
  // otherwise it starts the loop of delayed reads on `path`.
  Result<AdminDecision> wait(coordinator::UninstallReply first) {
    return factory_uninstall::await_admin_decision(app, std::move(first), identity());
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app.events()) out.push_back(payload["stage"].get<std::string>());
    return out;
  }
  StoppingClock clock;
  clocks::ScopedClock scoped_clock{clock};
  platform::shell::RecordingShell app;
};

TEST(ApprovalDelay, GrowsByHalfAndStopsAtThirtySeconds) {
  // Each step is the previous delay times 1.5: 3 s gives 4.5 s, and so on up to 22.78125 s. The
  // next product would be about 34.17 s, so it is cut to 30 s, and a delay already at 30 s stays
  // there.
  const nanoseconds expected[] = {4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s, 30s};
  nanoseconds delay = 3s;
  for (const auto next : expected) {
    delay = factory_uninstall::next_approval_delay(delay);
    EXPECT_EQ(delay, next);
  }
}

TEST_F(AdminWait, PendingIsReadAgainAfterGrowingDelaysAndAnnouncedOnce) {
  std::vector<nanoseconds> read_at;
  int reads = 0;
  fake.on("GET", path, [&](const fakes::RecordedRequest&) {
    // The clock moves only by sleeping, so the total at this moment is the exact time of the read.
    read_at.push_back(clock.slept);
    // Reads one to eight say pending and the ninth says declined, which gives nine gaps: enough to
    // see the delay grow, reach its cap and stay there.
    return ++reads < 9 ? json_reply(200, R"({"state":"pending"})") : json_reply(200, R"({"state":"declined"})");
  });
  const auto result = wait(reply::RequestState{"pending", std::nullopt});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, AdminDecision(decision::Declined{}));
  std::vector<nanoseconds> gaps;
  nanoseconds previous{};
  // std::exchange hands back the earlier read's time while storing this one, so the difference is
  // the gap between neighbours. The first gap is measured from zero.
  for (const auto at : read_at) gaps.push_back(at - std::exchange(previous, at));
  // The first gap is 3 s and not zero: the opening reply already said pending, so the wait sleeps
  // before it reads at all.
  EXPECT_EQ(gaps, (std::vector<nanoseconds>{3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s, 30s, 30s}));
  EXPECT_EQ(stages(), (std::vector<std::string>{"waiting_for_admin"}));
  // Long delays are slept in slices of at most 250 ms, so a 30 s delay takes at least 120 of them.
  // This bounds how late a stop is noticed.
  for (const auto& slice : clock.inner.sleeps()) EXPECT_LE(slice, 250ms);
}

TEST_F(AdminWait, StoppingEndsTheWaitWithinAQuarterSecondAndNoEvent) {
  fake.on("GET", path, json_reply(200, R"({"state":"pending"})"));
  // The first delay runs to 3 s, where one read says pending, and the second would run to 7.5 s. A
  // stop at 5.1 s therefore falls between two reads, which is why just one request is expected
  // below.
  clock.stop_at = 5100ms;  // during the second wait
  // A request that got no answer may still have reached the coordinator, so it is waited on like a
  // pending one instead of being reported as a failure.
  const auto result = wait(reply::NoAnswer{"uninstall request: refused"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, AdminDecision(decision::StoppedWaiting{}));
  EXPECT_LE(clock.slept - *clock.stop_at, 250ms);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(stages(), (std::vector<std::string>{"waiting_for_admin"}));

  // The command sets the flag the wait reads.
  factory_uninstall::set_waiting_stopped(false);
  // The flag was cleared just above, so finding it set afterwards can only be the command's doing
  // and not a leftover of the wait.
  ASSERT_TRUE(factory_uninstall::factory_uninstall_stop_waiting());
  EXPECT_TRUE(factory_uninstall::waiting_stopped());
}

// Once a read has brought back a decision, that decision is the result even if the stop flag was
// raised before the reply arrived. Approved carries true only for a decommission that is "done";
// "draining" gives false.
TEST_F(AdminWait, ADecisionInFlightWinsOverAStop) {
  for (const auto& [body, expected] : std::vector<std::pair<std::string, AdminDecision>>{
           {R"({"state":"approved","decommission_state":"done"})", decision::Approved{true}},
           {R"({"state":"approved","decommission_state":"draining"})", decision::Approved{false}},
           {R"({"state":"declined"})", decision::Declined{}}}) {
    // The handler of the case before left the flag raised, and the next wait would start with it.
    factory_uninstall::set_waiting_stopped(false);
    // `body` is copied into the handler because the fake keeps the handler beyond this pass of the
    // loop, while the loop's own variable changes.
    fake.on("GET", path, [&, body](const fakes::RecordedRequest&) {
      factory_uninstall::set_waiting_stopped(true);  // the owner stops while the read is under way
      return json_reply(200, body);
    });
    const auto result = wait(reply::RequestState{"pending", std::nullopt});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, expected) << body;
  }
}

TEST_F(AdminWait, FirstRepliesThatEndTheWaitAtOnce) {
  // Each expected value is either a decision or an error text; the type held in the variant tells
  // the loop which side of the result to check. An approval without a decommission state counts as
  // approved but not yet done.
  const struct {
    coordinator::UninstallReply first;
    std::variant<AdminDecision, std::string> expected;
  } cases[] = {
      {reply::RequestState{"approved", "done"}, AdminDecision(decision::Approved{true})},
      {reply::RequestState{"approved", std::nullopt}, AdminDecision(decision::Approved{false})},
      {reply::RequestState{"declined", std::nullopt}, AdminDecision(decision::Declined{})},
      {reply::KeyRejected{}, AdminDecision(decision::KeyRejected{})},
      {reply::RequestState{"none", std::nullopt},
       std::string("Vantor has no request to remove this computer. Try again; nothing has been removed.")},
      {reply::NotCompanyComputer{"Personal Mac."}, std::string("Personal Mac.")},
      {reply::Refused{"Already asked."}, std::string("Already asked.")},
  };
  for (const auto& c : cases) {
    const auto result = wait(c.first);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, std::get<AdminDecision>(c.expected));
    }
  }
  // Checked after the loop so that it covers all seven cases together: none of them read the
  // request again, announced a wait or slept.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(clock.inner.sleeps().empty());
}

TEST_F(AdminWait, AnUnansweredRequestWaitsThenFailsWhenVantorHasNone) {
  fake.on("GET", path, json_reply(200, R"({"state":"none"})"));
  const auto result = wait(reply::NoAnswer{"uninstall request: timed out"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Vantor has no request to remove this computer. Try again; nothing has been removed.");
  // One starting delay and then one read. The "none" in that read ends the wait at once, without a
  // further delay.
  EXPECT_EQ(clock.slept, 3s);
}

TEST_F(AdminWait, TheKeyOfTheMomentIsUsedAndTheStartingOneStandsInWhenItIsGone) {
  // Stores a key that differs from the kHostKey in identity(), so the bearer sent shows which of
  // the two was used.
  enroll(kHostId, std::string(kHostId) + ".rotated");
  std::vector<std::string> bearers;
  int reads = 0;
  fake.on("GET", path, [&](const fakes::RecordedRequest& request) {
    bearers.push_back(request.headers.get("Authorization").value_or(""));
    if (++reads == 1) {
      // The enrollment vanishes while the first read is being answered. The second read finds no
      // stored key and must fall back on the one the wait was started with.
      EXPECT_TRUE(host_config::clear_enrollment());
      return json_reply(200, R"({"state":"pending"})");
    }
    return json_reply(200, R"({"state":"declined"})");
  });
  ASSERT_TRUE(wait(reply::RequestState{"pending", std::nullopt}));
  EXPECT_EQ(bearers, (std::vector<std::string>{std::string("Bearer ") + kHostId + ".rotated",
                                               std::string("Bearer ") + kHostKey}));
}

}  // namespace

namespace {

class DecommissionWait : public AdminWait {};

TEST_F(DecommissionWait, EachReplyEndsOrContinuesTheWait) {
  const struct {
    std::vector<Reply> replies;
    std::string error;  // empty: done
    // Polls come 3 s apart with none before the first. A case settled by its first reply sleeps 0
    // s; draining, then 500, then 401 takes two pauses, 6 s. There the 500 is passed over and the
    // 401 counts as done.
    nanoseconds slept;
  } cases[] = {
      {{json_reply(200, R"({"state":"approved","decommission_state":"done"})")}, "", 0s},
      {{json_reply(200, R"({"state":"approved","decommission_state":"draining"})"), json_reply(500, ""),
        json_reply(401, R"({"detail":"invalid or missing credentials"})")},
       "",
       6s},
      {{json_reply(200, R"({"state":"pending"})")},
       "Vantor couldn't start removing this computer, so the request is waiting for an Admin again. Local components "
       "were kept.",
       0s},
      {{json_reply(200, R"({"state":"approved"})"), json_reply(200, R"({"state":"declined"})")},
       "The request to remove this computer changed to declined; local components were kept",
       3s},
      {{json_reply(403, R"({"detail":"This host was deleted."})")},
       "This host was deleted. Local components were kept.",
       0s},
  };
  for (const auto& c : cases) {
    clock.slept = {};
    fake.on("GET", path, c.replies);
    const auto result = factory_uninstall::await_company_decommission(identity());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(clock.slept, c.slept) << c.error;
  }
}

// Answers on a kept connection may have been written for no request of ours: neither a rejected
// key ("the host is gone") nor a finished removal ends the wait unless the coordinator said it in
// answer to the poll itself, each asked on a connection of its own.
TEST_F(DecommissionWait, OnlyThePollsOwnAnswerEndsTheWait) {
  fake.on("GET", "/auth/providers", json_reply(200, "{}"));
  // Each stray would end the wait successfully if it were believed, so an early end shows up as
  // too little time slept.
  for (const Reply& stray : {json_reply(401, R"({"detail":"invalid or missing credentials"})"),
                             json_reply(200, R"({"state":"approved","decommission_state":"done"})")}) {
    SCOPED_TRACE(stray.body);
    clock.slept = {};
    int polls = 0;
    fake.on("GET", path, [&](const fakes::RecordedRequest& request) {
      // A request on a reused connection gets the stray answer and is not counted in `polls`, so
      // it cannot bring the real "done" any nearer.
      if (request.kept_connection) return stray;
      return json_reply(200, ++polls < 3 ? R"({"state":"approved","decommission_state":"draining"})"
                                         : R"({"state":"approved","decommission_state":"done"})");
    });
    ASSERT_TRUE(coordinator::fetch_auth_providers(base()));  // leaves a connection open
    const auto result = factory_uninstall::await_company_decommission(identity());
    EXPECT_TRUE(result) << result.error();
    // Two draining answers and then done make three polls with two pauses of 3 s between them.
    EXPECT_EQ(clock.slept, 6s) << "the wait ended before the coordinator said it was done";
  }
}

TEST_F(AdminWait, OnlyThePollsOwnAnswerIsTheAdminsDecision) {
  fake.on("GET", "/auth/providers", json_reply(200, "{}"));
  int polls = 0;
  fake.on("GET", path, [&](const fakes::RecordedRequest& request) {
    // The stray says approved while the real answers lead to declined, so the final decision
    // itself shows which of them was heeded.
    if (request.kept_connection) return json_reply(200, R"({"state":"approved","decommission_state":"done"})");
    return json_reply(200, ++polls < 3 ? R"({"state":"pending"})" : R"({"state":"declined"})");
  });
  ASSERT_TRUE(coordinator::fetch_auth_providers(base()));  // leaves a connection open
  const auto result = wait(reply::RequestState{"pending", std::nullopt});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, AdminDecision(decision::Declined{}));
}

TEST_F(DecommissionWait, UnansweredPollsUseUpTheBudgetThenTimeOut) {
  fake.on("GET", path, json_reply(503, ""));
  const auto result = factory_uninstall::await_company_decommission(identity());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Timed out waiting for hosted agents to park; local components were kept");
  // With 3 s between polls the 1800 s budget holds 600 pauses. The poll at 0 s comes before the
  // first pause, which makes 601 requests.
  EXPECT_EQ(clock.slept, 1800s);
  EXPECT_EQ(fake.requests().size(), 601u);
}

}  // namespace
