// The supervision loop, driven pass by pass in this process with the fake Cell as its child: the
// start gate, exits, health checks, rollback to the previous runtime, and the child's command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "app/cell/cell_supervisor_internal.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/process.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cell_supervisor::CellSupervisorConfig;
using cell_supervisor::detail::Supervisor;

// The signals reported so far: code and the reason of the last one, with how often each came.
struct Reported {
  // Summed over the groups that share a code, while `reason` and `state` come from the last such
  // group that carries them.
  std::uint64_t count = 0;
  std::string reason;
  std::string state;
};
std::map<std::string, Reported> reported() {
  std::map<std::string, Reported> out;
  // The lambda returns a copy of the groups, so the loop below works on a snapshot while the
  // supervisor may go on reporting.
  const auto groups = signals::state().with([](const signals::Aggregator& a) { return a.groups; });
  for (const auto& [key, signal] : groups) {
    // Several groups can share a code and are merged here: counts of 2 and 1 become 3. A group
    // without a `reason` or `state` leaves the earlier text in place.
    auto& r = out[signal.code];
    r.count += signal.count;
    if (auto it = signal.attrs.find("reason"); it != signal.attrs.end()) r.reason = it->second.get<std::string>();
    if (auto it = signal.attrs.find("state"); it != signal.attrs.end()) r.state = it->second.get<std::string>();
  }
  return out;
}

