#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/text.h"
#include "common/thread.h"
#include "common/tools.h"

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after a child was killed at its time limit.
constexpr std::chrono::milliseconds kDrainGrace{500};
// How often a child is looked at when the system cannot tell us that it ended.
constexpr std::chrono::milliseconds kReapPoll{10};

// Strings and the null-terminated array of pointers into them that exec and posix_spawn take.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  const std::vector<std::string>& strings() const { return strings_; }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

std::vector<std::string> child_environment(const Options& options) {
  std::map<std::string, std::string> vars;
  for (const auto& entry : env::child_environment()) {
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.env_unset) vars.erase(name);
  for (const auto& [name, value] : options.env_set) vars[name] = value;
  // A PATH of the caller's is held to the rule the inherited one follows.
  if (const auto path = vars.find("PATH"); path != vars.end()) {
    if (auto absolute = env::absolute_search_path(path->second))
      path->second = std::move(*absolute);
    else
      vars.erase(path);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::expected<std::string, int> find_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  // A PATH with no folder left is no PATH, as the child's own environment then has none.
  const std::string default_path(env::kDefaultSearchPath);
  std::string path_var = default_path;
  for (const auto& entry : env)
    if (entry.starts_with("PATH=")) path_var = env::absolute_search_path(entry.substr(5)).value_or(default_path);
  int error = ENOENT;
  for (std::size_t start = 0; start < path_var.size();) {
    const auto end = std::min(path_var.find(':', start), path_var.size());
    const std::string candidate = path_var.substr(start, end - start) + "/" + program;
    start = end + 1;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) error = errno;
      continue;
    }
    if (S_ISREG(info.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
    error = EACCES;  // what starting it would say
  }
  return std::unexpected(error);
}

namespace {

// Splits complete lines out of `pending` and hands them to the callback.
void deliver_lines(const Options& options, Stream stream, std::string& pending, bool at_end) {
  if (!options.on_line) return;
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    options.on_line(stream, text::utf8_lossy(line));
  }
  pending.erase(0, start);
  if (at_end && !pending.empty() && !options.whole_lines_only) {
    options.on_line(stream, text::utf8_lossy(pending));
    pending.clear();
  }
}

// A child that exits without reading its input must not kill us with SIGPIPE: the signal is
// blocked for this thread around the write, and one it raised is taken back before unblocking.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

// A started child and our ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  fd::Owned in, out, err;
  fd::Owned exited;  // readable once the child has ended (a process descriptor), when the system has them
};

// What posix_spawn is told to do in the child, released however the start ends.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// Starts the program with posix_spawn, which borrows our memory until the child has its own
// program instead of copying it: a fork copies the page tables of the whole (large) process
// for every tool it runs. The error is the system's text.
Result<Spawned> spawn(const std::vector<std::string>& argv, const Options& options) {
  const std::string program = tools::resolve(argv[0]);
  const CStrings env(child_environment(options));
  std::vector<std::string> resolved = argv;
  resolved[0] = program;
  const CStrings args(std::move(resolved));

  Spawned child;
  fd::Owned in_r, out_w, err_w, cwd;
  if (options.discard_output) {
    out_w.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    err_w.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!out_w || !err_w) return fail(std::strerror(errno));
  } else if (!fd::make_pipe(child.out, out_w) || !fd::make_pipe(child.err, err_w)) {
    return fail(std::strerror(errno));
  }
  if (options.stdin_data && !fd::make_pipe(in_r, child.in)) return fail(std::strerror(errno));
  if (!options.stdin_data) in_r.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!in_r) return fail(std::strerror(errno));
  // Opened here, so that a folder that cannot be entered fails with its own error, not as a
  // program that is missing.
  if (options.cwd) {
    cwd.reset(::open(options.cwd->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cwd) return fail(std::strerror(errno));
  }

  SpawnPlan plan;
  posix_spawn_file_actions_adddup2(&plan.actions, in_r.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&plan.actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&plan.actions, err_w.get(), STDERR_FILENO);
  if (cwd) posix_spawn_file_actions_addfchdir_np(&plan.actions, cwd.get());
  // Nothing of ours beyond its standard streams reaches the child, whoever opened it without
  // close-on-exec (a library's device or pipe, say).
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  // Its own group, so a time-limit kill reaches its children too; SIGPIPE as a program expects it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&plan.attributes, &defaults);
  posix_spawnattr_setpgroup(&plan.attributes, 0);
  posix_spawnattr_setflags(&plan.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  const auto found = find_program(program, env.strings());
  if (!found) return fail(std::strerror(found.error()));
  if (const int failed =
          ::posix_spawn(&child.pid, found->c_str(), &plan.actions, &plan.attributes, args.get(), env.get())) {
    return fail(std::strerror(failed));
  }
  child.exited.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (child.in && options.stdin_data->empty()) child.in.reset();
  if (child.in) ::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK);
  return child;
}

