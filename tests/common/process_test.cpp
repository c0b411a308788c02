#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/env.h"
#include "common/tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Before an in-place restart: one child ends when asked, one ignores the request and is killed,
// and a third has already ended unreaped; none is left to the new program.
TEST(ProcessEndChildren, EndsAndReapsEveryChild) {
  const auto spawn = [](bool ignore_term, bool sleep) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      if (sleep) ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t obeys = spawn(false, true), ignores = spawn(true, true), ended = spawn(false, false);
  ASSERT_GT(obeys, 0);
  ASSERT_GT(ignores, 0);
  ASSERT_GT(ended, 0);
  process::end_children(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The children's processor time grows with a child at work, not with one that waits, nor with
// one of another name than those asked for.
TEST(ProcessChildrenCpuTime, GrowsWithAChildAtWorkOnly) {
  const auto child = [](bool busy) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile unsigned long spin = 0;
      while (busy) spin = spin + 1;
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t waits = child(false);
  ASSERT_GT(waits, 0);
  const auto before = process::children_cpu_time();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(process::children_cpu_time() - before, 30ms) << "a child that only waits counted as at work";
  const pid_t works = child(true);
  ASSERT_GT(works, 0);
  const auto others_before = process::children_cpu_time("no child is named so");
  EXPECT_TRUE(test_support::wait_until([&] { return process::children_cpu_time() - before >= 50ms; }))
      << "a child at work did not count";
  EXPECT_EQ(process::children_cpu_time("no child is named so"), others_before);
  // A process's name is the first 15 bytes of its program's.
  EXPECT_GE(process::children_cpu_time(std::string_view(program_invocation_short_name).substr(0, 15)), 50ms);
  for (const pid_t pid : {waits, works}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(ProcessRun, CapturesOutputStatusAndStdin) {
  auto out = process::run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, {.stdin_data = "in\n"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "in\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->success());
}

TEST(ProcessRun, StartFailureIsAnErrorWithTheSystemText) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "plain-file", "not a program\n");
  const auto file = (dir.path() / "plain-file").string();
  const struct {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::string path;  // the child's PATH
    const char* error;
  } cases[] = {
      {{"/nonexistent/tool"}, std::nullopt, "/usr/bin:/bin", "No such file or directory"},
      {{file}, std::nullopt, "/usr/bin:/bin", "Permission denied"},
      // A folder that cannot be entered is its own failure, not a program that is missing.
      {{"true"}, std::filesystem::path(file), "/usr/bin:/bin", "Not a directory"},
      {{"true"}, dir.path() / "missing", "/usr/bin:/bin", "No such file or directory"},
      // Through the search path the most telling failure wins over the places it is absent.
      {{"plain-file"}, std::nullopt, "/nonexistent:" + dir.path().string() + ":/also-missing", "Permission denied"},
      {{"plain-file"}, std::nullopt, "/nonexistent", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto out = process::run(c.argv, {.env_set = {{"PATH", c.path}}, .cwd = c.cwd});
    ASSERT_FALSE(out) << c.argv[0];
    EXPECT_EQ(out.error(), c.error) << c.argv[0] << " in " << c.cwd.value_or("our folder");
  }
}

TEST(ProcessRun, StreamsLinesLossilyAndKeepsDrainingPastBadBytes) {
  std::vector<std::string> lines;
  process::Options options;
  options.on_line = [&](process::Stream, std::string_view line) { lines.emplace_back(line); };
  // Far more output than a pipe holds, after a byte that is not UTF-8.
  auto out = process::run({"/bin/sh", "-c", "printf 'a\\377b\\r\\n'; seq 1 20000; printf tail"}, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success());
  ASSERT_EQ(lines.size(), 20002u);
  EXPECT_EQ(lines.front(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lines.back(), "tail");
}

// Gone, or a zombie waiting for its new parent: either way no longer running.
bool still_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  if (!std::getline(stat, fields)) return false;
  const auto state_at = fields.rfind(')') + 2;
  return state_at < fields.size() && fields[state_at] != 'Z' && fields[state_at] != 'X';
}

TEST(ProcessRun, ChildOutlivingItsLimitIsKilledWithItsChildren) {
  auto out = process::run({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, {.time_limit = 200ms});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success());
  const pid_t grandchild = std::stoi(out->out);
  for (int i = 0; i < 200 && still_running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(still_running(grandchild)) << "the grandchild of the killed child still runs";
}

TEST(ProcessRun, TimeLimitHoldsAfterTheChildClosedItsOutput) {
  // Closing both streams used to end the watch over the child: the run waited for it unbounded.
  auto out = process::run({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, {.time_limit = 300ms});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->term_signal, SIGKILL);
  EXPECT_FALSE(out->success());
}

TEST(ProcessRun, ChildThatClosedItsOutputIsStillWaitedFor) {
  auto out = process::run({"/bin/sh", "-c", "exec >&- 2>&-; sleep 0.2; exit 4"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 4);
  EXPECT_FALSE(out->timed_out);
}

TEST(ProcessRun, AFailedWaitIsReportedNotReadAsSuccess) {
  // With SIGCHLD ignored the system reaps children itself, so nobody can learn how one ended.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto out = process::run({"/bin/sh", "-c", "exit 0"});
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->wait_error);
  EXPECT_EQ(*out->wait_error, "No child processes");
  EXPECT_FALSE(out->success());
}

TEST(ProcessRun, ChildrenSeeTheEnvironmentOfTheSeams) {
  const std::vector<std::string> show = {"/bin/sh", "-c", "printf '%s|%s' \"${HOME-unset}\" \"$VH_SEAM_SET\""};
  env::ScopedHome home(std::filesystem::path("/seam/home"));
  env::ScopedVar set("VH_SEAM_SET", "on");
  auto out = process::run(show);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "/seam/home|on");

  env::ScopedHome no_home(std::nullopt);
  out = process::run(show, {.env_set = {{"VH_SEAM_SET", "option wins"}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "unset|option wins");
}

TEST(ProcessRun, EnvironmentAndWorkingFolderAndToolOverride) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "hostname", "#!/bin/sh\necho fake-host \"$VH_X\" \"$(pwd)\"\n");
  std::filesystem::permissions(dir.path() / "hostname", std::filesystem::perms::owner_all);
  tools::ScopedFakeDir fakes(dir.path());
  auto out = process::run({std::string(tools::kHostname)}, {.env_set = {{"VH_X", "1"}}, .cwd = dir.path()});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "fake-host 1 " + dir.path().string() + "\n");
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  auto out = process::run({"/bin/true"}, {.stdin_data = std::string(1 << 20, 'x')});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success());
}

TEST(ProcessRun, BareNameIsFoundInTheChildsOwnPath) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "only-here", "#!/bin/sh\necho found\n");
  std::filesystem::permissions(dir.path() / "only-here", std::filesystem::perms::owner_all);
  auto out = process::run({"only-here"}, {.env_set = {{"PATH", "/nonexistent:" + dir.path().string()}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "found\n");
  EXPECT_FALSE(process::run({"only-here"}, {.env_set = {{"PATH", "/nonexistent"}}}));
}

// A name is looked up once and its program started once: the first executable file on the PATH
// is the program, whether or not it then starts; what is no program (a plain file, a folder) is
// passed over, and so is a relative entry.
TEST(ProcessRun, BareNameRunsTheFirstExecutableFileOnThePathOnly) {
  test_support::TempDir dir;
  const auto make = [&](const std::string& folder, const std::string& text, bool executable) {
    std::filesystem::create_directories(dir.path() / folder);
    test_support::write_text(dir.path() / folder / "tool", text);
    if (executable) std::filesystem::permissions(dir.path() / folder / "tool", std::filesystem::perms::owner_all);
  };
  make("plain", "#!/bin/sh\necho plain\n", false);
  std::filesystem::create_directories(dir.path() / "folder" / "tool");
  make("broken", "#!/nonexistent/interpreter\n", true);
  make("later", "#!/bin/sh\necho later\n", true);
  const auto in = [&](const char* folder) { return (dir.path() / folder).string(); };
  const struct {
    std::string path;  // the child's PATH
    const char* out;   // or, when null, the start fails with `error`
    const char* error;
  } cases[] = {
      {in("plain") + ":" + in("folder") + ":" + in("later"), "later\n", nullptr},
      {in("plain") + ":" + in("broken") + ":" + in("later"), nullptr, "No such file or directory"},
      {"plain:later", nullptr, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto out = process::run({"tool"}, {.env_set = {{"PATH", c.path}}, .cwd = dir.path()});
    if (c.out) {
      ASSERT_TRUE(out) << c.path << ": " << out.error();
      EXPECT_EQ(out->out, c.out) << c.path;
    } else {
      ASSERT_FALSE(out) << c.path << " ran: " << out->out;
      EXPECT_EQ(out.error(), c.error) << c.path;
    }
  }
}

// A program planted in the folder a child runs in never starts in place of a tool: neither our
// lookup nor the child's own shell reads an empty or relative PATH entry as that folder, whether
// the PATH is ours or the caller's.
TEST(ProcessRun, AnEmptyOrRelativePathEntryNeverFindsAPlantedProgram) {
  test_support::TempDir dir;
  const auto planted = dir.path() / "planted";
  const auto ran = dir.path() / "planted-ran";
  const std::string plant = "#!/bin/sh\necho planted > '" + ran.string() + "'\n";
  // A program of the system that no shell has built in.
  for (const auto& at : {planted / "uname", planted / "bin" / "uname"}) {
    test_support::write_text(at, plant);
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  }
  const std::vector<std::vector<std::string>> programs = {{"uname"}, {"/bin/sh", "-c", "uname"}};
  for (const std::string path :
       {":/usr/bin:/bin", "/usr/bin:/bin:", "/usr/bin::/bin", ".:/usr/bin:/bin", "bin:/usr/bin:/bin", "", ":", "."}) {
    for (const auto& argv : programs) {
      SCOPED_TRACE("PATH=" + path + ", " + argv.back());
      const auto expect_system_one = [&](const Result<process::Output>& out) {
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(out->success()) << out->err;
        EXPECT_FALSE(test_support::present(ran));
      };
      expect_system_one(process::run(argv, {.env_set = {{"PATH", path}}, .cwd = planted}));
      const env::ScopedVar inherited("PATH", path);
      expect_system_one(process::run(argv, {.cwd = planted}));
    }
  }
  const auto environment = [](std::string path) { return std::vector<std::string>{"A=1", "PATH=" + path}; };
  EXPECT_EQ(process::find_program("true", environment(":/bin")), "/bin/true");
  EXPECT_EQ(process::find_program("true", environment(".")), "/usr/bin/true");  // as with no PATH
  EXPECT_EQ(process::find_program("only/here", environment(":/bin")), "only/here");
  const env::ScopedVar inherited("PATH", ".:/usr/bin::bin:/bin:");
  std::vector<std::string> paths;
  for (const auto& entry : env::child_environment())
    if (entry.starts_with("PATH=")) paths.push_back(entry);
  EXPECT_EQ(paths, std::vector<std::string>{"PATH=/usr/bin:/bin"});
}

TEST(ProcessRun, OutputWrittenBeforeATimeLimitKillIsStillDelivered) {
  std::vector<std::string> lines;
  process::Options options;
  options.time_limit = std::chrono::milliseconds(300);
  options.capture_output = false;
  options.on_line = [&](process::Stream, std::string_view line) { lines.emplace_back(line); };
  auto out = process::run({"/bin/sh", "-c", "echo first; echo last-words; sleep 30"}, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "last-words"}));
  EXPECT_TRUE(out->out.empty());
}

}  // namespace