// Something accepts connections on the loopback port (waits up to 2 s for it).
bool listening(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    // Each try uses a new socket, because a socket is not reliably reusable after a failed
    // connect. With 200 tries 10 ms apart the wait is about 2 s, in real time, since the listener
    // is a separate process.
    fd::Owned sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Each test writes scenarios for the fake Cell, starts a supervisor and runs its passes on the
// test's own thread. Retry delays and check intervals are measured on `clock_`, while the fake
// Cell is a real process with its own sense of time.
class SupervisorLoop : public cell_test::CellTest {
 protected:
  // The supervisor's signals go out on a worker that ends before this fixture's files go.
  void TearDown() override { signals::reset_for_tests(); }

  // Builds a new configuration on each call, so a test can change its copy before handing it to
  // `start`.
  CellSupervisorConfig config() { return cell_test::valid_config(home(), port_); }

  // Writes config and secrets and a runtime "r1" as current, then starts the supervisor.
  Supervisor start(const CellSupervisorConfig& c, bool with_runtime = true) {
    install(c);
    if (with_runtime) fakes::link_cell_runtime(cells(), "current", fakes::write_cell_runtime(cells(), "r1"));
    auto s = Supervisor::start(config_file());
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  // Passes (each followed by the loop's pause) until `done`, at most `passes` of them.
  bool run_until(Supervisor& s, const std::function<bool()>& done, int passes = 2000) {
    for (int i = 0; i < passes; ++i) {
      auto passed = s.pass();
      EXPECT_TRUE(passed) << passed.error();
      if (!passed) return false;
      if (done()) return true;
      clocks::current().sleep_for(200ms);
    }
    return false;
  }

  // The tests use the plain name "scenario" for all starts, a number such as "scenario.1" for one
  // particular start, and a runtime's name, as in "scenario-r-new", for the starts of that
  // runtime.
  void scenario(std::string_view name, std::string_view lines) { fakes::write_cell_scenario(home(), name, lines); }
  // Reads what the supervisor wrote to disk, so that a test can compare it with the status held in
  // memory.
  cell_supervisor::CellSupervisorStatus status_file() {
    return *cell_supervisor::status_from_json(test_support::read_text(cells() / "supervisor-status.json"));
  }

  std::uint16_t port_ = fakes::free_loopback_port();
  fakes::QuickClock clock_;
  // Comes after `clock_` so that the clock is built before it is installed and destroyed only
  // after this guard is gone.
  clocks::ScopedClock scoped_clock_{clock_};
};

TEST_F(SupervisorLoop, StartsTheCellBehindItsGateWithExactlyItsCommandAndEnvironment) {
  auto c = config();
  auto s = start(c);
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "ready"; }));
  EXPECT_TRUE(s.status().ready);
  EXPECT_EQ(s.status().childPid, static_cast<std::uint32_t>(*s.child_pid()));
  // The status names the folder behind the "current" link, not the link, so it still tells which
  // runtime is running after the link moves.
  EXPECT_EQ(s.status().runtimePath, fs::canonical(cells() / "runtimes" / "r1").string());
  EXPECT_EQ(status_file(), s.status());
  EXPECT_EQ(test_support::mode_of(cells() / "supervisor-status.json"), 0600u);
  EXPECT_EQ(test_support::mode_of(c.dataHome), 0700u);

  const auto starts = fakes::cell_starts(home());
  ASSERT_EQ(starts.size(), 1u);
  const fs::path runtime = fs::canonical(cells() / "runtimes" / "r1");
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{(runtime / "python/bin/python3").string(), "-m", "coordinator"}));
  EXPECT_EQ(starts[0].cwd, (runtime / "app").string());
  const auto secrets = cell_test::valid_secrets();
  // Compared as an ordered list, so a variable added, dropped or moved fails the test, and so does
  // one that leaks in from the test's own environment.
  const std::vector<std::string> expected = {
      "HOME=" + home().string(),
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
      "PYTHONPATH=" + (runtime / "app").string(),
      "PYTHONDONTWRITEBYTECODE=1",
      "VANTOR_ROLE=cell",
      "CELL_CUSTOMER_ID=42",
      "CELL_ID=cell_test-1",
      "CELL_GENERATION=3",
      "CELL_RUNTIME_RELEASE=" + c.runtimeRelease,
      "CELL_COORDINATOR_REVISION=" + c.coordinatorRevision,
      "CELL_COORDINATOR_SCHEMA_VERSION=" + c.coordinatorSchemaVersion,
      "CELL_SUPERVISOR_CONFIG_DIGEST=" + c.supervisorConfigDigest,
      "CELL_DATA_HOME_DIR=" + c.dataHome.string(),
      "VANTOR_HOST_VOICE_SETUP=1",
      "CELL_DATA_HOME_KEY=" + secrets.dataHomeKey,
      "CELL_IDENTITY_PRIVATE_KEY=" + secrets.identityPrivateKey,
      "CELL_REQUIRE_IDENTITY_KEY=true",
      "CELL_MIGRATION_PRIVATE_KEY=" + secrets.migrationPrivateKey,
      "CELL_REQUIRE_MIGRATION_KEY=true",
      "CELL_FEDERATION_PRIVATE_KEY=" + secrets.federationPrivateKey,
      "CELL_MANAGEMENT_TOKEN=" + secrets.managementToken,
      "CELL_GLOBAL_SIGNING_KEYS_JSON=" + c.globalSigningKeysJson,
      "CELL_PUBLIC_URL=" + c.publicUrl,
      "CELL_GLOBAL_URL=" + c.globalUrl,
      "CELL_ACCEPT_NEW_SESSIONS=true",
      "CELL_ACCEPT_AGENT_TUNNELS=true",
      "CELL_MIGRATION_MODE=off",
      "CELL_SUPERVISED_RESTART_EXIT_CODE=75",
      "COORD_SECRETS_KEY=" + secrets.coordinatorSecretsKey,
      "COORDINATOR_HOST=127.0.0.1",
      "COORDINATOR_PORT=" + std::to_string(port_),
  };
  EXPECT_EQ(starts[0].env, expected);
  // An ordinary start reports no signal at all.
  EXPECT_TRUE(reported().empty());
}

TEST_F(SupervisorLoop, RelayVariablesComeOnlyWithARelay) {
  auto c = config();
  c.relayUrl = "wss://relay.example";
  c.relayAudience = "aud";
  auto s = start(c);
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "ready"; }));
  const auto env = fakes::cell_starts(home()).at(0).env;
  // Guards the index below: on a shorter list `env.size() - 2` would wrap round to a huge number.
  ASSERT_GE(env.size(), 2u);
  // The relay pair comes at the very end; without a relay the list ends with COORDINATOR_PORT.
  EXPECT_EQ(env[env.size() - 2], "CELL_RELAY_URL=wss://relay.example");
  EXPECT_EQ(env.back(), "CELL_RELAY_AUDIENCE=aud");
}