// Reads both output streams and feeds the input until the child has ended and its output is
// read, killing the child's group at the time limit. The limit holds until the child is reaped,
// also when it closed its output early.
Output pump(Spawned& child, const Options& options) {
  Output output;
  std::string pending_out, pending_err;
  std::size_t stdin_written = 0;
  const bool limited = options.time_limit.has_value();
  auto deadline = Clock::now() + options.time_limit.value_or(std::chrono::milliseconds{0});
  bool reaped = false;
  int status = 0;

  const auto try_reap = [&] {
    if (reaped) return;
    pid_t r;
    do r = ::waitpid(child.pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == child.pid) {
      reaped = true;
    } else if (r < 0) {
      // Nobody can wait for it (SIGCHLD ignored, or another waiter took it): how it ended is unknown.
      output.wait_error = std::strerror(errno);
      reaped = true;
    }
  };

  while (child.out || child.err || !reaped) {
    if (!child.out && !child.err) try_reap();
    if (reaped && !child.out && !child.err) break;

    pollfd fds[4];
    int n = 0;
    if (child.out) fds[n++] = {child.out.get(), POLLIN, 0};
    if (child.err) fds[n++] = {child.err.get(), POLLIN, 0};
    if (child.in) fds[n++] = {child.in.get(), POLLOUT, 0};
    const bool waiting_for_exit = !child.out && !child.err;
    if (waiting_for_exit && child.exited) fds[n++] = {child.exited.get(), POLLIN, 0};

    int wait_ms = -1;
    if (waiting_for_exit && !child.exited) wait_ms = static_cast<int>(kReapPoll.count());
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (output.timed_out) break;  // even the grace for the last output ran out
        // Kill the whole group, then keep reading briefly: the last lines often tell why it hung.
        output.timed_out = true;
        ::kill(-child.pid, SIGKILL);
        ::kill(child.pid, SIGKILL);
        child.in.reset();
        deadline = Clock::now() + kDrainGrace;
        continue;
      }
      const int left_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
      wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
    }
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == child.exited.get()) continue;
      if (fds[i].fd == child.in.get()) {
        const auto& data = *options.stdin_data;
        const ssize_t w =
            write_without_sigpipe(child.in.get(), data.data() + stdin_written, data.size() - stdin_written);
        if (w > 0) stdin_written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_written == data.size()) child.in.reset();
        continue;
      }
      const bool is_out = fds[i].fd == child.out.get();
      char buffer[16384];
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string& pending = is_out ? pending_out : pending_err;
      if (r <= 0) {
        deliver_lines(options, is_out ? Stream::Out : Stream::Err, pending, true);
        (is_out ? child.out : child.err).reset();
        continue;
      }
      if (options.capture_output) (is_out ? output.out : output.err).append(buffer, static_cast<std::size_t>(r));
      pending.append(buffer, static_cast<std::size_t>(r));
      deliver_lines(options, is_out ? Stream::Out : Stream::Err, pending, false);
    }
  }
  child.in.reset();
  deliver_lines(options, Stream::Out, pending_out, true);
  deliver_lines(options, Stream::Err, pending_err, true);

  if (!reaped) {
    // Output ended by the grace limit: the child was killed, so this wait is short.
    pid_t r;
    do r = ::waitpid(child.pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) output.wait_error = std::strerror(errno);
  }
  if (output.wait_error) return output;
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.term_signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace

bool exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

namespace {

// Calls `each` with the pid of every process whose parent is this one, from /proc, its name, and
// the fields of its stat line after the name ("state ppid pgrp …").
void for_each_child(const std::function<void(pid_t, std::string_view, std::string_view)>& each) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    fd::Owned stat_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat_file) continue;
    char buffer[512];
    const ssize_t got = ::read(stat_file.get(), buffer, sizeof buffer - 1);
    if (got <= 0) continue;
    // "pid (name) state ppid …": the name may hold spaces and parentheses, so read after the last ")".
    const std::string_view stat(buffer, static_cast<std::size_t>(got));
    const auto close = stat.rfind(") ");
    if (close == std::string_view::npos || close + 4 > stat.size()) continue;
    const auto open = stat.find(" (");
    if (open == std::string_view::npos || open + 2 > close) continue;
    const std::string_view fields = stat.substr(close + 2);
    if (std::strtol(std::string(fields.substr(2)).c_str(), nullptr, 10) == self)
      each(static_cast<pid_t>(pid), stat.substr(open + 2, close - open - 2), fields);
  }
  ::closedir(proc);
}

std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  for_each_child([&](pid_t pid, std::string_view, std::string_view) { children.push_back(pid); });
  return children;
}

// Reaps `pid` without waiting; true once it is gone (or another waiter took it).
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

