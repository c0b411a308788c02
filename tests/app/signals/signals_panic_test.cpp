/*
 * Checks that a process that dies leaves a small JSON record on disk and that a later start turns
 * it into one fatal signal. Most tests fork a child, because installing hooks and crashing affect
 * a whole process, and then read the wait status and the record from the parent. The other half
 * feeds hand-written or left-over records to take_pending_panic or init and looks at the
 * aggregator through snapshot(). A record passes from its own file to a name ending in "taking-"
 * and a process id, and from there into the saved spool; the later tests interrupt that path and
 * expect each crash to be counted once.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/json.h"
#include "common/thread.h"
#include "tests/app/signals/signals_fixture.h"

namespace {

using namespace signals;
using nlohmann::json;
using signals_test::kStart;

// Runs `crash` in a child process whose crash hooks write to `path`, and answers its wait status.
// The child never returns into the test framework: an exception cannot leave the noexcept frame, where
// the test framework would catch it and go on running tests in the child.
// Recurses until the stack runs out; the frame's array keeps the compiler from turning it into a loop.
volatile int g_depth_limit = std::numeric_limits<int>::max();
// The read of the frame after the recursive call keeps every frame in use until the call returns.
// The volatile limit stops the compiler from assuming the recursion has no end; it is not reached
// in practice, as 2^31 frames of at least 4096 bytes would need 8 TiB of stack.
int overflow_stack(int depth) {
  if (depth >= g_depth_limit) return 0;
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return overflow_stack(depth + 1) + frame[(depth + 1) % sizeof frame];
}

// Real faults for the crash hooks to see. The undefined-behaviour checks of the sanitizer build
// would end the process with their own report before the fault, so they are off here.
[[gnu::no_sanitize("undefined"), gnu::noipa]] void write_through_null(int value) {
  // The pointer itself is volatile too, so the compiler has to load it and cannot see that it is
  // null. Otherwise it could put a trap in place of the store, and the child would end on another
  // signal than the SIGSEGV the tests expect.
  volatile int* volatile p = nullptr;
  *p = value;
}
[[gnu::no_sanitize("undefined"), gnu::noipa]] void divide_by_zero() {
  // Volatile operands force the division to happen at run time; with plain constants the compiler
  // could fold or drop it and no SIGFPE would come.
  volatile int zero = 0;
  volatile int seven = 7;
  volatile int x = seven / zero;
  (void)x;
}

// With a path the record goes there; with an empty one the hook finds its own place under the data
// folder. `before_install` sets up handlers that the hook must treat as the previous ones. The
// result is the raw wait status, to be read with WIFSIGNALED, WIFEXITED and the like.
int crash_child(const std::filesystem::path& path, const std::function<void()>& crash,
                const std::function<void()>& before_install = {}) {
  // Buffered output is copied by fork, so text still waiting here could be printed a second time
  // by a child that flushes, for example through std::exit.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // no core file outside the test's folder
    // Start from the default actions, also where a sanitizer installed its own handlers.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, SIG_DFL);
    // Must stay between the reset to the default actions and the hook's installation: earlier, the
    // reset would wipe the signal handlers it sets; later, they would replace the hook instead of
    // being called by it.
    if (before_install) before_install();
    if (!path.empty()) {
      install_panic_hook_at(path);
    } else {
      install_panic_hook(false);
    }
    // An exception that reaches the noexcept edge calls std::terminate, which is how the throwing
    // cases get to the terminate hook. A `crash` that simply returns ends in status 99, which none
    // of the tests accept.
    [&]() noexcept { crash(); }();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Crash records are expected to carry the system's time and not the fixture's fake clock, so the
// bounds for them are read from the system directly.
double real_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A record that does not parse fails the test with its text in the message, and the caller gets a
// null value. EXPECT is used because ASSERT can only return from a function without a result.
json read_record(const std::filesystem::path& path) {
  auto parsed = json_text::parse(test_support::read_text(path));
  EXPECT_TRUE(parsed) << test_support::read_text(path);
  return parsed ? *parsed : json();
}

class PanicTest : public signals_test::SignalsTest {
 protected:
  // The same file the hook chooses for the host app when it is given no path; the test of the next
  // start depends on the two agreeing.
  std::filesystem::path record_path() const { return data_dir() / "host_app_panic.json"; }
};

// All cases write to one record file without clearing it, so the count rises by one per child: 1
// after "abort", 11 after "illegal instruction". Adding or removing a case changes the 11 expected
// further down.
TEST_F(PanicTest, EveryKindOfCrashLeavesOneRecordAndStillEndsTheProcess) {
  const struct {
    const char* what;
    std::function<void()> crash;
    int signal;
  } cases[] = {
      {"abort", [] { std::abort(); }, SIGABRT},
      {"null write", [] { write_through_null(1); }, SIGSEGV},
      {"uncaught exception", [] { throw std::runtime_error("boom"); }, SIGABRT},
      {"exception on another thread",
       [] {
         // An exception that leaves a thread's function calls std::terminate in that thread, so
         // the join is not passed and the process ends on SIGABRT.
         std::thread t([] { throw std::logic_error("boom"); });
         t.join();
       },
       SIGABRT},
      {"fault on another thread",
       [] {
         std::thread t([] { write_through_null(2); });
         t.join();
       },
       SIGSEGV},
      {"faults on two threads at once",
       [] {
         // Both threads spin on this flag so that they fault as close together as possible. The
         // two faults must still add one to the count and leave a record that parses.
         std::atomic<bool> go{false};
         auto fault = [&go] {
           while (!go.load()) {
           }
           write_through_null(3);
         };
         std::thread a(fault);
         std::thread b(fault);
         go = true;
         a.join();
         b.join();
       },
       SIGSEGV},
      {"stack overflow", [] { (void)overflow_stack(0); }, SIGSEGV},
      {"stack overflow on another thread",
       [] {
         // Every thread of the programs starts through threads::spawn, which gives it the
         // alternate stack the handler needs once the thread's own stack is used up.
         std::thread t = threads::spawn("overflow", [] { (void)overflow_stack(0); });
         t.join();
       },
       SIGSEGV},
      {"division by zero", [] { divide_by_zero(); }, SIGFPE},
      {"bus error", [] { ::raise(SIGBUS); }, SIGBUS},
      {"illegal instruction", [] { __builtin_trap(); }, SIGILL},
  };
  // Taken before the first child, as the lower bound for the first crash's time; the comparisons
  // allow a second on either side.
  const double before = real_now();
  double first_ts = 0;
  std::uint64_t expected_count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = crash_child(record_path(), c.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    ++expected_count;  // once per process, also where terminate is followed by abort
    const json r = read_record(record_path());
    // The hooks give no source position, so the file is a JSON null and the line is 0.
    EXPECT_EQ(r["file"], nullptr);
    EXPECT_EQ(r["line"], 0);
    EXPECT_EQ(r["count"], expected_count);
    if (expected_count == 1) {
      first_ts = r["first_ts"].get<double>();
      EXPECT_GE(first_ts, before - 1);
      EXPECT_LE(first_ts, real_now() + 1);
    }
    // The first crash's time is carried from record to record, while last_ts may move on with each
    // crash.
    EXPECT_EQ(r["first_ts"].get<double>(), first_ts);
    EXPECT_GE(r["last_ts"].get<double>(), first_ts);
    EXPECT_EQ(test_support::mode_of(record_path()), 0600u);
  }
  const std::string text = test_support::read_text(record_path());
  // Compared as text because a parsed object no longer shows the order of its keys or the spacing.
  EXPECT_TRUE(text.starts_with(R"({"file":null,"line":0,"count":11,"first_ts":)")) << text;

  // Eleven crashes come in as a single group with a count of 11, not as eleven groups. With no
  // file in the record there is no frame, and the signal carries a reason attribute instead.
  take_pending_panic(Component::HostApp, record_path());
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  const auto a = snapshot();
  ASSERT_EQ(a.groups.size(), 1u);
  const Signal& s = a.groups.begin()->second;
  EXPECT_EQ(s.code, "host_app.process.panic");
  EXPECT_EQ(s.severity, Severity::Fatal);
  EXPECT_EQ(s.count, 11u);
  EXPECT_EQ(s.first_ts, first_ts);
  EXPECT_TRUE(s.frames.empty());
  EXPECT_EQ(json(s.attrs), json({{"reason", "dependency"}}));
}

// The exit statuses 42 and 43 can only come from the handlers set before the hook was installed,
// so they show that the hook wrote its record and then passed control on. The second child goes on
// from the first one's record, hence the count of 2.
TEST_F(PanicTest, ThePreviousHandlersStillRun) {
  int status = crash_child(
      record_path(), [] { write_through_null(1); }, [] { std::signal(SIGSEGV, [](int) { ::_exit(42); }); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read_record(record_path())["count"], 1);

  status = crash_child(
      record_path(), [] { throw 5; }, [] { std::set_terminate([] { ::_exit(43); }); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 43);
  EXPECT_EQ(read_record(record_path())["count"], 2);
}

// Here the program calls record_panic itself and leaves by _exit, without a signal. The second
// call must add nothing, and status 101 must reach the parent unchanged.
TEST_F(PanicTest, AFailureTheProgramEndsOnByItselfIsRecordedOnceAndKeepsItsExitStatus) {
  const int status = crash_child(record_path(), [] {
    record_panic();
    record_panic();  // one failure, one record
    std::fflush(nullptr);
    ::_exit(101);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(read_record(record_path())["count"], 1);
}

// An earlier record that reads gives its count plus one and keeps its first_ts: 4 becomes 5 and
// 123.5 stays. The largest 64-bit count stays where it is instead of wrapping to 0. An empty
// object still reads, with count 0 and first_ts 0, so the result is 1 and 0.0. A wrong type, a
// repeated key, a negative line, a fractional count or trailing text makes the whole record
// unreadable, and counting starts again at 1.
TEST_F(PanicTest, AnEarlierRecordIsCarriedOnOnlyWhenItReads) {
  const struct {
    std::string earlier;
    std::uint64_t count;
    std::optional<double> first_ts;  // nullopt: the crash's own time
  } cases[] = {
      {R"({"file":"src/x.ts","line":3,"count":4,"first_ts":123.5,"last_ts":130})", 5, 123.5},
      {R"( { "count" : 2 , "note" : {"a":[1,"x\"}",null,true]} , "first_ts" : 1e3 } )", 3, 1000.0},
      {R"({"count":18446744073709551615,"first_ts":5})", 18446744073709551615u, 5.0},
      {R"({})", 1, 0.0},
      {R"({"count":"4","first_ts":123.5})", 1, std::nullopt},
      {R"({"count":4,"first_ts":123.5,"count":5})", 1, std::nullopt},
      {R"({"count":4,"line":-1})", 1, std::nullopt},
      {R"({"count":4.0})", 1, std::nullopt},
      {R"({"count":4} trailing)", 1, std::nullopt},
      {"garbage", 1, std::nullopt},
      {"", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.earlier);
    test_support::write_text(record_path(), c.earlier);
    const int status = crash_child(record_path(), [] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    const json r = read_record(record_path());
    EXPECT_EQ(r["count"].get<std::uint64_t>(), c.count);
    EXPECT_EQ(r["file"], nullptr);
    if (c.first_ts) {
      EXPECT_EQ(r["first_ts"].get<double>(), *c.first_ts);
    } else {
      // A record started afresh holds one crash, so its first and last times are the same.
      EXPECT_EQ(r["first_ts"], r["last_ts"]);
    }
  }
}

// Values that read but make no sense are repaired: count 0 becomes 1, times of zero or below
// become the fake clock's now, 5000000 is cut to kMaxCount, and times 3 and 1 are swapped to 1 and
// 3. The absolute path gives no frame, though the crash still counts. Text that is no object, or
// has a field of the wrong type or a line of 2^32, gives no signal.
TEST_F(PanicTest, TakingARecordMakesOneFatalSignal) {
  const struct {
    std::string record;
    bool signal;
    std::uint64_t count;
    std::vector<Frame> frames;
    double first_ts, last_ts;
  } cases[] = {
      {R"({"file":"src/ui/x.ts","line":3,"count":2,"first_ts":100.5,"last_ts":200.25})",
       true,
       2,
       {{"src/ui/x.ts", 3, std::nullopt}},
       100.5,
       200.25},
      {R"({"file":null,"line":0,"count":3,"first_ts":1,"last_ts":2})", true, 3, {}, 1, 2},
      {R"({"file":"/usr/lib/x.rs","line":9,"count":1,"first_ts":1,"last_ts":2})", true, 1, {}, 1, 2},
      {R"({})", true, 1, {}, kStart, kStart},
      {R"({"count":0,"first_ts":-5,"last_ts":0,"extra":[1]})", true, 1, {}, kStart, kStart},
      {R"({"count":5000000,"first_ts":3,"last_ts":1})", true, kMaxCount, {}, 1, 3},
      {"not json", false, 0, {}, 0, 0},
      {R"({"count":"3"})", false, 0, {}, 0, 0},
      {R"({"file":5})", false, 0, {}, 0, 0},
      {R"({"line":4294967296})", false, 0, {}, 0, 0},
      {R"([])", false, 0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    signals::reset_for_tests();
    test_support::write_text(record_path(), c.record);
    take_pending_panic(Component::CellSupervisor, record_path());
    // The file goes in both outcomes, so an unreadable record is not met again at each start.
    EXPECT_FALSE(std::filesystem::exists(record_path()));
    const auto a = snapshot();
    ASSERT_EQ(a.groups.size(), c.signal ? 1u : 0u);
    if (!c.signal) continue;
    const Signal& s = a.groups.begin()->second;
    EXPECT_EQ(s.code, "cell_supervisor.process.panic");
    EXPECT_EQ(s.component, Component::CellSupervisor);
    EXPECT_EQ(s.severity, Severity::Fatal);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.frames, c.frames);
    // The reason attribute stands in for a position: it is present exactly when the signal has no
    // frame.
    EXPECT_EQ(s.attrs.contains("reason"), c.frames.empty());
    EXPECT_EQ(s.first_ts, c.first_ts);
    EXPECT_EQ(s.last_ts, c.last_ts);
    // init has not run in this test, so the version is the build's own revision; after init it is
    // the version passed there, as the next test shows.
    EXPECT_EQ(s.version, build_constants::revision());
  }
  signals::reset_for_tests();
  take_pending_panic(Component::HostApp, record_path());  // no file: nothing happens
  EXPECT_TRUE(snapshot().groups.empty());
}

TEST_F(PanicTest, TheNextStartReportsTheCrashAndDeletesTheRecord) {
  // The child shares this test's HOME, so the hook and the init below work on the same data
  // folder.
  const int status = crash_child({}, [] { std::abort(); });  // the hook from the data folder
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(record_path()));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "cell_supervisor_panic.json"));

  init(Component::HostApp, "2.0.0");
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  const auto a = snapshot();
  ASSERT_EQ(a.groups.size(), 1u);
  EXPECT_EQ(a.groups.begin()->second.code, "host_app.process.panic");
  EXPECT_EQ(a.groups.begin()->second.version, "2.0.0");
  EXPECT_EQ(a.groups.begin()->second.platform, current_platform());
}

// A process that has ended and been reaped, so its id names no running process.
pid_t ended_process() {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A process that runs until the object goes.
struct RunningProcess {
  pid_t pid;
  RunningProcess() {
    std::fflush(nullptr);
    pid = ::fork();
    if (pid == 0) {
      // pause returns when a signal handler has run, so the loop keeps the child alive until it is
      // killed.
      for (;;) ::pause();
    }
  }
  ~RunningProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The process id at the end of the name tells who is taking the record. A running taker may still
// save it, so its file is left alone. The name must match in full: a trailing "x", a missing id,
// the id 0 or the other component's prefix leaves the file where it is.
TEST_F(PanicTest, ARecordBeingTakenIsTakenUpAgainOnlyWhenItsTakerNoLongerRuns) {
  const RunningProcess running;
  const pid_t ended = ended_process();
  const std::string own = std::to_string(::getpid());
  const struct {
    std::string name;
    bool taken;
  } cases[] = {
      {"host_app_panic.json.taking-" + std::to_string(ended), true},
      {"host_app_panic.json.taking-" + std::to_string(running.pid), false},
      {"host_app_panic.json.taking-" + own, true},                            // an earlier process that had our id
      {"cell_supervisor_panic.json.taking-" + std::to_string(ended), false},  // the other mode's
      {"host_app_panic.json.taking-" + std::to_string(ended) + "x", false},
      {"host_app_panic.json.taking-", false},
      {"host_app_panic.json.taking-0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signals::reset_for_tests();
    // Each case starts from an empty folder, so that neither a file left by the case before nor a
    // spool can add to the groups.
    std::filesystem::remove_all(data_dir());
    const auto leftover = data_dir() / c.name;
    test_support::write_text(leftover, R"({"file":null,"line":0,"count":4,"first_ts":10,"last_ts":20})");
    take_pending_panic(Component::HostApp, record_path());
    const auto a = snapshot();
    ASSERT_EQ(a.groups.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(leftover), !c.taken);
    if (c.taken) {
      EXPECT_EQ(a.groups.begin()->second.code, "host_app.process.panic");
      EXPECT_EQ(a.groups.begin()->second.count, 4u);
      // An iterator equal to the default-made one is at its end, which means the folder is empty.
      EXPECT_EQ(std::filesystem::directory_iterator(data_dir()), std::filesystem::directory_iterator())
          << "nothing left behind";
    }
  }
}

// Covers both places where the crash can be when the taker ends: in the spool if that was saved,
// or else in the file named after the taker's id. Either way the next start must find a count of
// 3, not 0 and not 6.
TEST_F(PanicTest, ATakerThatEndsBeforeSavingLeavesTheCrashForTheNextStart) {
  for (const bool save_fails : {false, true}) {
    SCOPED_TRACE(save_fails ? "the taker could not save its spool" : "the taker saved its spool");
    signals::reset_for_tests();
    std::filesystem::remove_all(data_dir());
    test_support::write_text(record_path(), R"({"file":null,"line":0,"count":3,"first_ts":10,"last_ts":20})");
    const auto spool_temp = data_dir() / "host_app_signals.json.tmp";
    // A folder under the name of the spool's temporary file makes the save fail, since a folder
    // cannot be opened for writing.
    if (save_fails) std::filesystem::create_directories(spool_temp);
    // The taker takes the record at start-up and ends at once, before its loop ever saves.
    std::fflush(nullptr);
    const pid_t taker = ::fork();
    if (taker == 0) {
      init(Component::HostApp, "1.0.0");
      ::_exit(snapshot().groups.size() == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(taker, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the taker took the record";
    EXPECT_FALSE(std::filesystem::exists(record_path()));
    // Lets the next start save again; where no folder was made, remove finds nothing and does no
    // harm.
    std::filesystem::remove(spool_temp);

    init(Component::HostApp, "1.0.0");  // the next start
    const auto a = snapshot();
    ASSERT_EQ(a.groups.size(), 1u);
    EXPECT_EQ(a.groups.begin()->second.code, "host_app.process.panic");
    EXPECT_EQ(a.groups.begin()->second.count, 3u) << "counted once";
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
      EXPECT_EQ(entry.path().filename(), "host_app_signals.json") << "only the spool stays";
    }
  }
}

// The taken file may be deleted only once the spool holds its count; if it went sooner, a process
// ending in between would lose the crash. The fixture's clock stands still, so the direct calls to
// take_pending_panic play the part of the loop's wakes.
TEST_F(PanicTest, WhileTheSpoolCannotBeSavedATakenRecordWaitsOnDiskAndCountsOnce) {
  const auto own = data_dir() / ("host_app_panic.json.taking-" + std::to_string(::getpid()));
  const auto spool_temp = data_dir() / "host_app_signals.json.tmp";
  test_support::write_text(record_path(), R"({"count":3})");
  std::filesystem::create_directories(spool_temp);
  init(Component::HostApp, "1.0.0");
  EXPECT_TRUE(std::filesystem::exists(own));

  // Later wakes neither count our own file again nor take a newer record while it waits.
  test_support::write_text(record_path(), R"({"count":2})");
  // The spool is still blocked, so the count stays at 3, and both the taken file and the newer
  // record stay on disk.
  take_pending_panic(Component::HostApp, record_path());
  ASSERT_EQ(snapshot().groups.size(), 1u);
  EXPECT_EQ(snapshot().groups.begin()->second.count, 3u);
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(record_path()));

  std::filesystem::remove(spool_temp);
  take_pending_panic(Component::HostApp, record_path());
  // With the spool writable again, this one call finishes the waiting record and takes the newer
  // one: 3 + 2 = 5, in memory and in the saved file.
  EXPECT_EQ(snapshot().groups.begin()->second.count, 5u);
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  auto saved = json_text::parse(test_support::read_text(data_dir() / "host_app_signals.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["groups"][0]["count"], 5);
}

TEST_F(PanicTest, AnOrdinaryExitWithTheSignalsThreadRunningIsNoCrash) {
  // The thread runs for the rest of the process; ending the process must neither wait for it nor
  // tear it down as a failure that the crash hooks would then record.
  const int status = crash_child(record_path(), [] {
    init(Component::HostApp, "1.0.0");
    report_detailed(Component::HostApp, "host_app.ui.x", Severity::Error, std::nullopt, {}, json());
    // std::exit runs the destructors of static objects, unlike _exit. Destroying a std::thread
    // that is still joinable there would call std::terminate, and the hook would record a crash.
    std::exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

// Runs in a child because the changed home and any hooks would otherwise stay with the test
// process. The child reports through its exit status: 0 when nothing was touched.
TEST_F(PanicTest, WithoutAHomeNoHookIsInstalled) {
  for (std::optional<std::filesystem::path> home :
       {std::optional<std::filesystem::path>(), std::optional(std::filesystem::path(""))}) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      env::ScopedHome no_home(home);
      const int fatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
      struct sigaction before[5] = {};
      // With a null new action, sigaction only reads the current one, so the check itself changes
      // nothing.
      for (int i = 0; i < 5; ++i) ::sigaction(fatal[i], nullptr, &before[i]);
      const std::terminate_handler terminate_before = std::get_terminate();
      install_panic_hook(false);
      bool untouched = std::get_terminate() == terminate_before;
      for (int i = 0; i < 5; ++i) {
        struct sigaction now {};
        ::sigaction(fatal[i], nullptr, &now);
        // Both the flags and the handler address are compared, so a change in either one counts as
        // an installed hook.
        untouched = untouched && now.sa_flags == before[i].sa_flags &&
                    reinterpret_cast<void*>(now.sa_sigaction) == reinterpret_cast<void*>(before[i].sa_sigaction);
      }
      ::_exit(untouched ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "hooks installed without a data folder";
  }
}

TEST_F(PanicTest, TheRunningLoopPicksUpARecordWithinAWake) {
  // This clock moves by itself, so the loop's waits end without the test advancing time, unlike
  // under the fixture's still clock, which it replaces for this scope.
  clocks::FakeClock moving(true);
  clocks::ScopedClock scoped(moving);
  init(Component::HostApp, "1.0.0");
  // Put in place whole, as the crash hooks do, so the spinning loop never sees half a record.
  const auto aside = data_dir() / "record.part";
  test_support::write_text(aside, R"({"file":null,"line":0,"count":1,"first_ts":5,"last_ts":5})");
  std::filesystem::rename(aside, record_path());
  // The answer is kept in a variable because the reset that follows clears the aggregator; the
  // groups could not be checked after it.
  const bool seen = signals_test::eventually([] { return !snapshot().groups.empty(); });
  signals::reset_for_tests();  // before the moving clock goes away
  EXPECT_TRUE(seen);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

}  // namespace