TEST_F(SupervisorLoop, SupervisedRestartStartsAgainAtOnceAndClearsTheFailures) {
  scenario("scenario.1", "exit_code 1\n");  // the first start fails its gate
  // 75 is the code that the Cell is given in CELL_SUPERVISED_RESTART_EXIT_CODE. The short delay
  // lets the second start pass its gate before it exits.
  scenario("scenario.2", "exit_code 75\nexit_after_ms 300\n");
  auto s = start(config());
  // A failure has to be on record first, otherwise the later check for zero would prove nothing.
  ASSERT_TRUE(run_until(s, [&] { return s.status().consecutiveFailures == 1; }));
  ASSERT_TRUE(run_until(s, [&] { return fakes::cell_starts(home()).size() == 2 && s.status().state == "ready"; }));
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "restarting"; }));
  EXPECT_EQ(s.status().consecutiveFailures, 0u);
  EXPECT_EQ(s.status().detail, "Customer Cell committed a supervised data restart.");
  EXPECT_FALSE(s.status().childPid);
  // The very next pass starts the Cell again, with no pause between; an unexpected exit would
  // leave it waiting for its retry delay. Counted in passes, so a slow start-up gate is no delay.
  ASSERT_TRUE(s.pass());
  EXPECT_TRUE(s.child_pid()) << "the pass after a supervised restart did not start the Cell";
  EXPECT_EQ(s.status().state, "ready");
  EXPECT_EQ(fakes::cell_starts(home()).size(), 3u);  // recorded before it listened, so before the gate passed
  // A supervised restart shows the state "restarting" but does not report the signal of that name,
  // which the tests for a killed and for a silent Cell do expect.
  EXPECT_FALSE(reported().contains("cell_supervisor.cell.restarting"));
}

TEST_F(SupervisorLoop, KilledChildIsAnUnexpectedExitRestartedAfterFiveSeconds) {
  // Only the first start is told to die, so the second one stays up.
  scenario("scenario.1", "signal 9\nexit_after_ms 300\n");
  auto s = start(config());
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "ready"; }));
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "restarting"; }));
  EXPECT_EQ(s.status().consecutiveFailures, 1u);
  EXPECT_EQ(s.status().detail, "Customer Cell exited unexpectedly; restart is scheduled.");
  // Taken from the test clock, on which the retry delay is measured.
  const auto at_exit = clock_.steady_now();
  ASSERT_TRUE(run_until(s, [&] { return fakes::cell_starts(home()).size() == 2; }));
  // Only a lower bound: the clock moves in steps of 200 ms or more, so the restart may be seen
  // somewhat after the five seconds.
  EXPECT_GE(clock_.steady_now() - at_exit, 5s);
  const auto r = reported().at("cell_supervisor.cell.restarting");
  EXPECT_EQ(r.reason, "unexpected_exit");
  EXPECT_EQ(r.state, "restarting");
}

TEST_F(SupervisorLoop, ThreeFailuresFallBackToThePreviousRuntime) {
  // Sets up both links by hand, because the fixture's `start` would make "r1" the current runtime.
  install(config());
  fakes::link_cell_runtime(cells(), "current", fakes::write_cell_runtime(cells(), "r-new"));
  fakes::link_cell_runtime(cells(), "previous", fakes::write_cell_runtime(cells(), "r-old"));
  // Applies to "r-new" alone; "r-old" has no scenario and starts normally.
  scenario("scenario-r-new", "exit_code 1\n");
  auto s = std::move(*Supervisor::start(config_file()));
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "rolled_back"; }));
  EXPECT_TRUE(s.status().ready);
  EXPECT_TRUE(s.status().usingPreviousRuntime);
  EXPECT_EQ(s.status().consecutiveFailures, 3u);  // a passed gate does not reset it
  EXPECT_EQ(s.status().detail, "The current runtime failed; the last qualified runtime is serving.");
  EXPECT_EQ(s.status().runtimePath, fs::canonical(cells() / "runtimes" / "r-old").string());
  const auto starts = fakes::cell_starts(home());
  // Three failed starts of "r-new" and one of "r-old". Index 2 is thus the last try of the current
  // runtime and index 3 the first of the previous one.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_TRUE(starts[2].cwd.ends_with("r-new/app"));
  EXPECT_TRUE(starts[3].cwd.ends_with("r-old/app"));
  const auto signals = reported();
  // Each failed gate is reported, while the rollback is reported once.
  EXPECT_EQ(signals.at("cell_supervisor.cell.start_unhealthy").count, 3u);
  EXPECT_EQ(signals.at("cell_supervisor.cell.rolled_back").count, 1u);
  EXPECT_EQ(signals.at("cell_supervisor.cell.rolled_back").state, "rolled_back");
}

