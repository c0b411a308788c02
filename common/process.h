#pragma once
// Running outside programs: every child is waited for, and killed when it outlives its limit.
// The program path goes through the tool table (common/tools.h).
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace process {

// Something still runs under `pid` (or has ended and not yet been reaped). A process of another
// user counts: we may not signal it, but it is there.
bool exists(pid_t pid);

enum class Stream { Out, Err };

struct Options {
  std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_unset;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stdin_data;  // written, then closed; without it stdin is /dev/null
  std::optional<std::chrono::milliseconds> time_limit;
  // Called for every complete output line (without its line ending, decoded lossily), and for a
  // last unterminated line at the end. The raw bytes are still captured.
  std::function<void(Stream, std::string_view)> on_line;
  // Leaves out that last unterminated line: for callers to whom only a whole line is an answer
  // (a child killed at its limit halfway through a line gave none).
  bool whole_lines_only = false;
  // Off for callers that only stream lines, so a chatty child does not grow our memory.
  bool capture_output = true;
  // Sends the child's output to /dev/null instead of reading it (for children whose own children,
  // such as a browser, may keep the output open long after the child ended).
  bool discard_output = false;
};

struct Output {
  int exit_code = -1;   // -1 when the child ended by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;  // raw bytes (empty unless captured)
  std::string err;
  // Set when the child could not be waited for (for example when SIGCHLD is ignored): how it
  // ended is unknown, and the run is no success.
  std::optional<std::string> wait_error;
  bool success() const { return exit_code == 0 && !timed_out && !wait_error; }
};

// The file a program name stands for: itself when it holds a slash, else the first executable
// file in the absolute folders of the PATH of `env` ("NAME=value" entries; without a PATH the
// system's default folders), as the child's shell finds it. Looked up before a start, so that a
// name costs one start rather than one for each folder it is missing from. An empty or relative
// entry is passed over (see env::absolute_search_path). Without a file, the error is the most
// telling failure (an errno), as a shell reports it.
std::expected<std::string, int> find_program(const std::string& program, const std::vector<std::string>& env);

// Runs argv[0] (resolved through the tool table) to completion, in the environment of
// env::child_environment with the options' changes. Fails only when the program cannot be
// started; the message is the system's error text.
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// Starts argv[0] (through the tool table) and returns without waiting for it to end; a thread of
// its own waits for it, so it never stays a zombie. Its output is discarded. Fails only when the
// program cannot be started; the message is the system's error text.
Status start_detached(const std::vector<std::string>& argv, Options options = {});

// ---- a child with descriptors of its own ------------------------------------------------------

struct LaunchOptions {
  // The child's whole environment, "NAME=value" entries in order: nothing is inherited.
  std::vector<std::string> env;
  // Standard output and error go to this descriptor (which stays ours); -1: the null device.
  // Standard input always reads the null device.
  int output = -1;
  // setsid: the child leads a session of its own, so signals aimed at our group or terminal miss it.
  bool new_session = false;
  // A thread of its own waits for the child; otherwise the caller must.
  bool reap = false;
};

// Starts the program at the path argv[0] (not looked up in the tool table) and returns its pid
// at once. Nothing ties the child's life to ours. Fails only when it cannot be started; the
// message is the system's error text.
Result<pid_t> launch(const std::vector<std::string>& argv, const LaunchOptions& options);

// Asks every child of this process to end (SIGTERM), waits up to `grace` for them, kills the
// rest and reaps them all. For a program about to replace itself in place: the new program would
// never reap children it did not start.
void end_children(std::chrono::milliseconds grace);

// The processor time this process's living children whose names begin with `name_prefix` have
// used so far, from /proc: a change says one of them is at work (or ended).
std::chrono::nanoseconds children_cpu_time(std::string_view name_prefix = {});

// ---- a child that runs beside us -------------------------------------------------------------

// How a child ended.
struct Exit {
  int exit_code = -1;   // -1 when it ended by a signal
  int term_signal = 0;  // the signal that ended it, or 0
};

struct StartOptions {
  // The child's whole environment, "NAME=value" entries in order: nothing is inherited.
  std::vector<std::string> env;
  std::optional<std::filesystem::path> cwd;
};

// A started child: standard input reads the null device, standard output and error are ours, and
// its process group and session are ours too. It is killed when this process ends (on Linux the
// parent-death signal; it must not outlive a supervisor that launchd restarts). Dropping the
// handle of a child that still runs kills it and waits for it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Without waiting: how it ended, or nothing while it runs. The error is the system's text.
  Result<std::optional<Exit>> try_wait();
  // Sends SIGKILL; errors (such as a child that has already ended) are ignored.
  void kill();
  // Waits until it has ended (nothing when that cannot be told).
  std::optional<Exit> wait();

 private:
  friend Result<Child> start(const std::vector<std::string>& argv, const StartOptions& options);
  explicit Child(pid_t pid) : pid_(pid) {}
  void end();  // kills and collects a child that still runs
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Starts the program at the path argv[0] (a file of ours, not a tool of the table) and returns
// at once. Fails only when it cannot be started; the message is the system's error text.
Result<Child> start(const std::vector<std::string>& argv, const StartOptions& options);

}  // namespace process
