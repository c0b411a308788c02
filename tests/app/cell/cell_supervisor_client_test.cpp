// The supervisor's client against a stand-in supervisor on the control socket, and the
// LaunchAgent steps against the fake launchctl.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/cell/cell_supervisor_internal.h"
#include "app/platform/bundle.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/seam.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/host_service.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::HostServiceReply;

using clocks::kFakeClockStart;

// Serializes through the production status_to_json, so the body carries the full set of keys the
// reader asks for, with unset members at their defaults. The updated_at stamp doubles as a marker:
// tests use values such as 7, 9 and 11 to tell which reply or file a status came from.
std::string status_body(bool ready, std::uint64_t updated_at) {
  cell_supervisor::CellSupervisorStatus s;
  s.supervisorRevision = "2fa97f1";
  s.state = ready ? "ready" : "restarting";
  s.cellId = cell_test::kCellId;
  s.customerId = 42;
  s.generation = 3;
  s.ready = ready;
  s.updatedAt = updated_at;
  return json_text::to_compact(cell_supervisor::status_to_json(s));
}

class SupervisorClient : public cell_test::CellTest {
 protected:
  fs::path socket() const { return cells() / "supervisor.sock"; }
};

// Each case serves one raw reply and compares the resulting error. The first case announces 3 body
// bytes but sends a whole status and is still read, while the case announcing 900 fails: a body
// may exceed its Content-Length but not fall short of it. "HTTP/1.0 200" without a phrase counts
// as a rejection, not as a malformed reply.
TEST_F(SupervisorClient, RepliesAreJudgedByTheirStatusLineAndBody) {
  fakes::FakeHostService supervisor(socket());
  const std::string body = status_body(true, 7);
  const struct {
    const char* name;
    std::string raw;
    std::string error;  // empty: the status is read
  } cases[] = {
      {"200 with a phrase", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n" + body, ""},
      {"200 at the end of the line", "HTTP/1.0 200\r\n\r\n" + body, "Customer Cell supervisor rejected GET /status"},
      {"no blank line", "HTTP/1.0 200 OK\r\n" + body, "Customer Cell supervisor returned an invalid response"},
      {"empty", "", "Customer Cell supervisor returned an invalid response"},
      {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 900\r\n\r\n" + body,
       fmt::format("read Customer Cell supervisor response: the reply ended after {} of the 900 body bytes it "
                   "announced",
                   body.size())},
      {"400 with a status", "HTTP/1.0 400 Bad Request\r\n\r\n" + body, "Customer Cell supervisor rejected GET /status"},
      {"bad UTF-8", "HTTP/1.0 200 OK\r\n\r\n\xff", "Customer Cell supervisor returned invalid UTF-8"},
      {"not a status", "HTTP/1.0 200 OK\r\n\r\n{\"state\":\"ready\"}",
       "parse Customer Cell supervisor status: missing field `schema`"},
  };
  for (const auto& c : cases) {
    // Registering the route again replaces the previous case's reply, so one listener serves the
    // whole table.
    supervisor.on("GET", "/status", HostServiceReply::raw_bytes(c.raw));
    const auto got = cell_supervisor::ipc_request("GET", "/status");
    // Success is mapped to an empty string, so a single comparison catches both a wrong message
    // and an unexpected success or failure.
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.name;
    if (got) {
      EXPECT_EQ(got->updatedAt, 7u) << c.name;
    }
  }
  // Each case sends the same request, so checking the last one is enough. The comparison is byte
  // for byte: header order, the explicit zero length and the closing blank line all count.
  EXPECT_EQ(supervisor.last_request()->raw,
            "GET /status HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // The body is a valid, ready status, so only the 400 can cause the refusal. The error names POST
  // /drain, which shows that the call stopped at the request and did not go on to poll /status.
  supervisor.on("POST", "/drain", HostServiceReply::raw_bytes("HTTP/1.0 400 Bad Request\r\n\r\n" + body));
  EXPECT_EQ(cell_supervisor::drain_and_wait().error(), "Customer Cell supervisor rejected POST /drain");
}

TEST_F(SupervisorClient, StatusFallsBackToTheFileWhenNobodyAnswers) {
  // Nothing listens on the socket yet. A command has no fallback and reports the failed
  // connection; only the prefix is compared because the rest is the system's own text.
  const auto unreachable = cell_supervisor::restart();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Customer Cell supervisor is not reachable: ")) << unreachable.error();
  // With neither a listener nor a status file, current_status yields no value.
  EXPECT_FALSE(cell_supervisor::current_status());

  // A newline after the object is accepted. The stamp 9 then shows that the value came from the
  // file.
  test_support::write_text(cells() / "supervisor-status.json", status_body(true, 9) + "\n");
  const auto from_file = cell_supervisor::current_status();
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->updatedAt, 9u);
  // One stray character after the object makes the file unusable, and current_status treats that
  // like having no status.
  test_support::write_text(cells() / "supervisor-status.json", status_body(true, 9) + "x");
  EXPECT_FALSE(cell_supervisor::current_status());

  // A live supervisor wins over the file.
  fakes::FakeHostService supervisor(socket());
  // The file still holds the damaged text from above, so the 11 can only come from the socket. The
  // reply is also not ready, which shows that a live answer is returned whatever its state.
  supervisor.on("GET", "/status", HostServiceReply::raw_bytes("HTTP/1.0 200 OK\r\n\r\n" + status_body(false, 11)));
  EXPECT_EQ(cell_supervisor::current_status()->updatedAt, 11u);
}

TEST_F(SupervisorClient, ModeChangeWaitsForAFreshReadyStatus) {
  // The waits between polls advance this clock instead of really sleeping, so the 75 seconds below
  // cost almost no real time. It must be declared before the ScopedClock that refers to it.
  clocks::FakeClock clock;
  clocks::ScopedClock scoped(clock);
  fakes::FakeHostService supervisor(socket());
  // The answer to the POST itself is not ready and carries an old stamp, so the call has to go on
  // and poll /status.
  supervisor.on("POST", "/activate", HostServiceReply::raw_bytes("HTTP/1.0 200 OK\r\n\r\n" + status_body(false, 1)));

  // Ready, but written before the request: never accepted.
  supervisor.on("GET", "/status",
                HostServiceReply::raw_bytes("HTTP/1.0 200 OK\r\n\r\n" + status_body(true, kFakeClockStart - 1)));
  const auto start = clock.steady_now();
  EXPECT_EQ(cell_supervisor::activate_and_wait().error(), "Customer Cell mode change did not converge");
  // The wait lasts at least the full 75 s and overshoots by no more than one 250 ms poll interval,
  // since the deadline is only noticed between sleeps.
  EXPECT_GE(clock.steady_now() - start, 75s);
  EXPECT_LE(clock.steady_now() - start, 75s + 250ms);

  // Written in the same second as the request: fresh.
  supervisor.on_sequence(
      "GET", "/status",
      {HostServiceReply::raw_bytes("HTTP/1.0 200 OK\r\n\r\n" + status_body(false, 0)),
       HostServiceReply::raw_bytes("HTTP/1.0 200 OK\r\n\r\n" + status_body(true, kFakeClockStart + 75))});
  // The first wait left the fake clock between 75 and 75.25 s past its start, which is second
  // kFakeClockStart + 75. The request is therefore made in the same second as the stamp of the
  // second reply, and equality has to count as fresh. The first reply, not ready and stamped 0,
  // must be polled past.
  const auto fresh = cell_supervisor::activate_and_wait();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->ready);
}