TEST_F(SupervisorLoop, OnlyARuntimeInsideRuntimesWithTheConfiguredReleaseQualifies) {
  install(config());
  const auto c = config();
  // Turns either outcome into text, so the checks below can compare a qualified runtime and a
  // refusal in the same way.
  const auto message = [&](cell_supervisor::RuntimeChoice which) {
    auto r = cell_supervisor::resolve_runtime(c, which);
    return r ? std::string("qualified") : r.error();
  };
  const fs::path current = cells() / "runtimes" / "current";
  const fs::path previous = cells() / "runtimes" / "previous";
  // The folder exists but has no "current" link yet, so the error is about resolving the link.
  fs::create_directories(cells() / "runtimes");
  EXPECT_TRUE(message(cell_supervisor::RuntimeChoice::Current).starts_with("resolve " + current.string() + ": "));

  // A good runtime outside the runtimes folder.
  fakes::write_cell_runtime(home() / "outside", "r1");
  // This runtime also lies in a folder named "runtimes", but not the one under the Cell root, so
  // it is the resolved place that decides.
  fakes::link_cell_runtime(cells(), "current", home() / "outside" / "runtimes" / "r1");
  EXPECT_EQ(message(cell_supervisor::RuntimeChoice::Current),
            current.string() + " is not the qualified Customer Cell runtime");
  // The defaults of the fake runtime match the configuration. Each later case changes one of
  // release, revision and schema, which shows that a single mismatch is enough to disqualify it.
  const struct {
    const char* name;
    fakes::CellRuntime runtime;
    bool qualified;
  } cases[] = {
      {"as pinned", {}, true},
      {"another release", {.release = "cell-2026-01-01.1"}, false},
      {"another revision", {.revision = std::string(40, 'b')}, false},
      {"another schema", {.schema_version = "2020-01-01.1"}, false},
  };
  for (const auto& k : cases) {
    fakes::link_cell_runtime(cells(), "current", fakes::write_cell_runtime(cells(), k.name, k.runtime));
    EXPECT_EQ(message(cell_supervisor::RuntimeChoice::Current) == "qualified", k.qualified) << k.name;
  }

  // Neither runtime: every attempt says why for both, 5 s apart.
  fs::remove(current);
  auto s = std::move(*Supervisor::start(config_file()));
  // `reported()` returns a new map each time, and `[]` gives a zero count for a code not yet seen,
  // so the condition can be polled from the first pass.
  ASSERT_TRUE(run_until(s, [&] { return reported()["cell_supervisor.cell.error"].count == 2; }));
  EXPECT_EQ(s.status().state, "error");
  EXPECT_EQ(s.status().detail, "no qualified Customer Cell runtime is available; current: resolve " + current.string() +
                                   ": No such file or directory; previous: resolve " + previous.string() +
                                   ": No such file or directory");
  EXPECT_EQ(reported()["cell_supervisor.cell.error"].reason, "no_qualified_runtime");
  EXPECT_EQ(reported()["cell_supervisor.cell.error"].state, "error");
  EXPECT_EQ(status_file().state, "error");
  // No process was launched during either attempt.
  EXPECT_TRUE(fakes::cell_starts(home()).empty());
}

TEST_F(SupervisorLoop, IncompleteRuntimeOrNoHomeIsASpawnFailureThatNeverRollsBack) {
  install(config());
  // The runtime qualifies by its release but lacks its package, so the failure comes at launch and
  // not when the runtime is chosen.
  fakes::link_cell_runtime(cells(), "current", fakes::write_cell_runtime(cells(), "r1", {.package = false}));
  fakes::link_cell_runtime(cells(), "previous", fakes::write_cell_runtime(cells(), "r0"));
  auto s = std::move(*Supervisor::start(config_file()));
  // Four errors go past the three failures that would bring in the previous runtime, so the checks
  // below show that launch errors are not counted towards a rollback.
  ASSERT_TRUE(run_until(s, [&] { return reported()["cell_supervisor.cell.error"].count == 4; }));
  EXPECT_EQ(s.status().detail, "qualified Customer Cell runtime is incomplete");
  EXPECT_EQ(s.status().consecutiveFailures, 0u);
  EXPECT_FALSE(s.status().usingPreviousRuntime);
  EXPECT_EQ(reported()["cell_supervisor.cell.error"].reason, "spawn_failed");

  // Writes "r1" again, now complete, under the link that already points to it. That leaves the
  // missing HOME as the only reason for the next failure.
  fakes::write_cell_runtime(cells(), "r1");
  // HOME stays unset until the end of the test.
  env::ScopedHome no_home(std::nullopt);
  ASSERT_TRUE(run_until(s, [&] { return s.status().detail == "no $HOME for Customer Cell"; }));
  EXPECT_EQ(s.status().state, "error");
  EXPECT_TRUE(fakes::cell_starts(home()).empty());
}

