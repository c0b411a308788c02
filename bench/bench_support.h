#pragma once
// What the benchmarks share: starting a program quietly, an environment pointed at a display, an
// Xvfb of the benchmark's own, the CPU time of a child, the processors the sides run on, and
// racing sides in alternating rounds.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

// Our environment with DISPLAY set to `display` (left out when empty).
inline std::vector<std::string> environment_with_display(const std::string& display) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    out.emplace_back(*e);
  }
  if (!display.empty()) out.push_back("DISPLAY=" + display);
  return out;
}

// Starts `argv` (found through PATH) with standard input and output on the given descriptors, or
// the null device, and standard error on the null device. With `own_group` it leads a process
// group of its own, so that it and what it starts can be ended together. -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in = -1, int out = -1,
                   bool own_group = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// The benchmark's own X server on a free display number ("WIDTHxHEIGHTxDEPTH"), ended with it.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // The write end stays open across the start (no close-on-exec): Xvfb writes its number there.
    server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                    environment_with_display(""));
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
  }
  ~Xvfb() {
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return server_; }

 private:
  pid_t server_ = -1;
  std::string name_;
};

// ---- CPU time of a child ----------------------------------------------------------------------

// CPU seconds a running process has used so far, with nanosecond resolution, including threads
// of it that have already ended (a summary over its live threads would miss a picture's
// compression threads, and /proc's user and system times count whole clock ticks). 0 when the
// process cannot be read.
inline double cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Waits until no thread of `pid` is running (at most half a second). Read from another process,
// a process's CPU clock holds only what the kernel added up at its threads' last switch or tick:
// a program still running the end of its work, or one that did all of it without a switch, shows
// less than it used, or nothing. Asleep, every thread has had its run added up.
inline void await_idle(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    bool running = false;
    if (DIR* dir = ::opendir(tasks.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (name) state …: the name may hold spaces, so the state is read after its ')'.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') running = true;
      }
      ::closedir(dir);
    }
    if (!running || std::chrono::steady_clock::now() > end) return;
    std::this_thread::yield();
  }
}

// Reaps a child and answers the CPU seconds it used in all (0 when it cannot be reaped).
inline double wait_cpu_seconds(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- A program on pipes -----------------------------------------------------------------------

// A program on pipes: what we send is its input, what it writes collects in `output()`; standard
// error goes to the null device. Dropping it closes both pipes and waits for the program.
class Piped {
 public:
  using Clock = std::chrono::steady_clock;

  Piped(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    pid_ = spawn(argv, env, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) {
      ::close(to_);
      ::close(from_);
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Piped() {
    close_input();
    ::close(from_);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  Piped(const Piped&) = delete;
  Piped& operator=(const Piped&) = delete;

  pid_t pid() const { return pid_; }
  std::string& output() { return output_; }

  // False when it does not take all of them.
  bool send(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(to_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_input() {
    if (to_ >= 0) ::close(std::exchange(to_, -1));
  }

  // Adds what it has written to `output()`, waiting up to `deadline`; false at the end of its
  // output. A program still silent at the deadline is killed, and this throws.
  bool fill(Clock::time_point deadline = Clock::time_point::max()) {
    pollfd p{from_, POLLIN, 0};
    const auto left =
        deadline == Clock::time_point::max()
            ? -1
            : std::max<long long>(
                  0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) == 0) {
      ::kill(pid_, SIGKILL);
      throw std::runtime_error("a program of the benchmark did not finish in time");
    }
    char chunk[1 << 16];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Takes the next line (without its line end) out of `output()`, reading as needed; false when
  // the output ends first.
  bool line(std::string& into, Clock::time_point deadline = Clock::time_point::max()) {
    std::size_t end;
    while ((end = output_.find('\n')) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    into.assign(output_, 0, end);
    output_.erase(0, end + 1);
    return true;
  }

  // Waits for it to end and answers the CPU seconds it used in all.
  double wait_cpu() {
    close_input();
    reaped_ = true;
    return wait_cpu_seconds(pid_);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// ---- Processors -------------------------------------------------------------------------------

// The last `count` processors this benchmark may use (all of them when it may use fewer), away
// from the first ones, where the system's own work tends to run.
inline cpu_set_t last_processors(int count) {
  cpu_set_t own, out;
  CPU_ZERO(&out);
  if (::sched_getaffinity(0, sizeof own, &own) != 0) throw std::runtime_error("cannot read the processor mask");
  for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < count; --cpu) {
    if (CPU_ISSET(cpu, &own)) {
      CPU_SET(cpu, &out);
      ++taken;
    }
  }
  return out;
}

// Keeps the calling thread, and the threads and programs it starts from now on, off `set`, as far
// as it may use other processors.
inline void keep_off(const cpu_set_t& set) {
  cpu_set_t own;
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return;
  cpu_set_t rest;
  CPU_XOR(&rest, &own, &set);
  CPU_AND(&rest, &rest, &own);
  if (CPU_COUNT(&rest) > 0) ::sched_setaffinity(0, sizeof rest, &rest);
}

// While it lives, the calling thread runs on `set`, and so does every program it starts (a child
// takes the mask of the thread that starts it); the thread's own mask comes back after.
class Pinned {
 public:
  explicit Pinned(const cpu_set_t& set) {
    if (::sched_getaffinity(0, sizeof own_, &own_) != 0) throw std::runtime_error("cannot read the processor mask");
    if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot pin to the race's processors");
  }
  ~Pinned() { ::sched_setaffinity(0, sizeof own_, &own_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t own_;
};

// "5, 6, 7": the processors of a set, for the report.
inline std::string processor_list(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out += (out.empty() ? "" : ", ") + std::to_string(cpu);
  }
  return out;
}

// ---- Racing sides -----------------------------------------------------------------------------

// The smallest, middle and largest of some figures.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  const double middle = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), middle, values.back()};
}

// A side of a race: its name and one measurement (a figure per run, in the race's unit).
struct Side {
  std::string name;
  std::function<double()> run;
};

// Runs every side once a round for `rounds` rounds and answers each side's figures, round by
// round. Each round starts with the next side in turn, so that no side always runs first on a
// warmer, or busier, machine.
inline std::vector<std::vector<double>> alternate(int rounds, const std::vector<Side>& sides) {
  std::vector<std::vector<double>> figures(sides.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      const std::size_t side = (static_cast<std::size_t>(round) + turn) % sides.size();
      figures[side].push_back(sides[side].run());
    }
  }
  return figures;
}

// One line: the machine's load averages over 1, 5 and 15 minutes, which say how far other work
// on a shared machine may have skewed the figures.
inline void print_load() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// One line: a side's figures as min / median / max.
inline void print_spread(const std::string& name, const std::vector<double>& figures, const char* unit) {
  const Spread s = spread(figures);
  std::printf("%-38s min %10.3f  median %10.3f  max %10.3f %s\n", name.c_str(), s.min, s.median, s.max, unit);
}

// One line: the ratio a / b of two sides taken round by round (so a machine whose speed drifts
// between rounds does not tilt it), as min / median / max.
inline void print_ratio(const std::string& name, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
  }
  const Spread s = spread(ratios);
  std::printf("ratio %-32s min %10.2f  median %10.2f  max %10.2f\n", name.c_str(), s.min, s.median, s.max);
}

}  // namespace bench