TEST_F(SupervisorClient, FailedRequestPollsNothingAndASilentSupervisorHitsTheLimit) {
  clocks::FakeClock clock;
  clocks::ScopedClock scoped(clock);
  EXPECT_TRUE(cell_supervisor::drain_and_wait().error().starts_with("Customer Cell supervisor is not reachable: "));
  EXPECT_TRUE(clock.sleeps().empty());

  fakes::FakeHostService supervisor(socket());
  supervisor.on("POST", "/restart", HostServiceReply::hold());
  // The held request gets no answer, so the call ends only when the time limit runs out. The scope
  // shortens that limit to 200 ms to keep the test quick.
  cell_supervisor::ScopedIpcTimeLimit limit(std::chrono::milliseconds(200));
  EXPECT_EQ(cell_supervisor::restart().error(), "read Customer Cell supervisor response: Connection timed out");
}

// ---- LaunchAgent -----------------------------------------------------------------------------

// The program the job starts only sleeps: launchd lists the job while it lives. The clock moves only
// when the steps wait for launchd.
class LaunchAgent : public cell_test::CellTest {
 protected:
  LaunchAgent() { fakes::write_executable(executable(), "#!/bin/sh\nexec sleep 3600\n"); }
  fs::path plist() const { return home() / "Library/LaunchAgents/ai.vantorhq.quorl-cell.plist"; }
  // The space and the ampersand in the folder name are there to exercise XML escaping in the
  // definition, where the path must appear as "App &amp; Co".
  fs::path executable() const { return home() / "App & Co/quorl-host-app"; }
  // Names the job inside the user's domain. bootout and print take this full form, while bootstrap
  // takes only the domain "gui/<uid>" and the path of the definition.
  std::string target() const { return fmt::format("gui/{}/ai.vantorhq.quorl-cell", ::getuid()); }