TEST_F(SupervisorLoop, DarkTargetIsGatedAndCheckedOnLivenessAlone) {
  auto c = config();
  c.migrationMode = "target";
  // A target that takes neither sessions nor tunnels counts as dark. The scenario answers only the
  // liveness path, so a readiness check at the gate or later would fail.
  c.acceptNewSessions = c.acceptAgentTunnels = false;
  scenario("scenario", "healthz_only 1\n");
  auto s = start(c);
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "ready"; }));
  const auto pid = s.child_pid();
  // 35 s on the test clock is long enough for several health checks; missed ones would have
  // changed the state or the child by then.
  const auto later = clock_.steady_now() + 35s;
  ASSERT_TRUE(run_until(s, [&] { return clock_.steady_now() > later; }));
  EXPECT_EQ(s.status().state, "ready");
  EXPECT_EQ(s.child_pid(), pid);
}

TEST_F(SupervisorLoop, LiveCellWithABusyReadinessGateStaysDegradedAndIsNeverRestarted) {
  // Busy from its first passed gate on, whatever the machine's load makes of the clock.
  scenario("scenario", "busy_after_ready 1\n");
  auto s = start(config());
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "ready"; }));
  // Kept for comparison at the end: the same pid after a minute means that the Cell was never
  // replaced.
  const auto pid = s.child_pid();
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "degraded"; }));
  // A minute is three times the roughly 20 s from first missed check to restart that a silent Cell
  // gets.
  const auto later = clock_.steady_now() + 60s;
  ASSERT_TRUE(run_until(s, [&] { return clock_.steady_now() > later; }));
  EXPECT_EQ(s.status().state, "degraded");
  EXPECT_FALSE(s.status().ready);
  EXPECT_EQ(s.status().detail, "Customer Cell is live while its readiness gate is busy.");
  EXPECT_EQ(s.child_pid(), pid);
  // Being busy is not a failure, so the count that leads to a rollback stays at zero.
  EXPECT_EQ(s.status().consecutiveFailures, 0u);
  EXPECT_EQ(reported()["cell_supervisor.cell.degraded"].count, 1u);  // on entry only
  EXPECT_EQ(reported()["cell_supervisor.cell.degraded"].reason, "readiness_busy");
}

TEST_F(SupervisorLoop, SilentCellIsRestartedAtTheThirdMissedCheck) {
  // Only the first start goes silent, so the replacement can become ready.
  scenario("scenario.1", "silent_after_ms 200\n");
  auto s = start(config());
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "ready"; }));
  // A real pause, because the fake Cell counts its 200 ms in its own process. The test clock would
  // not make it go quiet.
  std::this_thread::sleep_for(300ms);  // the Cell goes quiet
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "degraded"; }));
  const auto first_miss = clock_.steady_now();
  EXPECT_EQ(s.status().detail, "Customer Cell readiness is unavailable; retrying before restart.");
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "restarting"; }));
  const auto waited = clock_.steady_now() - first_miss;
  // The first miss marks the Cell degraded and the third restarts it, two intervals of about 10 s
  // later. The one-second margin on each side covers the steps in which the clock moves.
  EXPECT_GE(waited, 19s);
  EXPECT_LE(waited, 21s);
  EXPECT_EQ(s.status().detail, "Customer Cell health failed; restart is scheduled.");
  EXPECT_EQ(s.status().consecutiveFailures, 1u);
  EXPECT_EQ(reported()["cell_supervisor.cell.restarting"].reason, "health_failed");
  EXPECT_EQ(reported()["cell_supervisor.cell.degraded"].reason, "readiness_unavailable");
  ASSERT_TRUE(run_until(s, [&] { return s.status().state == "ready"; }));
  EXPECT_EQ(fakes::cell_starts(home()).size(), 2u);
}

