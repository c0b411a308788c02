#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>

#include "common/text.h"
#include "common/tools.h"

extern char** environ;

namespace process {
namespace {

// How long output is still read after a child was killed at its time limit.
constexpr std::chrono::milliseconds kDrainGrace{500};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

std::vector<std::string> child_environment(const Options& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.env_unset) vars.erase(name);
  for (const auto& [name, value] : options.env_set) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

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
  if (at_end && !pending.empty()) {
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

}  // namespace

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return fail("no program to run");
  const std::string program = tools::resolve(argv[0]);

  // Everything the child needs is built before fork: only async-signal-safe calls follow it.
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  args[0] = program;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  // A bare program name is looked up in the child's own PATH, as the child would see it.
  std::vector<std::string> candidates;
  if (program.find('/') == std::string::npos) {
    std::string path_var = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : env_strings)
      if (entry.starts_with("PATH=")) path_var = entry.substr(5);
    for (std::size_t start = 0; start <= path_var.size();) {
      const auto end = std::min(path_var.find(':', start), path_var.size());
      const auto dir = path_var.substr(start, end - start);
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
      start = end + 1;
    }
  } else {
    candidates.push_back(program);
  }
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  Fd in_r, in_w, out_r, out_w, err_r, err_w, exec_r, exec_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(exec_r, exec_w) ||
      (options.stdin_data && !make_pipe(in_r, in_w)))
    return fail(std::strerror(errno));
  const int devnull = options.stdin_data ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    if (devnull >= 0) ::close(devnull);
    return fail(std::strerror(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so a time-limit kill reaches its children too
    ::signal(SIGPIPE, SIG_DFL);
    const int in_fd = options.stdin_data ? in_r.fd : devnull;
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_w.fd, 1) < 0 || ::dup2(err_w.fd, 2) < 0) ::_exit(127);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      const int e = errno;
      (void)!::write(exec_w.fd, &e, sizeof e);
      ::_exit(127);
    }
    int e = ENOENT;
    for (const auto& candidate : candidates) {
      ::execve(candidate.c_str(), argp.data(), envp.data());
      if (errno != ENOENT && errno != ENOTDIR) e = errno;  // keep the most telling failure, as a shell does
    }
    (void)!::write(exec_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  int exec_errno = 0;
  ssize_t got;
  do got = ::read(exec_r.fd, &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(std::strerror(exec_errno));
  }

  Output output;
  std::string pending_out, pending_err;
  std::size_t stdin_written = 0;
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  if (in_w.fd >= 0 && options.stdin_data->empty()) in_w.reset();
  const bool limited = options.time_limit.has_value();
  auto deadline = std::chrono::steady_clock::now() + options.time_limit.value_or(std::chrono::milliseconds{0});

  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (output.timed_out) break;  // even the grace for the last output ran out
        // Kill the whole group, then keep reading briefly: the last lines often tell why it hung.
        output.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        in_w.reset();
        deadline = std::chrono::steady_clock::now() + kDrainGrace;
        continue;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    }
    if (::poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w.fd) {
        const auto& data = *options.stdin_data;
        const ssize_t w = write_without_sigpipe(in_w.fd, data.data() + stdin_written, data.size() - stdin_written);
        if (w > 0) stdin_written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_written == data.size()) in_w.reset();
        continue;
      }
      const bool is_out = fds[i].fd == out_r.fd;
      char buffer[16384];
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string& pending = is_out ? pending_out : pending_err;
      if (r <= 0) {
        deliver_lines(options, is_out ? Stream::Out : Stream::Err, pending, true);
        (is_out ? out_r : err_r).reset();
        continue;
      }
      if (options.capture_output) (is_out ? output.out : output.err).append(buffer, static_cast<std::size_t>(r));
      pending.append(buffer, static_cast<std::size_t>(r));
      deliver_lines(options, is_out ? Stream::Out : Stream::Err, pending, false);
    }
  }
  in_w.reset();
  deliver_lines(options, Stream::Out, pending_out, true);
  deliver_lines(options, Stream::Err, pending_err, true);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.term_signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace process