  // Member order matters: the clock must exist before the scope that installs it and must outlive
  // it. The constructor body, which writes the executable, runs after these members are built.
  clocks::FakeClock clock_;
  clocks::ScopedClock scoped_clock_{clock_};
  fakes::FakeLaunchd launchd_{home() / "launchd"};
  platform::bundle::ScopedLayout layout_{{.executable = executable()}};
};

TEST_F(LaunchAgent, FirstInstallWritesTheExactDefinitionAndLoadsItThoughBootoutFails) {
  // The ampersand in the config path checks that program arguments are escaped too, not just the
  // executable's path.
  const fs::path config = cells() / "a&b" / "supervisor.json";
  ASSERT_TRUE(cell_supervisor::install_supervisor_service(config));
  const std::string h = home().string();
  // The whole text is compared, so any change to a key, its order or a line break shows up here.
  // The Umask value is decimal: 63 is octal 077, which keeps the job's new files private to the
  // user.
  EXPECT_EQ(
      test_support::read_text(plist()),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>ai.vantorhq.quorl-cell</string>\n"
      "<key>ProgramArguments</key><array><string>" +
          h +
          "/App &amp; Co/quorl-host-app</string>"
          "<string>--cell-supervisor</string><string>" +
          h +
          "/.quorl/cells/a&amp;b/supervisor.json</string></array>\n"
          "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
          "<key>ProcessType</key><string>Background</string><key>ThrottleInterval</key><integer>10</integer>\n"
          "<key>StandardOutPath</key><string>" +
          h +
          "/Library/Logs/quorl-cell.log</string>"
          "<key>StandardErrorPath</key><string>" +
          h +
          "/Library/Logs/quorl-cell.error.log</string>\n"
          "<key>Umask</key><integer>63</integer>\n"
          "</dict></plist>\n");
  EXPECT_EQ(test_support::mode_of(plist()), 0600u);
  EXPECT_TRUE(fs::is_directory(home() / "Library/Logs"));
  // The unload is waited for before the load, and the load until launchd lists the job.
  EXPECT_EQ(launchd_.calls(),
            (std::vector<std::vector<std::string>>{{"bootout", target()},
                                                   {"print", target()},
                                                   {"bootstrap", fmt::format("gui/{}", ::getuid()), plist().string()},
                                                   {"print", target()}}));
  EXPECT_TRUE(launchd_.running("ai.vantorhq.quorl-cell"));
  EXPECT_TRUE(cell_supervisor::supervisor_service_running());

  // Stopping a loaded job succeeds, but a second stop reports the failed boot-out. Installing
  // differs: it carries on after the same failure, as the first install above did with no job to
  // unload.
  ASSERT_TRUE(cell_supervisor::stop_supervisor_service());
  EXPECT_FALSE(cell_supervisor::supervisor_service_running());
  EXPECT_EQ(cell_supervisor::stop_supervisor_service().error(), "Boot-out failed: 3: No such process");
  EXPECT_EQ(cell_supervisor::install_supervisor_service("relative/supervisor.json").error(),
            "Customer Cell launchd paths must be absolute");
}