TEST_F(SupervisorLoop, GateThatNeverPassesKillsTheChildAfterSixtySeconds) {
  scenario("scenario", "ready_after_ms 100000000\n");
  auto s = start(config());
  const auto started = clock_.steady_now();
  // At most five passes are allowed, whose pauses add up to about 1 s. The sixty seconds must
  // therefore go by inside a pass, which waits at the gate before it returns.
  ASSERT_TRUE(run_until(
      s, [&] { return s.status().state == "error"; }, 5));
  EXPECT_GE(clock_.steady_now() - started, 60s);
  EXPECT_EQ(s.status().detail, "Customer Cell did not pass its startup health gate");
  EXPECT_EQ(s.status().consecutiveFailures, 1u);
  EXPECT_FALSE(s.child_pid());
  EXPECT_EQ(reported()["cell_supervisor.cell.start_unhealthy"].count, 1u);
  // A failed gate has its own signal, even though the state it leaves is "error".
  EXPECT_FALSE(reported().contains("cell_supervisor.cell.error"));
}

TEST_F(SupervisorLoop, ProbeTakesOnlyAWholeHttp1StatusLineWithTwoHundred) {
  const struct {
    const char* reply;
    // The empty entry stands for the fake Cell's plain reply and is the only one the probe
    // accepts.
    bool ok;
  } cases[] = {{"", true}, {"404", false}, {"http2", false}, {"split", false}};
  for (const auto& c : cases) {
    scenario("scenario", std::string("reply ") + (*c.reply ? c.reply : "plain") + "\n");
    // Each case runs its own Cell, which ends with the loop body and frees the port for the next
    // one. HOME is passed so that the Cell can find its scenario.
    auto cell = process::start({VH_FAKE_CELL_BIN}, {.env = {"HOME=" + home().string(), "COORDINATOR_HOST=127.0.0.1",
                                                            "COORDINATOR_PORT=" + std::to_string(port_)}});
    ASSERT_TRUE(cell);
    // Waits for the port first, so that a false result means the reply was turned down and not
    // that the Cell was still starting.
    ASSERT_TRUE(listening(port_)) << c.reply;
    EXPECT_EQ(cell_supervisor::probe_path(config(), "/healthz"), c.ok) << c.reply;
  }
  EXPECT_FALSE(cell_supervisor::probe_path(config(), "/healthz"));  // nothing listens any more
  auto bad = config();
  // A bind host that is no address gives an ordinary false result.
  bad.bindHost = "not an address";
  EXPECT_FALSE(cell_supervisor::probe_path(bad, "/healthz"));
}

// A listener of another user on the Cell's port is no Cell of ours, even one that answers 200:
// the probe sends it nothing and a dead Cell never reads as ready.
TEST_F(SupervisorLoop, ProbeTrustsNoListenerOfAnotherUser) {
  // Running a listener as a different user needs root, so the test is skipped without it.
  VH_SKIP_UNLESS_ROOT();
  test_support::ForeignListener other("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(other.port(), 0);
  auto c = config();
  c.bindPort = other.port();
  EXPECT_FALSE(cell_supervisor::probe_path(c, "/healthz"));
  EXPECT_EQ(other.received(), 0u) << "not one byte of the probe reached the other user";
}

TEST_F(SupervisorLoop, EndingTheSupervisorLeavesNoCell) {
  // Declared outside the block because the supervisor that knows the pid is gone by the time it is
  // checked.
  pid_t pid = 0;
  {
    auto s = start(config());
    ASSERT_TRUE(run_until(s, [&] { return s.status().state == "ready"; }));
    pid = *s.child_pid();
  }
  // Holds as soon as the block ends, so the supervisor's destructor must stop its child before it
  // returns.
  EXPECT_FALSE(process::exists(pid));
}

TEST_F(SupervisorLoop, StartFailsWithoutConfigurationOrSecrets) {
  EXPECT_TRUE(Supervisor::start(config_file()).error().starts_with("inspect Customer Cell config: "));
  // Writes the configuration alone, without `install`, which would add the secrets too. The start
  // then gets past the configuration and fails at the missing identity.
  ASSERT_TRUE(cell_supervisor::atomic_private_write(config_file(), *cell_supervisor::config_to_json(config())));
  EXPECT_EQ(Supervisor::start(config_file()).error(), "Customer Cell identity is missing from local secure storage");
}

}  // namespace