namespace {

// Waits (really: these are real children) until a started child has ended.
std::optional<process::Exit> wait_a_while(process::Child& child) {
  for (int i = 0; i < 500; ++i) {
    auto ended = child.try_wait();
    if (!ended) return std::nullopt;
    if (*ended) return **ended;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Gone, or ended and only waiting for a parent to collect it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state = line.substr(line.rfind(')') + 2, 1);
  return state == "Z" || state == "X";
}

TEST(ProcessStart, ChildGetsOnlyItsEnvironmentItsFolderAndNoInput) {
  test_support::TempDir dir;
  env::ScopedVar leak("INHERITED", "yes");
  auto child = process::start({"/bin/sh", "-c",
                               "echo \"$A|${HOME-unset}|${INHERITED-unset}|$(pwd)\" > out; "
                               "if read x; then echo got >> out; else echo eof >> out; fi; exit 7"},
                              {.env = {"A=1", "PATH=/usr/bin:/bin"}, .cwd = dir.path()});
  ASSERT_TRUE(child) << child.error();
  const auto how = wait_a_while(*child);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->exit_code, 7);
  EXPECT_EQ(test_support::read_text(dir.path() / "out"), "1|unset|unset|" + dir.path().string() + "\neof\n");
}

TEST(ProcessStart, KilledChildEndsBySignalAndStartFailuresCarryTheSystemText) {
  auto child = process::start({"/bin/sleep", "30"}, {});
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  child->kill();
  const auto how = child->wait();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->exit_code, -1);
  EXPECT_EQ(how->term_signal, SIGKILL);
  EXPECT_FALSE(child->try_wait());  // already collected