TEST_F(LaunchAgent, RefusedBootstrapPutsBackThePreviousDefinitionOrRemovesTheNewOne) {
  // Every one of the 40 attempts refused, 250 ms apart: the new definition goes.
  launchd_.fail_bootstrap(-1, "Bootstrap failed: 5: Input/output error\n");
  // There was no earlier definition, so the roll-back consists of deleting the file just written.
  const auto first = cell_supervisor::install_supervisor_service(cells() / "supervisor.json");
  EXPECT_EQ(first.error(), "start Customer Cell LaunchAgent: Bootstrap failed: 5: Input/output error");
  EXPECT_FALSE(fs::exists(plist()));
  const auto verbs = launchd_.verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "bootstrap"), 40);
  // Forty equal sleeps mean that the last refusal is followed by a wait too, 10 s of fake time in
  // all, and that waiting for the unload added none.
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>(40, 250ms));

  // Over a running earlier installation: its definition comes back, and its job runs again.
  launchd_.clear_scenario();
  ASSERT_TRUE(cell_supervisor::install_supervisor_service(cells() / "earlier.json"));
  const std::string earlier = test_support::read_text(plist());
  // Exactly 40 refusals use up all attempts for the new definition, so the next bootstrap, the one
  // that reloads the earlier definition, goes through.
  launchd_.fail_bootstrap(40);
  const auto second = cell_supervisor::install_supervisor_service(cells() / "supervisor.json");
  EXPECT_EQ(second.error(), "start Customer Cell LaunchAgent: Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(test_support::read_text(plist()), earlier);
  // The config path is the last program argument. Checking it on the job proves that launchd runs
  // the earlier definition, not merely that the file was put back.
  EXPECT_EQ(launchd_.job_arguments("ai.vantorhq.quorl-cell").back(), (cells() / "earlier.json").string());
  EXPECT_TRUE(cell_supervisor::supervisor_service_running());
}

TEST_F(LaunchAgent, AnOldJobThatOutlivesItsUnloadKeepsItsDefinition) {
  ASSERT_TRUE(cell_supervisor::install_supervisor_service(cells() / "earlier.json"));
  const std::string earlier = test_support::read_text(plist());
  // The job stays listed after its boot-out, so the wait for the unload runs out before the new
  // definition can be loaded.
  launchd_.bootout_stuck();
  const auto replaced = cell_supervisor::install_supervisor_service(cells() / "supervisor.json");
  EXPECT_EQ(replaced.error(),
            "start Customer Cell LaunchAgent: ai.vantorhq.quorl-cell: launchd job did not finish unloading");
  EXPECT_EQ(test_support::read_text(plist()), earlier);
  const auto verbs = launchd_.verbs();
  // The verbs cover the whole test: one bootstrap belongs to the first install and the other to
  // putting the earlier definition back.
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "bootstrap"), 2) << "the new definition is never loaded";

  // A job that launchd never lists after its load is no started service either.
  launchd_.clear_scenario();
  ASSERT_TRUE(cell_supervisor::stop_supervisor_service());
  // With the job stopped and its file gone, the next install starts from nothing and has no
  // earlier definition to return to.
  fs::remove(plist());
  launchd_.never_start();
  EXPECT_EQ(cell_supervisor::install_supervisor_service(cells() / "supervisor.json").error(),
            "start Customer Cell LaunchAgent: ai.vantorhq.quorl-cell: launchd job did not finish loading");
}

TEST_F(LaunchAgent, WithoutLaunchctlEveryStepSaysItCouldNotRunIt) {
  fakes::ToolScenario tools(home() / "tools");
  tools.missing("launchctl");
  EXPECT_EQ(cell_supervisor::stop_supervisor_service().error(), "run launchctl: No such file or directory");
  // This query has no error to return, so a launchctl that cannot be run reads as "not running".
  EXPECT_FALSE(cell_supervisor::supervisor_service_running());
  EXPECT_EQ(cell_supervisor::install_supervisor_service(cells() / "supervisor.json").error(),
            "start Customer Cell LaunchAgent: run launchctl: No such file or directory");
  // The failed install leaves no definition behind, so there is nothing for launchd to pick up
  // later.
  EXPECT_FALSE(fs::exists(plist()));
}

}  // namespace