std::chrono::nanoseconds children_cpu_time(std::string_view name_prefix) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  unsigned long long ticks = 0;
  for_each_child([&](pid_t, std::string_view name, std::string_view fields) {
    if (!name.starts_with(name_prefix)) return;
    // utime and stime are the 12th and 13th fields after the name.
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < fields.size() && words.size() < 13;) {
      const auto space = std::min(fields.find(' ', at), fields.size());
      words.push_back(fields.substr(at, space - at));
      at = space + 1;
    }
    if (words.size() < 13) return;
    for (const auto word : {words[11], words[12]}) ticks += std::strtoull(std::string(word).c_str(), nullptr, 10);
  });
  if (ticks_per_second <= 0) return {};
  return std::chrono::nanoseconds(
      static_cast<long long>(ticks * 1'000'000'000ULL / static_cast<unsigned long long>(ticks_per_second)));
}

void end_children(std::chrono::milliseconds grace) {
  auto children = own_children();
  for (const pid_t pid : children) ::kill(pid, SIGTERM);
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + grace;
  while (true) {
    std::erase_if(children, reaped);
    if (children.empty() || clock.steady_now() >= deadline) break;
    clock.sleep_for(kReapPoll);
  }
  for (const pid_t pid : children) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return fail("no program to run");
  auto child = spawn(argv, options);
  if (!child) return fail(child.error());
  return pump(*child, options);
}

Status start_detached(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) return fail("no program to run");
  options.discard_output = true;
  options.capture_output = false;
  options.on_line = nullptr;
  auto child = spawn(argv, options);
  if (!child) return fail(child.error());
  try {
    threads::spawn("reap " + argv[0].substr(argv[0].rfind('/') + 1), [child =
                                                                          std::make_shared<Spawned>(std::move(*child)),
                                                                      options = std::move(options)] {
      pump(*child, options);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the wait: the child runs on and is reaped by nobody until we exit.
  }
  return {};
}

Result<pid_t> launch(const std::vector<std::string>& argv, const LaunchOptions& options) {
  if (argv.empty()) return fail("no program to run");
  const CStrings args(argv), env(options.env);
  fd::Owned null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC)), null_out;
  if (!null_in) return fail(std::strerror(errno));
  int output = options.output;
  if (output < 0) {
    null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out) return fail(std::strerror(errno));
    output = null_out.get();
  }

  SpawnPlan plan;
  posix_spawn_file_actions_adddup2(&plan.actions, null_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&plan.actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&plan.actions, output, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);  // as in spawn()
  // SIGPIPE as a program expects it, and none of the signals the starting thread happens to block.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&plan.attributes, &defaults);
  posix_spawnattr_setsigmask(&plan.attributes, &none);
  posix_spawnattr_setflags(&plan.attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                                (options.new_session ? POSIX_SPAWN_SETSID : 0)));
  pid_t pid = -1;
  const std::string& program = argv[0];
  if (const int failed = ::posix_spawn(&pid, program.c_str(), &plan.actions, &plan.attributes, args.get(), env.get());
      failed != 0)
    return fail(std::strerror(failed));
  if (options.reap) {
    try {
      threads::spawn("reap " + program.substr(program.rfind('/') + 1), [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread for the wait: the child runs on and is reaped by nobody until we exit.
    }
  }
  return pid;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() { end(); }

void Child::end() {
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
}

namespace {
Exit exit_of(int status) {
  Exit how;
  if (WIFEXITED(status))
    how.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    how.term_signal = WTERMSIG(status);
  return how;
}
}  // namespace

Result<std::optional<Exit>> Child::try_wait() {
  if (reaped_ || pid_ <= 0) return fail(std::strerror(ECHILD));
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return fail(std::strerror(errno));
  if (r == 0) return std::optional<Exit>();
  reaped_ = true;
  return std::optional<Exit>(exit_of(status));
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::optional<Exit> Child::wait() {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r < 0) return std::nullopt;
  return exit_of(status);
}

namespace {

// What a started child does between vfork and its new program. It runs in our memory, on our
// stack, while the thread that started it waits: only system calls, nothing that takes a lock
// or allocates, and it never returns.
[[noreturn]] void become_child(char* const* argp, char* const* envp, int null_in, const char* cwd, pid_t parent,
                               int exec_error) {
  // No handler of ours may run in borrowed memory: caught signals go back to their default
  // before the mask (ours, all blocked for the start) is cleared. SIGPIPE as a program expects it.
  struct sigaction action {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigaction(sig, nullptr, &action) != 0) continue;  // the C library's own signals
    if (sig != SIGPIPE && (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
  int e = 0;
  if (::dup2(null_in, 0) < 0 || (cwd[0] != '\0' && ::chdir(cwd) != 0)) {
    e = errno;
  } else {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // a mask of one of our threads must not reach it
    // Nothing of ours beyond its standard streams reaches the program, whoever opened it without
    // close-on-exec; only the pipe that reports a failed start stays, and it closes on exec.
    const auto keep = static_cast<unsigned>(exec_error);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep < 3 ? 3 : keep + 1, ~0U, 0);
    ::execve(argp[0], argp, envp);
    e = errno;
  }
  (void)!::write(exec_error, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Result<Child> start(const std::vector<std::string>& argv, const StartOptions& options) {
  if (argv.empty()) return fail("no program to run");
  // Everything the child needs is built first: it only makes system calls.
  const CStrings args(argv), env(options.env);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  fd::Owned null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC)), exec_r, exec_w;
  if (!null_in || !fd::make_pipe(exec_r, exec_w)) return fail(std::strerror(errno));
  const pid_t parent = ::getpid();

  // vfork rather than posix_spawn: the child arms its parent-death signal itself, which
  // posix_spawn has no way to ask for; and like posix_spawn it copies nothing of this process.
  // Every signal stays blocked until the child has its own program.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) become_child(args.get(), env.get(), null_in.get(), cwd.c_str(), parent, exec_w.get());
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(std::strerror(vfork_errno));
  // The failure comes through a pipe that the exec closes, not through the shared memory: where
  // vfork is a plain fork (under a thread sanitizer), the child's memory is its own.
  exec_w.reset();
  Child child(pid);
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    (void)child.wait();
    return fail(std::strerror(exec_errno));
  }
  return child;
}

}  // namespace process