  EXPECT_EQ(process::start({"/nonexistent/python3"}, {}).error(), "No such file or directory");
  EXPECT_EQ(process::start({"/bin/true"}, {.cwd = "/nonexistent"}).error(), "No such file or directory");
}

TEST(ProcessStart, ChildNeverOutlivesItsOwner) {
  // Dropping the handle of a running child ends it.
  pid_t dropped = 0;
  {
    auto child = process::start({"/bin/sleep", "30"}, {});
    ASSERT_TRUE(child);
    dropped = child->pid();
  }
  EXPECT_TRUE(ended(dropped));

  // A process that dies without a word takes its child along.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    auto child = process::start({"/bin/sleep", "30"}, {});
    const pid_t pid = child ? child->pid() : 0;
    (void)!::write(ends[1], &pid, sizeof pid);
    ::_exit(0);  // no destructor runs
  }
  ::close(ends[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(ends[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ends[0]);
  ::waitpid(owner, nullptr, 0);
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ended(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the child outlived its owner";
  if (!gone) ::kill(grandchild, SIGKILL);
}

// A process's own view of itself: /proc/self/stat, then /proc/self/status, as cat prints them.
constexpr const char* kSelfFiles[] = {"/proc/self/stat", "/proc/self/status"};

struct SelfView {
  long pid = 0, group = 0, session = 0;
  unsigned long long ignored = 0, blocked = 0;
};

SelfView parse_self(const std::string& text) {
  SelfView v;
  std::istringstream stat(text.substr(0, text.find('\n')));
  stat >> v.pid;
  std::istringstream after_name(text.substr(text.find(") ") + 2, text.find('\n')));
  char state = 0;
  long parent = 0;
  after_name >> state >> parent >> v.group >> v.session;
  const auto field = [&](const char* name) {
    const auto at = text.find(name);
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + std::strlen(name)), nullptr, 16);
  };
  v.ignored = field("\nSigIgn:");
  v.blocked = field("\nSigBlk:");
  return v;
}

constexpr unsigned long long bit(int sig) { return 1ull << (sig - 1); }

// While alive, SIGPIPE is ignored and SIGUSR1 blocked on this thread, as a program's own set-up
// may leave them; a child must not inherit either.
class DisturbedSignals {
 public:
  DisturbedSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    EXPECT_EQ(::sigaction(SIGPIPE, &ignore, &previous_), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &mask_), 0);
  }
  ~DisturbedSignals() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGPIPE, &previous_, nullptr);
  }
  DisturbedSignals(const DisturbedSignals&) = delete;
  DisturbedSignals& operator=(const DisturbedSignals&) = delete;

 private:
  struct sigaction previous_ {};
  sigset_t mask_{};
};

// A child gets SIGPIPE back at its default even while we ignore it. A run child leads a group of
// its own (so a time-limit kill reaches what it starts); a started child stays in our group and
// session and blocks nothing that one of our threads blocks.
TEST(ProcessChild, SignalsGroupAndSessionAreTheProgramsToExpect) {
  std::optional<DisturbedSignals> disturbed(std::in_place);
  auto ran = process::run({"/bin/cat", kSelfFiles[0], kSelfFiles[1]});
  test_support::TempDir dir;
  auto started =
      process::start({"/bin/sh", "-c", std::string("exec /bin/cat ") + kSelfFiles[0] + " " + kSelfFiles[1] + " > seen"},
                     {.env = {"PATH=/usr/bin:/bin"}, .cwd = dir.path()});
  std::optional<process::Exit> how;
  if (started) how = wait_a_while(*started);
  disturbed.reset();

  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->err;
  const SelfView run_child = parse_self(ran->out);
  EXPECT_EQ(run_child.group, run_child.pid);
  EXPECT_EQ(run_child.session, ::getsid(0));
  EXPECT_EQ(run_child.ignored & bit(SIGPIPE), 0u);

  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(how && how->exit_code == 0);
  const SelfView start_child = parse_self(test_support::read_text(dir.path() / "seen"));
  EXPECT_EQ(start_child.group, ::getpgrp());
  EXPECT_EQ(start_child.session, ::getsid(0));
  EXPECT_EQ(start_child.ignored & bit(SIGPIPE), 0u);
  EXPECT_EQ(start_child.blocked, 0u);
}

// A launched child writes both streams to the descriptor it was given, reads nothing, sees only its
// own environment and, asked to, leads a session of its own; our ignored and blocked signals do
// not carry over.
TEST(ProcessLaunch, ChildGetsItsDescriptorEnvironmentAndSession) {
  test_support::TempDir dir;
  env::ScopedVar leak("INHERITED", "yes");
  for (const bool new_session : {false, true}) {
    const auto log = dir.path() / (new_session ? "own-session" : "our-session");
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    std::optional<DisturbedSignals> disturbed(std::in_place);
    auto pid = process::launch({"/bin/sh", "-c",
                                "echo \"${A-unset}|${INHERITED-unset}\"; if read x; then echo got; else echo eof; fi; "
                                "echo err >&2; exec /bin/cat /proc/self/stat /proc/self/status"},
                               {.env = {"A=1", "PATH=/usr/bin:/bin"}, .output = out, .new_session = new_session});
    disturbed.reset();
    ::close(out);
    ASSERT_TRUE(pid) << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string text = test_support::read_text(log);
    ASSERT_TRUE(text.starts_with("1|unset\neof\nerr\n")) << text;
    const SelfView child = parse_self(text.substr(std::string("1|unset\neof\nerr\n").size()));
    EXPECT_EQ(child.session, new_session ? child.pid : ::getsid(0)) << new_session;
    EXPECT_EQ(child.ignored & bit(SIGPIPE), 0u);
    EXPECT_EQ(child.blocked, 0u);
  }
}

// A descriptor some library opened without close-on-exec (a device, a pipe) reaches no child,
// however it is started: each one sees its standard streams and nothing else of ours.
TEST(ProcessLaunch, AChildInheritsNoDescriptorBeyondItsStandardStreams) {
  test_support::TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int device = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(device, 0);
  // Far above what a child opens for itself, so that its own listing cannot be mistaken for one.
  std::vector<int> planted;
  for (const int fd : {ends[0], ends[1], device}) {
    planted.push_back(::fcntl(fd, F_DUPFD, 200));
    ::close(fd);
  }
  std::string check = "for fd in";
  for (const int fd : planted) check += " " + std::to_string(fd);
  check += "; do [ -e /proc/$$/fd/$fd ] && echo inherited $fd; done; echo done";
  const auto log = dir.path() / "log";
  const auto logged = [&] {
    test_support::wait_until([&] { return test_support::read_text(log).ends_with("done\n"); });
    return test_support::read_text(log);
  };

  ASSERT_TRUE(std::all_of(planted.begin(), planted.end(), [](int fd) { return fd >= 200; }));
  auto ran = process::run({"/bin/sh", "-c", check});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "done\n");

  ASSERT_TRUE(process::start_detached({"/bin/sh", "-c", check + " > '" + log.string() + "'"}));
  EXPECT_EQ(logged(), "done\n");

  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto pid = process::launch({"/bin/sh", "-c", check}, {.env = {"PATH=/usr/bin:/bin"}, .output = out, .reap = true});
  ::close(out);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(logged(), "done\n");

  std::filesystem::remove(log);
  auto child = process::start({"/bin/sh", "-c", check + " > '" + log.string() + "'"}, {.env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(logged(), "done\n");
  for (const int fd : planted) ::close(fd);
}

TEST(ProcessLaunch, ReapedChildLeavesNoZombieAndStartFailuresCarryTheSystemText) {
  auto pid = process::launch({"/bin/true"}, {.reap = true});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(test_support::wait_until([&] { return !process::exists(*pid); })) << "nobody collected the child";

  EXPECT_EQ(process::launch({"/nonexistent/python3"}, {}).error(), "No such file or directory");
  EXPECT_EQ(process::launch({}, {}).error(), "no program to run");
}

}  // namespace
